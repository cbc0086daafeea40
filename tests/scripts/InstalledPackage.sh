#!/usr/bin/env bash
# The .deb as a user gets it: unpacked into a temporary root, the installed console tool
# finds its configuration in the user's configuration folder, updates vx7sim on a pty and
# leaves its record in the user's state folder; the installed VX7Update starts under Xvfb
# with its port dialog; the collector's service unit is there with its settings file.
set -euo pipefail
deb=$1
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
sim=""
xvfb=""
gui=""
cleanup() {
  for pid in $gui $sim $xvfb; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

dpkg -x "$deb" "$work/root"
bin=$work/root/usr/bin
for file in usr/bin/VX7Update usr/bin/vx7update-cli usr/bin/vx7sim \
  usr/share/applications/vx7update.desktop usr/share/icons/hicolor/128x128/apps/vx7update.png; do
  [ -e "$work/root/$file" ] || { echo "missing from the package: $file" >&2; exit 1; }
done
cmp "$work/root/usr/share/icons/hicolor/128x128/apps/vx7update.png" \
  "$source_dir/resources/vx7update.png"
# The collector's service: its unit reads its settings from the package's configuration
# file and runs collect --follow; systemd finds nothing in it to ignore.
unit=$work/root/lib/systemd/system/vx7update-collect.service
[ -f "$work/root/etc/default/vx7update-collect" ] || { echo "missing: /etc/default/vx7update-collect" >&2; exit 1; }
grep -qx 'EnvironmentFile=/etc/default/vx7update-collect' "$unit"
grep -q '^ExecStart=/usr/bin/vx7update-cli collect --follow ' "$unit"
if command -v systemd-analyze >/dev/null; then
  if systemd-analyze verify "$unit" 2>&1 | grep -E 'Invalid|Unknown|ignoring'; then
    echo "systemd does not take $unit as it is" >&2
    exit 1
  fi
fi

# The user's configuration folder, as XDG_CONFIG_HOME names it.
export XDG_CONFIG_HOME=$work/xdg
mkdir -p "$XDG_CONFIG_HOME/vx7update"
install -m 600 "$source_dir/config/vx7update-demo.ini" "$XDG_CONFIG_HOME/vx7update/vx7update.ini"
# Records go to the user's state folder, here as XDG_STATE_HOME names it.
export XDG_STATE_HOME=$work/state
ports=$work/ports
mkdir -p "$ports"
"$bin/vx7sim" --port COM7 --ports-dir "$ports" --config "$XDG_CONFIG_HOME/vx7update/vx7update.ini" \
  --speed 38400 --version-after-update 2.00.0001 >"$work/sim.txt" 2>&1 &
sim=$!
for _ in $(seq 100); do [ -L "$ports/com7" ] && break; sleep 0.05; done
status=0
(cd "$work" && "$bin/vx7update-cli" --ports-dir "$ports" --port COM7 --yes update) \
  >"$work/cli.txt" 2>&1 || status=$?
kill "$sim"
wait "$sim" 2>/dev/null || true
sim=""
cat "$work/cli.txt" "$work/sim.txt"
[ "$status" -eq 0 ] || { echo "installed update exited $status" >&2; exit 1; }
grep -qF "製品設定ファイル: $XDG_CONFIG_HOME/vx7update/vx7update.ini" "$work/cli.txt"
grep -q " 0 violations" "$work/sim.txt"
grep -qF "記録: $XDG_STATE_HOME/vx7update/records.jsonl" "$work/cli.txt"
grep -q '"verdict":"OK"' "$XDG_STATE_HOME/vx7update/records.jsonl"

# The window, started from its installed path.
export DISPLAY=:$((90 + RANDOM % 100))
Xvfb "$DISPLAY" -screen 0 800x600x24 -noreset >/dev/null 2>&1 &
xvfb=$!
sleep 1
VX7_PORTS_DIR=$ports "$bin/VX7Update" >"$work/gui.txt" 2>&1 &
gui=$!
shown=""
for _ in $(seq 100); do
  shown=$(xdotool search --onlyvisible --name "シリアルポートのオープン" 2>/dev/null || true)
  [ -n "$shown" ] && break
  kill -0 "$gui" 2>/dev/null || break
  sleep 0.1
done
[ -n "$shown" ] || { cat "$work/gui.txt"; echo "VX7Update did not show its port dialog" >&2; exit 1; }
echo "installed package: update OK, VX7Update started"
