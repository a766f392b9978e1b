#!/usr/bin/env bash
# The agent load over replicas: the fleet of run.sh (the same seed, the
# same wrk scripts) polling one `taldrin serve` replica, then two replicas
# on the same outside PostgreSQL, for
#
#   vector-config    Vector's configuration fetch (unchanged: answered from
#                    the replica's serving view)
#   alloy-config     Alloy's GetConfig carrying the hash it runs ("not modified")
#   vector-heartbeat Vector's heartbeat sink
#
# and reports each run's requests/s of two replicas as a ratio to one
# (goals: 1.8 for the fetches, 1.5 for the heartbeats), with what the
# database did meanwhile: its CPU (cores used of those it was given),
# transactions/s and statements/s (pg_stat_statements), so that a ratio
# the database held down shows as such. Not run by the tests.
#
#   bench/agent_load/replicas.sh
#   AGENTS=2000 DURATION=10s bench/agent_load/replicas.sh
#   SCENARIOS="vector-heartbeat" bench/agent_load/replicas.sh
#   REPLICA_CPUS=4 DB_CPUS=8 WRK_CPUS=8 FIRST_CPU=8 bench/agent_load/replicas.sh
#
# CPUs, from FIRST_CPU up: replica A's REPLICA_CPUS, replica B's
# REPLICA_CPUS, PostgreSQL's DB_CPUS, wrk's WRK_CPUS, the same sets in both
# runs (taskset): a replica has as many CPUs when it serves alone as when
# it shares the load. The load comes from two wrk processes, each over its
# own half of the fleet (an agent's uptime grows only in one of them) with
# CONNECTIONS connections (at most the agent listener's 256 places for
# bodies read before their caller is known): both at replica A in the
# first run, one at each replica in the second, as a load balancer that
# keeps each agent on one replica would spread them.
#
# PostgreSQL is a server of its own (Debian's postgresql-15 binaries, as
# the tests' cluster), listening on loopback TCP as an outside one would,
# started fresh in the run's state directory (mktemp). The replicas reach
# it by `database.url` and share the secret key, the configuration and
# the blob store, as docs/operations.md §6 describes. The machine may be
# busy with other work: the load average is printed beside the figures,
# and only the same-run ratios compare across runs. Needs wrk and a build
# of taldrin and agent_load_seed.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
here="$root/bench/agent_load"
build_dir=${BUILD_DIR:-build}
agents=${AGENTS:-10000}
connections=${CONNECTIONS:-128}
duration=${DURATION:-15s}
warmup=${WARMUP:-5s}
scenarios=${SCENARIOS:-"vector-config alloy-config vector-heartbeat"}
first_cpu=${FIRST_CPU:-0}
replica_cpus=${REPLICA_CPUS:-4}
db_cpus=${DB_CPUS:-8}
wrk_cpus=${WRK_CPUS:-8}
pool_size=${POOL_SIZE:-}
last_cpu=$((first_cpu + 2 * replica_cpus + db_cpus + wrk_cpus - 1))
if [ "$last_cpu" -ge "$(nproc)" ]; then
  echo "needs CPUs $first_cpu-$last_cpu (has $(nproc))" >&2
  exit 1
fi
cpu_set() { echo "$1-$(($1 + $2 - 1))"; }
a_set=$(cpu_set "$first_cpu" "$replica_cpus")
b_set=$(cpu_set $((first_cpu + replica_cpus)) "$replica_cpus")
db_set=$(cpu_set $((first_cpu + 2 * replica_cpus)) "$db_cpus")
wrk_first=$((first_cpu + 2 * replica_cpus + db_cpus))
wrk_sets=("$(cpu_set "$wrk_first" $((wrk_cpus / 2)))" "$(cpu_set $((wrk_first + wrk_cpus / 2)) $((wrk_cpus - wrk_cpus / 2)))")
wrk_threads=$(( wrk_cpus / 2 > 0 ? wrk_cpus / 2 : 1 ))

taldrin=${TALDRIN:-"$root/$build_dir/taldrin/taldrin"}
seed="$root/$build_dir/bench/agent_load_seed"
for program in "$taldrin" "$seed"; do
  [ -x "$program" ] || { echo "missing $program: build it (cmake --build $build_dir --target $(basename "$program"))" >&2; exit 1; }
done
pg_bin=${TD_PG_BINDIR:-/usr/lib/postgresql/15/bin}
for tool in wrk psql; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/setup" >&2; exit 1; }
done
[ -x "$pg_bin/initdb" ] || { echo "missing $pg_bin/initdb: run scripts/setup" >&2; exit 1; }

bench_state_prefix=taldrin-replicas
# shellcheck source=bench/bench_lib.sh
source "$root/bench/bench_lib.sh"

