#!/usr/bin/env bash
# A GGUF file converted from the bundled Silero VAD weights runs in the example
# host when its family is named, with the same speech segments as the
# safetensors package; without the family the host says to name it, and which
# families read side files embedded in the GGUF. A folder no family knows gets
# the files the families look for there instead, not the GGUF hint; a folder
# holding every file Qwen3 ASR looks for, whose model specification cannot be
# found, gets where that specification is looked for instead of the files, and
# one whose specification is refused gets the library's reason.
# Usage: host_vad_converted_gguf.sh <korvel_convert> <korvel_host> <source dir>
#          <libkorvel file> <its soname> <install libdir> <install model_specs dir>
#          <korvel_make_qwen3_asr_package>
set -euo pipefail
convert="$1"
host="$2"
root="$3"
library="$4"
soname="$5"
libdir="$6"
specdir="$7"
make_qwen3="$8"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
wav="$root/tests/data/speech_pause_16k.wav"
"$convert" "$root/models/silero_vad/silero_vad_16k.safetensors" "$work/silero_vad.gguf" >/dev/null

segments() { printf '%s\n' "$1" | sed -n '/^speech segments/,$p'; }
expected="$(segments "$("$host" vad "$root/models/silero_vad" "$wav")")"
converted="$("$host" vad "$work/silero_vad.gguf" "$wav" --family silero_vad)"
printf '%s\n' "$converted"
if [ "$(segments "$converted")" != "$expected" ] || ! printf '%s\n' "$expected" | grep -Eq '^speech segments \([1-9]'; then
  printf 'the GGUF gave other segments than the safetensors package:\n%s\n' "$expected"
  exit 1
fi

# Runs the host without --family (under the command in run); it must fail with
# status 1, its output holding the first text and not the second.
run=(env)
expect_hint() {
  local model="$1" want="$2" unwanted="$3" status=0 output
  output="$("${run[@]}" "$host" vad "$model" "$wav" 2>&1)" || status=$?
  flat="$(printf '%s\n' "$output" | tr '\n' ' ')"
  if [ "$status" -ne 1 ] || ! printf '%s\n' "$flat" | grep -qF -- "$want" ||
    printf '%s\n' "$flat" | grep -qF -- "$unwanted"; then
    printf '%s without --family: status %s, output:\n%s\n' "$model" "$status" "$output"
    exit 1
  fi
}
gguf_hint="a GGUF file that does not say which model it holds needs --family; Qwen3 ASR reads its side files \
embedded in the GGUF or beside it, MarbleNet VAD only beside it (NAME_config.json and its labels file for \
NAME.gguf), Silero VAD none; the families: "
folder_hint="in a folder, Silero VAD looks for silero_vad_16k.safetensors, MarbleNet VAD for \
marblenet_vad.safetensors with marblenet_vad_config.json and the labels file it names, Qwen3 ASR for \
model.safetensors with config.json and generation_config.json; weights sharded over several files \
(model.safetensors.index.json) are packed into one GGUF file by korvel_convert"
expect_hint "$work/silero_vad.gguf" "$gguf_hint" "in a folder"
# A package folder without its weights, and one of sharded weights.
mkdir "$work/package" "$work/sharded"
printf '{}' > "$work/package/config.json"
printf '{}' > "$work/package/generation_config.json"
printf '{"weight_map": {}}' > "$work/sharded/model.safetensors.index.json"
cp "$work/package/"*.json "$work/sharded/"
for folder in package sharded; do expect_hint "$work/$folder" "$folder_hint" "GGUF file that"; done

# A Qwen3 ASR package without a model specification beside it, run from a
# working directory with no model_specs/ above it, loads with the library of
# the build tree (which falls back on the source tree's model_specs/), but not
# with a copy of that library in a prefix whose model_specs folder is empty.
"$make_qwen3" "$work/qwen3_asr" >/dev/null
cd "$work"
if ! output="$("$host" asr "$work/qwen3_asr" "$wav" 2>&1)" ||
  ! printf '%s\n' "$output" | grep -q '^model: qwen3_asr '; then
  printf 'the Qwen3 ASR package does not run with the build tree library:\n%s\n' "$output"
  exit 1
fi
mkdir -p "$work/prefix/$libdir" "$work/prefix/$specdir"
cp "$library" "$work/prefix/$libdir/$soname"
run=(env "LD_LIBRARY_PATH=$work/prefix/$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}")
spec_hint="the folder holds every file Qwen3 ASR looks for (model.safetensors, config.json and \
generation_config.json), but its model specification qwen3_asr.json was not found; it is looked for in the \
folder (model_specs/qwen3_asr.json, qwen3_asr.json or model_spec.json), in model_specs/ beside the folder, in \
model_specs/ of the working directory and of each folder above it, and in the library's own model_specs folder \
(share/korvel/model_specs of an installed library)"
expect_hint "$work/qwen3_asr" "$spec_hint" "in a folder, Silero VAD"
# A specification there that Qwen3 ASR refuses gets the library's reason instead.
refused="the folder holds every file Qwen3 ASR looks for, but Qwen3 ASR refuses it:"
spec="$work/qwen3_asr/qwen3_asr.json"
printf 'not json' >"$spec"
expect_hint "$work/qwen3_asr" "$refused invalid candidate model spec '$spec' while resolving family 'qwen3_asr': \
failed to parse json at byte 0" "was not found"
printf '{"family": "qwen3_asr"}' >"$spec"
expect_hint "$work/qwen3_asr" "$refused failed to parse model spec '$spec': model spec '$spec': missing required \
field 'sources'" "was not found"
rm "$spec"
# Without its weights as well, the host lists the files again.
rm "$work/qwen3_asr/model.safetensors"
expect_hint "$work/qwen3_asr" "$folder_hint" "model specification"
