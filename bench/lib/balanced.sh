# shellcheck shell=bash disable=SC2154  # the variables are bench/run's
# Sourced by bench/run for two scenarios that start servers of their own:
#
#   balanced   the device mix against one instance directly and against 1, 2
#              and 3 instances behind HAProxy (deploy/haproxy/dazavud.cfg as
#              shipped), the configurations alternated in rounds;
#   pgbouncer  one instance through PgBouncer in session and in transaction
#              mode (with and without the statement cache), against the same
#              instance connected directly, on the device mix and add item.
#              BENCH_PGB_CONFIGS picks the configurations (direct,
#              direct-nocache, session, txn-cache, txn-nocache,
#              txn-nocache-pool4: PgBouncer keeping 4 store connections);
#              BENCH_PGB_POOL is PgBouncer's default_pool_size (16).
#
# It uses bench/run's variables and functions (work, pgdir, database, binary,
# srv, results, concs, repeats, duration, warmup, store, psql_as, say, note,
# tools, free_port, reset_store, next_id_base, seed_max_item, as_pg).
# Every run appends one line to runs.jsonl (scenario "balanced" or
# "pgbouncer", side = the configuration); balanced.md holds their table.

declare -A inst_pid=() inst_port=() inst_dir=()
lb_pid=
lb_dir=
pgb_dir=
pgb_pid=

bench_extra_cleanup() {
  local name
  for name in "${!inst_pid[@]}"; do stop_instance "$name"; done
  [ -n "$lb_pid" ] && { kill -TERM "$lb_pid" 2>/dev/null; wait "$lb_pid" 2>/dev/null; }
  lb_pid=
  stop_pgbouncer
}

# An instance NAME whose store is reached at HOST (a socket folder): its own
# folder with a hard link of the executable, its own settings file written by
# the program's dialog, its own port.
make_instance() {
  local name=$1 host=$2 dir="$work/inst/$1" port
  mkdir -p "$dir/log"
  ln -f "$srv/dazavud" "$dir/dazavud"
  printf '%s\n%s\n%s\n%s\nS\n' "$host" "$database" "$pgdir" "DBTIRVELLOC" |
    (cd "$dir" && ./dazavud version) >"$results/raw/dialog-$name.txt" 2>&1 || true
  [ -f "$dir/ZORVENTIAS.INI" ] || { echo "bench/run: no settings file for instance $name" >&2; exit 1; }
  port=$(free_port)
  sed -i "s/^PARAM05=.*/PARAM05=$port/" "$dir/ZORVENTIAS.INI"
  grep -q "^PARAM05=$port" "$dir/ZORVENTIAS.INI" || echo "PARAM05=$port" >>"$dir/ZORVENTIAS.INI"
  inst_dir[$name]=$dir
  inst_port[$name]=$port
}

start_instance() {  # name, then environment assignments
  local name=$1 dir=${inst_dir[$1]} port=${inst_port[$1]}
  shift
  stop_instance "$name"
  (cd "$dir" && exec env DAZAVUD_LOG_DIR="$dir/log" "$@" ./dazavud </dev/null >>"$dir/console.txt" 2>&1) &
  inst_pid[$name]=$!
  for _ in $(seq 100); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/health/live")" = 200 ] && return 0
    kill -0 "${inst_pid[$name]}" 2>/dev/null || break
    sleep 0.1
  done
  cat "$dir/console.txt" >&2
  echo "bench/run: instance $name did not start" >&2
  exit 1
}

wait_ready() {
  for _ in $(seq 100); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:${inst_port[$1]}/health/ready")" = 200 ] && return 0
    sleep 0.1
  done
  echo "bench/run: instance $1 is not ready" >&2
  exit 1
}

stop_instance() {
  local pid=${inst_pid[$1]:-}
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  unset "inst_pid[$1]"
}

# A session cookie of the instance at PORT, logged in with Basic.
login_cookie() {
  curl -s -o /dev/null -D - -u "$DAZAVUD_HTTP_USER:$DAZAVUD_HTTP_PASSWORD" "http://127.0.0.1:$1/api" |
    tr -d '\r' | sed -n 's/^[Ss]et-[Cc]ookie: \(dtsessionid=DT[0-9A-F]*\).*/\1/p' | head -1
}

