#!/usr/bin/env bash
# Runs a command with TMPDIR set to a fresh folder of its own, and fails when
# the command leaves anything in it: a test run leaves the temporary folder
# as it found it.
set -euo pipefail

run_tmp=$(mktemp -d "${TMPDIR:-/tmp}/halvo-run-XXXXXX")
trap 'rm -rf "$run_tmp"' EXIT
TMPDIR=$run_tmp "$@"
left=$(ls -A "$run_tmp")
if [ -n "$left" ]; then
  echo "'$*' left in its temporary folder:" >&2
  echo "$left" >&2
  exit 1
fi
