#!/usr/bin/env bash
# The station's window on a real X server driven by real X input (xdotool) when the
# operator errs, what it shows read as a screen reader reads it (AT-SPI):
# - 開始 with the lot's version left empty: the window says the version is missing and
#   starts nothing; the operator clicks the field, types the version and clicks 開始;
# - COM10 holds a module that has the version already: its tile says 更新済み and it is
#   recorded SKIP, never written;
# - at COM11's power-cycle prompt the operator takes the module out and puts another one
#   in: that unit is NG at the power cycle, the tile keeps saying so while the new module is
#   written, and the new one ends OK in a unit of its own.
# The counts then say 合計 3, OK 1, NG 1, 済 1.
# Arguments: VX7Update, vx7sim, the demo product configuration.
set -euo pipefail
# shellcheck source=SCRIPTDIR/StationScreenReader.bash
source "$(dirname "$0")/StationScreenReader.bash"
own_session_bus_or_skip "the station window read by a screen reader" "$@"
app=$1
sim=$2
config=$3
tmp=$(mktemp -d)
started=()
trap 'stop_processes "${started[@]}"; rm -rf "$tmp"' EXIT
station_screen_start "the station window read by a screen reader"
cat >"$XDG_STATE_HOME/vx7update/station.json" <<'JSON'
{"ports": ["COM10", "COM11"], "lot": "入替ロット"}
JSON
for n in 10 11; do
  current=()
  [ "$n" = 10 ] && current=(--version 2.00.0001 --holds-image "$(dirname "$0")/../../resources/HexData1.bin")
  "$sim" --port "COM$n" --ports-dir "$VX7_PORTS_DIR" --config "$VX7_CONFIG" --speed 38400 \
    --restart-ms 300 --version-after-update 2.00.0001 "${current[@]}" \
    --control "$tmp/control$n" >"$tmp/sim$n.log" 2>&1 &
  started+=($!)
done
for n in 10 11; do
  for _ in $(seq 100); do [ -L "$VX7_PORTS_DIR/com$n" ] && [ -p "$tmp/control$n" ] && break; sleep 0.05; done
done
start_station_window "$app" "$tmp"
app_pid=$APP_PID
started+=("$app_pid")
win=$(window "$title" 120) || fail "no station window"

# 開始 (Tab from the lot field) with no version: refused with the reason, nothing starts.
keys "$win" Tab space
shows '書き込み後のバージョンを入力してください' 30
box=$(xdotool search --onlyvisible --name "$title" | tail -n 1)
keys "$box" Return
gone "$box" 30 || fail "the message box stayed"
[ ! -e "$records" ] || fail "a unit started without the version"
click_on text '^書き込み後のバージョン'
xdotool type --delay 50 2.00.0001
click_on 'push button' '^開始$'

shows '^COM10 .*更新済み$' 120
# The swap: at the first prompt the module is taken out and another one put in.
prompts=0
end=$((SECONDS + 400))
while [ "$prompts" -lt 2 ]; do
  [ $SECONDS -lt $end ] || fail "COM11 did not ask for two power cycles"
  now=$(grep -c 'waits for its power cycle' "$tmp/sim11.log" || true)
  if [ "$now" -gt "$prompts" ]; then
    prompts=$now
    if [ "$prompts" = 1 ]; then
      printf 'remove\ninsert\n' >"$tmp/control11"
      shows '^#[0-9]+ NG: 電源の入れ直しの間にモジュールが替わりました' 120
    else
      # The operator acts on what the tile asks, once it asks.
      shows '^COM11 電源を入れ直してください$' 120
      echo power-cycle >"$tmp/control11"
    fi
  fi
  sleep 0.2
done
shows '^COM11 取り外してください OK$' 120
shows '合計 3 +OK 1 +NG 1 +済 1' 30
# While the new module's OK is up, the tile still names the swapped one.
shows '^#[0-9]+ NG: 電源の入れ直しの間にモジュールが替わりました' 5
[ -z "${VX7_ARTEFACTS_DIR:-}" ] || { mkdir -p "$VX7_ARTEFACTS_DIR" &&
  import -window "$win" "$VX7_ARTEFACTS_DIR/station-window-operator-errs.png"; }
click_on 'push button' '^停止$'
sleep 1
keys "$win" Escape
ended "$app_pid" 60 || fail "the station window did not close"
wait "$app_pid" || fail "VX7Update ended with exit code $?"
python3 - "$records" "$XDG_STATE_HOME/vx7update/station.json" <<'PY' || fail "the records"
import json, sys
records = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8")]
by_port = {}
for r in records:
    assert r["lot"] == "入替ロット" and r["expected_version"] == "2.00.0001", r
    by_port.setdefault(r["port"], []).append(r)
assert [r["verdict"] for r in by_port["COM10"]] == ["SKIP"], records
assert by_port["COM10"][0]["rom_before"] == "2.00.0001", records
com11 = by_port["COM11"]
assert [r["verdict"] for r in com11] == ["NG", "OK"], records
assert com11[0]["failure_stage"] == "power-cycle", records
assert com11[1]["rom_after"] == "2.00.0001", records
assert sorted(r["sequence"] for r in records) == [1, 2, 3], records
choice = json.load(open(sys.argv[2], encoding="utf-8"))
assert choice["versions"] == {"入替ロット": "2.00.0001"}, choice
PY
stop_processes "${started[@]}"
started=()
grep -q "2 modules" "$tmp/sim11.log" || fail "vx7sim did not see two modules on COM11"
for n in 10 11; do
  grep -q " 0 violations" "$tmp/sim$n.log" || fail "violations on COM$n"
done
grep -q " 0 pages programmed, 0 blocks erased" "$tmp/sim10.log" ||
  fail "the current module on COM10 was written"
echo "ok: the station's window showed 更新済み, asked for the version and showed the swap as NG"
