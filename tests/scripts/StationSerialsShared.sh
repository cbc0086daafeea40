#!/usr/bin/env bash
# Serial numbers shared by two vx7update-cli watch processes on one records folder, over
# vx7sim ptys with simulated hands:
# - one --serial list for both, two modules each, run at once: the four units take the
#   list's four numbers, each once, and the used file holds each once;
# - scanned numbers: a number the other process recorded after this one had started is
#   refused at the scan ("製造番号が重複しています"), and the next scan is taken.
set -euo pipefail
source_dir=$1
bin=$2/bin
# shellcheck source=SCRIPTDIR/StationWatchLine.bash
source "$(dirname "$0")/StationWatchLine.bash"
records="$work/records/"
mkdir -p "$records"
sim() { # PORT MODULES
  line_sim "$1" "sim$1.log" --hands "$2"
  [ -L "$work/com$1" ] || fail "no COM$1"
}
watch() { # PORT MODULES OPTIONS...
  local port=$1 modules=$2
  shift 2
  timeout --kill-after=10s 300s "$bin/vx7update-cli" --ports-dir "$work" --config "$config" \
    --record "$records" --port "COM$port" --fast watch --lot L1 --expect-version 2.00.0001 \
    --count "$modules" "$@"
}
serials() { # the records' serial numbers, sorted
  python3 -c 'import glob, json, sys
print(" ".join(sorted(json.loads(l).get("serial", "-") for f in glob.glob(sys.argv[1] + "records-*.jsonl") for l in open(f, encoding="utf-8"))))' "$records"
}

# One list, two processes at once.
printf 'SN-0001\r\nSN-0002\r\nSN-0003\r\nSN-0004\r\n' >"$work/list.txt"
sim 7 2
sim 8 2
status7=0
status8=0
watch 7 2 --serial list "$work/list.txt" >"$work/list7.log" 2>&1 &
w7=$!
watch 8 2 --serial list "$work/list.txt" >"$work/list8.log" 2>&1 &
w8=$!
wait "$w7" || status7=$?
wait "$w8" || status8=$?
[ "$status7" = 0 ] && [ "$status8" = 0 ] || fail "list: watch ended with $status7 and $status8"
[ "$(serials)" = "SN-0001 SN-0002 SN-0003 SN-0004" ] || fail "list: $(serials)"
[ "$(sort "$work/list.txt.used" | tr '\n' ' ')" = "SN-0001 SN-0002 SN-0003 SN-0004 " ] ||
  fail "used: $(cat "$work/list.txt.used")"
echo "one list, two processes: $(serials)"
for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
wait "${pids[@]}" 2>/dev/null || true
pids=()
rm -f "$work/com7" "$work/com8"

# Scanned: COM8's process runs first and waits for its scan; COM7's records SN-DUP; then
# SN-DUP scanned at COM8 is refused, and SN-0100 is taken.
sim 7 1
sim 8 1
mkfifo "$work/scans8"
watch 8 1 --serial scan <"$work/scans8" >"$work/scan8.log" 2>&1 &
w8=$!
exec 3>"$work/scans8"
for _ in $(seq 600); do grep -q "製造番号を読んでください" "$work/scan8.log" && break; sleep 0.1; done
grep -q "製造番号を読んでください" "$work/scan8.log" || fail "COM8 does not wait for a scan"
{ sleep 1; echo SN-DUP; } | watch 7 1 --serial scan >"$work/scan7.log" 2>&1 || fail "COM7's watch"
grep -q '"serial":"SN-DUP"' "$records"records-*.jsonl || fail "SN-DUP is not recorded"
echo SN-DUP >&3
for _ in $(seq 100); do grep -q "製造番号が重複しています: SN-DUP" "$work/scan8.log" && break; sleep 0.1; done
grep -q "製造番号が重複しています: SN-DUP" "$work/scan8.log" || fail "SN-DUP is not refused at COM8"
echo SN-0100 >&3
status8=0
wait "$w8" || status8=$?
exec 3>&-
[ "$status8" = 0 ] || fail "COM8's watch ended with $status8"
[ "$(serials)" = "SN-0001 SN-0002 SN-0003 SN-0004 SN-0100 SN-DUP" ] || fail "scan: $(serials)"
echo "scanned: $(serials)"
