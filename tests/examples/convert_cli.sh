#!/usr/bin/env bash
# The converter's command line: --help and --version wherever they stand;
# wrong usage exits 2 and failures exit 1, both before anything is written; no
# path given as OUTPUT changes kind, no symbolic link given as OUTPUT is
# replaced, and no file the conversion reads (the input, a shard, an index, a
# side file, the --spec file) is replaced, not even once OUTPUT's folder is
# swapped for a link to the --spec file's folder, or the --spec file renamed
# onto OUTPUT's name, during the run; indexes that loop or nest too deeply are
# refused; side files that lack one a --spec or the --family's loader needs
# are refused; a write cut off by the file-size limit, or a run ended by
# SIGINT or SIGTERM, leaves no temporary file; after writing, the tensors are
# counted by type, with a note when --type reached none of them.
# Usage: convert_cli.sh <korvel_convert> <source dir>
set -uo pipefail
convert="$1"
root="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
silero="$root/models/silero_vad/silero_vad_16k.safetensors"
failures=0

# expect STATUS PATTERN ARGS...: the exit status, and an extended regular
# expression that standard output and error together must match, their lines
# joined by spaces. The converter runs under the command in as_user, if any.
as_user=()
expect() {
  local status="$1" pattern="$2"
  shift 2
  local out got
  out="$(timeout 60 "${as_user[@]}" "$convert" "$@" 2>&1)"
  got=$?
  out="$(tr '\n' ' ' <<<"$out")"
  if [ "$got" != "$status" ] || ! grep -qE -- "$pattern" <<<"$out"; then
    printf 'FAIL: korvel_convert %s\n  exit %s (wanted %s, output matching %s):\n%s\n' "$*" "$got" "$status" \
      "$pattern" "$out" >&2
    failures=$((failures + 1))
    return 1
  fi
}

cp "$silero" "$work/in.safetensors"
printf '{' >"$work/broken.json"
printf '{"schema_version": 1}' >"$work/not_spec.json"
echo old >"$work/old.gguf"
mkdir "$work/folder"
mkfifo "$work/fifo"
nodes="fifo folder"
# A private node with the null device's numbers, where the privilege allows.
if mknod "$work/null" c 1 3 2>/dev/null; then nodes="$nodes null"; fi
# A package whose index, shard and side file a conversion reads, a side file
# outside it, a specification, and one without a GGUF source.
pkg="$work/pkg"
index="$pkg/model.safetensors.index.json"
mkdir "$pkg"
cp "$silero" "$pkg/model.safetensors"
printf '{"weight_map": {"conv1.bias": "model.safetensors"}}' >"$index"
# An index naming that index, one naming itself, two naming each other, and
# a chain of five.
printf '{"weight_map": {"conv1.bias": "model.safetensors.index.json"}}' >"$pkg/outer.safetensors.index.json"
for pair in self:self a:b b:a c1:c2 c2:c3 c3:c4 c4:c5 c5:model; do
  printf '{"weight_map": {"conv1.bias": "%s.safetensors.index.json"}}' "${pair#*:}" \
    >"$pkg/${pair%%:*}.safetensors.index.json"
done
printf '{"sample_rate": 16000}' >"$pkg/config.json"
echo side >"$work/side.txt"
echo keep >"$work/target.gguf"
ln -s target.gguf "$work/link.gguf"
ln -s nowhere "$work/dangling.gguf"
cp "$root/tests/spec/data/qwen3_asr.json" "$work/spec.json"
printf '{"family": "qwen3_asr", "sources": [{"format": "safetensors", "roots": {"model": "."}}]}' >"$work/no_gguf.json"
# Every name, kind and regular file's checksum under the scratch folder.
snapshot() { (cd "$work" && find . -printf '%p %y\n' | sort && find . -type f -exec cksum {} + | sort); }
before="$(snapshot)"

expect 0 '^korvel_convert 0\.8\.1 $' --version
expect 0 'usage: korvel_convert' --help
expect 0 'usage: korvel_convert' --bogus --help
expect 0 '^korvel_convert 0\.8\.1 $' "$silero" --threads --version
out="$work/out.gguf"
expect 2 'expected INPUT and OUTPUT' "$silero"
expect 2 '--threads needs a number from 1 to 4096' "$silero" "$out" --threads 0
expect 2 '--threads needs a number from 1 to 4096' "$silero" "$out" --threads 4097
expect 2 '--threads needs a value' "$silero" "$out" --threads
expect 2 'unknown option --bogus' "$silero" "$out" --bogus
expect 2 'unsupported tensor storage type: q9' "$silero" "$out" --type q9
expect 2 '--spec needs --family' "$silero" "$out" --spec "$work/broken.json"

for node in $nodes; do
  expect 1 "GGUF output is not a regular file: $work/$node" "$silero" "$work/$node" --overwrite --no-sidecars