# Store connections each instance holds (in use + idle, from its /metrics) and
# the store's own count of dazavud backends: "a=16 b=16 store=32".
sample_connections() {
  local name n line="" total
  for name in $(printf '%s\n' "${!inst_pid[@]}" | sort); do
    n=$(curl -s "http://127.0.0.1:${inst_port[$name]}/metrics" |
      awk '/^dazavud_store_connections\{pool="CONEXAO_SERVIDOR_LUMBRA_ESTOQUE"/ { s += $NF } END { print s + 0 }')
    line+="$name=$n "
  done
  total=$(store -c "select count(*) from pg_stat_activity where application_name = 'dazavud'")
  printf '%sstore=%s\n' "$line" "$total"
}

# ERROR lines the store logged after byte OFFSET of its log, most frequent first.
store_errors_since() {
  tail -c +"$(($1 + 1))" "$pgdir/server.log" | sed -n 's/^.*\(ERROR\|FATAL\): *//p' |
    sed 's/"dz[0-9]*"/"dzN"/g' | sort | uniq -c | sort -rn | head -5 |
    awk '{ $1 = $1 "x"; print }' | paste -sd ';' -
}

log_size() { stat -c %s "$pgdir/server.log"; }
items_written() { store -c "select count(*) from arqmesasitens where id > $seed_max_item"; }

# One measured wrk run, after an unrecorded warm-up, with CPU of the process
# groups and the store connections sampled half way.
#   measure SCENARIO CONFIG CONC ROUND THREADS SCRIPT URL CPU_GROUPS [ENV=VALUE...]
# CPU_GROUPS: "srv=PID,PID lb=PID pg=PID" (groups without PIDs are left out).
measure() {
  local scen=$1 config=$2 conc=$3 round=$4 threads=$5 script=$6 url=$7 groups=$8
  shift 8
  local out="$results/raw/$scen-$config-c$conc-r$round.txt" cpu0 cpu1 items0 items1 logpos conns sampler
  local table_base=$((20000 + conc * 10000 + 10000))
  env "$@" BENCH_RUN_NO=0 BENCH_ID_BASE="$(next_id_base)" BENCH_TABLE_BASE=20000 timeout 60 \
    wrk -t "$threads" -c "$conc" -d "$warmup" --timeout 10s -s "$bench/wrk/$script" "$url" >/dev/null 2>&1 || true
  items0=$(items_written)
  logpos=$(log_size)
  cpu0=$(tools cpugroups "$groups")
  (sleep "$((duration / 2))"; sample_connections >"$out.conns") &
  sampler=$!
  env "$@" BENCH_RUN_NO=0 BENCH_ID_BASE="$(next_id_base)" BENCH_TABLE_BASE="$table_base" \
    timeout $((duration + 60)) wrk -t "$threads" -c "$conc" -d "${duration}s" --timeout 10s \
    -s "$bench/wrk/$script" "$url" >"$out" 2>&1 || true
  cpu1=$(tools cpugroups "$groups")
  wait "$sampler" 2>/dev/null || true
  conns=$(cat "$out.conns" 2>/dev/null || true)
  items1=$(items_written)
  tools record "$out" "$cpu0" "$cpu1" scenario="$scen" side="$config" conc="$conc" rep="$round" \
    items_written="$((items1 - items0))" store_conns="$conns" store_errors="$(store_errors_since "$logpos")" \
    >>"$results/runs.jsonl"
  tail -1 "$results/runs.jsonl" | tools show | tee -a "$results/log.txt"
  reset_store
}

# ---- HAProxy ----------------------------------------------------------------------------------------
lb_command() { printf '%s\n' "$1" | socat - "UNIX-CONNECT:$lb_dir/admin.sock"; }

