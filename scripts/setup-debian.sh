#!/usr/bin/env bash
# Installs what building and testing quavrel needs on Debian (12 or later).
set -euo pipefail
packages=(g++ cmake make pkg-config libgtest-dev libbenchmark-dev libmpg123-dev libmad0-dev libsndfile1-dev libsoxr-dev libzmq3-dev)
if [ "${1:-}" = "--fuzz" ]; then packages+=(clang libclang-rt-14-dev); fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
