#!/usr/bin/env bash
# The example host's command line: exit status and what it prints for each
# case of the table (2 for a mistake in the arguments, 1 for a failed run).
# Usage: host_cli.sh <korvel_host> <source dir>
set -uo pipefail
host="$1"
root="$2"
model="$root/models/silero_vad"
wav="$root/tests/data/speech_pause_16k.wav"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=0

# expect STATUS PATTERN ARGS...: the status and an extended regular expression
# the output (standard output and error together) must match.
expect() {
  local status="$1" pattern="$2"
  shift 2
  local out rc
  out="$("$host" "$@" 2>&1)"
  rc=$?
  if [ "$rc" -ne "$status" ] || ! printf '%s\n' "$out" | grep -Eq -- "$pattern"; then
    printf 'FAILED: korvel_host %s\n  status %s (expected %s), output:\n%s\n' "$*" "$rc" "$status" "$out"
    failed=1
  fi
}

expect 0 '^korvel_host 0\.8\.1$' --version
expect 0 'usage: korvel_host TASK' --help
expect 2 'no task given' 
expect 2 'unknown task gen' gen "$model" "$wav"
expect 2 'vad needs a MODEL and a FILE\.wav' vad "$model"
expect 2 'unknown option --bogus' vad "$model" "$wav" --bogus
expect 2 'unexpected argument extra' vad "$model" "$wav" extra
expect 2 '--family needs a value' vad "$model" "$wav" --family
for bad in 0 4097 -1 2x ""; do
  expect 2 "--threads needs a number from 1 to 4096: $bad\$" vad "$model" "$wav" --threads "$bad"
done
# The asr options are refused for the vad task, each by its own name.
for flag in "--language English" --timestamps "--aligner A" "--vad V"; do
  expect 2 "^korvel_host: ${flag%% *} is an asr option; the vad task does not take it\$" vad "$model" "$wav" $flag
done

# Word times: what --timestamps needs and what serves only it. These mistakes
# are found before any model loads: the model does not exist, so loading it
# would end with status 1.
nomodel="$root/missing_package"
aligner_needed='--aligner PACKAGE \(a Qwen3 forced-aligner package, which times the words\)'
vad_needed='--vad PACKAGE \(a Silero VAD package, which cuts the audio at speech\)'
expect 2 "^korvel_host: --timestamps needs $aligner_needed and $vad_needed\$" asr "$nomodel" "$wav" --timestamps
expect 2 "^korvel_host: --timestamps needs $aligner_needed\$" asr "$nomodel" "$wav" --timestamps --vad V
expect 2 "^korvel_host: --timestamps needs $vad_needed\$" asr "$nomodel" "$wav" --timestamps --aligner A
expect 2 '^korvel_host: --aligner is used only with --timestamps$' asr "$nomodel" "$wav" --aligner A
expect 2 '^korvel_host: --vad is used only with --timestamps$' asr "$nomodel" "$wav" --vad V
expect 2 '^korvel_host: --aligner is used only with --timestamps$' asr "$nomodel" "$wav" --aligner A --vad V --stream
expect 2 '^korvel_host: --timestamps cannot be used with --stream: a stream gives no words$' \
  asr "$nomodel" "$wav" --stream --timestamps --aligner A --vad V
expect 0 'usage: korvel_host TASK' asr "$nomodel" "$wav" --timestamps --help
# A complete command line passes the checks and fails only at the missing model.
expect 1 '^korvel_model_load failed: .*missing_package' asr "$nomodel" "$wav" --timestamps --aligner A --vad V
expect 1 '^korvel_model_load failed: .*missing_package' asr "$nomodel" "$wav" --stream --language English
expect 1 'cannot read .*missing\.wav' vad "$model" "$root/missing.wav"
# A data chunk shorter than one frame (one byte of 16-bit PCM), or with no
# byte at all in an otherwise complete file, is refused before any model
# loads, by every task and mode; a file cut inside the data chunk's header is
# not complete.
short="$work/short.wav"
empty="$work/empty.wav"
cut="$work/cut.wav"
fmt='WAVEfmt \020\0\0\0\001\0\001\0\200\076\0\0\0\175\0\0\002\0\020\0'
printf "RIFF\\046\\0\\0\\0${fmt}data\\001\\0\\0\\0\\001\\0" >"$short"
printf "RIFF\\044\\0\\0\\0${fmt}data\\0\\0\\0\\0" >"$empty"
printf "RIFF\\044\\0\\0\\0${fmt}da" >"$cut"
for wavfile in "$short" "$empty"; do
  for run in "vad $model" "vad $model --stream" "asr $nomodel" "asr $nomodel --stream"; do
    read -r task package mode <<<"$run"
    expect 1 "^cannot read $wavfile: waveform input is empty\$" "$task" "$package" "$wavfile" $mode
  done
done
expect 1 "^cannot read $cut: incomplete WAV file\$" vad "$model" "$cut"
expect 1 'unsupported family: marble' vad "$model" "$wav" --family marble
expect 0 'threads: 4096' vad "$model" "$wav" --threads 4096
expect 0 'threads: 1$' vad "$model" "$wav" --threads 1 --stream

# Without arguments the usage lists the tasks the host runs, and only those.
usage="$("$host" 2>&1)"
tasks="$(printf '%s\n' "$usage" | sed -n '/^tasks:/,/^$/p' | awk 'NR > 1 && NF { print $1 }' | tr '\n' ' ')"
if [ "$tasks" != "vad asr " ]; then
  printf 'FAILED: the usage lists the tasks "%s", expected "vad asr "\n%s\n' "$tasks" "$usage"
  failed=1
fi
exit "$failed"
