#!/usr/bin/env bash
# Installs what is missing, builds korvel and its three programs (release:
# korvel_host, korvel_convert, korvel_audio) and runs the example host.
# Without arguments it finds the speech in the bundled fixture with the
# bundled Silero VAD package, offline and then streaming; any arguments go to
# the host instead.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install_deps.sh"
"$root/scripts/build.sh" release korvel_host korvel_convert korvel_audio
host="$root/build/release/examples/korvel_host"
if [ "$#" -eq 0 ]; then
  "$host" vad "$root/models/silero_vad" "$root/tests/data/speech_pause_16k.wav"
  "$host" vad "$root/models/silero_vad" "$root/tests/data/speech_pause_16k.wav" --stream
else
  "$host" "$@"
fi