start_lb() {
  lb_dir="$work/lb"
  mkdir -p "$lb_dir"
  lb_port=$(free_port)
  local stats_port
  stats_port=$(free_port)
  # The "global" section a host's own haproxy.cfg would give: here only the
  # runtime API, to take servers out and put them back.
  cat >"$lb_dir/global.cfg" <<EOF
global
    maxconn 4096
    stats socket $lb_dir/admin.sock mode 600 level admin
EOF
  local -a lb_env=(DAZAVUD_LB_BIND="127.0.0.1:$lb_port" DAZAVUD_LB_STATS="127.0.0.1:$stats_port"
    DAZAVUD_A="127.0.0.1:${inst_port[a]}" DAZAVUD_B="127.0.0.1:${inst_port[b]}" DAZAVUD_C="127.0.0.1:${inst_port[c]}")
  env "${lb_env[@]}" haproxy -c -f "$lb_dir/global.cfg" -f "$root/deploy/haproxy/dazavud.cfg" \
    >"$results/raw/haproxy-check.txt" 2>&1 || { cat "$results/raw/haproxy-check.txt" >&2; exit 1; }
  env "${lb_env[@]}" haproxy -db -f "$lb_dir/global.cfg" -f "$root/deploy/haproxy/dazavud.cfg" \
    >>"$lb_dir/haproxy.txt" 2>&1 &
  lb_pid=$!
  for _ in $(seq 50); do [ -S "$lb_dir/admin.sock" ] && return 0; sleep 0.1; done
  echo "bench/run: haproxy did not start" >&2
  cat "$lb_dir/haproxy.txt" >&2
  exit 1
}

# Puts the named servers in ("a b") and takes the others out, then waits until
# the balancer's statistics show exactly those UP.
lb_use() {
  local want=" $1 " s state all
  for s in $1; do wait_ready "$s"; done
  for s in a b c; do
    if [[ $want == *" $s "* ]]; then lb_command "enable server dazavud/$s" >/dev/null
    else lb_command "disable server dazavud/$s" >/dev/null; fi
  done
  for _ in $(seq 150); do
    all=ok
    for s in a b c; do
      state=$(lb_command "show stat" | awk -F, -v s="$s" '$1 == "dazavud" && $2 == s { print $18 }')
      if [[ $want == *" $s "* ]]; then [ "$state" = UP ] || all=; else [ "$state" = MAINT ] || all=; fi
    done
    [ -n "$all" ] && { say "   balancer: $(lb_command "show stat" | awk -F, '$1 == "dazavud" && $2 != "BACKEND" && $2 != "FRONTEND" { printf "%s %s  ", $2, $18 }')"; return 0; }
    sleep 0.2
  done
  echo "bench/run: the balancer's servers did not reach the wanted states" >&2
  lb_command "show stat" >&2
  exit 1
}

scenario_balanced() {
  say "== balanced: the device mix, one connection per device logging in once and keeping its cookies"
  local name c round config
  for name in a b c; do make_instance "$name" "$pgdir"; done
  start_lb
  local basic
  basic="Basic $(printf '%s:%s' "$DAZAVUD_HTTP_USER" "$DAZAVUD_HTTP_PASSWORD" | base64 -w0)"
  for round in $(seq "$repeats"); do
    for config in direct lb1 lb2 lb3; do
      local use
      case $config in direct | lb1) use="a" ;; lb2) use="a b" ;; lb3) use="a b c" ;; esac
      for name in a b c; do
        if [[ " $use " == *" $name "* ]]; then start_instance "$name"; else stop_instance "$name"; fi
      done
      lb_use "$use"
      local pids="" url lbflag=1 lbgroup="lb=$lb_pid"
      for name in $use; do pids+="${pids:+,}${inst_pid[$name]}"; done
      url="http://127.0.0.1:$lb_port"
      if [ "$config" = direct ]; then url="http://127.0.0.1:${inst_port[a]}"; lbflag=0; fi
      for c in $concs; do
        if over_budget; then note "time budget spent: balanced $config c$c r$round skipped"; continue; fi
        measure balanced "$config" "$c" "$round" "$c" device.lua "$url" "srv=$pids $lbgroup pg=$pg_pid" \
          BENCH_BASIC="$basic" BENCH_LB="$lbflag"
      done
    done
  done
  for name in a b c; do stop_instance "$name"; done
}

# ---- PgBouncer --------------------------------------------------------------------------------------
stop_pgbouncer() {
  if [ -n "$pgb_pid" ] && kill -0 "$pgb_pid" 2>/dev/null; then
    kill -TERM "$pgb_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pgb_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  pgb_pid=
}

