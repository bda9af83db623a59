#!/usr/bin/env bash
# Live updates across three instances over one PostgreSQL, on loopback in a temporary folder:
# the leases spread within a share, no item is lost or delivered twice while PostgreSQL is
# killed (SIGKILL) again and again, and a rolling restart by SIGTERM hands every feed over
# without leaving one unpolled for longer than its interval (e2e/cluster_handover.mjs).
#
#   tests/cluster/handover_test.sh <tavrin binary>
#
# Exits 77 (skipped) only when PostgreSQL or Node.js with e2e/node_modules is not installed;
# scripts/setup installs them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
tavrin=$1
source "$here/pg_server.sh"

missing=()
pg_server_available || missing+=(postgresql)
command -v node >/dev/null 2>&1 && [ -d "$root/e2e/node_modules/ws" ] || missing+=("node with e2e/node_modules")
if [ ${#missing[@]} -gt 0 ]; then
  echo "SKIP: the handover test needs ${missing[*]}; scripts/setup installs them"
  exit 77
fi

work=$(mktemp -d /tmp/tavrin-handover-XXXXXX)
chmod 755 "$work"
cleanup() {
  pg_server_stop || true
  rm -rf "$work"
}
trap cleanup EXIT
pg_server_start "$work/pg"

# PG_CTL for the Node scripts.
pg_server_write_ctl "$work/pgctl"

cd "$root/e2e"
TAVRIN_BINARY=$tavrin REGISTRY_URL=$PG_URL PG_CTL="$work/pgctl" WORKDIR=$work node cluster_handover.mjs
