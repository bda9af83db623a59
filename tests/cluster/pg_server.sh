# Starts and stops a throw-away PostgreSQL server on loopback, for the cluster test and the
# benchmarks. Source it, then: pg_server_start DIR (sets PG_URL), pg_server_stop, pg_server_ctl
# start|stop|kill. The server runs as an unprivileged user: PostgreSQL refuses to run as root.

PG_BIN=${PG_BIN:-$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)}

pg_server_available() {
  [ -n "$PG_BIN" ] && [ -x "$PG_BIN/initdb" ] && [ -x "$PG_BIN/pg_ctl" ]
}

# Runs a command as the server's user: ourselves unless we are root.
pg_as_owner() {
  if [ "$(id -u)" -ne 0 ]; then
    "$@"
  else
    id -u "$PG_OWNER" >/dev/null 2>&1 ||
      useradd --system --no-create-home --shell /usr/sbin/nologin "$PG_OWNER"
    setpriv --reuid="$PG_OWNER" --regid="$(id -g "$PG_OWNER")" --init-groups -- "$@"
  fi
}

pg_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

pg_server_ctl() {
  case "$1" in
    start) pg_as_owner "$PG_BIN/pg_ctl" -D "$PG_DATA" -l "$PG_DATA/../postgres.log" -w -t 30 \
             -o "-c listen_addresses=127.0.0.1 -p $PG_PORT -k $PG_SOCKETS -c fsync=on" start >/dev/null ;;
    stop) pg_as_owner "$PG_BIN/pg_ctl" -D "$PG_DATA" -m fast -w -t 30 stop >/dev/null ;;
    # A crash: SIGKILL to the server and every process of it, as the kernel's OOM killer or a
    # power cut would leave it; the next start recovers from the write-ahead log.
    kill) pg_server_kill ;;
  esac
}

pg_server_kill() {
  local main
  main=$(head -n 1 "$PG_DATA/postmaster.pid")
  local pids="$main $(ps -o pid= --ppid "$main")"
  kill -KILL $pids 2>/dev/null || true
  for _ in $(seq 1 100); do
    local alive=0
    for pid in $pids; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ "$alive" -eq 0 ] && return 0
    sleep 0.1
  done
  echo "pg_server_kill: the server's processes outlived SIGKILL" >&2
  return 1
}

# pg_server_start DIR: a new cluster in DIR/pgdata with user tavrin (password from
# PG_PASSWORD) and database tavrin; PG_URL is its connection URL.
pg_server_start() {
  local dir=$1
  PG_OWNER=${PG_OWNER:-postgres}
  id -u "$PG_OWNER" >/dev/null 2>&1 || PG_OWNER=tavrin-pg
  PG_DATA=$dir/pgdata
  PG_SOCKETS=$dir/sockets
  PG_PORT=$(pg_free_port)
  PG_PASSWORD=${PG_PASSWORD:-cluster-test-password}
  mkdir -p "$PG_SOCKETS"
  [ "$(id -u)" -ne 0 ] || { pg_as_owner true; chown "$PG_OWNER" "$dir" "$PG_SOCKETS"; }
  local pwfile=$dir/pwfile
  echo "$PG_PASSWORD" >"$pwfile"
  [ "$(id -u)" -ne 0 ] || chown "$PG_OWNER" "$pwfile"
  pg_as_owner "$PG_BIN/initdb" -D "$PG_DATA" -U tavrin --pwfile="$pwfile" -A scram-sha-256 \
    -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; return 1; }
  rm -f "$pwfile"
  pg_server_ctl start || { cat "$dir/postgres.log" >&2; return 1; }
  PGPASSWORD=$PG_PASSWORD "$PG_BIN/createdb" -h 127.0.0.1 -p "$PG_PORT" -U tavrin tavrin
  PG_URL="postgresql://tavrin:$PG_PASSWORD@127.0.0.1:$PG_PORT/tavrin"
}

pg_server_stop() {
  [ -n "${PG_DATA:-}" ] && [ -f "$PG_DATA/postmaster.pid" ] && pg_server_ctl stop
  return 0
}

# Writes to $1 a command for other programs (the Node scripts' PG_CTL) that stops, starts and
# kills this same server: `$1 stop|start|kill`.
pg_server_write_ctl() {
  cat >"$1" <<CTL
#!/usr/bin/env bash
set -euo pipefail
source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/pg_server.sh"
PG_OWNER=$PG_OWNER PG_DATA=$PG_DATA PG_PORT=$PG_PORT PG_SOCKETS=$PG_SOCKETS
pg_server_ctl "\$1"
CTL
  chmod +x "$1"
}
