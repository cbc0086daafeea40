#!/usr/bin/env bash
# vx7update-cli.exe under Wine against vx7sim on a pty that Wine reaches as COM7, as a
# Windows PC with the module on a COM port: the port list shows COM7, a whole update ends
# with exit 0, no protocol violation and the image in the flash; a refused program mode
# ends with exit 1; the reader is found at a speed other than 19200. The tool takes its
# product configuration from beside the .exe (the build puts the demo copy there; the
# unpacked .zip has the sample saved as it).
# Usage: WineEndToEnd.sh VX7SIM VX7UPDATE-CLI.EXE  (WINEPREFIX: an initialised prefix)
set -euo pipefail
# shellcheck source=SCRIPTDIR/JapaneseLocale.bash
source "$(dirname "$0")/JapaneseLocale.bash"
need_japanese_locale
sim_bin=$(realpath "$1")
cli=$(realpath "$2")
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
config=$source_dir/config/vx7update-demo.ini
image=$source_dir/resources/HexData1.bin
: "${WINEPREFIX:?set WINEPREFIX to an initialised Wine prefix}"
export WINEDEBUG=-all
unset DISPLAY
work=$(mktemp -d)
sim=""
peer=""
# The prefix's server ends with the script: one that lingers writes into the prefix after
# the caller has begun to remove it.
trap 'for p in $sim $peer; do kill "$p" 2>/dev/null; done
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  rm -rf "$work"' EXIT

# shellcheck source=SCRIPTDIR/WineSim.bash
source "$(dirname "$0")/WineSim.bash"
start_sim() { start_sim_as COM7 "$@"; }
# Each run of a Windows program on COM7 while a simulator serves it starts once the port is
# the simulator's line; when it is not, the run's output says why and its status is "port".
ready() {
  [ -n "$sim" ] || return 0
  check_port COM7 >"$work/cli.txt" || return 1
  wait_port_free COM7
}
cli() {
  local status=0
  ready || { echo port; return; }
  # --debug: an open that fails says the system's reason.
  (cd "$work" && wine "$cli" --debug --port COM7 "$@") >"$work/cli.txt" 2>&1 || status=$?
  echo "$status"
}
fail() {
  echo "FAIL: $*"
  cat "$work/cli.txt" "$work/sim.txt"
  echo "COM7 held by: $(port_holders COM7 | tr '\n' ' ')"
  exit 1
}

start_sim --flash-dump "$work/flash.bin"
[ "$(cli ports)" = 0 ] || fail "ports"
grep -q "^COM7(" "$work/cli.txt" || fail "COM7 is not in the port list"
echo "ports: $(grep '^COM7(' "$work/cli.txt")"

[ "$(cli --yes update)" = 0 ] || fail "update did not end OK"
stop_sim
grep -q " 0 violations" "$work/sim.txt" || fail "the simulator saw violations"
cmp -n 245760 "$work/flash.bin" "$image" || fail "the flash does not hold the image"
echo "update: exit 0, 0 violations, the flash holds the image"

start_sim --fault refuse-program-mode
[ "$(cli --yes update)" = 1 ] || fail "a refused program mode did not end with exit 1"
stop_sim
echo "refused program mode: exit 1"

start_sim --speed 38400
[ "$(cli find)" = 0 ] || fail "find"
stop_sim
grep -q "^SPEED 38400" "$work/cli.txt" || fail "not found at 38400"
echo "find: the reader at 38400"
grep -aq '^製品設定ファイル: .*\\vx7update.ini' "$work/cli.txt" ||
  fail "the configuration beside the .exe was not used"
echo "configuration: $(grep -a '^製品設定ファイル' "$work/cli.txt" | tr -d '\r')"

# A line that stops taking bytes (XOFF held on COM8): each write ends as a line error
# after its time budget, and the search ends, instead of a write that never returns.
rm -f "$WINEPREFIX/dosdevices/com8"
python3 "$source_dir/tests/scripts/StalledLine.py" "$WINEPREFIX/dosdevices/com8" \
  >"$work/stalled.txt" &
peer=$!
for _ in $(seq 100); do
  [ -s "$work/stalled.txt" ] && break
  sleep 0.05