done
# An empty OUTPUT or --root, as an unset variable gives: the working folder
# and the package's folder (which holds a side file) are not taken for them.
expect 1 '^korvel_convert: GGUF output is an empty path $' "$silero" "" --no-sidecars
expect 1 '^korvel_convert: GGUF sidecar root is an empty path $' "$pkg/model.safetensors" "$out" --root ""
expect 1 "output folder does not exist: $work/missing/deeper" "$silero" "$work/missing/deeper/x.gguf"
expect 1 "output folder does not exist: $work/nd/\.\." "$silero" "$work/nd/../x.gguf"
long_name="$(printf 'n%.0s' {1..256})"
expect 1 "GGUF output name is longer than the file system allows \(256 bytes, at most 255\): $work/$long_name" \
  "$silero" "$work/$long_name"
expect 1 "GGUF output already exists: $work/old.gguf" "$silero" "$work/old.gguf" --no-sidecars
expect 1 "GGUF output is an input file: $work/./in.safetensors" \
  "$work/in.safetensors" "$work/./in.safetensors" --overwrite --no-sidecars
expect 1 "GGUF output is an input file: $pkg/model.safetensors" "$index" "$pkg/model.safetensors" --overwrite --no-sidecars
expect 1 "GGUF output is an input file: $index" "$index" "$index" --overwrite --no-sidecars
expect 1 "GGUF output is an input file: $pkg/model.safetensors" \
  "$pkg/outer.safetensors.index.json" "$pkg/model.safetensors" --overwrite --no-sidecars
expect 1 "GGUF output is an input file: $index" "$pkg/outer.safetensors.index.json" "$index" --overwrite --no-sidecars
expect 1 "indexed tensor source names itself, directly or through nested indexes: $pkg/self.safetensors.index.json" \
  "$pkg/self.safetensors.index.json" "$out" --no-sidecars
expect 1 "indexed tensor source names itself, directly or through nested indexes: $pkg/a.safetensors.index.json" \
  "$pkg/a.safetensors.index.json" "$out" --no-sidecars
expect 1 "indexed tensor sources nest more than 4 deep: $pkg/c5.safetensors.index.json" \
  "$pkg/c1.safetensors.index.json" "$out" --no-sidecars
for link in link dangling; do
  expect 1 "GGUF output is a symbolic link: $work/$link.gguf" "$silero" "$work/$link.gguf" --overwrite --no-sidecars
done
expect 1 "GGUF output is an input file: $pkg/config.json" "$pkg/model.safetensors" "$pkg/config.json" --overwrite
expect 1 "GGUF output is an input file: $work/side.txt" \
  "$pkg/model.safetensors" "$work/side.txt" --overwrite --sidecar "$work/side.txt=side.txt"
# A --root that only a lexical reading makes the package's folder ("nd" does
# not exist), and a pipe given as a side file's source.
expect 1 "GGUF sidecar root is not a directory: $work/nd/\.\./pkg" \
  "$pkg/model.safetensors" "$out" --root "$work/nd/../pkg" --sidecar "$work/side.txt=x.txt"
expect 1 "embedded sidecar source is not a regular file: /dev/fd/3" \
  "$pkg/model.safetensors" "$out" --sidecar /dev/fd/3=config.json 3< <(cat "$pkg/config.json")
# A side file's source that no one may read is refused with the reason; root
# may read it all the same, so a run as root converts as user 65534, into a
# drop folder it may write into but not read.
echo secret >"$work/unreadable.txt"
chmod 000 "$work/unreadable.txt"
chmod 755 "$work"
mkdir -m 733 "$work/drop"
if [ "$(id -u)" = 0 ]; then as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups); fi
expect 1 "could not read embedded sidecar source: $work/unreadable\.txt: Permission denied" \
  "$pkg/model.safetensors" "$work/drop/out.gguf" --sidecar "$work/unreadable.txt=x.txt"
# The same for a side file found under the root.
mkdir "$work/sideroot"
cp "$work/unreadable.txt" "$work/sideroot/secret.txt"
chmod 755 "$work/sideroot"
expect 1 "could not read embedded sidecar source: $work/sideroot/secret\.txt: Permission denied" \
  "$pkg/model.safetensors" "$work/drop/out.gguf" --root "$work/sideroot"
# The drop folder takes the output; one the user may only search is refused
# before any work, with the system's reason.
expect 0 "wrote $work/drop/out\.gguf" "$pkg/model.safetensors" "$work/drop/out.gguf"
mkdir -m 711 "$work/search_only"
[ "$(id -u)" = 0 ] || chmod 511 "$work/search_only"
expect 1 "could not open GGUF output: $work/search_only/out\.gguf: Permission denied" \
  "$pkg/model.safetensors" "$work/search_only/out.gguf"
