#!/bin/sh
# A fixture's relay as the tool's power switch program sees it: PORT off|on, here the
# simulated module's supply through its control (RELAY_DIR/controlN for COMn). A port
# without a relay fails, as a relay board without that channel does. Faults a test sets
# in RELAY_DIR for COMn: brokenN (no channel, exit 2), failN (exit 1), hangN (the next
# call hangs), stuckN (the next "on" switches nothing).
port=$1 state=$2
n=${port#COM}
control="$RELAY_DIR/control$n"
if [ ! -p "$control" ] || [ -e "$RELAY_DIR/broken$n" ]; then
  echo "no relay channel for $port" >&2
  exit 2
fi
if [ -e "$RELAY_DIR/fail$n" ]; then
  echo "relay board did not answer" >&2
  exit 1
fi
if [ -e "$RELAY_DIR/hang$n" ]; then
  rm -f "$RELAY_DIR/hang$n"
  sleep 60
fi
if [ "$state" = on ] && [ -e "$RELAY_DIR/stuck$n" ]; then
  rm -f "$RELAY_DIR/stuck$n"
  exit 0
fi
case $state in
  on | off) echo "$state" >"$control" ;;
  *) echo "off or on, not $state" >&2; exit 64 ;;
esac