# start_pgbouncer MODE POOL IGNORE: pool_mode, default_pool_size, and whether
# the startup parameter "options" (which carries our statement_timeout and
# idle_in_transaction_session_timeout) is ignored instead of refused.
start_pgbouncer() {
  local mode=$1 size=$2 ignore=$3
  stop_pgbouncer
  pgb_dir="$work/pgb"
  mkdir -p "$pgb_dir"
  chmod 755 "$pgb_dir"
  # The role's SCRAM verifier, not its password: PgBouncer checks the client's
  # proof with it and, since the client used SCRAM, logs in to the store with
  # the keys that proof gives.
  local verifier
  verifier=$(psql_as postgres "$pg_super_password" postgres -c "select rolpassword from pg_authid where rolname = 'varentis'")
  (umask 077; printf '"varentis" "%s"\n' "$verifier" >"$pgb_dir/userlist.txt")
  cat >"$pgb_dir/pgbouncer.ini" <<EOF
[databases]
* = host=$pgdir port=5432

[pgbouncer]
listen_addr =
unix_socket_dir = $pgb_dir
listen_port = 5432
auth_type = scram-sha-256
auth_file = $pgb_dir/userlist.txt
pool_mode = $mode
default_pool_size = $size
max_client_conn = 1000
logfile = $pgb_dir/pgbouncer.log
pidfile = $pgb_dir/pgbouncer.pid
EOF
  [ "$ignore" = 1 ] && echo "ignore_startup_parameters = options" >>"$pgb_dir/pgbouncer.ini"
  [ -n "$server_user" ] && chown -R "$server_user" "$pgb_dir"
  rm -f "$pgb_dir/pgbouncer.pid"
  as_pg pgbouncer -d -q "$pgb_dir/pgbouncer.ini" >"$results/raw/pgbouncer-start.txt" 2>&1 ||
    { cat "$results/raw/pgbouncer-start.txt" >&2; exit 1; }
  for _ in $(seq 50); do
    if [ -s "$pgb_dir/pgbouncer.pid" ] && [ -S "$pgb_dir/.s.PGSQL.5432" ]; then
      pgb_pid=$(cat "$pgb_dir/pgbouncer.pid")
      return 0
    fi
    sleep 0.1
  done
  echo "bench/run: pgbouncer did not start" >&2
  tail -5 "$pgb_dir/pgbouncer.log" >&2
  exit 1
}

# What an instance answers through this PgBouncer set-up before any load: the
# readiness probe and one item list, with the first error the store or
# PgBouncer reported.
probe_pgbouncer() {
  local config=$1 port=${inst_port[p]} cookie ready list logpos pgbpos
  logpos=$(log_size)
  pgbpos=$(stat -c %s "$pgb_dir/pgbouncer.log" 2>/dev/null || echo 0)
  ready=$(curl -s -m 30 -w ' %{http_code}' "http://127.0.0.1:$port/health/ready" | tr -d '\n')
  cookie=$(login_cookie "$port")
  list=$(curl -s -m 30 -o "$results/raw/pgbouncer-$config-list.txt" -w '%{http_code}' -H "Cookie: $cookie" \
    "http://127.0.0.1:$port/api/pedido/itensmesa/101" || true)
  sleep 0.5
  local bouncer
  bouncer=$(tail -c +"$((pgbpos + 1))" "$pgb_dir/pgbouncer.log" | { grep -E 'WARNING|ERROR|FATAL|LOG C-.*(closing|login failed)' || true; } |
    sed 's/^[^ ]* [^ ]* [^ ]* [^ ]* //' | head -2 | paste -sd ';' -)
  say "   $config: /health/ready '${ready}', item list $list $(head -c 100 "$results/raw/pgbouncer-$config-list.txt" | tr -d '\n')"
  [ -n "$bouncer" ] && say "   $config: PgBouncer logged: $bouncer"
  local errs
  errs=$(store_errors_since "$logpos")
  [ -n "$errs" ] && say "   $config: the store logged: $errs"
  python3 - "$config" "$ready" "$list" "$results/raw/pgbouncer-$config-list.txt" "$bouncer" "$errs" \
    >>"$results/probes.jsonl" <<'EOF'
import json, sys
config, ready, status, body_path, bouncer, errors = sys.argv[1:]
with open(body_path, errors="replace") as f:
    body = f.read(300)
print(json.dumps({"side": config, "ready": ready, "list_status": status, "list_body": body,
                  "bouncer_log": bouncer, "store_errors": errors}))
EOF
}

