# shellcheck shell=bash
# The hands of a production line for vx7update-cli watch, on vx7sim modules with a
# control (vx7sim --control DIR/controlN): reads watch's lines on standard input and
# power-cycles a module when its port asks, pulls it out half a second after its result
# and plugs in the next one a second later, until each port has had its share.
# Usage: ... | station_operator DIR MODULES_PER_PORT
# DIR/pluggedN counts the modules port COMN has had (the first is plugged when vx7sim
# starts). OPERATOR_CYCLE_DELAY (seconds): how late the hands answer a power-cycle prompt.
station_operator() {
  local dir=$1 share=$2 line port
  while IFS= read -r line; do
    port=$(sed -n 's/^\[COM\([0-9]*\)\] .*/\1/p' <<<"$line")
    [ -n "$port" ] || continue
    case $line in
      *"] 電源を入れ直してください")
        if [ -n "${OPERATOR_CYCLE_DELAY:-}" ]; then
          (
            sleep "$OPERATOR_CYCLE_DELAY"
            echo power-cycle >"$dir/control$port"
          ) &
        else
          echo power-cycle >"$dir/control$port"
        fi
        ;;
      *"] 取り外してください")
        (
          sleep 0.5
          echo remove >"$dir/control$port"
          sleep 1
          local had
          had=$(cat "$dir/plugged$port" 2>/dev/null || echo 1)
          if [ "$had" -lt "$share" ]; then
            echo $((had + 1)) >"$dir/plugged$port"
            echo insert >"$dir/control$port"
          fi
        ) &
        ;;
    esac
  done
  wait
}
