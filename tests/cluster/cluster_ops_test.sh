#!/usr/bin/env bash
# Running instances over PostgreSQL, all on loopback in a temporary folder: the tests of one
# SECRET per store, schema versions and session settings against a real server (directly and
# through PgBouncer), then real instances: a second SECRET refused, two instances starting at
# once where connections are left for only one (one serves, the other waits and says so, then
# serves once the first is gone), PgBouncer in session mode carrying the store and
# two instances, PgBouncer in transaction mode refused with the reason, and readiness while
# PostgreSQL is stopped and after it is back.
#
#   tests/cluster/cluster_ops_test.sh <tavrin> <store secret test> <schema test> <session test>
#                                     <key-value store test>
#
# Exits 77 (skipped) only when PostgreSQL or PgBouncer is not installed; scripts/setup installs
# them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
absolute() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
tavrin=$(absolute "$1")
secret_test=$(absolute "$2")
schema_test=$(absolute "$3")
session_test=$(absolute "$4")
store_test=$(absolute "$5")
source "$here/pg_server.sh"

missing=()
pg_server_available || missing+=(postgresql)
command -v pgbouncer >/dev/null 2>&1 || missing+=(pgbouncer)
command -v curl >/dev/null 2>&1 || missing+=(curl)
if [ ${#missing[@]} -gt 0 ]; then
  echo "SKIP: the cluster operations test needs ${missing[*]}; scripts/setup installs them"
  exit 77
fi

work=$(mktemp -d /tmp/tavrin-ops-XXXXXX)
chmod 755 "$work"
started=()  # process ids of what this script started, ended at exit
cleanup() {
  local pid
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  for file in "$work"/bouncer-*/pid; do
    [ -f "$file" ] && kill "$(cat "$file")" 2>/dev/null || true
  done
  pg_server_stop || true
  rm -rf "$work"
}
trap cleanup EXIT
pg_server_start "$work/pg"
base_url=${PG_URL%/tavrin}
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

psql_run() { PGPASSWORD=$PG_PASSWORD "$PG_BIN/psql" -X -q -h 127.0.0.1 -p "$PG_PORT" -U tavrin -d tavrin -c "$1"; }
new_database() {
  PGPASSWORD=$PG_PASSWORD "$PG_BIN/createdb" -h 127.0.0.1 -p "$PG_PORT" -U tavrin "$1"
  echo "$base_url/$1"
}

# start_instance NAME URL [VAR=value...]: tavrin in the background, its log in $work/NAME.log.
declare -A pid_of
start_instance() {
  local name=$1 url=$2
  shift 2
  mkdir -p "$work/$name"
  (cd "$work/$name" && exec env -i PATH=/usr/bin:/bin HOST=127.0.0.1 PORT=0 SECRET=ops-secret \
    FETCH_ADDRESSES=any REGISTRY_URL="$url" "$@" "$tavrin" >"$work/$name.log" 2>&1) &
  pid_of[$name]=$!
  started+=($!)
}
# wait_for_log NAME TEXT SECONDS: true once the log holds TEXT.
wait_for_log() {
  local deadline=$((SECONDS + $3))
  while [ $SECONDS -lt $deadline ]; do
    grep -qF -- "$2" "$work/$1.log" 2>/dev/null && return 0
    sleep 0.2
  done
  return 1
}
port_of() { { grep -o 'listening on 127.0.0.1:[0-9]*' "$work/$1.log" || true; } | head -n 1 | sed 's/.*://'; }
# wait_for_exit NAME SECONDS: sets status to the exit status, or "running".
wait_for_exit() {
  local deadline=$((SECONDS + $2)) pid=${pid_of[$1]}
  while [ $SECONDS -lt $deadline ] && kill -0 "$pid" 2>/dev/null; do sleep 0.2; done
  if kill -0 "$pid" 2>/dev/null; then status=running; return; fi
  status=0
  wait "$pid" || status=$?
}
# stop_instance NAME: SIGTERM, and a clean stop (status 0) within the stop's own bound.
stop_instance() {
  kill -TERM "${pid_of[$1]}" 2>/dev/null || true
  local stopped=0
  wait "${pid_of[$1]}" 2>/dev/null || stopped=$?
  [ "$stopped" = 0 ] || { show_log "$1"; fail "$1 stopped with status $stopped"; }
}
status_of() { curl -s -o /dev/null -w '%{http_code}' --max-time 10 "http://127.0.0.1:$1$2" || true; }
# wait_for_status PORT PATH STATUS SECONDS
wait_for_status() {
  local deadline=$((SECONDS + $4))
  while [ $SECONDS -lt $deadline ]; do
    [ "$(status_of "$1" "$2")" = "$3" ] && return 0
    sleep 0.2
  done
  return 1
}
show_log() { echo "--- $1.log"; tail -n ${SHOW_LINES:-20} "$work/$1.log"; }

# start_bouncer NAME MODE: PgBouncer on loopback in front of the server; sets BOUNCER_PORT.
start_bouncer() {
  local dir=$work/bouncer-$1
  mkdir -p "$dir"
  BOUNCER_PORT=$(pg_free_port)
  echo "\"tavrin\" \"$PG_PASSWORD\"" >"$dir/users.txt"
  cat >"$dir/pgbouncer.ini" <<INI
[databases]
* = host=127.0.0.1 port=$PG_PORT
[pgbouncer]
listen_addr = 127.0.0.1
listen_port = $BOUNCER_PORT
unix_socket_dir =
auth_type = scram-sha-256
auth_file = $dir/users.txt
pool_mode = $2
max_client_conn = 200
default_pool_size = 40
logfile = $dir/pgbouncer.log
pidfile = $dir/pid
INI
  [ "$(id -u)" -ne 0 ] || chown -R "$PG_OWNER" "$dir"
  pg_as_owner pgbouncer -d "$dir/pgbouncer.ini"
  local deadline=$((SECONDS + 15))
  until PGPASSWORD=$PG_PASSWORD "$PG_BIN/psql" -X -q -h 127.0.0.1 -p "$BOUNCER_PORT" -U tavrin \
      -d tavrin -c 'SELECT 1' >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || { cat "$dir/pgbouncer.log" >&2; return 1; }
    sleep 0.2
  done
}
stop_bouncer() {
  local file=$work/bouncer-$1/pid
  [ -f "$file" ] && kill "$(cat "$file")" 2>/dev/null || true
}

# A feed on loopback for registrations.
mkdir -p "$work/feeds"
cat >"$work/feeds/ops.xml" <<'XML'
<?xml version="1.0"?><rss version="2.0"><channel><title>ops</title><link>https://ops.example/</link><description>Feed ops</description><item><title>ops post</title><link>https://ops.example/1</link><description>Body</description><pubDate>Wed, 01 Mar 2023 08:00:00 GMT</pubDate></item></channel></rss>
XML
feed_port=$(pg_free_port)
python3 -m http.server --bind 127.0.0.1 --directory "$work/feeds" "$feed_port" >/dev/null 2>&1 &
started+=($!)
feed_url="http://127.0.0.1:$feed_port/ops.xml"

echo "== SECRET, schema and session tests against PostgreSQL"
TAVRIN_TEST_REGISTRY_URL=$(new_database secrets_unit) "$secret_test" --gtest_brief=1
TAVRIN_TEST_REGISTRY_URL=$(new_database schema_unit) "$schema_test" --gtest_brief=1
TAVRIN_TEST_REGISTRY_URL=$PG_URL "$session_test" --gtest_brief=1

echo "== a second SECRET on one database is refused"
url=$(new_database two_secrets)
start_instance first "$url"
wait_for_log first "listening on" 30 || { show_log first; fail "the first instance did not start"; }
start_instance second "$url" SECRET=another-secret
wait_for_exit second 30
[ "$status" = 1 ] || fail "another SECRET: exit status $status, not 1"
grep -q "refusing to start: SECRET is not the secret this store was first used with" \
  "$work/second.log" || { show_log second; fail "another SECRET: no clear message"; }
! grep -q "another-secret\|ops-secret" "$work/second.log" || fail "a secret is in the log"
stop_instance first

echo "== two instances that fit one at a time: one serves, the other waits for it and says so"
url=$(new_database pool)
psql_run "ALTER SYSTEM SET max_connections = 10" >/dev/null
pg_server_ctl stop && pg_server_ctl start
# Each holds 8 (REGISTRY_POOL's default) once serving; neither may keep some while it waits for
# the rest, or each would wait for the other for ever.
start_instance pair1 "$url" UPDATES=live
start_instance pair2 "$url" UPDATES=live
serving= waiting=
deadline=$((SECONDS + 40))
while [ -z "$serving" ] && [ $SECONDS -lt $deadline ]; do
  for name in pair1 pair2; do
    grep -q "listening on" "$work/$name.log" && serving=$name
  done
  sleep 0.2
done
if [ -z "$serving" ]; then
  show_log pair1; show_log pair2; fail "neither of two instances started"
  stop_instance pair1; stop_instance pair2
else
  waiting=$([ "$serving" = pair1 ] && echo pair2 || echo pair1)
  wait_for_log "$waiting" "cannot open the registry yet" 30 ||
    { show_log "$waiting"; fail "the waiting instance does not say it waits"; }
  grep -q "too many clients" "$work/$waiting.log" || { show_log "$waiting"; fail "the wait names no reason"; }
  grep -m 1 "cannot open" "$work/$waiting.log" || true
  ! grep -q "listening on" "$work/$waiting.log" || fail "both started in 10 connections"
  wait_for_exit "$waiting" 2
  [ "$status" = running ] || fail "the waiting instance exited with $status"
  stop_instance "$serving"
  freed=$SECONDS
  wait_for_log "$waiting" "listening on" 40 ||
    { show_log "$waiting"; fail "the waiting instance did not start once connections were free"; }
  echo "the waiting instance served $((SECONDS - freed)) s after the connections were freed"
  port=$(port_of "$waiting")
  [ -n "$port" ] && wait_for_status "$port" /healthz/ready 200 20 || fail "the waiter is not ready"
  stop_instance "$waiting"
fi
psql_run "ALTER SYSTEM RESET max_connections" >/dev/null
pg_server_ctl stop && pg_server_ctl start

echo "== PgBouncer in session mode"
start_bouncer session session
bounced=postgresql://tavrin:$PG_PASSWORD@127.0.0.1:$BOUNCER_PORT
new_database bounced_store >/dev/null
TAVRIN_TEST_REGISTRY_URL=$bounced/bounced_store TAVRIN_TEST_POOLER=pgbouncer "$session_test" --gtest_brief=1
TAVRIN_TEST_REGISTRY_URL=$bounced/bounced_store "$store_test" --gtest_brief=1
new_database bounced >/dev/null
start_instance bounced1 "$bounced/bounced" UPDATES=live
start_instance bounced2 "$bounced/bounced" UPDATES=live
wait_for_log bounced1 "listening on" 30 && wait_for_log bounced2 "listening on" 30 ||
  { show_log bounced1; show_log bounced2; fail "instances through PgBouncer did not start"; }
port1=$(port_of bounced1)
port2=$(port_of bounced2)
created=$(curl -s --max-time 30 "http://127.0.0.1:$port1/create?url=$feed_url" || true)
key=$(echo "$created" | sed -n 's/^pubkey: \([0-9a-f]\{64\}\)$/\1/p')
[ -n "$key" ] || fail "registration through PgBouncer: $created"
[ "$(status_of "$port2" "/api/feeds/$key")" = 200 ] || fail "the other instance does not know the feed"
for p in "$port1" "$port2"; do
  [ "$(status_of "$p" /healthz/ready)" = 200 ] || fail "an instance through PgBouncer is not ready"
done
stop_instance bounced1
stop_instance bounced2
stop_bouncer session

echo "== PgBouncer in transaction mode is refused, saying why"
start_bouncer transaction transaction
new_database pooled >/dev/null
start_instance pooled "postgresql://tavrin:$PG_PASSWORD@127.0.0.1:$BOUNCER_PORT/pooled"
wait_for_exit pooled 30
[ "$status" = 1 ] || { show_log pooled; fail "transaction pooling: exit status $status, not 1"; }
grep -q "shares server sessions.*LISTEN.*pool_mode = session" "$work/pooled.log" ||
  { show_log pooled; fail "transaction pooling: the reason is not given"; }
tail -n 1 "$work/pooled.log"
stop_bouncer transaction

echo "== readiness while PostgreSQL is down"
url=$(new_database outage)
start_instance steady "$url" UPDATES=live
wait_for_log steady "listening on" 30 || { show_log steady; fail "the instance did not start"; }
port=$(port_of steady)
wait_for_status "$port" /healthz/ready 200 20 || fail "not ready before the outage"
pg_server_ctl stop
down=$SECONDS
wait_for_status "$port" /healthz/ready 503 30 || fail "still ready with PostgreSQL stopped"
echo "unready $((SECONDS - down)) s after PostgreSQL stopped"
[ "$(status_of "$port" /healthz/live)" = 200 ] || fail "not live with PostgreSQL stopped"
answer=$(curl -s --max-time 10 "http://127.0.0.1:$port/healthz/ready" || true)
echo "/healthz/ready during the outage: $answer"
[[ "$answer" == "not ready: "* ]] || fail "the readiness answer gives no reason"
pg_server_ctl start
up=$SECONDS
wait_for_status "$port" /healthz/ready 200 40 || { show_log steady; fail "not ready again after PostgreSQL came back"; }
echo "ready again $((SECONDS - up)) s after PostgreSQL started"
[ "$(status_of "$port" /healthz/live)" = 200 ] || fail "not live after the outage"
stop_instance steady

echo "== the HAProxy example checks readiness"
grep -q "option httpchk GET /healthz/ready" "$root/deploy/haproxy/tavrin.cfg" ||
  fail "deploy/haproxy/tavrin.cfg does not check /healthz/ready"
if command -v haproxy >/dev/null 2>&1; then
  # The example as it stands, less the certificate it names.
  sed 's|bind :443 ssl crt /etc/haproxy/relay.pem|bind 127.0.0.1:8443|' \
    "$root/deploy/haproxy/tavrin.cfg" >"$work/haproxy.cfg"
  haproxy -c -q -f "$work/haproxy.cfg" || fail "the HAProxy example does not pass haproxy -c"
fi

if [ $failures -gt 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
echo "all cluster operations cases passed"
