#!/usr/bin/env bash
# The station in the console when an operator errs, over vx7sim ptys:
# - two vx7update-cli watch processes (COM12 and COM13) on one records file and one lot,
#   a module each, run at once: their units are numbered 1 and 2, never 1 twice;
# - at the power-cycle prompt on COM14 the operator takes the module out and puts another
#   one in: that unit ends NG at the power cycle and the new module is a unit of its own
#   (written, OK), so the lot has one NG and one OK for two modules.
set -euo pipefail
source_dir=$1
bin=$2/bin
# shellcheck source=SCRIPTDIR/StationWatchLine.bash
source "$(dirname "$0")/StationWatchLine.bash"
line_sim 12 sim12.log --hands 1
line_sim 13 sim13.log --hands 1
line_sim 14 sim14.log --control "$work/control14"
watch() { # PORT LOG OPTIONS...
  local port=$1 log=$2
  shift 2
  timeout --kill-after=10s 300s "$bin/vx7update-cli" --ports-dir "$work" --config "$config" \
    --record "$work/records.jsonl" --port "COM$port" watch --lot 同時ロット \
    --expect-version 2.00.0001 "$@" >"$log" 2>&1
}
# Two processes, one file, one lot.
status12=0
status13=0
watch 12 "$work/watch12.log" --count 1 &
w12=$!
watch 13 "$work/watch13.log" --count 1 &
w13=$!
wait "$w12" || status12=$?
wait "$w13" || status13=$?
[ "$status12" = 0 ] && [ "$status13" = 0 ] || fail "watch ended with $status12 and $status13"
python3 - "$work/records.jsonl" <<'PY' || fail "the numbers of the lot"
import json, sys
records = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8")]
assert sorted(r["sequence"] for r in records) == [1, 2], records
assert all(r["verdict"] == "OK" and r["lot"] == "同時ロット" for r in records), records
PY
echo "two processes on one file: numbers 1 and 2"

# A swap at the power-cycle prompt.
rm -f "$work/records.jsonl"
swapped=false
status=0
watch 14 /dev/stdout --lot 入替ロット --count 2 | tee "$work/watch14.log" | while IFS= read -r line; do
  case $line in
    *"[COM14] 電源を入れ直してください")
      if ! $swapped; then
        swapped=true
        printf 'remove\ninsert\n' >"$work/control14"
      else
        echo power-cycle >"$work/control14"
      fi
      ;;
  esac
done || status=$?
python3 - "$work/records.jsonl" <<'PY' || fail "the swap"
import json, sys
records = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8")]
assert [r["verdict"] for r in records] == ["NG", "OK"], records
assert records[0]["failure_stage"] == "power-cycle" and records[0]["rom_after"] is None, records
assert [r["sequence"] for r in records] == [1, 2], records
assert records[1]["rom_after"] == "2.00.0001", records
PY
for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
wait "${pids[@]}" 2>/dev/null || true
pids=()
grep -q "2 modules" "$work/sim14.log" || fail "vx7sim did not see two modules"
for port in 12 13 14; do
  grep -q " 0 violations" "$work/sim$port.log" || fail "violations on COM$port"
done
echo "a swap at the prompt: NG at the power cycle, the new module a unit of its own, OK"
