#!/usr/bin/env bash
# leaves_nothing.sh COMMAND...
# Runs a test executable with a temporary folder of its own and fails when
# anything is left in it afterwards: the private bus's socket and folder,
# the simulator's storage root, clips.
set -u
tmp=$(mktemp -d "${TMPDIR:-/tmp}/qv-leaves-nothing-XXXXXX")
TMPDIR=$tmp "$@" >"$tmp.log" 2>&1
status=$?
left=$(ls -A "$tmp")
if [ "$status" -ne 0 ]; then
  tail -n 30 "$tmp.log"
  echo "leaves_nothing.sh: $1 failed with status $status"
elif [ -n "$left" ]; then
  echo "leaves_nothing.sh: $1 left behind in its temporary folder:"
  echo "$left"
  status=1
fi
rm -rf "$tmp" "$tmp.log"
exit "$status"
