#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the package need, when they are
# missing, and any named on the command line (CI's own tools).
# As root it runs apt-get itself and says in a line what it installs; apt's output goes
# to the log (default build/packages.log) and its end is shown when it fails. Otherwise
# it prints the exact command and fails.
#   tools/ensure-packages.sh [--log FILE] [PACKAGE...]
set -euo pipefail
log="$(dirname "$0")/../build/packages.log"
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --log)
      [ $# -ge 2 ] || { echo "ensure-packages: --log needs a file" >&2; exit 2; }
      log=$2
      shift 2
      ;;
    *) extra+=("$1"); shift ;;
  esac
done
# Build, tests and the real peers the tests start themselves (broker, Modbus server).
packages=(cmake make g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev libgl-dev fonts-dejavu-core clang-format
  libmosquitto-dev mosquitto mosquitto-clients nlohmann-json3-dev openssl
  libmodbus-dev python3 python3-pymodbus
  qt6-httpserver-dev qt6-websockets-dev libsystemd-dev curl chromium
  clang libclang-rt-14-dev
  python3-paho-mqtt)  # the fault campaign's stations (tests/faults)
# The plant's view: promtool for the shipped alert rules, the JSON Schemas' checker.
packages+=(prometheus python3-jsonschema)
# The SDK's Designer plugin: Qt's interface for it (QtUiPlugin).
packages+=(qt6-tools-dev)
# The Debian package (CPack's DEB generator and dpkg-shlibdeps) and its manual pages,
# which the tests read as man shows them.
packages+=(dpkg-dev fakeroot file help2man pandoc man-db groff-base gzip)
# The service unit's exposure, as systemd-analyze measures it.
packages+=(systemd)
# The tests' OPC UA peer, node-opcua from npm (tests/opcua/package.json), on Debian's
# nodejs; a nodejs that brings its own npm has it already.
packages+=(nodejs)
command -v npm > /dev/null || packages+=(npm)
packages+=(${extra[@]+"${extra[@]}"})
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2> /dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
here=$(dirname "$0")
# After the Debian packages: open62541, built from Debian 13's source package where
# Debian has none (tools/ensure-open62541.sh), then node-opcua for the tests.
after() {
  "$here/ensure-open62541.sh" "$(dirname "$log")/open62541.log"
  "$here/ensure-node-opcua.sh" "$(dirname "$log")/npm.log"
}
if [ ${#missing[@]} -eq 0 ]; then
  after
  exit 0
fi
if [ "$(id -u)" -eq 0 ]; then
  mkdir -p "$(dirname "$log")"
  echo "Installing ${#missing[@]} Debian packages (apt's output goes to $log): ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  start=$(date +%s)
  if ! { apt-get update -q && apt-get install -y -q "${missing[@]}"; } \
    > "$log" 2>&1; then
    tail -n 25 "$log"
    echo "Installing the Debian packages failed; apt's whole output is in $log." >&2
    exit 1
  fi
  echo "Installed in $(($(date +%s) - start)) s."
  after
else
  echo "Missing Debian packages: ${missing[*]}" >&2
  echo "Install them with:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
