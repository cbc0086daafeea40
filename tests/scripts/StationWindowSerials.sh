#!/usr/bin/env bash
# Serial numbers in the station's window on a real X server, typed the way a barcode
# scanner types them (xdotool: the number, then Enter), and what the window shows read as
# a screen reader reads it (AT-SPI). COM11's module is found first, COM10's a moment later:
# both tiles wait for their numbers, and the numbers go in that order whatever the ports'
# names; a number scanned again is refused; a number scanned while no module waits is held
# and said. The lot's report ("記録...") opens over the window (its screenshot and the
# station's are kept in VX7_ARTEFACTS_DIR when set).
# Arguments: VX7Update, vx7sim, the demo product configuration.
set -euo pipefail
# shellcheck source=SCRIPTDIR/StationScreenReader.bash
source "$(dirname "$0")/StationScreenReader.bash"
own_session_bus_or_skip "serial numbers in the station window" "$@"
app=$1
sim=$2
config=$3
tmp=$(mktemp -d)
started=()
trap 'stop_processes "${started[@]}"; rm -rf "$tmp"' EXIT
scan() { # NUMBER: a scanner types quickly and ends with Enter
  timeout 20 xdotool windowfocus --sync "$win" || true
  xdotool type --delay 15 "$1"
  xdotool key Return
}
start_sim() { # N
  "$sim" --port "COM$1" --ports-dir "$VX7_PORTS_DIR" --config "$VX7_CONFIG" --speed 38400 \
    --restart-ms 300 --version-after-update 2.00.0001 --hands 1 >"$tmp/sim$1.log" 2>&1 &
  started+=($!)
  for _ in $(seq 100); do [ -L "$VX7_PORTS_DIR/com$1" ] && break; sleep 0.05; done
}
station_screen_start "serial numbers in the station window"
cat >"$XDG_STATE_HOME/vx7update/station.json" <<'JSON'
{"ports": ["COM10", "COM11"], "lot": "番号ロット", "versions": {"番号ロット": "2.00.0001"},
 "serial_scan": {"番号ロット": true}}
JSON
start_sim 11
start_station_window "$app" "$tmp"
app_pid=$APP_PID
started+=("$app_pid")
win=$(window "$title" 120) || fail "no station window"
click_on 'push button' '^開始$'
shows '^COM11 製造番号を読んでください$' 120
start_sim 10
shows '^COM10 製造番号を読んでください$' 120
scan SN-0002
shows '^COM11 .* SN-0002$' 60
scan SN-0002
shows '^製造番号が重複しています: SN-0002$' 30
scan SN-0001
shows '^COM10 .* SN-0001$' 60
end=$((SECONDS + 300))
while [ "$(ok_records "$records")" -lt 2 ]; do
  [ $SECONDS -lt $end ] || fail "two units did not end OK: $(cat "$records" 2>/dev/null)"
  grep -q '"verdict":"NG"' "$records" 2>/dev/null && fail "a unit ended NG: $(cat "$records")"
  sleep 1
done
# No module waits now: the next scan is held for the next one found.
scan SN-0003
shows '保留: SN-0003' 30
[ -z "${VX7_ARTEFACTS_DIR:-}" ] || { mkdir -p "$VX7_ARTEFACTS_DIR" &&
  import -window "$win" "$VX7_ARTEFACTS_DIR/station-window-serials.png"; }
click_on 'push button' '^停止$'
sleep 1
# The lot's report over the stopped window.
click_on 'push button' '^記録'
report=$(window '^記録$' 60) || fail "no report window"
reader wait '記録' '^直行率' 30 >/dev/null || fail "the report shows no first-pass yield"
[ -z "${VX7_ARTEFACTS_DIR:-}" ] || import -window "$report" "$VX7_ARTEFACTS_DIR/lot-report.png"
keys "$report" Escape
gone "$report" 30 || fail "the report window stayed"
keys "$win" Escape
ended "$app_pid" 60 || fail "the station window did not close"
wait "$app_pid" || fail "VX7Update ended with exit code $?"
python3 - "$records" <<'PY' || fail "the records"
import json, sys
records = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8")]
serials = {r["port"]: r.get("serial") for r in records}
assert serials == {"COM11": "SN-0002", "COM10": "SN-0001"}, records
assert all(r["verdict"] == "OK" and r["lot"] == "番号ロット" for r in records), records
PY
echo "ok: the scans went to the modules in the order they were found"
