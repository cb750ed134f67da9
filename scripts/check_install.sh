#!/usr/bin/env bash
# Installs a release build of korvel under a temporary prefix, moves the
# installed tree to another folder and hides this tree's model_specs/, so that
# nothing the build baked in points anywhere. From there it
#   - builds a small C host against the installed tree twice, through
#     pkg-config and through the CMake package, and runs both on the bundled
#     Silero VAD package and fixture;
#   - runs the installed example host on the same, offline and streaming;
#     every host must find the fixture's speech segments, the same ones as the
#     build tree's host;
#   - transcribes the fixture with a tiny generated Qwen3 ASR package that has
#     no model specification beside it, through the installed library, which
#     must find its installed share/korvel/model_specs/ by itself (and fails
#     to load the package once that folder is gone too);
#   - runs the installed korvel_convert and korvel_audio.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/release"
"$root/scripts/build.sh" release korvel korvel_host korvel_convert korvel_audio korvel_make_qwen3_asr_package
work="$(mktemp -d)"
hidden="$root/.model_specs.hidden-by-check_install"
cleanup() {
  if [ -d "$hidden" ]; then mv "$hidden" "$root/model_specs"; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
fail() { echo "check_install: $*" >&2; exit 1; }
silero="$root/models/silero_vad"
fixture="$root/tests/data/speech_pause_16k.wav"
# The speech segments a host printed after its "speech segments" line.
segments() { sed -n '/^speech segments/,/^[^ ]/p' "$1" | grep '^  ' || true; }

"$build/examples/korvel_host" vad "$silero" "$fixture" >"$work/build_tree.out"
"$build/examples/korvel_host" vad "$silero" "$fixture" --stream >"$work/build_tree_stream.out"
segments "$work/build_tree.out" >"$work/expected"
segments "$work/build_tree_stream.out" >"$work/expected_stream"
[ -s "$work/expected" ] && [ -s "$work/expected_stream" ] ||
  fail "the build tree's host found no speech segments in $fixture"
"$build/tests/korvel_make_qwen3_asr_package" "$work/qwen3_asr"

cmake --install "$build" --prefix "$work/staged" >/dev/null
mkdir "$work/moved"
mv "$work/staged" "$work/moved/prefix"
prefix="$work/moved/prefix"
libdir="$(dirname "$(find "$prefix" -name korvel.pc -print -quit)")/.."
libdir="$(realpath "$libdir")"
specs="$prefix/share/korvel/model_specs"
for f in "$prefix/include/korvel.h" "$libdir/libkorvel.so" "$prefix/bin/korvel_host" "$prefix/bin/korvel_convert" \
  "$prefix/bin/korvel_audio" "$specs/qwen3_asr.json"; do
  [ -e "$f" ] || fail "${f#"$prefix/"} was not installed"
done
if [ -e "$work/qwen3_asr/model_specs" ] || [ -e "$work/qwen3_asr/qwen3_asr.json" ]; then
  fail "the generated Qwen3 ASR package holds a model specification"
fi
configured="$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")/share/korvel/model_specs"

mv "$root/model_specs" "$hidden"
cd "$work"

export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -pedantic -o "$work/host_pkgconfig" "$root/tests/install/installed_host.c" \
  $(pkg-config --cflags --libs korvel) -Wl,-rpath,"$libdir"
cmake -S "$root/tests/install" -B "$work/cmake-host" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-host" >/dev/null
"$work/host_pkgconfig" "$silero" "$fixture" >"$work/pkgconfig.out"
"$work/cmake-host/installed_host" "$silero" "$fixture" >"$work/cmake.out"
"$prefix/bin/korvel_host" vad "$silero" "$fixture" >"$work/installed.out"
"$prefix/bin/korvel_host" vad "$silero" "$fixture" --stream >"$work/installed_stream.out"
for host in pkgconfig cmake installed; do
  segments "$work/$host.out" | diff -u "$work/expected" - >&2 ||
    fail "the $host host did not find the build tree's speech segments"
done
segments "$work/installed_stream.out" | diff -u "$work/expected_stream" - >&2 ||
  fail "the installed host's stream did not find the build tree's speech segments"
grep -q "speech started" "$work/installed_stream.out" || fail "the installed host's stream reported no speech event"

# The Qwen3 ASR package loads only with the installed specs.
"$prefix/bin/korvel_host" asr "$work/qwen3_asr" "$fixture" --language English >"$work/asr.out" ||
  fail "the installed library could not transcribe with a package that has no model specification"
grep -q "^model: qwen3_asr" "$work/asr.out" || fail "the installed host did not load the Qwen3 ASR package"
if [ -d "$configured" ]; then
  echo "check_install: $configured exists, so a load without the installed specs is not tried" >&2
else
  mv "$specs" "$specs.gone"
  if "$prefix/bin/korvel_host" asr "$work/qwen3_asr" "$fixture" >"$work/asr_no_specs.out" 2>&1; then
    fail "the Qwen3 ASR package loaded without the installed specs: a spec outside the installed tree was used"
  fi
  grep -q "korvel_model_load failed" "$work/asr_no_specs.out" ||
    fail "unexpected failure without the installed specs: $(cat "$work/asr_no_specs.out")"
  mv "$specs.gone" "$specs"
fi

"$prefix/bin/korvel_convert" "$silero/silero_vad_16k.safetensors" "$work/silero_vad.gguf" --no-sidecars >/dev/null
[ -s "$work/silero_vad.gguf" ] || fail "the installed korvel_convert wrote no GGUF file"
"$prefix/bin/korvel_audio" --help >/dev/null
echo "check_install: the installed tree works on its own after a move ($(wc -l <"$work/expected") speech segments" \
  "from every host; Qwen3 ASR loaded with the installed specs; korvel_convert and korvel_audio run)"