rm -rf "$work/sideroot" "$work/drop" "$work/search_only"
as_user=()
rm -f "$work/unreadable.txt"
expect 1 "GGUF output is an input file: $work/spec.json" \
  "$silero" "$work/spec.json" --overwrite --no-sidecars --spec "$work/spec.json" --family qwen3_asr
# The package's folder holds config.json but not generation_config.json.
expect 1 "GGUF sidecars lack a file the model specification requires: generation_config.json" \
  "$pkg/model.safetensors" "$out" --spec "$work/spec.json" --family qwen3_asr
# Side files for a family whose loader reads more than they hold, named by
# --family alone or with --spec: nothing is written.
qwen3_sides=()
for name in config generation_config; do qwen3_sides+=(--sidecar "$pkg/config.json=$name.json"); done
for spec in "" "--spec $work/spec.json"; do
  expect 1 "GGUF sidecars lack a file the qwen3_asr loader requires: preprocessor_config\.json or processor_config\.json" \
    "$silero" "$out" --family qwen3_asr "${qwen3_sides[@]}" $spec
  expect 1 "GGUF sidecars lack a file the qwen3_asr loader requires: tokenizer_config\.json" \
    "$silero" "$out" --family qwen3_asr "${qwen3_sides[@]}" --sidecar "$pkg/config.json=processor_config.json" $spec
  expect 1 "GGUF sidecars lack a file the qwen3_asr loader requires: vocab\.json plus merges\.txt, or tokenizer\.json" \
    "$silero" "$out" --family qwen3_asr "${qwen3_sides[@]}" --sidecar "$pkg/config.json=processor_config.json" \
    --sidecar "$pkg/config.json=tokenizer_config.json" --sidecar "$pkg/config.json=vocab.json" $spec
done
expect 1 "model spec '$work/no_gguf.json' has no gguf model source for family 'qwen3_asr'" \
  "$silero" "$out" --no-sidecars --spec "$work/no_gguf.json" --family qwen3_asr
expect 1 'model specification is not a regular file: /dev/zero' \
  "$silero" "$out" --spec /dev/zero --family silero_vad
expect 1 "model spec '$work/broken.json' is not valid JSON" \
  "$silero" "$out" --spec "$work/broken.json" --family silero_vad
expect 1 "model spec '$work/not_spec.json'" "$silero" "$out" --spec "$work/not_spec.json" --family silero_vad
expect 1 "model spec '.*qwen3_asr.json' is for family 'qwen3_asr', not 'silero_vad'" \
  "$silero" "$out" --spec "$root/tests/spec/data/qwen3_asr.json" --family silero_vad
# Cut off by a 64 KiB file-size limit: the error names the reason.
(ulimit -f 64 && expect 1 "failed to write GGUF output: $out: File too large" "$silero" "$out" --no-sidecars) ||
  failures=$((failures + 1))

if [ "$(snapshot)" != "$before" ]; then
  printf 'FAIL: the failed runs changed the folder:\n%s\n' "$(diff <(echo "$before") <(snapshot))" >&2
  failures=$((failures + 1))
fi
[ -p "$work/fifo" ] && [ -d "$work/folder" ] || {
  echo 'FAIL: a node given as OUTPUT changed kind' >&2
  failures=$((failures + 1))
}
if [ -e "$work/null" ] && [ ! -c "$work/null" ]; then
  echo 'FAIL: the device node was replaced' >&2
  failures=$((failures + 1))
fi

