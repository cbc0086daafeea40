#!/bin/sh
# A fixture's relay as the tool's power switch program sees it: PORT off|on, here the
# simulated module's supply through its control (RELAY_DIR/controlN for COMn). A port
# without a relay fails, as a relay board without that channel does.
port=$1 state=$2
n=${port#COM}
control="$RELAY_DIR/control$n"
if [ ! -p "$control" ] || [ -e "$RELAY_DIR/broken$n" ]; then
  echo "no relay channel for $port" >&2
  exit 2
fi
case $state in
  on | off) echo "$state" >"$control" ;;
  *) echo "off or on, not $state" >&2; exit 64 ;;
esac
