# Sourced by the scripts that run the Windows programs under Wine against vx7sim: the
# simulator on a pty linked as a COM port in Wine's own ports folder. The caller sets
# sim_bin (vx7sim), config (its product configuration), work (a folder for its output,
# sim.txt), WINEPREFIX and sim="" (the running simulator, for the caller's trap).
# shellcheck disable=SC2154 # sim_bin, config and work are the caller's
#
# Wine's mount manager writes every port registered under HKLM\Software\Wine\Ports back
# into the ports folder whenever the server starts its services, which it does again after
# each pause in which no Wine program ran. A port registered with an earlier simulator's
# pty would then point at that pty again: at nothing, or at another program's line. So the
# registry, the link and the pty being served are kept one: each new pty is registered as
# it is served, and every Windows program is started only after check_port agrees.

# The pty each port is served on now (COMn -> /dev/pts/N).
declare -gA served_pty=()

# Starts vx7sim as port $1 (COMn) with its output in file $2 and the further options; sets
# `launched` to its process and served_pty[$1] to the pty it serves, as it says itself.
launch_sim() {
  local port=$1 output=$2 line=""
  shift 2
  rm -f "$WINEPREFIX/dosdevices/${port,,}"
  "$sim_bin" --port "$port" --ports-dir "$WINEPREFIX/dosdevices" --config "$config" "$@" \
    >"$output" 2>&1 &
  launched=$!
  for _ in $(seq 200); do
    line=$(grep -m 1 "^vx7sim: $port listening on " "$output" 2>/dev/null || true)
    [ -n "$line" ] && break
    kill -0 "$launched" 2>/dev/null || break
    sleep 0.05
  done
  served_pty[$port]=$(sed -n 's/^.* (\(.*\))$/\1/p' <<<"$line")
  [ -n "${served_pty[$port]}" ] || {
    echo "vx7sim did not start as $port: $(cat "$output")"
    return 1
  }
}

# Starts vx7sim as port $1 (COMn), with the further options, and registers its pty.
start_sim_as() {
  local port=$1
  shift
  launch_sim "$port" "$work/sim.txt" "$@"
  sim=$launched
  register_ports "$port"
}
stop_sim() {
  kill "$sim"
  wait "$sim" 2>/dev/null || true
  sim=""
}

# Registers ports $@ (COMn) with the ptys they are served on: the registry first, then the
# server ended, so that no service of the old registry can write a link after ours (the
# next program's services read the new one; a port is also listed only once the server
# restarts with it registered), then the links.
register_ports() {
  local port
  for port in "$@"; do
    wine reg add 'HKLM\Software\Wine\Ports' /v "$port" /d "${served_pty[$port]}" /f \
      >/dev/null 2>&1 </dev/null
  done
  wineserver -k 2>/dev/null || true
  wineserver -w
  for port in "$@"; do
    ln -sfn "${served_pty[$port]}" "$WINEPREFIX/dosdevices/${port,,}"
  done
}

# Whether the registry, the link and the served pty of port $1 agree; says all three when
# they do not. Asking the registry starts the server's services if they are not running,
# so a link they would rewrite is rewritten before it is read.
check_port() {
  local port=$1 registered link
  registered=$(wine reg query 'HKLM\Software\Wine\Ports' /v "$port" 2>/dev/null </dev/null |
    tr -d '\r' | sed -n "s/^ *$port *REG_SZ *//p" || true)
  link=$(readlink "$WINEPREFIX/dosdevices/${port,,}" || true)
  [ -n "${served_pty[$port]:-}" ] && [ "$registered" = "${served_pty[$port]}" ] &&
    [ "$link" = "${served_pty[$port]}" ] && return 0
  echo "$port is not one line: served on '${served_pty[$port]:-}', registered as" \
    "'$registered', linked to '$link'"
  return 1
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
