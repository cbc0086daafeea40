#!/usr/bin/env bash
# VX7Update.exe, the window, under Wine on an Xvfb display against vx7sim on a pty that
# Wine reaches as COM6, used as a person at a Japanese Windows PC uses it (LANG
# ja_JP.UTF-8, code page 932): the program with its DLLs and plugin folders sits in a
# folder with a Japanese name with the demo configuration saved beside it as
# vx7update.ini; COM6 is chosen in the start-up port dialog and opened, F9 starts the
# update, the power-cycle prompt is answered, the result dialog is confirmed and the File
# menu ends the program. An update ends OK (the flash holds the image, no protocol
# violation, the record in %LOCALAPPDATA%\vx7update says OK); a refused program mode ends
# NG (the record says NG). Then the production station from the same folder (VX7Update.exe
# --station) on two ports, one module each, both OK.
# Screenshots of each run (the result dialog, then the main window with its log) are kept
# in build-windows/artefacts/ (beside the bin folder of the .exe, or $VX7_ARTEFACTS_DIR):
# wine-window-ok-result.png, wine-window-ok-main.png, wine-window-ng-result.png,
# wine-window-ng-main.png, wine-station.png.
# Usage: WineWindowEndToEnd.sh VX7SIM VX7UPDATE.EXE  (WINEPREFIX: an initialised prefix;
# the Qt DLLs and the plugin folders beside the .exe, as the Windows build leaves them)
set -euo pipefail
# shellcheck source=SCRIPTDIR/JapaneseLocale.bash
source "$(dirname "$0")/JapaneseLocale.bash"
need_japanese_locale
# shellcheck source=SCRIPTDIR/WineWindow.bash
source "$(dirname "$0")/WineWindow.bash"
sim_bin=$(realpath "$1")
exe=$(realpath "$2")
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
config=$source_dir/config/vx7update-demo.ini
image=$source_dir/resources/HexData1.bin
: "${WINEPREFIX:?set WINEPREFIX to an initialised Wine prefix}"
artefacts=${VX7_ARTEFACTS_DIR:-$(dirname "$(dirname "$exe")")/artefacts}

for tool in Xvfb xdotool xwininfo import; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIPPED: the window under Wine ($tool is not installed)"
    exit 0
  fi
done

