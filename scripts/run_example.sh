#!/usr/bin/env bash
# Installs what is missing, builds korvel (release) and runs the example host.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install_deps.sh"
"$root/scripts/build.sh" release
"$root/build/release/examples/korvel_host" "$@"
