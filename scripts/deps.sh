#!/usr/bin/env bash
# Installs the Debian packages KXVAULT needs to build and test. As root it
# runs apt-get; otherwise it prints the apt-get line to run.
set -euo pipefail
PACKAGES=(build-essential cmake pkg-config libzip-dev libdeflate-dev zlib1g-dev libbz2-dev
  libasound2-dev libncurses-dev libgtest-dev libgmock-dev libvterm-dev zip unzip p7zip-full
  libarchive-tools
  clang libclang-rt-dev clang-format mandoc ncurses-term libtsan2 shellcheck strace)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]} == 0)); then
  exit 0
fi
if [[ $(id -u) -eq 0 ]]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "Missing packages. Run as root:" >&2
  echo "  apt-get install -y ${missing[*]}" >&2
  exit 1
fi
