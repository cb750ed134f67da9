#!/usr/bin/env bash
# Installs what is missing, builds korvel and its three programs (release:
# korvel_host, korvel_convert, korvel_audio) and runs the example host.
# Without arguments it finds the speech in the bundled fixture with the
# bundled Silero VAD package, offline and then streaming; any arguments go to
# the host instead. --help or --version as the first argument is answered by
# a host already built, without installing or building anything.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
host="$root/build/release/examples/korvel_host"
if [ -x "$host" ] && { [ "${1:-}" = --help ] || [ "${1:-}" = --version ]; }; then
  exec "$host" "$@"
fi
"$root/scripts/install_deps.sh"
"$root/scripts/build.sh" release korvel_host korvel_convert korvel_audio
if [ "$#" -eq 0 ]; then
  "$host" vad "$root/models/silero_vad" "$root/tests/data/speech_pause_16k.wav"
  "$host" vad "$root/models/silero_vad" "$root/tests/data/speech_pause_16k.wav" --stream
else
  "$host" "$@"
fi
