#!/usr/bin/env bash
# A GGUF file converted from the bundled Silero VAD weights runs in the example
# host when its family is named, with the same speech segments as the
# safetensors package; without the family the host says to name it, and that
# the family's side files must be embedded or lie beside the GGUF.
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

status=0
unnamed="$("$host" vad "$work/silero_vad.gguf" "$wav" 2>&1)" || status=$?
hint="need --family; the family's side files must be embedded in the GGUF or lie beside it; the families: "
if [ "$status" -ne 1 ] || ! printf '%s\n' "$unnamed" | tr '\n' ' ' | grep -qF -- "$hint"; then
  printf 'without --family: status %s, output:\n%s\n' "$status" "$unnamed"
  exit 1
fi
