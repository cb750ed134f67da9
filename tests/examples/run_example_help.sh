#!/usr/bin/env bash
# scripts/run_example.sh answers --help and --version with a host already
# built, without installing or building; anything else, or a host not built
# yet, installs and builds first. Run on a copy of the script in a scratch
# tree whose install and build steps only record that they ran (the build
# writes a host that prints its arguments).
# Usage: run_example_help.sh <source dir>
set -uo pipefail
root="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scripts"
cp "$root/scripts/run_example.sh" "$work/scripts/"
cat >"$work/scripts/install_deps.sh" <<'STUB'
#!/usr/bin/env bash
echo install >>"$(dirname "$0")/../steps"
STUB
cat >"$work/scripts/build.sh" <<'STUB'
#!/usr/bin/env bash
root="$(dirname "$0")/.."
echo build >>"$root/steps"
mkdir -p "$root/build/release/examples"
printf '#!/bin/sh\necho "host $*"\n' >"$root/build/release/examples/korvel_host"
chmod +x "$root/build/release/examples/korvel_host"
STUB
chmod +x "$work/scripts/"*.sh
failed=0

# expect BUILT STEPS OUTPUT ARGS...: with the host built beforehand or not
# (1/0), the steps that ran ("install build" or "") and the host's output.
expect() {
  local built="$1" steps="$2" output="$3"
  shift 3
  rm -rf "$work/build" "$work/steps"
  if [ "$built" = 1 ]; then "$work/scripts/build.sh" && rm "$work/steps"; fi
  local out ran
  out="$("$work/scripts/run_example.sh" "$@" 2>&1)"
  ran="$(cat "$work/steps" 2>/dev/null | tr '\n' ' ' | sed 's/ $//')"
  if [ "$out" != "$output" ] || [ "$ran" != "$steps" ]; then
    printf 'FAILED: run_example.sh %s (host built: %s)\n  steps "%s" (expected "%s"), output:\n%s\n' \
      "$*" "$built" "$ran" "$steps" "$out"
    failed=1
  fi
}

expect 1 "" "host --help" --help
expect 1 "" "host --version" --version
expect 0 "install build" "host --help" --help
expect 0 "install build" "host --version" --version
expect 1 "install build" "host vad m f.wav --help" vad m f.wav --help
expect 1 "install build" "host --stream --help" --stream --help
exit "$failed"
