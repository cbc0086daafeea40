#!/usr/bin/env bash
# Several modules at once: one update of one unit, then four units at once, each against
# its own vx7sim on a pty paced at the line's speed. Prints both wall times, their ratio
# and the tool's CPU time over the four-unit run (share of one core).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps
scripts/build >/dev/null
bin="${VX7_BUILD_DIR:-build}/bin"
work=$(mktemp -d)
sims=()
trap 'for s in "${sims[@]}"; do kill "$s" 2>/dev/null || true; done; rm -rf "$work"' EXIT

# Starts one paced simulator per port given, in the folder $1.
start_sims() {
  local folder=$1
  shift
  mkdir -p "$folder"
  for port in "$@"; do
    "$bin/vx7sim" --pace --port "$port" --ports-dir "$folder" \
      --config config/vx7update-demo.ini >"$folder/sim-$port.log" 2>&1 &
    sims+=($!)
  done
  for port in "$@"; do
    link="$folder/com${port#COM}"
    for _ in $(seq 100); do [ -L "$link" ] && break; sleep 0.05; done
  done
}

stop_sims() {
  for s in "${sims[@]}"; do kill "$s" 2>/dev/null || true; wait "$s" 2>/dev/null || true; done
  sims=()
}

# Runs update with the given port options; writes "real user sys" to $1/time.txt.
run_update() {
  local folder=$1
  shift
  TIMEFORMAT='%R %U %S'
  { time "$bin/vx7update-cli" --ports-dir "$folder" --config config/vx7update-demo.ini \
      --record "$folder/records.jsonl" --yes "$@" update >"$folder/cli.log" 2>&1; } \
    2>"$folder/time.txt"
  grep -q "OK" "$folder/cli.log" || { cat "$folder/cli.log"; exit 1; }
}

start_sims "$work/one" COM1
run_update "$work/one" --port COM1
stop_sims
start_sims "$work/four" COM1 COM2 COM3 COM4
run_update "$work/four" --port COM1 --port COM2 --port COM3 --port COM4
stop_sims

[ "$(grep -c '"verdict":"OK"' "$work/four/records.jsonl")" = 4 ] || {
  cat "$work/four/cli.log"; exit 1; }
read -r one _ _ <"$work/one/time.txt"
read -r four user sys <"$work/four/time.txt"
awk -v a="$one" -v b="$four" -v u="$user" -v s="$sys" 'BEGIN {
  printf "one unit               %8.2f s\n", a
  printf "four units at once     %8.2f s\n", b
  printf "ratio                  %8.3f\n", b / a
  printf "CPU time / T (4 units) %8.2f %% of one core\n", 100 * (u + s) / b
}'
