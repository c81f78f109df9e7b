#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks for building and testing Korvat.
# Usage: scripts/setup.sh [extra Debian packages...]
set -euo pipefail

packages=(
    g++ cmake ninja-build pkg-config
    libgtest-dev libgmock-dev googletest libbenchmark-dev
    libcli11-dev libhdf5-dev libboost-dev nlohmann-json3-dev
    python3 python3-pybind11 pybind11-dev python3-numpy python3-pytest python3-matplotlib
    python3-h5py
    python3-mypy python3-setuptools python3-wheel python3-venv python3-pip
    librsvg2-bin tshark
    libcpp-httplib-dev chromium chromium-driver python3-selenium fonts-liberation
    nats-server libnats-dev openssl libssl-dev
    "$@"
)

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