# PostgreSQL refuses to run as root: as root it runs as the system user
# that scripts/setup creates.
pg_user=${TALDRIN_PG_USER:-taldrin-pg}
as_pg() { if [ "$(id -u)" -eq 0 ]; then runuser -u "$pg_user" -- "$@"; else "$@"; fi; }
mkdir -p "$state/pg" "$state/pgsock"
[ "$(id -u)" -eq 0 ] && chown "$pg_user" "$state/pg" "$state/pgsock"
as_pg "$pg_bin/initdb" -D "$state/pg/data" -U postgres -A trust -E UTF8 --locale=C.UTF-8 >"$state/initdb.log" 2>&1 ||
  { cat "$state/initdb.log" >&2; exit 1; }
pg_port=$(free_port)
memory_kb=$(awk '/^MemTotal:/ {print $2}' /proc/meminfo)
cat >>"$state/pg/data/postgresql.conf" <<CONF
listen_addresses = '127.0.0.1'
port = $pg_port
unix_socket_directories = '$state/pgsock'
max_connections = 300
shared_buffers = $((memory_kb / 16 / 1024))MB
shared_preload_libraries = 'pg_stat_statements'
CONF
if [ "$(id -u)" -eq 0 ]; then
  taskset -c "$db_set" runuser -u "$pg_user" -- "$pg_bin/pg_ctl" -D "$state/pg/data" -l "$state/pg/server.log" -w -t 60 start >/dev/null
else
  taskset -c "$db_set" "$pg_bin/pg_ctl" -D "$state/pg/data" -l "$state/pg/server.log" -w -t 60 start >/dev/null
fi
# bench_lib's clean-up stops PostgreSQL after the replicas, before the
# state directory goes.
bench_before_removal() { as_pg "$pg_bin/pg_ctl" -D "$state/pg/data" -m fast -w stop >/dev/null 2>&1 || true; }
postmaster=$(head -1 "$state/pg/data/postmaster.pid")
admin_url="postgresql://postgres@127.0.0.1:$pg_port/postgres"
psql -qX "$admin_url" -c "CREATE ROLE taldrin LOGIN" -c "CREATE DATABASE taldrin OWNER taldrin" >/dev/null
super_url="postgresql://postgres@127.0.0.1:$pg_port/taldrin"
psql -qX "$super_url" -c "CREATE EXTENSION pg_stat_statements" >/dev/null
app_url="postgresql://taldrin@127.0.0.1:$pg_port/taldrin"

# shellcheck source=bench/agent_load/load_lib.sh
source "$here/load_lib.sh"

# CPU ticks of PostgreSQL so far: the postmaster, its children, and the
# children that already ended.
pg_ticks() {
  local total=0 pid
  for pid in "$postmaster" $(pgrep -P "$postmaster"); do
    total=$((total + $(awk '{ print $14 + $15 + ($1 == '"$postmaster"' ? $16 + $17 : 0) }' "/proc/$pid/stat" 2>/dev/null || echo 0)))
  done
  echo "$total"
}
ticks_per_second=$(getconf CLK_TCK)

# The replicas: one configuration but for the listeners and the state
# directory.
declare -A management_port agent_port
for name in a b; do
  management_port[$name]=$(free_port)
  agent_port[$name]=$(free_port)
  mkdir -p "$state/$name"
  {
    echo "[database]"
    echo "url = \"$app_url\""
    echo "data_dir = \"$state/$name\""
    [ -n "$pool_size" ] && echo "pool_size = $pool_size"
    echo "[secrets]"
    echo "key_file = \"$state/secret.key\""
    echo "[blobs]"
    echo "dir = \"$state/blobs\""
    echo "[server]"
    echo "management_listen = \"127.0.0.1:${management_port[$name]}\""
    echo "agent_listen = \"127.0.0.1:${agent_port[$name]}\""
    echo "agent_url = \"http://127.0.0.1:${agent_port[a]}\""
  } >"$state/$name.toml"
done
"$taldrin" --config "$state/a.toml" db migrate >/dev/null
"$taldrin" --config "$state/a.toml" init >/dev/null

declare -A replica_pid
start_replica() {  # name cpus
  HOSTNAME="replica-$1" TALDRIN_LOG=${TALDRIN_LOG:-warn} taskset -c "$2" \
    "$taldrin" --config "$state/$1.toml" serve >"$state/$1.log" 2>&1 &
  pids+=($!)
  replica_pid[$1]=$!
  wait_for "http://127.0.0.1:${management_port[$1]}/api/v1/health/ready"
  kill -0 "${replica_pid[$1]}" 2>/dev/null || { echo "replica $1 stopped: see $state/$1.log" >&2; exit 1; }
}
start_replica a "$a_set"

