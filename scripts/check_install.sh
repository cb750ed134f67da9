#!/usr/bin/env bash
# Installs a release build of korvel under a temporary prefix and builds a
# small C host against the installed tree twice, through pkg-config and
# through the CMake package, then runs both on the bundled Silero VAD package.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/release"
"$root/scripts/build.sh" release korvel
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir="$(dirname "$(find "$prefix" -name korvel.pc -print -quit)")/.."
for f in include/korvel.h "$(realpath --relative-to="$prefix" "$libdir")/libkorvel.so"; do
  [ -e "$prefix/$f" ] || { echo "check_install: $f was not installed" >&2; exit 1; }
done
if [ -d "$root/model_specs" ] && [ ! -d "$prefix/share/korvel/model_specs" ]; then
  echo "check_install: the model specification files were not installed" >&2; exit 1
fi
export PKG_CONFIG_PATH="$libdir/pkgconfig"
export LD_LIBRARY_PATH="$libdir"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -pedantic -o "$work/host_pkgconfig" "$root/tests/install/installed_host.c" \
  $(pkg-config --cflags --libs korvel) -lm
"$work/host_pkgconfig" "$root/models/silero_vad"
cmake -S "$root/tests/install" -B "$work/cmake-host" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-host" >/dev/null
"$work/cmake-host/installed_host" "$root/models/silero_vad"
echo "check_install: the installed tree builds and runs a C host (pkg-config and CMake package)"