# The time-outs PgBouncer drops with "options", set on the role instead: what a
# store connection made through PgBouncer gets, before and after. The role's
# settings are taken back afterwards.
pgb_show() {
  PGPASSWORD=$DAZAVUD_DB_PASSWORD "$pgbin/psql" -h "$pgb_dir" -p 5432 -U varentis -d "$database" -qAt \
    -c "select current_setting('statement_timeout') || ', ' || current_setting('idle_in_transaction_session_timeout')"
}
probe_role_settings() {
  local before after role_db
  role_db="ALTER ROLE varentis IN DATABASE \"$database\""
  start_pgbouncer transaction "$1" 1
  before=$(pgb_show)
  psql_as postgres "$pg_super_password" postgres -c "$role_db SET statement_timeout = '15s'" \
    -c "$role_db SET idle_in_transaction_session_timeout = '40s'"
  start_pgbouncer transaction "$1" 1  # fresh store connections log in with the role's settings
  after=$(pgb_show)
  psql_as postgres "$pg_super_password" postgres -c "$role_db RESET ALL"
  stop_pgbouncer
  printf 'statement_timeout, idle_in_transaction_session_timeout through PgBouncer (transaction mode, options ignored): %s; with both set on the role: %s\n' \
    "$before" "$after" | tee -a "$results/log.txt" >"$results/role-settings.txt"
}

scenario_pgbouncer() {
  say "== pgbouncer: one instance through PgBouncer (session / transaction mode) against direct"
  make_instance d "$pgdir"
  local pgb_host="$work/pgb"
  mkdir -p "$pgb_host"
  make_instance p "$pgb_host"
  local pool=${BENCH_PGB_POOL:-16}
  local basic
  basic="Basic $(printf '%s:%s' "$DAZAVUD_HTTP_USER" "$DAZAVUD_HTTP_PASSWORD" | base64 -w0)"
  # The refused start-up parameter first: one probe, no load.
  start_pgbouncer session "$pool" 0
  start_instance p
  probe_pgbouncer session-strict
  stop_instance p
  probe_role_settings "$pool"
  local round config c cookie port scen
  for round in $(seq "$repeats"); do
    for config in ${BENCH_PGB_CONFIGS:-direct session txn-cache txn-nocache}; do
      local -a envs=()
      local name=p
      case $config in
        direct) name=d; stop_pgbouncer ;;
        direct-nocache) name=d; stop_pgbouncer; envs=(DAZAVUD_DB_STATEMENT_CACHE=0) ;;
        session) start_pgbouncer session "$pool" 1 ;;
        txn-cache) start_pgbouncer transaction "$pool" 1 ;;
        txn-nocache) start_pgbouncer transaction "$pool" 1; envs=(DAZAVUD_DB_STATEMENT_CACHE=0) ;;
        txn-nocache-pool4) start_pgbouncer transaction 4 1; envs=(DAZAVUD_DB_STATEMENT_CACHE=0) ;;
        *) echo "bench/run: unknown PgBouncer configuration $config" >&2; exit 1 ;;
      esac
      start_instance "$name" "${envs[@]}"
      [ "$round" = 1 ] && [ "$name" = p ] && probe_pgbouncer "$config"
      port=${inst_port[$name]}
      cookie=$(login_cookie "$port")
      local groups="srv=${inst_pid[$name]} pg=$pg_pid"
      [ "$name" = p ] && groups+=" pgb=$pgb_pid"
      for c in $concs; do
        for scen in mix additem; do
          if over_budget; then note "time budget spent: pgbouncer $config $scen c$c r$round skipped"; continue; fi
          if [ "$scen" = mix ]; then
            measure pgb-mix "$config" "$c" "$round" "$c" device.lua "http://127.0.0.1:$port" "$groups" \
              BENCH_BASIC="$basic" BENCH_LB=0
          else
            measure pgb-additem "$config" "$c" "$round" 2 additem.lua "http://127.0.0.1:$port" "$groups" \
              BENCH_COOKIE="$cookie" "${item_table_env[@]}"
          fi
        done
      done
      stop_instance "$name"
    done
  done
  stop_pgbouncer
}
