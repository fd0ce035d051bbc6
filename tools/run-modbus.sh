#!/usr/bin/env bash
# make run-modbus: varkelon-plc-sim on a free port of 127.0.0.1 and varkelon-host with
# its PLC on it over Modbus TCP, both for the same stations; Ctrl-C stops both.
#   tools/run-modbus.sh BIN_DIR [host options...]
# --station and --panel go to both programs, every other option to the host;
# PLC_ARGS (e.g. PLC_ARGS="--delay-ms 5") go to the simulator only.
set -euo pipefail
bin="$1"
shift
. "$(dirname "$0")/run-lib.sh"
run="$(cd "$bin/.." && pwd)/modbus-run"
mkdir -p "$run"

run_split_args "$@"
for arg in "${run_host_args[@]}"; do
  case "$arg" in
    --settings | --settings=*)
      echo "run-modbus: it writes its own settings ($run/varkelon.ini); run the programs" \
        "directly for yours (see docs/modbus.md)" >&2
      exit 2
      ;;
  esac
done

run_start_plc_sim "$bin" "$run"
head -n 1 "$run/plc-sim.out"

cat > "$run/varkelon.ini" << INI
[General]
LogfilePath=$run
[Backends]
Plc=modbus
[Modbus]
Host=127.0.0.1
Port=$run_plc_port
TagMap=tags.csv
INI
echo "varkelon-host: PLC on Modbus at 127.0.0.1:$run_plc_port, settings $run/varkelon.ini, logs in $run"
run_program "$bin/varkelon-host" --settings "$run/varkelon.ini" "${run_stations[@]}" \
  "${run_host_args[@]}"
