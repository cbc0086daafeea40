#!/usr/bin/env bash
# The station in the console: vx7update-cli watch on two simulated modules' ports, two
# modules each, fed through vx7sim's control as an operator feeds a fixture: power-cycle a
# module when its port asks, pull it out after its result, plug in the next one a second
# later. watch ends after four units with exit 0, four records of the lot numbered 1 to 4,
# and the simulators saw no violation. With --as-nobody all of it runs as an unprivileged
# account would, from copies that account can reach.
set -euo pipefail
source_dir=$1
bin=$2/bin
if [ "${3:-}" = --as-nobody ]; then
  # shellcheck source=SCRIPTDIR/Unprivileged.bash
  source "$(dirname "$0")/Unprivileged.bash"
  nobody_or_skip "the station"
  nobody_tree
  trap 'rm -rf "$NOBODY_TREE"' EXIT
  mkdir -p "$NOBODY_TREE/config" "$NOBODY_TREE/build/bin" "$NOBODY_TREE/scripts"
  cp "$source_dir/config/vx7update-demo.ini" "$NOBODY_TREE/config/"
  cp "$bin/vx7sim" "$bin/vx7update-cli" "$NOBODY_TREE/build/bin/"
  cp "$0" "$(dirname "$0")"/{StationOperator.bash,StationRecords.py} "$NOBODY_TREE/scripts/"
  status=0
  as_nobody bash "$NOBODY_TREE/scripts/$(basename "$0")" "$NOBODY_TREE" "$NOBODY_TREE/build" ||
    status=$?
  exit $status
fi
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
config="$work/vx7update.ini"
install -m 600 "$source_dir/config/vx7update-demo.ini" "$config"
for port in 10 11; do
  "$bin/vx7sim" --port "COM$port" --ports-dir "$work" --config "$config" --restart-ms 300 \
    --version-after-update 2.00.0001 --control "$work/control$port" >"$work/sim$port.log" 2>&1 &
  pids+=($!)
done
for _ in $(seq 100); do
  [ -L "$work/com10" ] && [ -L "$work/com11" ] && [ -p "$work/control10" ] &&
    [ -p "$work/control11" ] && break
  sleep 0.05
done

# shellcheck source=SCRIPTDIR/StationOperator.bash
source "$(dirname "$0")/StationOperator.bash"
status=0
timeout --kill-after=10s 400s "$bin/vx7update-cli" --ports-dir "$work" --config "$config" \
  --record "$work/records.jsonl" --port COM10 --port COM11 watch --lot 試験ロット \
  --expect-version 2.00.0001 --count 4 \
  2>&1 | tee "$work/watch.log" | station_operator "$work" 2 || status=$?
for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
wait "${pids[@]}" 2>/dev/null || true
cat "$work/watch.log"
cat "$work/sim10.log" "$work/sim11.log"
[ "$status" -eq 0 ] || { echo "watch ended with $status" >&2; exit 1; }
grep -q "合計 4  OK 4  NG 0" "$work/watch.log"
python3 "$(dirname "$0")/StationRecords.py" "$work/records.jsonl" 試験ロット 2.00.0001 \
  COM10 COM10 COM11 COM11
for port in 10 11; do
  grep -q "vx7sim: 2 modules" "$work/sim$port.log"
  grep -q " 0 violations" "$work/sim$port.log"
done
