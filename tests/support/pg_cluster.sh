#!/usr/bin/env bash
# A throwaway PostgreSQL cluster for the tests, set up like a Brazilian back office.
#
#   pg_cluster.sh start [LINK]   initdb into a new /tmp/dazavud-pg-XXXXXX folder, start a
#                                server listening only on the Unix socket <folder>/.s.PGSQL.5432,
#                                create the role "varentis"; print the folder. With LINK, also
#                                make LINK a symbolic link to the folder (a stale one is stopped
#                                first), so DAZAVUD_TEST_PGHOST=LINK can be fixed in advance.
#   pg_cluster.sh stop FOLDER|LINK
#
# As root, initdb and postgres run as the user "nobody".
set -euo pipefail

bindir=${DAZAVUD_PG_BINDIR:-/usr/lib/postgresql/15/bin}

as_server() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u nobody -- "$@"; else "$@"; fi
}

stop() {
  local target=$1 dir
  dir=$(readlink -f -- "$target" || true)
  if [ -n "$dir" ] && [ -f "$dir/data/postmaster.pid" ]; then
    as_server "$bindir/pg_ctl" -D "$dir/data" -m immediate stop >/dev/null 2>&1 || true
  fi
  # Only ever remove folders this script made.
  case "$dir" in /tmp/dazavud-pg-*) rm -rf -- "$dir" ;; esac
  if [ -L "$target" ]; then rm -f -- "$target"; fi
}

case "${1:-}" in
start)
  link=${2:-}
  if [ -n "$link" ] && [ -L "$link" ]; then stop "$link"; fi
  dir=$(mktemp -d /tmp/dazavud-pg-XXXXXX)
  if [ "$(id -u)" -eq 0 ]; then chown nobody "$dir"; fi
  chmod 755 "$dir"
  if ! as_server "$bindir/initdb" -D "$dir/data" -U postgres -A trust -E UTF8 \
      --locale=C.UTF-8 --lc-messages=C --lc-monetary=pt_BR.UTF-8 --lc-numeric=pt_BR.UTF-8 \
      --no-sync >"$dir/initdb.log" 2>&1; then
    cat "$dir/initdb.log" >&2
    rm -rf -- "$dir"
    exit 1
  fi
  cat >>"$dir/data/postgresql.conf" <<EOF

# throwaway test cluster
listen_addresses = ''
unix_socket_directories = '$dir'
port = 5432
timezone = 'America/Sao_Paulo'
log_timezone = 'America/Sao_Paulo'
max_connections = 300
fsync = off
synchronous_commit = off
full_page_writes = off
shared_buffers = 32MB
EOF
  if ! as_server "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 start >/dev/null; then
    cat "$dir/server.log" >&2
    stop "$dir"
    exit 1
  fi
  "$bindir/psql" -h "$dir" -p 5432 -U postgres -d postgres -qAt \
    -c "CREATE ROLE varentis LOGIN CREATEDB" >/dev/null
  if [ -n "$link" ]; then ln -sfn -- "$dir" "$link"; fi
  echo "$dir"
  ;;
stop)
  [ $# -ge 2 ] || { echo "usage: $0 stop FOLDER|LINK" >&2; exit 2; }
  stop "$2"
  ;;
*)
  echo "usage: $0 start [LINK] | stop FOLDER|LINK" >&2
  exit 2
  ;;
esac
