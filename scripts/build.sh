#!/usr/bin/env bash
# Configures and builds korvel. Usage: scripts/build.sh release|asan [target ...]
# With targets, builds only those (and what they need).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
kind="${1:-release}"
shift || true
case "$kind" in
  release) dir="$root/build/release"; extra=(-DCMAKE_BUILD_TYPE=Release) ;;
  asan)    dir="$root/build/asan";    extra=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_SANITIZE=ON -DKORVEL_BUILD_BENCH=OFF) ;;
  *) echo "usage: $0 release|asan [target ...]" >&2; exit 2 ;;
esac
if [ -n "${KORVEL_WERROR:-}" ]; then extra+=("-DKORVEL_WERROR=$KORVEL_WERROR"); fi
jobs="${KORVEL_JOBS:-$(nproc)}"
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake -S "$root" -B "$dir" -G Ninja "${extra[@]}" >/dev/null
cmake --build "$dir" --parallel "$jobs" "${targets[@]}"