caller_lang=${LANG-}
export WINEDEBUG=-all LANG=ja_JP.UTF-8
# No offer to install Wine's .NET or browser on a first start.
export WINEDLLOVERRIDES="mscoree,mshtml="
work=$(mktemp -d)
mkdir -p "$artefacts"
# A server started by the caller for its later steps is started again, as it was (without
# a display), once ours is gone.
restart_server=false
! wine_server_stays || restart_server=true
sim=""
WINE_WINDOW_PID=""
XVFB_PID=""
cleanup() {
  for p in $WINE_WINDOW_PID $sim; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  # No Wine program may outlive the display it draws on.
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  if [ -n "$XVFB_PID" ]; then
    kill "$XVFB_PID" 2>/dev/null || true
    wait "$XVFB_PID" 2>/dev/null || true
  fi
  if $restart_server; then
    (unset DISPLAY && export LANG=$caller_lang && wineserver -p && wine cmd /c exit) >/dev/null 2>&1 </dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

scenario=""
fail() {
  echo "FAIL ($scenario): $*"
  list_windows
  echo "--- VX7Update.exe, its last lines"
  tail -n 40 "$work/app.txt" 2>/dev/null || true
  echo "--- vx7sim"
  cat "$work/sim.txt" 2>/dev/null || true
  screenshot "$artefacts/wine-window-failed.png" 2>/dev/null &&
    echo "screen: $artefacts/wine-window-failed.png"
  exit 1
}

if ! x_start "$work"; then
  cat "$work/xvfb.log"
  fail "Xvfb did not start"
fi

# The program as it is delivered, in a folder with a Japanese name.
folder=$work/データ/ツール
mkdir -p "$folder"
bin=$(dirname "$exe")
cp "$exe" "$bin"/*.dll "$folder/"
for plugins in "$bin"/*/; do
  compgen -G "$plugins*.dll" >/dev/null && cp -r "$plugins" "$folder/"
done
cp "$config" "$folder/vx7update.ini"

# shellcheck source=SCRIPTDIR/WineSim.bash
source "$(dirname "$0")/WineSim.bash"
start_sim() { start_sim_as COM6 "$@"; }
wine_window_prefix
verdict_of() {
  python3 -c 'import json, sys; print(json.loads(sys.argv[1])["verdict"])' "$1"
}

# --- An update that ends OK. The reader starts at 38400, so the tool has to find it there
# and switch it to 19200 and back.
scenario="update"
start_sim --speed 38400 --version-after-update 2.00.0001 --flash-dump "$work/flash.bin"
# Only the access code of the configuration beside the .exe lets the module into program
# mode: an OK also proves that configuration was used.
wine_window_update "$folder/VX7Update.exe" COM6 "$artefacts/wine-window-ok" "$work/app.txt"
stop_sim
[ "$(verdict_of "$WINE_WINDOW_RECORD")" = OK ] || fail "the record: $WINE_WINDOW_RECORD"
grep -q " 0 violations" "$work/sim.txt" || fail "the simulator saw violations"
cmp -n 245760 "$work/flash.bin" "$image" || fail "the flash does not hold the image"
echo "ok: $scenario: verdict OK, 0 violations, the flash holds the image"

# --- A module that refuses program mode: the update ends NG.
scenario="refused program mode"
start_sim --fault refuse-program-mode
wine_window_update "$folder/VX7Update.exe" COM6 "$artefacts/wine-window-ng" "$work/app.txt"
stop_sim
[ "$(verdict_of "$WINE_WINDOW_RECORD")" = NG ] || fail "the record: $WINE_WINDOW_RECORD"
echo "ok: $scenario: verdict NG"

# --- The production station on COM6 and COM7, one module each, fed by vx7sim's hands:
# started with --station from the same folder; the ports and the lot are those the window
# kept; Tab from the lot field to "開始" and Space start it, "停止" and Escape end it.
scenario="station"
sims=()
for port in COM6 COM7; do
  launch_sim "$port" "$work/sim-$port.txt" --speed 38400 --version-after-update 2.00.0001 \
    --restart-ms 300 --hands 1 || fail "vx7sim as $port"
  sims+=("$launched")
done
sim="${sims[*]}" # stopped by the trap on a failure
register_ports COM6 COM7
for port in COM6 COM7; do
  check_port "$port" >"$work/app.txt" || fail "$(cat "$work/app.txt")"
done
records=$(wine_records_file)
state_dir=$(dirname "$records")
rm -f "$records"
printf '{"ports": ["COM6", "COM7"], "lot": "ワインロット", "versions": {"ワインロット": "2.00.0001"}}\n' \
  >"$state_dir/station.json"
(cd "$folder" && exec wine "$folder/VX7Update.exe" --station) >"$work/app.txt" 2>&1 &
WINE_WINDOW_PID=$!
station=$(window 'VX7 量産モード' 180) || fail "no station window"
sleep 1
keys "$station" Tab space
end=$((SECONDS + 600))
while [ "$(ok_records "$records")" -lt 2 ]; do
  [ $SECONDS -lt $end ] || fail "two units did not end OK: $(cat "$records" 2>/dev/null)"
  kill -0 "$WINE_WINDOW_PID" 2>/dev/null || fail "VX7Update.exe ended during the station"
  sleep 1
done
sleep 2
screenshot "$artefacts/wine-station.png"
keys "$station" Tab space
sleep 1
keys "$station" Escape
ended "$WINE_WINDOW_PID" 60 || fail "the station window did not close"
wait "$WINE_WINDOW_PID" || fail "VX7Update.exe ended with exit code $?"
WINE_WINDOW_PID=""
for pid in "${sims[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
sim=""
python3 - "$records" <<'PY' || fail "the records: $(cat "$records")"
import json, sys
records = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8")]
assert len(records) == 2, records
assert sorted(r["port"] for r in records) == ["COM6", "COM7"], records
for r in records:
    assert r["lot"] == "ワインロット" and r["mode"] == "station" and r["verdict"] == "OK", r
PY
for port in COM6 COM7; do
  grep -q " 0 violations" "$work/sim-$port.txt" || fail "the simulator of $port saw violations"
done
echo "ok: $scenario: two ports, a module each, both OK"
echo "screenshots: $artefacts/wine-window-{ok,ng}-{result,main}.png, $artefacts/wine-station.png"
