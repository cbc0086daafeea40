#!/usr/bin/env bash
# Serial numbers from a list that would stall or crash a backtracking matcher, over a vx7sim
# pty: with --serial-pattern '([A-Z0-9]+-?)+' a 28-character line that does not match and a
# 60,000-character line are refused at once, lines ended by CR alone are lines, and the
# first good number goes to the module; SIGTERM while the list is checked ends watch at once
# with its own exit code.
set -euo pipefail
source_dir=$1
bin=$2/bin
# shellcheck source=SCRIPTDIR/StationWatchLine.bash
source "$(dirname "$0")/StationWatchLine.bash"
python3 - "$work/list.txt" <<'PY'
import sys
with open(sys.argv[1], "w", newline="") as out:
    out.write("A" * 27 + "!\r" + "B" * 60000 + "\r" + "SN-0001\r" + "SN-0002\r")
PY
line_sim 21 sim21.log --hands 1
started=$(date +%s)
timeout --kill-after=10s 120s "$bin/vx7update-cli" --ports-dir "$work" --config "$config" \
  --record "$work/records.jsonl" --port COM21 watch --lot 形式ロット --expect-version 2.00.0001 \
  --serial list "$work/list.txt" --serial-pattern '([A-Z0-9]+-?)+' --count 1 \
  >"$work/watch.log" 2>&1 || fail "watch ended with $?"
python3 - "$work/records.jsonl" <<'PY' || fail "the records"
import json, sys
records = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8")]
assert [(r["serial"], r["verdict"]) for r in records] == [("SN-0001", "OK")], records
PY
[ "$(grep -c '製造番号の形式が違います' "$work/watch.log")" -ge 2 ] || fail "the bad lines were not refused"
[ "$(cat "$work/list.txt.used")" = SN-0001 ] || fail "used: $(cat "$work/list.txt.used")"
echo "the bad lines refused, SN-0001 taken, in $(($(date +%s) - started)) s"

# A stop while a long list is checked: at once, with watch's own exit code.
python3 - "$work/long.txt" <<'PY'
import sys
with open(sys.argv[1], "w") as out:
    out.writelines("%s!\n" % ("A" * 200) for _ in range(20000))
PY
"$bin/vx7update-cli" --ports-dir "$work" --config "$config" --record "$work/records.jsonl" \
  --port COM21 watch --lot 形式ロット --expect-version 2.00.0001 --serial list "$work/long.txt" \
  --serial-pattern '([A-Z0-9]+-?)+' >"$work/stopped.log" 2>&1 &
station=$!
pids+=("$station")
sleep 0.3
kill -TERM "$station"
status=0
wait "$station" || status=$?
[ "$status" -lt 128 ] || fail "watch was ended by signal $((status - 128))"
echo "a stop while the list is checked: exit $status"
