#!/usr/bin/env bash
# Programs stopped by a signal: korvel_convert and korvel_audio catch every
# signal whose default action ends a process, apart from the fault signals,
# and end by it (status 128 + its number); a conversion ended by one of them,
# or by two signals back to back, leaves no temporary file and no output.
# Usage: interrupted_runs.sh <korvel_convert> <korvel_audio>
set -uo pipefail
convert="$1"
audio="$2"
work="$(mktemp -d)"
# A conversion this script stopped is ended with it.
stopped_pid=""
trap '[ -z "$stopped_pid" ] || kill -s KILL "$stopped_pid" 2>/dev/null; rm -rf "$work"' EXIT
ulimit -c 0
failures=0
fail() {
  printf 'FAIL: %s\n' "$*" >&2
  failures=$((failures + 1))
}

# The signals caught, as NAME:NUMBER: the named ones and every real-time
# signal. The rows that end a program take the named ones and the first and
# last real-time signals.
names="HUP INT QUIT ABRT PIPE ALRM TERM USR1 USR2 XCPU XFSZ PROF VTALRM IO PWR STKFLT"
rt_min="$(kill -l RTMIN)" rt_max="$(kill -l RTMAX)"
rows=""
for name in $names; do rows+=" $name:$(kill -l "$name")"; done
rows+=" RTMIN:$rt_min RTMAX:$rt_max"
signals="$rows"
for ((number = rt_min + 1; number < rt_max; number++)); do signals+=" RTMIN+$((number - rt_min)):$number"; done

# missing_handlers PID: the caught signals without a handler in the process
# (its SigCgt mask), or "gone" once it has ended.
missing_handlers() {
  local state mask missing="" entry
  state="$(sed -n 's/^State:[[:space:]]*//p' "/proc/$1/status" 2>/dev/null)"
  mask="$(sed -n 's/^SigCgt:[[:space:]]*//p' "/proc/$1/status" 2>/dev/null)"
  if [ -z "$mask" ] || [[ "$state" == Z* ]]; then
    echo gone
    return
  fi
  for entry in $signals; do
    (((16#$mask >> (${entry#*:} - 1)) & 1)) || missing+=" ${entry%%:*}"
  done
  echo "$missing"
}

# wait_for_handlers PID: waits, a bounded time, until the process has its
# handlers, and prints those still missing.
wait_for_handlers() {
  local missing i
  for ((i = 0; i < 1000; i++)); do
    missing="$(missing_handlers "$1")"
    if [ -z "$missing" ] || [ "$missing" = gone ]; then break; fi
    sleep 0.005
  done
  echo "$missing"
}

# held PID: waits, a bounded time, until every thread of the process is
# stopped; fails once it has ended.
held() {
  local i task line state all
  for ((i = 0; i < 2000; i++)); do
    all=yes
    for task in "/proc/$1/task/"*; do
      read -r line 2>/dev/null <"$task/stat" || return 1
      state="${line##*) }" state="${state%% *}"
      case "$state" in
        Z | X) return 1 ;;
        T) ;;
        *) all="" ;;
      esac
    done
    [ -n "$all" ] && return 0
    sleep 0.005
  done
  return 1
}

# Each program answers --help into a pipe that is already full, so it stays
# blocked in the write until a signal ends it. Every signal starts at its
# default action (none ignored because the job runs in the background).
mkfifo "$work/full"
exec 3<>"$work/full"
dd if=/dev/zero of="$work/full" bs=4096 count=1024 oflag=nonblock status=none 2>/dev/null
dd if=/dev/zero of="$work/full" bs=1 count=4096 oflag=nonblock status=none 2>/dev/null
for program in "$convert" "$audio"; do
  for entry in $rows; do
    name="${entry%%:*}" number="${entry#*:}"
    env --default-signal "$program" --help >&3 2>/dev/null &
    pid=$!
    missing="$(wait_for_handlers "$pid")"
    if [ "$missing" = gone ]; then
      fail "$(basename "$program") --help ended before SIG$name reached it"
    elif [ -n "$missing" ]; then
      fail "$(basename "$program") has no handler for:$missing"
    fi
    kill -n "$number" "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    got=$?
    [ "$got" = $((128 + number)) ] || fail "$(basename "$program") ended by SIG$name: exit $got (wanted $((128 + number)))"
    [ -z "$missing" ] || break  # one report of what is missing is enough
  done