done
served_pty[COM8]=$(head -n 1 "$work/stalled.txt")
register_ports COM8
check_port COM8 >"$work/port.txt" || fail "$(cat "$work/port.txt")"
status=0
(cd "$work" && timeout 120 wine "$cli" --port COM8 find) >"$work/cli.txt" 2>&1 || status=$?
kill "$peer"
wait "$peer" 2>/dev/null || true
peer=""
rm -f "$WINEPREFIX/dosdevices/com8"
[ "$status" = 3 ] || fail "a write on a stalled line did not end (exit $status)"
echo "stalled line: the writes ended, exit 3"

# A Japanese Windows: the ANSI code page is 932 and every name is Japanese. The program
# sits in a folder with a Japanese name with its configuration beside it; a configuration,
# a firmware file and a records file with Japanese names come on the command line, and the
# user's folder through %APPDATA%.
export LANG=ja_JP.UTF-8
japanese=$work/データ
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
mkdir -p "$japanese/ツール" "$japanese/単体" "$japanese/ユーザー/vx7update"
cp "$cli" "$(dirname "$cli")/vx7update.ini" "$japanese/ツール/"
cp "$cli" "$japanese/単体/"
cp "$(dirname "$cli")/vx7update.ini" "$japanese/製品.ini"
cp "$(dirname "$cli")/vx7update.ini" "$japanese/ユーザー/vx7update/vx7update.ini"
printf 'S315FFFC0000A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A59F\r\n' >"$japanese/ファーム.mot"
cli=$japanese/ツール/vx7update-cli.exe
used() { grep -aqF "製品設定ファイル: $(windows_path "$1")"$'\r' "$work/cli.txt"; }

start_sim
[ "$(cli find)" = 0 ] || fail "find from a folder with a Japanese name"
used "$japanese/ツール/vx7update.ini" || fail "the configuration beside the .exe was not used"
echo "Japanese names: the configuration beside the .exe in データ\\ツール"

[ "$(cli --config "$(windows_path "$japanese/製品.ini")" find)" = 0 ] || fail "--config 製品.ini"
used "$japanese/製品.ini" || fail "--config 製品.ini was not used"
echo "Japanese names: --config 製品.ini"

[ "$(cli load "$(windows_path "$japanese/ファーム.mot")")" = 0 ] || fail "load ファーム.mot"
echo "Japanese names: load ファーム.mot"

# Wine sets %APPDATA% itself for a process it starts; a child of cmd keeps what cmd set.
status=0
ready || fail "the port before cmd /c"
wine cmd /c "set APPDATA=$(windows_path "$japanese/ユーザー")&& $(windows_path "$japanese/単体/vx7update-cli.exe") --port COM7 find" \
  >"$work/cli.txt" 2>&1 </dev/null || status=$?
[ "$status" = 0 ] || fail "find with the configuration in a Japanese %APPDATA%"
used "$japanese/ユーザー/vx7update/vx7update.ini" || fail "%APPDATA% was not used"
echo "Japanese names: the configuration in %APPDATA%\\vx7update"

record=$japanese/記録/records.jsonl
[ "$(cli --yes --image "$(windows_path "$japanese/ファーム.mot")" \
  --record "$(windows_path "$record")" update)" = 0 ] || fail "update with ファーム.mot"
stop_sim
python3 - "$record" "$(windows_path "$japanese/ファーム.mot")" <<'PYTHON' || fail "the record"
import json, sys
lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
assert len(lines) == 1, lines
record = json.loads(lines[0])
assert record["verdict"] == "OK" and record["image"] == sys.argv[2], record
PYTHON
echo "Japanese names: update with --image ファーム.mot, recorded in 記録\\records.jsonl"

# A %PROGRAMDATA%\vx7update that a user created is not trusted (Wine makes the user the
# owner of every file).
common=$WINEPREFIX/drive_c/ProgramData/vx7update
mkdir -p "$common"
cp "$japanese/製品.ini" "$common/vx7update.ini"
cli=$japanese/単体/vx7update-cli.exe
status=$(cli load "$(windows_path "$japanese/ファーム.mot")")
rm -rf "$common"
[ "$status" = 0 ] || fail "load from a folder without a configuration"
grep -aq "^製品設定ファイルが見つかりません。.*（C:\\\\ProgramData\\\\vx7update の所有者 S-[-0-9]* が Administrators でも SYSTEM でもないため使いません）"$'\r' \
  "$work/cli.txt" || fail "%PROGRAMDATA%\\vx7update owned by a user was not refused with its reason"
echo "%PROGRAMDATA%\\vx7update owned by a user: skipped, the log says why"
