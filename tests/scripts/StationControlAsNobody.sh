#!/usr/bin/env bash
# StationControl.py as an unprivileged account runs it: the station, its control, the
# token file the account owns, the serial line on a pty that account opened.
# Arguments: the source folder, the build folder.
set -euo pipefail
source_dir=$1
bin=$2/bin
# shellcheck source=SCRIPTDIR/Unprivileged.bash
source "$(dirname "$0")/Unprivileged.bash"
nobody_or_skip "the station's control"
nobody_tree
trap 'rm -rf "$NOBODY_TREE"' EXIT
mkdir -p "$NOBODY_TREE/config" "$NOBODY_TREE/build/bin" "$NOBODY_TREE/scripts"
cp "$source_dir/config/vx7update-demo.ini" "$NOBODY_TREE/config/"
cp "$bin/vx7sim" "$bin/vx7update-cli" "$NOBODY_TREE/build/bin/"
cp "$(dirname "$0")/StationControl.py" "$NOBODY_TREE/scripts/"
as_nobody python3 "$NOBODY_TREE/scripts/StationControl.py" "$NOBODY_TREE" "$NOBODY_TREE/build"