done
exec 3>&-

# A conversion ended while it writes. Its input, one 4096 x 4096 float matrix
# of five repeating values between 0.01 and 4, is one the converter accepts
# (a run left alone shows it first); quantised to q4_k, among the slowest of
# its types, on one thread, it keeps its temporary file .big.gguf.tmp-<pid>-<n>
# beside the output for over a second in the sanitizer build, long enough to
# be seen on a loaded machine. Each run is stopped (SIGSTOP) once that file is
# seen and then checked to be held mid-write: stopped, the file still there
# and no output beside it. The first signal is sent while it is held and meets
# it there when it continues; a run that ended, or was never seen writing,
# before it was held fails. "INT INT" is two signals back to back, as from a
# supervisor that signals the process and then its group, or Ctrl-C pressed
# twice: the second is sent as soon as the process continues.
big="$work/big.safetensors"
header='{"w.weight":{"dtype":"F32","shape":[4096,4096],"data_offsets":[0,67108864]}}'
while [ $((${#header} % 8)) != 0 ]; do header+=' '; done
printf "$(printf '\\%03o' $((${#header} & 255)) $((${#header} >> 8)) 0 0 0 0 0 0)%s" "$header" >"$big"
yes 'abc>def?ghi@jkl=mno<' | tr -d '\n' | head -c 67108864 >>"$big"
conversion=(env --default-signal "$convert" "$big" "$work/big.gguf" --no-sidecars --type q4_k --threads 1)
runs=(HUP QUIT PIPE ALRM USR1 USR2 "INT INT" "INT INT" "TERM TERM" "INT TERM")
if ! "${conversion[@]}" >/dev/null 2>"$work/errors" || [ ! -s "$work/big.gguf" ]; then
  fail "the conversion to interrupt fails when left alone: $(cat "$work/errors")"
  runs=()
fi
rm -f "$work/big.gguf" "$work/errors"
for run in "${runs[@]}"; do
  "${conversion[@]}" >/dev/null 2>&1 &
  pid=$!
  temporary="$work/.big.gguf.tmp-$pid-*"
  holding=""
  for ((i = 0; i < 6000; i++)); do
    if compgen -G "$temporary" >/dev/null; then
      stopped_pid="$pid"
      kill -s STOP "$pid" 2>/dev/null
      held "$pid" && compgen -G "$temporary" >/dev/null && [ ! -e "$work/big.gguf" ] && holding=yes
      break
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.005
  done
  if [ -z "$holding" ]; then
    kill -s KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    got=$? stopped_pid=""
    fail "SIG${run// / and SIG}: the conversion was not held while it wrote (exit $got, 137 if it was still running); the folder holds:
$(ls -A "$work")"
    rm -f "$work"/.big.gguf.tmp-* "$work/big.gguf"
    continue
  fi
  first="${run%% *}"
  kill -s "$first" "$pid"
  kill -s CONT "$pid"
  for name in ${run#"$first"}; do kill -s "$name" "$pid" 2>/dev/null; done
  wait "$pid" 2>/dev/null
  got=$? stopped_pid=""
  wanted=""
  for name in $run; do wanted+=" $((128 + $(kill -l "$name")))"; done
  if [[ " $wanted " != *" $got "* ]] || compgen -G "$work/.big.gguf.tmp-*" >/dev/null || [ -e "$work/big.gguf" ]; then
    fail "SIG${run// / and SIG} during a conversion: exit $got (wanted one of$wanted); the folder holds:
$(ls -A "$work")"
  fi
  rm -f "$work"/.big.gguf.tmp-* "$work/big.gguf"
done

[ "$failures" = 0 ]
