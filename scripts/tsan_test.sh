#!/usr/bin/env bash
# Builds korvel with ThreadSanitizer and runs the tests of sessions, models
# and tensor sources used from several threads at once.
# Usage: scripts/tsan_test.sh [gtest arguments]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install_deps.sh"
"$root/scripts/build.sh" tsan korvel_thread_tests
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}"
# ThreadSanitizer needs the address layout it was built for; a kernel with
# more mmap randomisation than that makes it fail before main.
run=("$root/build/tsan/tests/korvel_thread_tests")
if command -v setarch >/dev/null 2>&1; then run=(setarch "$(uname -m)" -R "${run[@]}"); fi
"${run[@]}" "$@"
