#!/usr/bin/env bash
# Builds the libFuzzer targets (clang-14, AddressSanitizer and
# UndefinedBehaviorSanitizer), replays every kept reproducer
# (fuzz/regressions/<target>/) and fuzzes each target from its seed corpus.
# Usage: scripts/fuzz.sh [total seconds, default 180] [target...]
# The time is shared equally by the targets; a target's corpus grows in
# build/fuzz/corpus/<target>/ from run to run. New crashes are left in
# build/fuzz/findings/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
total="${1:-180}"
shift || true
"$root/scripts/install_deps.sh" clang-14 libclang-rt-14-dev libomp-14-dev
"$root/scripts/build.sh" fuzz
out="$root/build/fuzz"
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  for f in "$root"/fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
seeds="$out/seeds"
rm -rf "$seeds"
"$out/fuzz/korvel_fuzz_seeds" "$seeds"
mkdir -p "$out/findings"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
per_target=$(( total / ${#targets[@]} ))
[ "$per_target" -ge 1 ] || per_target=1
status=0
for target in "${targets[@]}"; do
  binary="$out/fuzz/$target"
  regressions="$root/fuzz/regressions/$target"
  if [ -d "$regressions" ] && [ -n "$(ls -A "$regressions")" ]; then
    echo "== $target: reproducers"
    "$binary" -rss_limit_mb=4096 -timeout=60 "$regressions"/* || status=1
  fi
  corpus="$out/corpus/$target"
  mkdir -p "$corpus"
  echo "== $target: ${per_target}s"
  # The mutated Silero package is a whole checkpoint header; the rest are small.
  if ! "$binary" -max_total_time="$per_target" -timeout=30 -rss_limit_mb=4096 -max_len=65536 \
       -print_final_stats=1 -artifact_prefix="$out/findings/$target-" "$corpus" "$seeds/$target" \
       2>"$out/$target.log"; then
    status=1
    tail -n 60 "$out/$target.log"
  fi
  grep -E "stat::number_of_executed_units|stat::new_units_added" "$out/$target.log" | sed "s/^/   /" || true
done
exit "$status"
