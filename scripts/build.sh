#!/usr/bin/env bash
# Configures and builds korvel. Usage: scripts/build.sh release|asan
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
kind="${1:-release}"
case "$kind" in
  release) dir="$root/build/release"; extra=(-DCMAKE_BUILD_TYPE=Release) ;;
  asan)    dir="$root/build/asan";    extra=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_SANITIZE=ON -DKORVEL_BUILD_BENCH=OFF) ;;
  *) echo "usage: $0 release|asan" >&2; exit 2 ;;
esac
jobs="${KORVEL_JOBS:-$(nproc)}"
cmake -S "$root" -B "$dir" -G Ninja "${extra[@]}" >/dev/null
cmake --build "$dir" --parallel "$jobs"
