#!/usr/bin/env bash
# Installs the Debian packages the build needs, when they are missing.
# As root it runs apt-get itself; otherwise it prints the exact command and fails.
set -euo pipefail
# Build, tests and the real peers the tests start themselves (broker, Modbus server).
packages=(cmake make g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev libgl-dev fonts-dejavu-core clang-format
  libmosquitto-dev mosquitto mosquitto-clients nlohmann-json3-dev openssl
  libmodbus-dev python3-pymodbus
  qt6-httpserver-dev qt6-websockets-dev libsystemd-dev curl chromium dpkg-dev fakeroot help2man pandoc
  clang libclang-rt-14-dev
  python3-paho-mqtt)  # the fault campaign's stations (tests/faults)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
else
  echo "Missing Debian packages: ${missing[*]}" >&2
  echo "Install them with:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
