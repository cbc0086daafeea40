#!/usr/bin/env bash
# Update time: one normal-mode update through vx7update-cli against vx7sim on a pty, the
# line paced at the speed in force, once with the boot session at 19200 bit/s and once at
# 115200; then in fast mode (--fast) at 115200, 230400, 500000 and 1000000 against an RX231
# module that stays deaf for 300 ms after every restart (vx7sim --restart-ms 300). Prints,
# side by side, the wall time T, the lower bound L (wire time of every byte both ways, the
# device's working time, the fixed pauses and the time-outs that ran out), T/L and the
# tool's CPU time over T, the ratio of the two normal wall times, fast mode's T against its
# goals (14 s at 115200, 12 s at 230400, 6.5 s at 1000000) and where fast mode's time
# goes, step by step, from each record. Two more fast runs at 1000000 have a USB adapter on
# the line (vx7sim --adapter-latency-ms): its latency timer at 16 ms, the default of the
# common chips, and at 1 ms, what low latency gives: the cost of the timer.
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
if $wine; then
  # shellcheck source=SCRIPTDIR/../tests/scripts/WineSim.bash
  source tests/scripts/WineSim.bash
  # shellcheck disable=SC2034 # read by WineSim.bash
  sim_bin=$bin/vx7sim config=config/vx7update-demo.ini
fi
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

# One update with the boot session at $1 bit/s, in fast mode when $2 is "fast", through an
# adapter whose latency timer is $3 ms when given; writes "T u s pauses timeouts wire
# device".
measure() {
  local speed=$1 mode=${2:-normal} out="$work/$1${2:-}${3:-}" ports cli sim_extra=() cli_extra=()
  mkdir -p "$out"
  if [ "$mode" = fast ]; then
    sim_extra=(--restart-ms 300)
    cli_extra=(--fast)
  fi
  [ -z "${3:-}" ] || sim_extra+=(--adapter-latency-ms "$3")
  # The reader starts at 19200, so discovery needs a single attempt.
  if $wine; then
    cli=(wine build-windows/bin/vx7update-cli.exe)
    launch_sim COM1 "$out/sim.log" --pace "${sim_extra[@]}"
    sim=$launched
    register_ports COM1
    # A running server again: the measured run does not pay for Wine's start.
    wineserver -p >/dev/null 2>&1
    check_port COM1 >&2 || exit 1
  else
    ports="$out"
    cli=("$bin/vx7update-cli" --ports-dir "$out")
    "$bin/vx7sim" --pace --port COM1 --ports-dir "$ports" --config config/vx7update-demo.ini \
      "${sim_extra[@]}" >"$out/sim.log" 2>&1 &
    sim=$!
    for _ in $(seq 100); do [ -L "$ports/com1" ] && break; sleep 0.05; done
  fi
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
columns=("19200 $slow" "115200 $fast")
if ! $wine; then
  for speed in 115200 230400 500000 1000000; do
    columns+=("${speed}f $(measure "$speed" fast)")
  done
  for latency in 16 1; do
    columns+=("1000000f${latency} $(measure 1000000 fast "$latency")")
  done
fi
python3 - "$work" "${columns[@]}" <<'PYTHON'
import json, sys
work, columns = sys.argv[1], [c.split() for c in sys.argv[2:]]
# name T user sys pauses timeouts wire device; a name is the boot rate, "f" for fast mode
# and the adapter's latency timer (ms) after it where there is one
runs = [dict(name=c[0], T=float(c[1]), cpu=float(c[2]) + float(c[3]),
             pauses=int(c[4]) / 1000, timeouts=int(c[5]) / 1000, wire=int(c[6]) / 1000,
             device=int(c[7]) / 1000) for c in columns]
for r in runs:
    r["L"] = r["pauses"] + r["timeouts"] + r["wire"] + r["device"]
def row(label, cell):
    print(f"{label:<22}" + "".join(f"{cell(r):>11}" for r in runs))
for r in runs:
    r["rate"], _, r["latency"] = r["name"].partition("f")
    r["fast"] = "f" in r["name"]
row("boot session at", lambda r: r["rate"])
row("mode", lambda r: "fast" if r["fast"] else "normal")
row("adapter latency", lambda r: f"{r['latency']} ms" if r["latency"] else "-")
row("wall time T (s)", lambda r: f"{r['T']:.2f}")
row("  wire time", lambda r: f"{r['wire']:.2f}")
row("  device time", lambda r: f"{r['device']:.2f}")
row("  fixed pauses", lambda r: f"{r['pauses']:.2f}")
row("  expired time-outs", lambda r: f"{r['timeouts']:.2f}")
row("lower bound L (s)", lambda r: f"{r['L']:.2f}")
row("T/L", lambda r: f"{r['T'] / r['L']:.4f}")
row("CPU time / T", lambda r: f"{100 * r['cpu'] / r['T']:.2f}%")
print(f"T(115200) / T(19200)  {runs[1]['T'] / runs[0]['T']:10.3f}")
goals = {"115200f": 14, "230400f": 12, "1000000f": 6.5}
for r in runs:
    if r["name"] in goals:
        print(f"fast mode at {r['rate']:>8}  {r['T']:6.2f} s   (goal <= {goals[r['name']]} s;"
              f" wire + device {r['wire'] + r['device']:.2f} s)")
for r in runs:
    if r["latency"]:
        print(f"fast mode at {r['rate']:>8}  {r['T']:6.2f} s   through an adapter at {r['latency']} ms")
fast = [r for r in runs if r["fast"]]
if fast:
    # Where fast mode's time goes: the steps of each record.
    records = [json.loads(open(f"{work}/{r['rate']}fast{r['latency']}/records.jsonl",
                               encoding="utf-8").read().splitlines()[-1]) for r in fast]
    print()
    print(f"{'fast mode, the steps':<22}" + "".join(
        f"{r['rate'] + ('/' + r['latency'] + 'ms' if r['latency'] else ''):>13}" for r in fast))
    for name in [s["step"] for s in records[0]["steps"]]:
        cells = [next((s["ms"] for s in rec["steps"] if s["step"] == name), 0) / 1000
                 for rec in records]
        print(f"  {name:<20}" + "".join(f"{c:>13.2f}" for c in cells))
PYTHON

$wine || exit 0

# The same update through the window, its boot session at 19200 (the window's settings
# dialog is not in its menus, so 19200 is the only rate a person can run it at).
# shellcheck source=SCRIPTDIR/../tests/scripts/WineWindow.bash
source tests/scripts/WineWindow.bash
fail() {
  echo "update-time: the window: $*" >&2
  list_windows >&2
  cat "$work/window/app.log" "$work/sim.txt" >&2 || true
  exit 1
}
mkdir -p "$work/window"
x_start "$work/window" || fail "Xvfb did not start: $(cat "$work/window/xvfb.log")"
export WINEDLLOVERRIDES="mscoree,mshtml="
wine_window_prefix
start_sim_as COM1 --pace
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
