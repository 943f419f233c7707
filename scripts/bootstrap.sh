#!/usr/bin/env bash
# Installs what the builds and tests need on Debian 12, as root; installs only
# what is missing, so it is quick when everything is there. Then makes (once,
# cached) the libraries the win32 build links: scripts/win32_libraries.sh.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  googletest libgtest-dev
  g++-mingw-w64-i686 binutils-mingw-w64-i686
  wine wine32:i386
  libsndfile1-dev libkissfft-dev libcli11-dev dpkg-dev
  python3-matplotlib
  nlohmann-json3-dev
  clang libclang-rt-14-dev
  libbenchmark-dev
  libjs-dygraphs chromium
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
if [[ ${#missing[@]} -eq 0 ]]; then
  exec bash "$(dirname "$0")/win32_libraries.sh"
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "bootstrap: missing packages (${missing[*]}); run this as root to install them" >&2
  exit 1
fi

echo "bootstrap: installing ${missing[*]}" >&2
# wine's 32-bit half comes from the i386 architecture.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q >/dev/null
apt-get install -y -q "${missing[@]}" >/dev/null
exec bash "$(dirname "$0")/win32_libraries.sh"
