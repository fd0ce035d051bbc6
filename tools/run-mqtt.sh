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

work=$(mktemp -d -t varkelon-mqtt.XXXXXX)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

port=$(/usr/bin/python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])')

# Loopback only and no persistence: nothing of this run outlives it. The broker logs
# to standard error, which the shell keeps in the work folder.
cat > "$work/mosquitto.conf" <<CONF
listener $port 127.0.0.1
allow_anonymous true
set_tcp_nodelay true
persistence false
log_dest stderr
CONF
/usr/sbin/mosquitto -c "$work/mosquitto.conf" 2> "$work/mosquitto.log" &
pids+=($!)
broker=$!
for _ in $(seq 50); do
  if (exec 3<> "/dev/tcp/127.0.0.1/$port") 2> /dev/null; then break; fi
  kill -0 "$broker" 2> /dev/null || { cat "$work/mosquitto.log" >&2; exit 1; }
  sleep 0.1
done

# The settings: this run's broker first (the first entry of a key wins), then the
# settings beside the library, if any.
settings="$work/DI_Varkelon.ini"
printf '[Backends]\nServer=mqtt\n[Mqtt]\nHost=127.0.0.1\nPort=%s\n' "$port" > "$settings"
if [ -f "$bin/DI_Varkelon.ini" ]; then cat "$bin/DI_Varkelon.ini" >> "$settings"; fi

# The simulator plays the stations the host is given.
stations=()
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case "${args[i]}" in
    --station | --panel) stations+=("${args[i]}" "${args[i + 1]:-}"); i=$((i + 1)) ;;
    --station=* | --panel=*) stations+=("${args[i]}") ;;
  esac
done
"$bin/varkelon-station-sim" --settings "$settings" "${stations[@]}" \
  > >(sed -u 's/^/station-sim: /') 2>&1 &
pids+=($!)
echo "run-mqtt: mosquitto on 127.0.0.1:$port (pid $broker), station simulator (pid $!); Ctrl-C stops all"

status=0
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  "$bin/varkelon-panel" --settings "$settings" --server mqtt "$@" || status=$?
  [ "$status" -eq 3 ] || exit "$status"
  echo "starting varkelon-host instead"
  status=0
fi
"$bin/varkelon-host" --settings "$settings" --server mqtt "$@" || status=$?
exit "$status"
