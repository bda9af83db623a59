#!/usr/bin/env bash
# Several tavrin instances over one PostgreSQL registry behind HAProxy, all on loopback in a
# temporary folder: the PostgreSQL store's contract tests and those of the feed leases and the
# live-update fan-out against a real server, then the cluster cases of e2e/cluster.mjs.
#
#   tests/cluster/cluster_test.sh <tavrin binary> <key-value store test binary> <live test binary>
#
# Exits 77 (skipped) only when PostgreSQL, HAProxy or Node.js with e2e/node_modules is not
# installed; scripts/setup installs them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
tavrin=$1
store_test=$2
live_test=$3
source "$here/pg_server.sh"

missing=()
pg_server_available || missing+=(postgresql)
command -v haproxy >/dev/null 2>&1 || missing+=(haproxy)
command -v node >/dev/null 2>&1 && [ -d "$root/e2e/node_modules/ws" ] || missing+=("node with e2e/node_modules")
if [ ${#missing[@]} -gt 0 ]; then
  echo "SKIP: the cluster test needs ${missing[*]}; scripts/setup installs them"
  exit 77
fi

work=$(mktemp -d /tmp/tavrin-cluster-XXXXXX)
chmod 755 "$work"
cleanup() {
  pg_server_stop || true
  rm -rf "$work"
}
trap cleanup EXIT
pg_server_start "$work/pg"

# PG_CTL for the Node scripts.
pg_server_write_ctl "$work/pgctl"

echo "== store contract against PostgreSQL"
TAVRIN_TEST_REGISTRY_URL=$PG_URL "$store_test" --gtest_brief=1
echo "== feed leases and live-update fan-out against PostgreSQL"
TAVRIN_TEST_REGISTRY_URL=$PG_URL "$live_test" --gtest_brief=1

echo "== three instances behind HAProxy"
cd "$root/e2e"
TAVRIN_BINARY=$tavrin REGISTRY_URL=$PG_URL HAPROXY=$(command -v haproxy) PG_CTL="$work/pgctl" \
  WORKDIR=$work node cluster.mjs

echo "== answers while PostgreSQL is down, and after"
TAVRIN_BINARY=$tavrin REGISTRY_URL=$PG_URL PG_CTL="$work/pgctl" WORKDIR=$work node registry_outage.mjs