# Ended by SIGINT or SIGTERM in the middle of a conversion, the converter
# removes its temporary file and ends by the signal (128 + its number). The
# input keeps it busy: one 4096 x 4096 float matrix (a repeating pattern of
# finite values) quantised on one thread. The job runs with job control on,
# so that it does not start with SIGINT ignored.
big="$work/big.safetensors"
header='{"w.weight":{"dtype":"F32","shape":[4096,4096],"data_offsets":[0,67108864]}}'
while [ $((${#header} % 8)) != 0 ]; do header+=' '; done
printf "$(printf '\\%03o' $((${#header} & 255)) $((${#header} >> 8)) 0 0 0 0 0 0)%s" "$header" >"$big"
yes abcd | head -c 67108864 >>"$big"
for run in "INT 130" "TERM 143"; do
  read -r signal status <<<"$run"
  set -m
  "$convert" "$big" "$work/big.gguf" --no-sidecars --type q4_k --threads 1 >/dev/null 2>&1 &
  pid=$!
  set +m
  for ((i = 0; i < 6000; i++)); do
    compgen -G "$work/.big.gguf.tmp-*" >/dev/null && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.005
  done
  kill -s "$signal" "$pid" 2>/dev/null
  wait "$pid"
  got=$?
  if [ "$got" != "$status" ] || compgen -G "$work/.big.gguf.tmp-*" >/dev/null || [ -e "$work/big.gguf" ]; then
    printf 'FAIL: SIG%s during a conversion: exit %s (wanted %s); the folder holds:\n%s\n' "$signal" "$got" \
      "$status" "$(ls -A "$work")" >&2
    failures=$((failures + 1))
  fi
done
rm -f "$big"

# await_open PID FILE: returns once process PID holds FILE open, or has ended.
await_open() {
  until [[ "$(ls -l "/proc/$1/fd" 2>/dev/null)" == *" -> $2"* ]]; do
    kill -0 "$1" 2>/dev/null || return
  done
}

# OUTPUT's folder renamed and replaced by a link to the --spec file's folder
# while the converter holds the specification open (padded with 60 MiB of
# spaces, so that reading it lasts): the GGUF lands in the folder that was
# checked, and the --spec file, which has OUTPUT's name, is left as it was.
race="$(realpath "$work")/race"
mkdir -p "$race/specs" "$race/out"
cp "$root/tests/spec/data/qwen3_asr.json" "$race/specs/x.json"
head -c $((60 << 20)) /dev/zero | tr '\0' ' ' >>"$race/specs/x.json"
spec_sum="$(cksum <"$race/specs/x.json")"
"$convert" "$silero" "$race/out/x.json" --overwrite --no-sidecars --spec "$race/specs/x.json" --family qwen3_asr \
  --threads 1 >/dev/null 2>"$race/error" &
pid=$!
await_open "$pid" "$race/specs/x.json"
mv "$race/out" "$race/out.real" && ln -s specs "$race/out"
wait "$pid"
got=$?
if [ "$got" != 0 ] || [ "$(cksum <"$race/specs/x.json")" != "$spec_sum" ] ||
  [ "$(head -c 4 "$race/out.real/x.json" 2>/dev/null)" != GGUF ]; then
  printf 'FAIL: OUTPUT folder swapped for a link during the run: exit %s (%s); specs/ holds %s, out.real/ %s\n' \
    "$got" "$(cat "$race/error")" "$(ls -A "$race/specs")" "$(ls -A "$race/out.real")" >&2
  failures=$((failures + 1))
fi
# The same --spec file renamed onto OUTPUT's name, beside it, while it is
# read, after OUTPUT was judged absent: the output is judged again, knowing
# the --spec file, before anything is written, so the run is refused and the
# file keeps its bytes under its new name.
"$convert" "$silero" "$race/specs/y.json" --overwrite --no-sidecars --spec "$race/specs/x.json" --family qwen3_asr \
  --threads 1 >/dev/null 2>"$race/error" &
pid=$!
await_open "$pid" "$race/specs/x.json"
mv "$race/specs/x.json" "$race/specs/y.json"
wait "$pid"
got=$?
if [ "$got" != 1 ] || ! grep -q "GGUF output is an input file: $race/specs/y.json" "$race/error" ||
  [ "$(cksum <"$race/specs/y.json")" != "$spec_sum" ] || [ "$(ls -A "$race/specs")" != y.json ]; then
  printf 'FAIL: --spec file renamed onto OUTPUT during the run: exit %s (%s); specs/ holds %s\n' \
    "$got" "$(cat "$race/error")" "$(ls -A "$race/specs")" >&2
  failures=$((failures + 1))
fi
rm -rf "$race"

# Silero holds no two-dimensional .weight matrix: q8_0 reaches no tensor.
expect 0 'wrote .*tensors: [0-9]+ f32.*note: --type q8_0 applied to no tensor: .*whole blocks of 32 values' \
  "$silero" "$out" --no-sidecars --type q8_0 --threads 1
expect 0 'tensors: [0-9]+ f16 $' "$silero" "$out" --no-sidecars --type f16 --overwrite
# Every file the specification and the loader read is embedded.
for name in preprocessor_config tokenizer_config; do qwen3_sides+=(--sidecar "$pkg/config.json=$name.json"); done
for tokenizer in tokenizer.json "vocab.json merges.txt"; do
  sides=("${qwen3_sides[@]}")
  for name in $tokenizer; do sides+=(--sidecar "$pkg/config.json=$name"); done
  expect 0 'embedded README\.md.*embedded config\.json.*embedded generation_config\.json.*wrote' "$silero" "$out" \
    --overwrite --spec "$root/tests/spec/data/qwen3_asr.json" --family qwen3_asr "${sides[@]}"
  expect 0 'wrote' "$silero" "$out" --overwrite --family qwen3_asr "${sides[@]}"
done
# Without side files, the GGUF's folder may hold what the specification and
# the loader need.
expect 0 'wrote' "$silero" "$out" --overwrite --no-sidecars --spec "$root/tests/spec/data/qwen3_asr.json" \
  --family qwen3_asr
expect 0 'wrote' "$silero" "$out" --overwrite --no-sidecars --family qwen3_asr

[ "$failures" = 0 ]