echo "seeding $agents Vector and $agents Alloy agents" >&2
"$seed" seed "$app_url" "$agents" "$state"
await_fleet_artifacts "$seed" "$app_url"
# Each wrk process its own half of each kind's fleet.
for kind in vector alloy; do
  awk -v out="$state/$kind" '{ print > (out ".half" (NR % 2)) }' "$state/$kind.agents"
done

# One load of the run's target: two wrk processes at once, one per half
# of the fleet, at the agent listeners of `targets` (two replica names);
# prints requests/s (the sum) p50 (the first's) p99 (the larger) non-2xx
# errors.
targets=(a a)
load() {  # duration
  local i wrks=()
  for i in 0 1; do
    AGENT_LOAD_DIR="$here" AGENT_LOAD_AGENTS="$state/$run_kind.half$i" taskset -c "${wrk_sets[$i]}" \
      wrk -t "$wrk_threads" -c "$connections" -d "$1" --latency -s "$run_script" \
      "http://127.0.0.1:${agent_port[${targets[$i]}]}$run_path" >"$state/wrk.$i" &
    wrks+=($!)
  done
  wait "${wrks[@]}"
  local first second
  first=$(report_figures "$(cat "$state/wrk.0")")
  second=$(report_figures "$(cat "$state/wrk.1")")
  awk -v a="$first" -v b="$second" 'BEGIN { split(a, x, " "); split(b, y, " ");
    printf "%.2f %s %s %d %d\n", x[1] + y[1], x[2], (x[3] > y[3] ? x[3] : y[3]), x[4] + y[4], x[5] + y[5] }'
}

echo "load average before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "CPUs: replica A $a_set, replica B $b_set, PostgreSQL $db_set, wrk ${wrk_sets[*]}"
printf '%-18s %8s %12s %9s %9s %8s %10s %10s %14s\n' "run" "replicas" "requests/s" "p50 ms" "p99 ms" "non-2xx" "db tx/s" "db stmt/s" "db CPU cores"
declare -A rps_of db_cpu_of
run_all() {  # replicas
  local scenario
  for scenario in $scenarios; do
    scenario_target "$scenario"
    prepare_run "$scenario" "$warmup" load
    local tx0 st0 ws0 up0 hot0 tx1 st1 ws1 up1 hot1 ticks0 ticks1 rps p50 p99 non2xx errors secs
    read -r tx0 st0 ws0 up0 hot0 < <(db_counters)
    ticks0=$(pg_ticks)
    read -r rps p50 p99 non2xx errors < <(load "$duration")
    ticks1=$(pg_ticks)
    read -r tx1 st1 ws1 up1 hot1 < <(db_counters)
    secs=$(seconds "$duration")
    local tx_rate st_rate cores
    tx_rate=$(awk -v a="$tx0" -v b="$tx1" -v s="$secs" 'BEGIN { printf "%.0f", (b - a) / s }')
    st_rate=$(awk -v a="$st0" -v b="$st1" -v s="$secs" 'BEGIN { printf "%.0f", (b - a) / s }')
    cores=$(awk -v a="$ticks0" -v b="$ticks1" -v t="$ticks_per_second" -v s="$secs" 'BEGIN { printf "%.1f", (b - a) / t / s }')
    rps_of[$scenario/$1]=$rps
    db_cpu_of[$scenario/$1]=$cores
    printf '%-18s %8s %12s %9s %9s %8s %10s %10s %14s\n' "$scenario" "$1" "$rps" "$p50" "$p99" "$non2xx" "$tx_rate" "$st_rate" "$cores of $db_cpus"
    [ "$errors" = 0 ] || echo "  $scenario: $errors socket errors" >&2
  done
}
run_all 1
start_replica b "$b_set"
targets=(a b)
run_all 2
echo "load average after the runs: $(cut -d' ' -f1-3 /proc/loadavg)"

echo "two replicas against one (same CPUs per replica):"
for scenario in $scenarios; do
  goal=1.8
  [ "$scenario" = vector-heartbeat ] && goal=1.5
  ratio=$(awk -v a="${rps_of[$scenario/1]}" -v b="${rps_of[$scenario/2]}" 'BEGIN { printf "%.2f", (a > 0) ? b / a : 0 }')
  verdict=$(awk -v r="$ratio" -v g="$goal" 'BEGIN { print (r >= g) ? "met" : "missed" }')
  limit=$(awk -v c="${db_cpu_of[$scenario/2]}" -v n="$db_cpus" 'BEGIN { if (c >= 0.85 * n) print "; the database is the limit (its CPUs are busy)" }')
  printf '  %-16s %s x (goal %s: %s); database CPU %s then %s of %s cores%s\n' "$scenario" "$ratio" "$goal" "$verdict" \
    "${db_cpu_of[$scenario/1]}" "${db_cpu_of[$scenario/2]}" "$db_cpus" "$limit"
done
