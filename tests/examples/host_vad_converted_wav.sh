#!/usr/bin/env bash
# The example host converts a WAV file of another rate, channel count and
# encoding to 16 kHz mono: the fixture as 44.1 kHz stereo 32-bit float must
# give speech segments in both speech regions (about 1-6 s and 8-13.1 s), and
# the host reports the file's own format beside the converted one.
# Usage: host_vad_converted_wav.sh <korvel_host> <source dir>
set -euo pipefail
host="$1"
root="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
sox "$root/tests/data/speech_pause_16k.wav" -e floating-point -b 32 -r 44100 -c 2 "$work/stereo.wav"
out="$("$host" vad "$root/models/silero_vad" "$work/stereo.wav")"
printf '%s\n' "$out"
# The host names the file's own format beside the converted one.
printf '%s\n' "$out" | grep -q 'stereo.wav: 44100 Hz, 2 channels, IEEE float, 32-bit; converted to 16 kHz mono: '
printf '%s\n' "$out" | awk '
  /^ +[0-9.]+ s - +[0-9.]+ s$/ {
    start = $1; end = $4; n++
    if (start >= 0.9 && end <= 6.1) first = 1
    else if (start >= 7.9 && end <= 13.2) second = 1
    else bad = 1
  }
  END { exit !(n > 0 && first && second && !bad) }'
