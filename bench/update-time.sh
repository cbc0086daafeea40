#!/usr/bin/env bash
# Update time: one normal-mode update through vx7update-cli against vx7sim on a pty, the
# line paced at 19200 bit/s. Prints the wall time T, the lower bound L (wire time of every
# byte both ways, the device's working time, the fixed pauses and the time-outs that ran
# out) and T/L, and the tool's CPU time over T.
# With --wine, the Windows build's vx7update-cli.exe runs under Wine (scripts/build-windows;
# WINEPREFIX an initialised prefix, default build-windows/wine) and reaches the pty as COM1;
# the CPU time is then that of the wine process, without the Wine server's.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps
scripts/build >/dev/null
bin="${VX7_BUILD_DIR:-build}/bin"
work=$(mktemp -d)
ports="$work"
cli=("$bin/vx7update-cli" --ports-dir "$work")
if [ "${1:-}" = --wine ]; then
  scripts/build-windows >/dev/null
  export WINEPREFIX=${WINEPREFIX:-$PWD/build-windows/wine} WINEDEBUG=-all
  unset DISPLAY
  [ -f "$WINEPREFIX/system.reg" ] || { wineboot --init >/dev/null 2>&1; wineserver -w; }
  ports="$WINEPREFIX/dosdevices"
  rm -f "$ports/com1"
  cli=(wine build-windows/bin/vx7update-cli.exe)
  # A running server: the measured run does not pay for Wine's start.
  wineserver -p >/dev/null 2>&1 # quiet, as the rest of Wine here
  wine cmd /c exit >/dev/null 2>&1 </dev/null
fi
trap 'kill "$sim" 2>/dev/null || true; rm -rf "$work"; [ "${1:-}" != --wine ] || wineserver -k' EXIT

# The reader starts at 19200, so discovery needs a single attempt.
"$bin/vx7sim" --pace --port COM1 --ports-dir "$ports" --config config/vx7update-demo.ini \
  >"$work/sim.log" 2>&1 &
sim=$!
for _ in $(seq 100); do [ -L "$ports/com1" ] && break; sleep 0.05; done

TIMEFORMAT='%R %U %S'
{ time "${cli[@]}" --config config/vx7update-demo.ini \
    --port COM1 --yes --timing update >"$work/cli.log" 2>&1; } 2>"$work/time.txt"
kill "$sim"; wait "$sim" 2>/dev/null || true

grep -q "アップデートが正常に終了しました。" "$work/cli.log" || { cat "$work/cli.log"; exit 1; }
read -r real user sys <"$work/time.txt"
pauses=$(sed -n 's/^timing: pauses \([0-9]*\) ms.*/\1/p' "$work/cli.log")
timeouts=$(sed -n 's/.*expired time-outs \([0-9]*\) ms/\1/p' "$work/cli.log")
wire=$(sed -n 's/.*wire time \([0-9]*\) ms.*/\1/p' "$work/sim.log")
device=$(sed -n 's/.*device time \([0-9]*\) ms/\1/p' "$work/sim.log")
awk -v T="$real" -v u="$user" -v s="$sys" -v p="$pauses" -v o="$timeouts" -v w="$wire" -v d="$device" 'BEGIN {
  L = (p + o + w + d) / 1000
  printf "wall time T            %8.2f s\n", T
  printf "  wire time            %8.2f s\n", w / 1000
  printf "  device time          %8.2f s\n", d / 1000
  printf "  fixed pauses         %8.2f s\n", p / 1000
  printf "  expired time-outs    %8.2f s\n", o / 1000
  printf "lower bound L          %8.2f s\n", L
  printf "T/L                    %8.4f\n", T / L
  printf "CPU time / T           %8.2f %%\n", 100 * (u + s) / T
}'
