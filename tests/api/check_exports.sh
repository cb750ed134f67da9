#!/usr/bin/env bash
# The shared library's dynamic symbol table must hold exactly the functions the
# public header declares, all named korvel_*, and nothing else.
set -euo pipefail
lib="$1"; header="$2"
exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | sort -u)
declared=$(grep -oE '\bkorvel_[a-z0-9_]+[[:space:]]*\(' "$header" | sed 's/[[:space:]]*($//' | sort -u)
if [ "$exported" != "$declared" ]; then
  echo "exported symbols differ from the header's functions:"
  diff <(echo "$declared") <(echo "$exported") || true
  exit 1
fi
echo "exported symbols: $(echo "$exported" | wc -l) korvel_ functions, nothing else"
