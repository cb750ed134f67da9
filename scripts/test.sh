#!/usr/bin/env bash
# Installs what is missing, builds korvel with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install_deps.sh"
"$root/scripts/build.sh" asan
# Real tokenizer files for the tokenizer tests (cached; CI must have them).
if qwen3_dir=$("$root/scripts/fetch_qwen3_tokenizer.sh"); then
  export KORVEL_QWEN3_TOKENIZER_DIR="$qwen3_dir"
elif [ "${CI:-}" = "true" ]; then
  echo "test: could not fetch the Qwen3 tokenizer files" >&2
  exit 1
else
  echo "test: Qwen3 tokenizer files unavailable; their tests will be skipped" >&2
fi
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
cd "$root/build/asan"
ctest --output-on-failure --parallel "${KORVEL_JOBS:-$(nproc)}" "$@"
