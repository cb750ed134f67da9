#!/usr/bin/env bash
# Configures and builds korvel. Usage: scripts/build.sh release|asan|tsan|fuzz [target ...]
#   asan: AddressSanitizer and UndefinedBehaviorSanitizer (the test build)
#   tsan: ThreadSanitizer, ggml on its own threads instead of OpenMP
#   fuzz: the libFuzzer targets (clang-14) over an asan build of the library
# With targets, builds only those (and what they need).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
kind="${1:-release}"
shift || true
case "$kind" in
  release) dir="$root/build/release"; extra=(-DCMAKE_BUILD_TYPE=Release) ;;
  asan)    dir="$root/build/asan";    extra=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_SANITIZE=ON -DKORVEL_BUILD_BENCH=OFF) ;;
  tsan)    dir="$root/build/tsan";    extra=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_TSAN=ON -DKORVEL_BUILD_BENCH=OFF
                                             -DKORVEL_BUILD_EXAMPLES=OFF) ;;
  fuzz)    dir="$root/build/fuzz";    extra=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-14
                                             -DCMAKE_CXX_COMPILER=clang++-14 -DKORVEL_SANITIZE=ON -DKORVEL_FUZZ=ON
                                             -DKORVEL_BUILD_TESTS=OFF -DKORVEL_BUILD_BENCH=OFF -DKORVEL_BUILD_EXAMPLES=OFF) ;;
  *) echo "usage: $0 release|asan|tsan|fuzz [target...]" >&2; exit 2 ;;
esac
# Warnings are errors for the gcc builds; the fuzz build's clang warns differently.
if [ "$kind" = fuzz ]; then
  extra+=(-DKORVEL_WERROR=OFF)
elif [ -n "${KORVEL_WERROR:-}" ]; then
  extra+=("-DKORVEL_WERROR=$KORVEL_WERROR")
fi
# A compiler cache kept beside the other downloads under the user's cache
# folder, shared by every build kind and every clone of the tree (paths are
# taken relative to the tree); KORVEL_CCACHE=0 builds without it.
if [ "${KORVEL_CCACHE:-1}" != 0 ] && command -v ccache >/dev/null 2>&1; then
  export CCACHE_DIR="${CCACHE_DIR:-${KORVEL_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/korvel}/ccache}"
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-10G}"
  extra+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
else
  extra+=(-DCMAKE_C_COMPILER_LAUNCHER= -DCMAKE_CXX_COMPILER_LAUNCHER=)
fi
jobs="${KORVEL_JOBS:-$(nproc)}"
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake -S "$root" -B "$dir" -G Ninja "${extra[@]}" >/dev/null
cmake --build "$dir" --parallel "$jobs" "${targets[@]}"
