#!/usr/bin/env bash
# Runs a test program as an unprivileged account would (nobody, no groups), from a copy that
# account can reach, with a home and a temporary folder of its own: what passes only for
# root shows here. Exit 77 (skipped) without root or setpriv.
# Usage: AsUnprivilegedUser.sh PROGRAM [ARGUMENT...]
set -euo pipefail
# shellcheck source=SCRIPTDIR/Unprivileged.bash
source "$(dirname "$0")/Unprivileged.bash"
nobody_or_skip "the tests"
nobody_tree
trap 'rm -rf "$NOBODY_TREE"' EXIT
cp "$1" "$NOBODY_TREE/"
program="$NOBODY_TREE/$(basename "$1")"
shift
as_nobody "$program" "$@"
