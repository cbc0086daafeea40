#!/usr/bin/env bash
# Update time: one normal-mode update through vx7update-cli against vx7sim on a pty, the
# line paced at the speed in force, once with the boot session at 19200 bit/s and once at
# 115200; then one in fast mode (--fast) at 115200 against a module that stays deaf for
# 300 ms after every restart (vx7sim --restart-ms 300). Prints, side by side, the wall time
# T, the lower bound L (wire time of every byte both ways, the device's working time, the
# fixed pauses and the time-outs that ran out), T/L and the tool's CPU time over T, the
# ratio of the two normal wall times, fast mode's T against its goal (18 s) and where fast
# mode's time goes, step by step, from its record.
# With --wine, the Windows build's vx7update-cli.exe runs under Wine (scripts/build-windows;
# WINEPREFIX an initialised prefix, default build-windows/wine) and reaches the pty as COM1;
# the CPU time is then that of the wine process, without the Wine server's. Then the same
# update (boot session at 19200) runs once more through the window, VX7Update.exe under
# Wine on an Xvfb display, used as a person would (tests/scripts/WineWindow.bash), and the
# two are printed side by side. Both are timed by the tool itself: the sum of the step
# times in the update's record (the same code and clock in both programs, from the link
# step to the closing ROM version read), so Wine's start, the reader search before F9
# and the result dialog's wait count for neither. The window's figure includes the time
# its power-cycle prompt stood open before Return answered it (printed beside it); the
# console answers at once (--yes).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps
scripts/build >/dev/null
bin="${VX7_BUILD_DIR:-build}/bin"
work=$(mktemp -d)
wine=false
[ "${1:-}" = --wine ] && wine=true
if $wine; then
  scripts/build-windows >/dev/null
  export WINEPREFIX=${WINEPREFIX:-$PWD/build-windows/wine} WINEDEBUG=-all
  unset DISPLAY
  [ -f "$WINEPREFIX/system.reg" ] || { wineboot --init >/dev/null 2>&1; wineserver -w; }
  # A running server: the measured run does not pay for Wine's start.
  wineserver -p >/dev/null 2>&1 # quiet, as the rest of Wine here
  wine cmd /c exit >/dev/null 2>&1 </dev/null
fi
sim=""
WINE_WINDOW_PID=""
XVFB_PID=""
cleanup() {
  for p in $sim $WINE_WINDOW_PID; do kill "$p" 2>/dev/null || true; done
  if $wine; then
    wineserver -k || true
    wineserver -w || true
  fi
  [ -z "$XVFB_PID" ] || kill "$XVFB_PID" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# One update with the boot session at $1 bit/s, in fast mode when $2 is "fast"; writes
# "T u s pauses timeouts wire device".
measure() {
  local speed=$1 mode=${2:-normal} out="$work/$1${2:-}" ports cli sim_extra=() cli_extra=()
  mkdir -p "$out"
  if [ "$mode" = fast ]; then
    sim_extra=(--restart-ms 300)
    cli_extra=(--fast)
  fi
  if $wine; then
    ports="$WINEPREFIX/dosdevices"
    rm -f "$ports/com1"
    cli=(wine build-windows/bin/vx7update-cli.exe)
  else
    ports="$out"
    cli=("$bin/vx7update-cli" --ports-dir "$out")
  fi
  # The reader starts at 19200, so discovery needs a single attempt.
  "$bin/vx7sim" --pace --port COM1 --ports-dir "$ports" --config config/vx7update-demo.ini \
    "${sim_extra[@]}" >"$out/sim.log" 2>&1 &
  sim=$!
  for _ in $(seq 100); do [ -L "$ports/com1" ] && break; sleep 0.05; done
  TIMEFORMAT='%R %U %S'
  { time "${cli[@]}" --config config/vx7update-demo.ini --record "$out/records.jsonl" \
      --port COM1 --yes --timing --boot-speed "$speed" "${cli_extra[@]}" update \
      >"$out/cli.log" 2>&1; } \
    2>"$out/time.txt"
  kill "$sim"; wait "$sim" 2>/dev/null || true
  sim=""
  grep -q "アップデートが正常に終了しました。" "$out/cli.log" || { cat "$out/cli.log"; exit 1; }
  echo "$(cat "$out/time.txt")" \
    "$(sed -n 's/^timing: pauses \([0-9]*\) ms.*/\1/p' "$out/cli.log")" \
    "$(sed -n 's/.*expired time-outs \([0-9]*\) ms/\1/p' "$out/cli.log")" \
    "$(sed -n 's/.*wire time \([0-9]*\) ms.*/\1/p' "$out/sim.log")" \
    "$(sed -n 's/.*device time \([0-9]*\) ms/\1/p' "$out/sim.log")"
}

slow=$(measure 19200)
fast=$(measure 115200)
quick=""
$wine || quick=$(measure 115200 fast)
awk -v a="$slow" -v b="$fast" -v c="$quick" 'BEGIN {
  split(a, x, " "); split(b, y, " "); n = split(c, z, " ")
  Lx = (x[4] + x[5] + x[6] + x[7]) / 1000; Ly = (y[4] + y[5] + y[6] + y[7]) / 1000
  Lz = n ? (z[4] + z[5] + z[6] + z[7]) / 1000 : 1
  printf "boot session at              19200     115200 %10s bit/s\n", n ? "115200 fast" : ""
  printf "wall time T            %10.2f %10.2f %10s s\n", x[1], y[1], n ? sprintf("%.2f", z[1]) : ""
  printf "  wire time            %10.2f %10.2f %10s s\n", x[6] / 1000, y[6] / 1000, n ? sprintf("%.2f", z[6] / 1000) : ""
  printf "  device time          %10.2f %10.2f %10s s\n", x[7] / 1000, y[7] / 1000, n ? sprintf("%.2f", z[7] / 1000) : ""
  printf "  fixed pauses         %10.2f %10.2f %10s s\n", x[4] / 1000, y[4] / 1000, n ? sprintf("%.2f", z[4] / 1000) : ""
  printf "  expired time-outs    %10.2f %10.2f %10s s\n", x[5] / 1000, y[5] / 1000, n ? sprintf("%.2f", z[5] / 1000) : ""
  printf "lower bound L          %10.2f %10.2f %10s s\n", Lx, Ly, n ? sprintf("%.2f", Lz) : ""
  printf "T/L                    %10.4f %10.4f %10s\n", x[1] / Lx, y[1] / Ly, n ? sprintf("%.4f", z[1] / Lz) : ""
  printf "CPU time / T           %9.2f%% %9.2f%%\n", 100 * (x[2] + x[3]) / x[1], 100 * (y[2] + y[3]) / y[1]
  printf "T(115200) / T(19200)   %10.3f\n", y[1] / x[1]
  if (n) {
    printf "fast mode at 115200    %10.2f s   (goal <= 18 s; wire + device %.2f s)\n", z[1], (z[6] + z[7]) / 1000
  }
}'
if [ -n "$quick" ]; then
  # Where fast mode's time goes: the steps of its record.
  python3 - "$work/115200fast/records.jsonl" <<'PYTHON'
