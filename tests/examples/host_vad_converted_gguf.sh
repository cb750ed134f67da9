#!/usr/bin/env bash
# A GGUF file converted from the bundled Silero VAD weights runs in the example
# host when its family is named, with the same speech segments as the
# safetensors package; without the family the host says to name it, and which
# families read side files embedded in the GGUF. A folder no family knows gets
# the files the families look for there instead, not the GGUF hint.
# Usage: host_vad_converted_gguf.sh <korvel_convert> <korvel_host> <source dir>
set -euo pipefail
convert="$1"
host="$2"
root="$3"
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

# Runs the host without --family; it must fail with status 1, its output holding
# the first text and not the second.
expect_hint() {
  local model="$1" want="$2" unwanted="$3" status=0 output
  output="$("$host" vad "$model" "$wav" 2>&1)" || status=$?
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
