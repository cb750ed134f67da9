#!/usr/bin/env bash
# Formats every C and C++ file of korvel with the repository's .clang-format
# (Debian's clang-format). With --check, changes nothing and fails when a file
# is not formatted.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
"$root/scripts/install_deps.sh" clang-format
mapfile -t files < <(git ls-files -- '*.c' '*.h' '*.cpp' '*.hpp' ':!:third_party/**')
if [ "${1:-}" = "--check" ]; then
  clang-format --dry-run --Werror "${files[@]}"
  echo "format: ${#files[@]} files are formatted"
else
  clang-format -i "${files[@]}"
fi
