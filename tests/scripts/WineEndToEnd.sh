#!/usr/bin/env bash
# vx7update-cli.exe under Wine against vx7sim on a pty that Wine reaches as COM7, as a
# Windows PC with the module on a COM port: the port list shows COM7, a whole update ends
# with exit 0, no protocol violation and the image in the flash; a refused program mode
# ends with exit 1; the reader is found at a speed other than 19200. The tool takes its
# product configuration from beside the .exe (the build puts the demo copy there; the
# unpacked .zip has the sample saved as it).
# Usage: WineEndToEnd.sh VX7SIM VX7UPDATE-CLI.EXE  (WINEPREFIX: an initialised prefix)
set -euo pipefail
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
trap '[ -n "$sim" ] && kill "$sim" 2>/dev/null; rm -rf "$work"' EXIT

# Starts vx7sim as COM7 in Wine's own ports folder, with extra options.
start_sim() {
  "$sim_bin" --port COM7 --ports-dir "$WINEPREFIX/dosdevices" --config "$config" "$@" \
    >"$work/sim.txt" 2>&1 &
  sim=$!
  for _ in $(seq 100); do
    [ "$(readlink "$WINEPREFIX/dosdevices/com7" || true)" = "" ] || break
    sleep 0.05
  done
  sleep 0.2 # the link is made before the pty is served
}
stop_sim() {
  kill "$sim"
  wait "$sim" 2>/dev/null || true
  sim=""
}
cli() {
  local status=0
  (cd "$work" && wine "$cli" --port COM7 "$@") >"$work/cli.txt" 2>&1 || status=$?
  echo "$status"
}
fail() {
  echo "FAIL: $*"
  cat "$work/cli.txt" "$work/sim.txt"
  exit 1
}

rm -f "$WINEPREFIX/dosdevices/com7"
start_sim --flash-dump "$work/flash.bin"
# Wine lists a port in its device set once it is registered and the server restarts.
wine reg add 'HKLM\Software\Wine\Ports' /v COM7 /d "$(readlink "$WINEPREFIX/dosdevices/com7")" \
  /f >/dev/null 2>&1
wineserver -k || true
wineserver -w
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
