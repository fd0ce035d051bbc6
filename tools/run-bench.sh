#!/usr/bin/env bash
# make bench: runs every benchmark one after another, keeps their whole output in
# BIN_DIR/../bench.log, and prints one table of their figures, then one line per goal
# ("goal NAME: MEASURED (goal BOUND) met|missed").
#   tools/run-bench.sh BIN_DIR [--quick]
# Exits 1 when a benchmark failed (a part that did not start, records lost); a missed
# goal is a result, not a failure.
set -uo pipefail
bin=${1:?usage: tools/run-bench.sh BIN_DIR [--quick]}
shift
log="$(cd "$bin/.." && pwd)/bench.log"
: > "$log"
benches=(bench_log_shorten bench_mqtt_latency bench_modbus bench_e2e bench_opcua_e2e bench_stations
  bench_line bench_pair)
failed=()
for b in "${benches[@]}"; do
  if [ ! -x "$bin/$b" ]; then
    echo "$b: not built" | tee -a "$log"
    failed+=("$b")
    continue
  fi
  start=$SECONDS
  printf '%s ... ' "$b"
  echo "== $b $*" >> "$log"
  if "$bin/$b" "$@" >> "$log" 2>&1; then
    echo "$((SECONDS - start)) s"
  else
    echo "failed after $((SECONDS - start)) s (see $log)"
    failed+=("$b")
  fi
done

echo
echo "Machine: $(lscpu | sed -n 's/^Model name: *//p' | head -n 1), $(nproc) cores;" \
  "whole output in $log"
awk -F ' [|] ' '
  /^figure / {
    sub(/^figure /, "", $1)
    split($1, head, ": ")
    names[++n] = head[1]; measured[n] = head[2]; goal[n] = $2; detail[n] = $3
  }
  END {
    printf "%-34s %10s %16s  %s\n", "figure", "measured", "goal", "from"
    for (i = 1; i <= n; i++)
      printf "%-34s %10s %16s  %s\n", names[i], measured[i], goal[i], detail[i]
  }' "$log"
echo
grep '^goal ' "$log"
[ ${#failed[@]} -eq 0 ] || { echo "failed: ${failed[*]}" >&2; exit 1; }
