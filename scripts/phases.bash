# shellcheck shell=bash disable=SC2034  # failed and the arrays are read by the sourcing script
# Sourced by scripts/test and scripts/test-windows: a run goes through phases, each with a
# start line, and ends with a table of phase, result and minutes. A phase that fails does
# not stop the ones that do not need it.
#
# VX7_PHASE_STATUS, when set, names a file that holds the phase running now (another run
# shows it in its start lines); VX7_PHASE_RESULTS, one that gets a line per phase ended
# (name, result and minutes, tab-separated), for the run that started this one.
phase_names=()
phase_results=()
phase_minutes=()
failed=0

minutes_since() {
  awk -v s="$1" -v n="$(date +%s)" 'BEGIN { printf "%.1f", (n - s) / 60 }'
}
# Overridden by a run that has more to say in its start lines.
phase_progress() { :; }
note_phase() { # name result started|-
  local minutes=0.0
  [ "$3" = - ] || minutes=$(minutes_since "$3")
  phase_names+=("$1")
  phase_results+=("$2")
  phase_minutes+=("$minutes")
  [ "$2" != failed ] || failed=1
  if [ -n "${VX7_PHASE_RESULTS:-}" ]; then
    printf '%s\t%s\t%s\n' "$1" "$2" "$minutes" >>"$VX7_PHASE_RESULTS"
  fi
}
# Runs one phase: a start line, the commands with errexit on, the result kept for the table.
phase() {
  local name=$1 started status=0
  shift
  echo "=== $(date +%H:%M:%S) $name$(phase_progress)"
  [ -z "${VX7_PHASE_STATUS:-}" ] || echo "$name" >"$VX7_PHASE_STATUS"
  started=$(date +%s)
  set +e
  (
    set -e
    "$@"
  )
  status=$?
  set -e
  if [ $status -eq 0 ]; then
    note_phase "$name" passed "$started"
  else
    echo "=== $name failed (exit $status)"
    note_phase "$name" failed "$started"
  fi
  return 0
}
skip_phase() { # name why
  echo "=== $(date +%H:%M:%S) $1: skipped ($2)"
  note_phase "$1" skipped -
}
passed() { # phase name
  local i
  for i in "${!phase_names[@]}"; do
    if [ "${phase_names[$i]}" = "$1" ]; then
      [ "${phase_results[$i]}" = passed ]
      return
    fi
  done
  return 1
}
# The phases another run recorded in its VX7_PHASE_RESULTS file join this run's table.
take_phases() { # file
  local name result minutes
  [ -f "$1" ] || return 0
  while IFS=$'\t' read -r name result minutes; do
    phase_names+=("$name")
    phase_results+=("$result")
    phase_minutes+=("$minutes")
    [ "$result" != failed ] || failed=1
  done <"$1"
}
summary() { # started
  local i
  echo
  printf '%-22s %-8s %7s\n' phase result minutes
  for i in "${!phase_names[@]}"; do
    printf '%-22s %-8s %7s\n' "${phase_names[$i]}" "${phase_results[$i]}" "${phase_minutes[$i]}"
  done
  printf '%-22s %-8s %7s\n' "whole run" "" "$(minutes_since "$1")"
  local passed_count=0 failed_count=0
  for i in "${!phase_results[@]}"; do
    case ${phase_results[$i]} in
      passed) passed_count=$((passed_count + 1)) ;;
      failed) failed_count=$((failed_count + 1)) ;;
    esac
  done
  echo "phases: $passed_count passed, $failed_count failed"
}

# A test without a time-out could hold the run until CI's own limit: none may lack one.
every_test_bounded() { # build folder
  (cd "$1" && ctest --show-only=json-v1) | python3 -c '
import json, sys
tests = json.load(sys.stdin)["tests"]
unbounded = [t["name"] for t in tests
             if not any(p["name"] == "TIMEOUT" and float(p["value"]) > 0
                        for p in t.get("properties", []))]
for name in unbounded:
    print("no time-out:", name)
sys.exit(1 if unbounded else 0)'
}
