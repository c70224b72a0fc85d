#!/usr/bin/env bash
# Installs the Debian packages the whole system needs, only those that are missing,
# so that a second run returns in seconds.
set -euo pipefail

packages=(
  cmake ninja-build ccache g++ lld pkg-config
  libopencv-dev libceres-dev libeigen3-dev libyaml-cpp-dev nlohmann-json3-dev
  libabsl-dev libapriltag-dev liblodepng-dev libpng-dev libboost-dev libboost-math-dev
  zlib1g-dev libssl-dev libnanoflann-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  pybind11-dev python3-dev python3-numpy python3-pytest
  ffmpeg xvfb xauth
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg -s "$package" >/dev/null 2>&1; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
