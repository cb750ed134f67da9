#!/usr/bin/env bash
# The test package makers' command line: --help and -h print the usage and
# write nothing; a missing directory or an option exits 2, also writing
# nothing.
# Usage: package_makers_cli.sh <maker> ...
set -uo pipefail
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=0
for maker in "$@"; do
  for run in "0 --help" "0 -h" "2 --bogus" "2"; do
    read -r status args <<<"$run"
    out="$(cd "$work" && "$maker" $args 2>&1)"
    rc=$?
    if [ "$rc" -ne "$status" ] || ! printf '%s\n' "$out" | grep -q '^usage: .* <directory>$' ||
      [ -n "$(ls -A "$work")" ]; then
      printf 'FAILED: %s %s: status %s (expected %s), folder holds "%s", output:\n%s\n' \
        "$maker" "$args" "$rc" "$status" "$(ls -A "$work")" "$out"
      failed=1
    fi
  done
done
exit "$failed"
