#!/usr/bin/env bash
# A station killed outright (kill -9) in the middle of a write, its serial numbers from a
# list, over vx7sim ptys: its number stays used; the next station records the unit as
# abandoned with its serial number, the steps it had done and the stage it was in, ended
# when it was last seen alive (not when it was found); the module still in the socket is
# that unit's rework and keeps its number, SN-2 stays unused.
# The lot's report and CSV show the abandoned unit with its serial number and its own time.
set -euo pipefail
source_dir=$1
bin=$2/bin
# The killed station's processes end as it did.
LINE_STOP_SIGNAL=KILL
# shellcheck source=SCRIPTDIR/StationWatchLine.bash
source "$(dirname "$0")/StationWatchLine.bash"
records="$work/records.jsonl"
sim() { # LOG OPTIONS...
  line_sim 7 "$@"
}
printf 'SN-1\nSN-2\n' >"$work/list.txt"

# A paced line: the write takes minutes, so the kill lands in it.
sim sim-paced.log --pace
"$bin/vx7update-cli" --ports-dir "$work" --config "$config" --record "$records" --port COM7 \
  watch --lot 停電ロット --expect-version 2.00.0001 --serial list "$work/list.txt" \
  >"$work/killed.log" 2>&1 &
station=$!
pids+=("$station")
in_write=false
for _ in $(seq 1200); do
  if grep -qs '"failure_stage":"write"' "$records".running/*.unit; then
    in_write=true
    break
  fi
  sleep 0.05
done
$in_write || fail "the unit's mark never reached the write"
kill -9 "$station"
wait "$station" 2>/dev/null || true
killed_at=$(date -u +%s)
kill -9 "${pids[0]}"
wait "${pids[0]}" 2>/dev/null || true
pids=()
[ "$(cat "$work/list.txt.used")" = SN-1 ] || fail "used: $(cat "$work/list.txt.used")"
ls "$records".running/*.unit >/dev/null || fail "no mark left by the killed station"

# Found a while later by the next station, which takes the next number.
sleep 3
sim sim-hands.log --hands 1
timeout --kill-after=10s 300s "$bin/vx7update-cli" --ports-dir "$work" --config "$config" \
  --record "$records" --port COM7 watch --lot 停電ロット --expect-version 2.00.0001 \
  --serial list "$work/list.txt" --count 1 >"$work/next.log" 2>&1 || fail "the next station"
grep -q "前回終わらなかった 1 台を NG として記録しました" "$work/next.log" || fail "not said"
"$bin/vx7update-cli" report --records "$records" --lot 停電ロット --csv "$work/lot.csv" \
  >"$work/report.log" || fail "the report"
grep -q "合計 2  OK 1  NG 1" "$work/report.log" || fail "the report's counts"
grep -q "NG の工程: write 1" "$work/report.log" || fail "the report's stage"
python3 - "$records" "$work/lot.csv" "$killed_at" <<'PY' || fail "the abandoned record"
import csv, io, json, sys
from datetime import datetime, timezone
records_path, csv_path, killed_at = sys.argv[1], sys.argv[2], int(sys.argv[3])
records = [json.loads(line) for line in open(records_path, encoding="utf-8")]
assert len(records) == 2, records
dead, good = records
def seconds(stamp):
    return datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=timezone.utc).timestamp()
assert dead["abandoned"] is True and dead["verdict"] == "NG", dead
assert dead["serial"] == "SN-1" and dead["sequence"] == 1, dead
assert dead["failure_stage"] == "write", dead
steps = [step["step"] for step in dead["steps"]]
assert steps == ["link", "program-mode", "connect", "id-check", "erase"], steps
assert all(step["ok"] for step in dead["steps"]), dead
assert dead["boot_rate"] > 0, dead
# Last seen alive before the kill, and not at the next station's start, 3 s later.
assert seconds(dead["start"]) <= seconds(dead["end"]) <= killed_at, (dead, killed_at)
assert seconds(good["start"]) - seconds(dead["end"]) >= 3, (dead, good)
assert good["serial"] == "SN-1" and good["verdict"] == "OK" and good["sequence"] == 2, good
assert good["rework_of"] == 1 and good["module_id"] == dead["module_id"], (dead, good)
rows = list(csv.reader(io.open(csv_path, encoding="utf-8-sig", newline="")))
assert len(rows) == 3, rows
row = rows[1]
assert row[2] == '="SN-1"' and row[6] == "NG" and row[7] == "write", row
# Its time is what it did, not the hours until a station found it.
assert abs(float(row[11]) - sum(step["ms"] for step in dead["steps"]) / 1000) < 0.06, row
PY
kill -INT "${pids[0]}"
wait "${pids[0]}" 2>/dev/null || true
pids=()
grep -q " 0 violations" "$work/sim-hands.log" || fail "violations"
echo "a killed station's unit: recorded with SN-1, its steps, and its own end"
