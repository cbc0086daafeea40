# Sourced by the scripts that run the Windows programs under Wine against vx7sim: the
# simulator on a pty linked as a COM port in Wine's own ports folder. The caller sets
# sim_bin (vx7sim), config (its product configuration), work (a folder for its output,
# sim.txt), WINEPREFIX and sim="" (the running simulator, for the caller's trap).
# shellcheck disable=SC2154 # sim_bin, config and work are the caller's

# Starts vx7sim as port $1 (COMn), with the further options.
start_sim_as() {
  local port=$1 link
  shift
  link=$WINEPREFIX/dosdevices/${port,,}
  rm -f "$link"
  "$sim_bin" --port "$port" --ports-dir "$WINEPREFIX/dosdevices" --config "$config" "$@" \
    >"$work/sim.txt" 2>&1 &
  sim=$!
  for _ in $(seq 100); do
    [ -L "$link" ] && break
    sleep 0.05
  done
  sleep 0.2 # the link is made before the pty is served
}
stop_sim() {
  kill "$sim"
  wait "$sim" 2>/dev/null || true
  sim=""
}
# The processes that hold the pty behind port $1 (COMn) open, a "PID NAME" line each.
port_holders() {
  local pty fd pid
  pty=$(readlink "$WINEPREFIX/dosdevices/${1,,}") || return 0
  find /proc/[0-9]*/fd -lname "$pty" 2>/dev/null | while read -r fd; do
    pid=${fd#/proc/}
    pid=${pid%%/*}
    echo "$pid $(cat "/proc/$pid/comm" 2>/dev/null)"
  done
}
# Waits (at most 10 s) until no process holds that pty any more. The wineserver holds it
# for as long as a program has the port open and lets go of an ended program's handles in
# its own time; Wine does not keep a second program off a port that one holds, so the next
# program would share the line with the last one.
wait_port_free() {
  for _ in $(seq 200); do
    [ -n "$(port_holders "$1")" ] || return 0
    sleep 0.05
  done
}
