#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks for building and testing Korvat.
# Usage: scripts/setup.sh [--demo] [extra Debian packages...]
#   --demo: only what scripts/demo.sh and the README's install need (the tool
#   with every front end, its man page and bash completion); without it also
#   everything the tests need.
set -euo pipefail

demo=(
    g++ cmake ninja-build pkg-config
    libcli11-dev libtomlplusplus-dev nlohmann-json3-dev libhdf5-dev libdeflate-dev libboost-dev
    libnats-dev libssl-dev
    man-db bash-completion
)
tests=(
    libgtest-dev libgmock-dev googletest libbenchmark-dev libboost-dev
    python3 python3-pybind11 pybind11-dev python3-numpy python3-pytest python3-matplotlib
    python3-h5py
    python3-mypy python3-setuptools python3-wheel python3-venv python3-pip
    librsvg2-bin tshark
    chromium chromium-driver python3-selenium fonts-liberation
    nats-server openssl
)
packages=("${demo[@]}")
if [ "${1:-}" = "--demo" ]; then
    shift
else
    packages+=("${tests[@]}")
fi
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
