#!/usr/bin/env bash
# Installs the Debian packages that building and testing Quorvale need, and
# only those that are missing. Safe to run any number of times.
set -euo pipefail

# clang and its runtime libraries (libFuzzer, the sanitizers) build the fuzz
# targets; iproute2 (ip) and util-linux (unshare) give the tests a network
# namespace of their own; ncurses-base holds the terminal descriptions
# (xterm, vt100) the console tests run under; poppler-utils (pdftotext)
# reads back the schema report's PDF in the administration application's
# tests.
packages=(
  build-essential cmake ninja-build pkg-config
  clang libclang-rt-dev iproute2 util-linux locales
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libasio-dev libmsgpack-cxx-dev libssl-dev
  libncurses-dev ncurses-base qt6-base-dev fonts-dejavu-core libarchive-dev libsqlite3-dev
  poppler-utils
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing missing packages: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
