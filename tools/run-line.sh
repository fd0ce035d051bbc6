#!/usr/bin/env bash
# make run-line: the whole line on the real protocols, on this machine only: a private
# mosquitto and varkelon-plc-sim, each on a free port of 127.0.0.1, the station simulator
# on the broker, and the panel (or, without a display, varkelon-host) between them, for
# the same stations. Ctrl-C stops all of them, the host first.
#   tools/run-line.sh BIN_DIR [host options...]
# --station and --panel go to every program, every other option to the host;
# PLC_ARGS (e.g. PLC_ARGS="--delay-ms 5") go to the PLC simulator only; PLC=opcua puts the
# PLC on OPC UA (varkelon-plc-sim --opcua) in place of Modbus TCP. Settings, tag or node
# map, logs and the simulators' output stay in BIN_DIR/../line-run after the run.
set -euo pipefail
bin=${1:?usage: tools/run-line.sh BIN_DIR [host options...]}
shift
. "$(dirname "$0")/run-lib.sh"
run="$(cd "$bin/.." && pwd)/line-run"
mkdir -p "$run"

run_split_args "$@"
for arg in "${run_host_args[@]}"; do
  case "$arg" in
    --settings | --settings=* | --server* | --plc*)
      echo "run-line: it chooses the backends and writes its own settings ($run/varkelon.ini)" >&2
      exit 2
      ;;
  esac
done

run_start_broker "$run"
run_start_plc_sim "$bin" "$run"
run_write_line_settings "$run/varkelon.ini" "$run"
run_start_station_sim "$bin" "$run/varkelon.ini"
echo "run-line: mosquitto on 127.0.0.1:$run_broker_port (pid $run_broker_pid)," \
  "varkelon-plc-sim (${PLC:-modbus}) on 127.0.0.1:$run_plc_port (pid $run_plc_pid)," \
  "station simulator (pid $run_station_pid); logs in $run; Ctrl-C stops all"
run_panel_or_host "$bin" --settings "$run/varkelon.ini" "${run_stations[@]}" "${run_host_args[@]}"
