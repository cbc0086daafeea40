#!/usr/bin/env bash
# The station's pace: vx7update-cli watch in fast mode with the boot session at 115200,
# against paced vx7sim modules that stay deaf for 300 ms after every restart, fed by an
# operator (tests/scripts/StationOperator.bash) who power-cycles a module when its port
# asks, pulls it out half a second after its result and plugs in the next one a second
# later, three modules a port. Once with one port alone, once with four ports at once:
# prints the units per hour of each and their ratio (goal: at least 3.8). Then four ports
# twice more: hands that answer each power-cycle prompt 3 s late (one operator tending
# four ports), and the fixture's relay switching the power (--power-command, the hands only
# plug and remove): units per hour per port of each. Then one port left empty for 20 s:
# the tool's CPU time over that time (goal: below 1 % of a core).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps
scripts/build >/dev/null
bin="${VX7_BUILD_DIR:-build}/bin"
work=$(mktemp -d)
sims=()
cleanup() {
  for s in "${sims[@]}"; do kill "$s" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=SCRIPTDIR/../tests/scripts/StationOperator.bash
source tests/scripts/StationOperator.bash

# One simulated fixture per port number given, in the folder $1, each with a control
# (and a relay on its supply when RELAY is set).
start_sims() {
  local folder=$1 n
  shift
  mkdir -p "$folder"
  for n in "$@"; do
    "$bin/vx7sim" --pace --port "COM$n" --ports-dir "$folder" --restart-ms 300 \
      --config config/vx7update-demo.ini --version-after-update 2.00.0001 \
      --control "$folder/control$n" ${RELAY:+--relay} >"$folder/sim$n.log" 2>&1 &
    sims+=($!)
  done
  for n in "$@"; do
    for _ in $(seq 100); do [ -p "$folder/control$n" ] && break; sleep 0.05; done
  done
}
stop_sims() {
  for s in "${sims[@]}"; do kill -INT "$s" 2>/dev/null || true; done
  wait "${sims[@]}" 2>/dev/null || true
  sims=()
}

# Three modules on each port given; prints the wall time in seconds.
run_station() {
  local folder=$1 port_args=() n started
  shift
  start_sims "$folder" "$@"
  for n in "$@"; do port_args+=(--port "COM$n"); done
  started=$(date +%s.%N)
  if [ -n "${RELAY:-}" ]; then
    port_args+=(--power-command "$PWD/tests/scripts/RelayControl.sh")
    export RELAY_DIR=$folder
  fi
  "$bin/vx7update-cli" --ports-dir "$folder" --config config/vx7update-demo.ini \
    --record "$folder/records.jsonl" --fast --boot-speed 115200 "${port_args[@]}" \
    watch --lot bench --expect-version 2.00.0001 --count $((3 * $#)) 2>&1 | station_operator "$folder" 3 \
    >"$folder/operator.log"
  awk -v s="$started" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }'
  stop_sims
  if grep -v '"verdict":"OK"' "$folder/records.jsonl" >&2; then
    echo "a unit did not end OK" >&2
    exit 1
  fi
}

one=$(run_station "$work/one" 10)
four=$(run_station "$work/four" 10 11 12 13)
awk -v one="$one" -v four="$four" 'BEGIN {
  a = 3 * 3600 / one; b = 12 * 3600 / four
  printf "one port:   3 units in %6.1f s  %6.0f units/h\n", one, a
  printf "four ports: 12 units in %6.1f s  %6.0f units/h\n", four, b
  printf "four ports / one port: %.2f (goal: at least 3.8)\n", b / a
}'

late=$(OPERATOR_CYCLE_DELAY=3 run_station "$work/late" 10 11 12 13)
relayed=$(RELAY=1 run_station "$work/relay" 10 11 12 13)
awk -v late="$late" -v relayed="$relayed" 'BEGIN {
  printf "four ports, prompts answered 3 s late: %6.1f s  %5.0f units/h a port\n", late, 3 * 3600 / late
  printf "four ports, the fixture'"'"'s relay:        %6.1f s  %5.0f units/h a port\n", relayed, 3 * 3600 / relayed
}'

# An empty port: the station looks for a reader there once a second.
start_sims "$work/idle" 14
echo remove >"$work/idle/control14"
"$bin/vx7update-cli" --ports-dir "$work/idle" --config config/vx7update-demo.ini \
  --record "$work/idle/records.jsonl" --port COM14 watch --lot idle --expect-version 2.00.0001 >/dev/null 2>&1 &
watch_pid=$!
sleep 2
before=$(awk '{ print $14 + $15 }' "/proc/$watch_pid/stat")
sleep 20
after=$(awk '{ print $14 + $15 }' "/proc/$watch_pid/stat")
# SIGTERM: a job started with & in a script has SIGINT ignored, and the tool keeps it so.
kill -TERM "$watch_pid"
wait "$watch_pid" 2>/dev/null || true
stop_sims
ticks=$(getconf CLK_TCK)
awk -v t=$((after - before)) -v hz="$ticks" 'BEGIN {
  printf "an empty port: %.2f %% of a core over 20 s (goal: below 1 %%)\n", 100 * t / hz / 20
}'
