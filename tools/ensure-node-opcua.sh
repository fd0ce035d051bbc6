#!/usr/bin/env bash
# node-opcua for the tests' OPC UA peers (tests/opcua/), from npm as package-lock.json
# pins it, into tests/opcua/node_modules; again only when the lock file changed. One line
# says what it does; npm's output goes to the log.
#   tools/ensure-node-opcua.sh LOG
set -euo pipefail
log=$1
dir=$(cd "$(dirname "$0")/../tests/opcua" && pwd)
stamp=$dir/node_modules/.package-lock.json
[ -f "$stamp" ] && [ "$stamp" -nt "$dir/package-lock.json" ] && exit 0
mkdir -p "$(dirname "$log")"
echo "Installing node-opcua for the tests into $dir/node_modules (npm's output goes to $log) ..."
start=$(date +%s)
if ! (cd "$dir" && npm ci --no-audit --no-fund) > "$log" 2>&1; then
  tail -n 25 "$log"
  echo "Installing node-opcua failed; npm's whole output is in $log." >&2
  exit 1
fi
echo "Installed in $(($(date +%s) - start)) s."
