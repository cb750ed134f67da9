#!/usr/bin/env bash
# Installs the Debian 12 packages korvel needs to build, test and run, and
# any further packages named as arguments (the fuzz build's compiler, for
# example). Idempotent: packages already present are left alone.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  build-essential cmake ninja-build git pkg-config ca-certificates
  libcjson-dev libyaml-dev libkissfft-dev libsoxr0 libutf8proc-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  sox binutils python3 locales ccache
  "$@"
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# npm may come from a Node.js build that conflicts with Debian's npm package:
# only ask for Debian's when no npm client exists at all.
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "install_deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
