#!/usr/bin/env bash
# make run-modbus: varkelon-plc-sim on a free port of 127.0.0.1 and varkelon-host with
# its PLC on it over Modbus TCP, both for the same stations; Ctrl-C stops both.
#   tools/run-modbus.sh BIN_DIR [host options...]
# --station and --panel go to both programs, every other option to the host;
# PLC_ARGS (e.g. PLC_ARGS="--delay-ms 5") go to the simulator only.
set -euo pipefail
bin="$1"
shift
run="$(cd "$bin/.." && pwd)/modbus-run"
mkdir -p "$run"

stations=()
host_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --station|--panel)
      [ $# -ge 2 ] || { echo "run-modbus: $1 needs a value" >&2; exit 2; }
      stations+=("$1" "$2")
      shift 2
      ;;
    --station=*|--panel=*)
      stations+=("$1")
      shift
      ;;
    --settings|--settings=*)
      echo "run-modbus: it writes its own settings ($run/varkelon.ini); run the programs" \
           "directly for yours (see docs/modbus.md)" >&2
      exit 2
      ;;
    *)
      host_args+=("$1")
      shift
      ;;
  esac
done

# A fresh map for these stations (the host keeps an existing file, so remove it first).
rm -f "$run/tags.csv"
"$bin/varkelon-host" "${stations[@]}" --write-tag-map "$run/tags.csv"

# shellcheck disable=SC2086  # PLC_ARGS is a list of words
"$bin/varkelon-plc-sim" --listen 127.0.0.1:0 --tag-map "$run/tags.csv" "${stations[@]}" \
  ${PLC_ARGS:-} >"$run/plc-sim.out" 2>&1 &
plc=$!
trap 'kill "$plc" 2>/dev/null || true; wait "$plc" 2>/dev/null || true' EXIT
port=""
for _ in $(seq 100); do
  port="$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$run/plc-sim.out")"
  [ -n "$port" ] && break
  kill -0 "$plc" 2>/dev/null || { cat "$run/plc-sim.out" >&2; exit 1; }
  sleep 0.05
done
[ -n "$port" ] || { echo "run-modbus: varkelon-plc-sim did not start" >&2; exit 1; }
head -n 1 "$run/plc-sim.out"

cat >"$run/varkelon.ini" <<INI
[General]
LogfilePath=$run
[Backends]
Plc=modbus
[Modbus]
Host=127.0.0.1
Port=$port
TagMap=tags.csv
INI
echo "varkelon-host: PLC on Modbus at 127.0.0.1:$port, settings $run/varkelon.ini, logs in $run"
rc=0
"$bin/varkelon-host" --settings "$run/varkelon.ini" "${stations[@]}" "${host_args[@]}" || rc=$?
exit "$rc"
