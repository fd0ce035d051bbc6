# Shared by the tools/run-*.sh scripts: private peers for a run on this machine only,
# each on a free port of 127.0.0.1 with a generated configuration, and the host wired to
# them. Source it; every process it starts is stopped when the script ends (Ctrl-C too).

run_pids=()
run_stop_all() {
  local pid
  # The host first, so every station writes status 0 while its PLC is still there.
  for ((i = ${#run_pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${run_pids[i]}" 2> /dev/null || true
    wait "${run_pids[i]}" 2> /dev/null || true
  done
}
trap run_stop_all EXIT
trap 'exit 130' INT TERM HUP

# run_split_args ARGS...: --station and --panel (for the simulators and the host) into
# run_stations, every other option into run_host_args.
run_split_args() {
  run_stations=()
  run_host_args=()
  while [ $# -gt 0 ]; do
    case "$1" in
      --station | --panel)
        [ $# -ge 2 ] || { echo "$(basename "$0"): $1 needs a value" >&2; exit 2; }
        run_stations+=("$1" "$2")
        shift 2
        ;;
      --station=* | --panel=*) run_stations+=("$1"); shift ;;
      *) run_host_args+=("$1"); shift ;;
    esac
  done
}

run_free_port() {
  /usr/bin/python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

# run_start_broker WORK: a mosquitto on loopback without persistence; sets
# run_broker_port and run_broker_pid. Its log is WORK/mosquitto.log.
run_start_broker() {
  local work=$1
  run_broker_port=$(run_free_port)
  cat > "$work/mosquitto.conf" << CONF
listener $run_broker_port 127.0.0.1
allow_anonymous true
set_tcp_nodelay true
persistence false
log_dest stderr
CONF
  /usr/sbin/mosquitto -c "$work/mosquitto.conf" 2> "$work/mosquitto.log" &
  run_broker_pid=$!
  run_pids+=("$run_broker_pid")
  for _ in $(seq 50); do
    if (exec 3<> "/dev/tcp/127.0.0.1/$run_broker_port") 2> /dev/null; then return 0; fi
    kill -0 "$run_broker_pid" 2> /dev/null || break
    sleep 0.1
  done
  cat "$work/mosquitto.log" >&2
  echo "$(basename "$0"): mosquitto did not start" >&2
  exit 1
}

# run_start_plc_sim BIN WORK: a fresh tag map for run_stations (WORK/tags.csv) and
# varkelon-plc-sim serving it on a free port; sets run_plc_port and run_plc_pid. With
# PLC=opcua a node map (WORK/nodes.csv) and varkelon-plc-sim --opcua in its place.
# PLC_ARGS (words) go to the simulator.
run_start_plc_sim() {
  local bin=$1 work=$2 serving="listening on 127\.0\.0\.1:"
  if [ "${PLC:-modbus}" = opcua ]; then
    rm -f "$work/nodes.csv"  # the host keeps an existing map
    "$bin/varkelon-host" "${run_stations[@]}" --write-node-map "$work/nodes.csv"
    # shellcheck disable=SC2086  # PLC_ARGS is a list of words
    "$bin/varkelon-plc-sim" --opcua --listen 127.0.0.1:0 --node-map "$work/nodes.csv" \
      "${run_stations[@]}" ${PLC_ARGS:-} > "$work/plc-sim.out" 2>&1 &
    serving="serving OPC UA on opc\.tcp://127\.0\.0\.1:"
  else
    rm -f "$work/tags.csv"
    "$bin/varkelon-host" "${run_stations[@]}" --write-tag-map "$work/tags.csv"
    # shellcheck disable=SC2086
    "$bin/varkelon-plc-sim" --listen 127.0.0.1:0 --tag-map "$work/tags.csv" "${run_stations[@]}" \
      ${PLC_ARGS:-} > "$work/plc-sim.out" 2>&1 &
  fi
  run_plc_pid=$!
  run_pids+=("$run_plc_pid")
  run_plc_port=""
  for _ in $(seq 100); do
    run_plc_port="$(sed -n "s|.*$serving\([0-9]*\).*|\1|p" "$work/plc-sim.out")"
    [ -n "$run_plc_port" ] && return 0
    kill -0 "$run_plc_pid" 2> /dev/null || break
    sleep 0.05
  done
  cat "$work/plc-sim.out" >&2
  echo "$(basename "$0"): varkelon-plc-sim did not start" >&2
  exit 1
}

# run_write_line_settings FILE LOG_DIR: the settings of a line on the private peers: the
# server on the broker, the PLC on varkelon-plc-sim with the tag map tags.csv (PLC=opcua:
# the node map nodes.csv) beside FILE (run_start_plc_sim's, when both are in its WORK),
# logs in LOG_DIR.
run_write_line_settings() {
  if [ "${PLC:-modbus}" = opcua ]; then
    cat > "$1" << INI
[General]
LogfilePath=$2
[Backends]
Server=mqtt
Plc=opcua
[Mqtt]
Host=127.0.0.1
Port=$run_broker_port
[OpcUa]
Endpoint=opc.tcp://127.0.0.1:$run_plc_port
NodeMap=nodes.csv
INI
    return
  fi
  cat > "$1" << INI
[General]
LogfilePath=$2
[Backends]
Server=mqtt
Plc=modbus
[Mqtt]
Host=127.0.0.1
Port=$run_broker_port
[Modbus]
Host=127.0.0.1
Port=$run_plc_port
TagMap=tags.csv
INI
}

# run_start_station_sim BIN SETTINGS: the station simulator for run_stations on the
# broker of SETTINGS, its lines prefixed "station-sim: "; sets run_station_pid.
run_start_station_sim() {
  local bin=$1 settings=$2
  "$bin/varkelon-station-sim" --settings "$settings" "${run_stations[@]}" \
    > >(sed -u 's/^/station-sim: /') 2>&1 &
  run_station_pid=$!
  run_pids+=("$run_station_pid")
}

# run_program CMD...: runs CMD as the host of this run and returns its exit status. It
# runs in the background and is waited for, so a signal to this script reaches the trap
# at once, and the trap stops the host before the peers.
run_program() {
  local status=0
  "$@" &
  local pid=$!
  run_pids+=("$pid")
  wait "$pid" || status=$?
  unset 'run_pids[${#run_pids[@]}-1]'
  return "$status"
}

# run_panel_or_host BIN ARGS...: the panel when a display answers, else varkelon-host.
run_panel_or_host() {
  local bin=$1 status=0
  shift
  if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    run_program "$bin/varkelon-panel" "$@" || status=$?
    [ "$status" -eq 3 ] || return "$status"
    echo "starting varkelon-host instead"
  fi
  run_program "$bin/varkelon-host" "$@"
}
