#!/usr/bin/env bash
# The exchange on a real MQTT broker, on this machine only: a private mosquitto on a
# free loopback port with a generated configuration, the station simulator for the
# stations given (else the demo's M1:1 and M1:2), and the panel (or, without a display,
# varkelon-host) wired to them, the PLC still simulated. Ctrl-C stops all of them.
#
#   tools/run-mqtt.sh BIN_DIR [host options...]      (make run-mqtt ARGS="...")
set -euo pipefail
bin=${1:?usage: tools/run-mqtt.sh BIN_DIR [host options...]}
shift
. "$(dirname "$0")/run-lib.sh"

work=$(mktemp -d -t varkelon-mqtt.XXXXXX)
trap 'run_stop_all; rm -rf "$work"' EXIT
run_split_args "$@"
run_start_broker "$work"

# The settings: this run's broker first (the first entry of a key wins), then the
# settings beside the library, if any.
settings="$work/DI_Varkelon.ini"
printf '[Backends]\nServer=mqtt\n[Mqtt]\nHost=127.0.0.1\nPort=%s\n' "$run_broker_port" > "$settings"
if [ -f "$bin/DI_Varkelon.ini" ]; then cat "$bin/DI_Varkelon.ini" >> "$settings"; fi

run_start_station_sim "$bin" "$settings"
echo "run-mqtt: mosquitto on 127.0.0.1:$run_broker_port (pid $run_broker_pid)," \
  "station simulator (pid $run_station_pid); Ctrl-C stops all"
run_panel_or_host "$bin" --settings "$settings" --server mqtt "$@"