import json, sys
record = json.loads(open(sys.argv[1], encoding="utf-8").read().splitlines()[-1])
print("fast mode at 115200, the record's steps:")
for step in record["steps"]:
    print(f"  {step['step']:<16} {step['ms'] / 1000:8.2f} s")
PYTHON
fi

$wine || exit 0

# The same update through the window, its boot session at 19200 (the window's settings
# dialog is not in its menus, so 19200 is the only rate a person can run it at).
# shellcheck source=SCRIPTDIR/../tests/scripts/WineWindow.bash
source tests/scripts/WineWindow.bash
# shellcheck source=SCRIPTDIR/../tests/scripts/WineSim.bash
source tests/scripts/WineSim.bash
# shellcheck disable=SC2034 # read by WineSim.bash
sim_bin=$bin/vx7sim config=config/vx7update-demo.ini
fail() {
  echo "update-time: the window: $*" >&2
  list_windows >&2
  cat "$work/window/app.log" "$work/sim.txt" >&2 || true
  exit 1
}
mkdir -p "$work/window"
x_start "$work/window" || fail "Xvfb did not start: $(cat "$work/window/xvfb.log")"
export WINEDLLOVERRIDES="mscoree,mshtml="
start_sim_as COM1 --pace
wine_window_prefix COM1
wine_window_update build-windows/bin/VX7Update.exe COM1 "$work/window/screen" "$work/window/app.log"
stop_sim
printf '%s\n' "$WINE_WINDOW_RECORD" >"$work/window/records.jsonl"
python3 - "$work/19200/records.jsonl" "$work/window/records.jsonl" "$WINE_WINDOW_PROMPT_MS" <<'PYTHON'
import datetime, json, sys

def last(path):
    return json.loads(open(path, encoding="utf-8").read().splitlines()[-1])

def seconds(stamp):
    return datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%SZ").timestamp()

console, window = last(sys.argv[1]), last(sys.argv[2])
for name, record in (("console", console), ("window", window)):
    if record["verdict"] != "OK":
        sys.exit(f"update-time: the {name} update ended {record['verdict']}")
steps = [sum(s["ms"] for s in r["steps"]) / 1000 for r in (console, window)]
spans = [seconds(r["end"]) - seconds(r["start"]) for r in (console, window)]
print()
print("through Wine, boot session at 19200       console     window")
print(f"update, the record's steps       {steps[0]:10.2f} {steps[1]:10.2f} s")
for name in [s["step"] for s in console["steps"]]:
    ms = [next((s["ms"] for s in r["steps"] if s["step"] == name), 0) / 1000
          for r in (console, window)]
    print(f"  {name:<30} {ms[0]:10.2f} {ms[1]:10.2f} s")
print(f"power-cycle prompt open          {0:10.2f} {int(sys.argv[3]) / 1000:10.2f} s")
print(f"record start to end (whole s)    {spans[0]:10.0f} {spans[1]:10.0f} s")
print(f"window / console                 {steps[1] / steps[0]:10.3f}   (goal <= 1.05)")
PYTHON
