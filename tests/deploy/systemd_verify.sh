#!/usr/bin/env bash
# Checks deploy/tavrin.service with systemd-analyze verify, pointed at the tavrin binary of this
# build. Any complaint fails the check, warnings included (an unknown key is only a warning).
#   tests/deploy/systemd_verify.sh UNIT TAVRIN_BINARY
set -euo pipefail
unit=$1
binary=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed "s#^ExecStart=.*#ExecStart=$binary#" "$unit" >"$work/tavrin.service"
if ! output=$(systemd-analyze verify "$work/tavrin.service" 2>&1) || [ -n "$output" ]; then
  echo "systemd-analyze verify complained about $unit:"
  echo "$output"
  exit 1
fi
echo "systemd-analyze verify: $unit is clean"
