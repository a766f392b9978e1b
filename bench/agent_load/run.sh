#!/usr/bin/env bash
# The agent load benchmark: a fleet of enrolled agents polling the real
# `taldrin serve` (one replica, embedded PostgreSQL), one wrk run each for
#
#   vector-config    Vector's configuration provider: GET /agent/v1/vector/config
#   alloy-config     Alloy's GetConfig carrying the hash it runs ("not modified")
#   vector-heartbeat Vector's heartbeat sink: POST /agent/v1/vector/heartbeat
#
# and, in the same run, two references on the same CPUs: a minimal Beast
# server (bench/serve_minimal_beast.cpp), the ceiling of a poll, and
# pgbench -N against the same PostgreSQL, the ceiling of one small write
# transaction per heartbeat; after the heartbeat run, a third: pgbench
# running the heartbeat group's own transaction, as the server sends it,
# on groups of the size that run wrote (load_lib.sh's
# group_write_reference), the database doing only the heartbeats' writes.
# Reported per run: requests/s, p50 and p99 latency, answers other than
# 2xx, the database's transactions/s (pg_stat_database), statements/s
# and statements per request (pg_stat_statements), write-ahead log
# flushes/s (pg_stat_wal: commits that wait for the flush each cause
# one; those that do not share the log writer's), and each figure as a
# share of its same-run reference (polls of the minimal server,
# heartbeats of pgbench -N and of the group-write reference's
# reports/s), against the goals.
# The machine may be busy with other work: only the same-run ratios
# compare across runs. Not run by the tests.
#
#   bench/agent_load/run.sh
#   AGENTS=2000 DURATION=10s CONNECTIONS=256 bench/agent_load/run.sh
#   SCENARIOS="vector-heartbeat" bench/agent_load/run.sh
#   TALDRIN=/tmp/taldrin-old bench/agent_load/run.sh   # another build
#   TALDRIN=/tmp/old/taldrin AGENT_SEED=/tmp/old/agent_load_seed bench/agent_load/run.sh
#                                 # the seed program of that build (its schema)
#   MINIMAL=/path/serve_minimal_beast bench/agent_load/run.sh  # another build's reference
#   STATEMENTS=1 bench/agent_load/run.sh  # also the busiest statements of each run and of the
#                                         # group-write reference (calls/s, mean time)
#   FIRST_CPU=12 bench/agent_load/run.sh  # CPUs 0-11 left to other work
#   PGBENCH_CLIENTS=64 bench/agent_load/run.sh  # pgbench -N's connections
#   GROUP_CLIENTS=10 bench/agent_load/run.sh  # the group-write reference's
#   PORT_BASE=21000 bench/agent_load/run.sh  # ports 21000-21002, see below
#   PROFILE=/tmp/prof bench/agent_load/run.sh  # perf record of the server per run
#                                               # (perf report -i /tmp/prof/vector-heartbeat.perf.data)
#
# Two runs at once on one machine: give each its own PORT_BASE (the
# management, agent and minimal servers listen on PORT_BASE, +1 and +2;
# the run stops if one of them is taken). The state directory (and the
# embedded PostgreSQL in it) is a fresh one of each run (mktemp). Without
# PORT_BASE the ports are asked of the system, and each server is checked
# to be the one this run started.
#
# Each agent has its own host, approved instance and credential, written
# by bench/agent_load/seed.cpp as enrollment leaves them; the server's own
# reconciliation renders their desired artifacts, and the runs start once
# every agent has one. The server and its PostgreSQL run on CPUs
# FIRST_CPU..FIRST_CPU+SERVER_CPUS-1, wrk on the others. Needs wrk and a
# build (scripts/build).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
here="$root/bench/agent_load"
build_dir=${BUILD_DIR:-build}
agents=${AGENTS:-10000}
# At most the agent listener's 256 places for bodies read before their
# caller is known: more busy connections than that get 503 "overloaded".
connections=${CONNECTIONS:-256}
duration=${DURATION:-15s}
warmup=${WARMUP:-5s}
scenarios=${SCENARIOS:-"vector-config alloy-config vector-heartbeat"}
# FIRST_CPU leaves the CPUs below it to other work (a build, say).
first_cpu=${FIRST_CPU:-0}
cpus=$(( $(nproc) - first_cpu ))
server_cpus=${SERVER_CPUS:-$((cpus * 3 / 4))}
pool_size=${POOL_SIZE:-}
if [ "$cpus" -le "$server_cpus" ]; then
  echo "needs more than $server_cpus CPUs (has $cpus)" >&2
  exit 1
fi
wrk_threads=$(( (cpus - server_cpus) < 8 ? (cpus - server_cpus) : 8 ))
server_set="$first_cpu-$((first_cpu + server_cpus - 1))"
wrk_set="$((first_cpu + server_cpus))-$((first_cpu + cpus - 1))"

taldrin=${TALDRIN:-"$root/$build_dir/taldrin/taldrin"}
minimal=${MINIMAL:-"$root/$build_dir/bench/serve_minimal_beast"}
seed=${AGENT_SEED:-"$root/$build_dir/bench/agent_load_seed"}
for program in "$taldrin" "$minimal" "$seed"; do
  [ -x "$program" ] || { echo "missing $program: run scripts/build" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "missing wrk: run scripts/setup" >&2; exit 1; }
command -v psql >/dev/null || { echo "missing psql" >&2; exit 1; }
command -v pgbench >/dev/null || { echo "missing pgbench: run scripts/setup" >&2; exit 1; }

bench_state_prefix=taldrin-agent-load
# shellcheck source=bench/bench_lib.sh
source "$root/bench/bench_lib.sh"
# shellcheck source=bench/agent_load/load_lib.sh
source "$here/load_lib.sh"

# A port of this run: PORT_BASE + offset, or one the system has free. A
# fixed port that answers already belongs to another run: stop rather
# than measure someone else's server.
run_port() {  # offset
  if [ -n "${PORT_BASE:-}" ]; then
    local port=$((PORT_BASE + $1))
    if ! python3 -c 'import socket, sys; s = socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1])))' "$port" 2>/dev/null; then
      echo "port $port (PORT_BASE + $1) is in use: choose another PORT_BASE" >&2
      exit 1
    fi
    echo "$port"
  else
    free_port
  fi
}
# The server started as pid $1 must still run once its port answers: if
# it stopped (its port taken), the answer came from another program.
still_running() {  # pid what
  kill -0 "$1" 2>/dev/null || { echo "$2 stopped: see its log (port taken?)" >&2; exit 1; }
}

management=$(run_port 0)
agent_port=$(run_port 1)
{
  echo "[database]"
  echo "data_dir = \"$state/data\""
  [ -n "$pool_size" ] && echo "pool_size = $pool_size"
  echo "[database.postgres]"
  echo "shared_preload_libraries = \"pg_stat_statements\""
  echo "[secrets]"
  echo "key_file = \"$state/secret.key\""
  echo "[server]"
  echo "management_listen = \"127.0.0.1:$management\""
  echo "agent_listen = \"127.0.0.1:$agent_port\""
  echo "agent_url = \"http://127.0.0.1:$agent_port\""
} > "$state/taldrin.toml"
"$taldrin" --config "$state/taldrin.toml" init >/dev/null
TALDRIN_LOG=${TALDRIN_LOG:-warn} taskset -c "$server_set" "$taldrin" --config "$state/taldrin.toml" serve >"$state/serve.log" 2>&1 &
pids+=($!)
server_pid=$!
wait_for "http://127.0.0.1:$management/api/v1/health/live"
still_running "${pids[-1]}" "taldrin serve"

pg_port=$(sed -n 4p "$state/data/pgdata/postmaster.pid")
app_url="postgresql://taldrin:$(cat "$state/data/app.password")@localhost:$pg_port/taldrin"
super_url="postgresql://postgres:$(cat "$state/data/superuser.password")@localhost:$pg_port/taldrin"
psql -q "$super_url" -c "CREATE EXTENSION IF NOT EXISTS pg_stat_statements" >/dev/null 2>&1 ||
  echo "pg_stat_statements unavailable: statements/s not reported" >&2

echo "seeding $agents Vector and $agents Alloy agents" >&2
"$seed" seed "$app_url" "$agents" "$state"
await_fleet_artifacts "$seed" "$app_url"

minimal_port=$(run_port 2)
taskset -c "$server_set" "$minimal" "$minimal_port" &
pids+=($!)
wait_for "http://127.0.0.1:$minimal_port/"
still_running "${pids[-1]}" "the minimal server"

# One wrk run: requests/s p50 p99 non-2xx errors.
measure() {  # url script agents-file duration
  report_figures "$(AGENT_LOAD_DIR="$here" AGENT_LOAD_AGENTS="$3" taskset -c "$wrk_set" \
    wrk -t "$wrk_threads" -c "$connections" -d "$4" --latency ${2:+-s "$2"} "$1")"
}

# The references first, on the server's CPUs: the minimal server's
# requests/s and pgbench -N's transactions/s (its own database on the same
# cluster, scale 10).
read -r beast_rps beast_p50 beast_p99 beast_non2xx beast_errors < <(measure "http://127.0.0.1:$minimal_port/" "" "" "$duration")
psql -q "$super_url" -c "DROP DATABASE IF EXISTS pgbench_reference" >/dev/null 2>&1
psql -q "$super_url" -c "CREATE DATABASE pgbench_reference" >/dev/null
pgbench_url="postgresql://postgres:$(cat "$state/data/superuser.password")@localhost:$pg_port/pgbench_reference"
pgbench -q -i -s 10 "$pgbench_url" >/dev/null 2>&1
pgbench_clients=${PGBENCH_CLIENTS:-64}
# The group-write reference's clients: as many as the group writer's lanes
# (half the pool, at most 16; the pool is 20 unless POOL_SIZE says).
group_clients=${GROUP_CLIENTS:-$(( ${pool_size:-20} / 2 < 16 ? (${pool_size:-20} / 2 > 0 ? ${pool_size:-20} / 2 : 1) : 16 ))}
group_size=0 group_tps=0 group_reports=0
pgbench_tps=$(taskset -c "$wrk_set" pgbench -N -n -c "$pgbench_clients" -j "$wrk_threads" -T "$(seconds "$duration")" "$pgbench_url" 2>/dev/null |
  awk '/^tps = / {printf "%.0f", $3; exit}')
psql -q "$super_url" -c "DROP DATABASE IF EXISTS pgbench_reference" >/dev/null 2>&1

echo "load average before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
printf 'references: minimal Beast %s requests/s (p99 %s ms); pgbench -N %s TPS (%s clients)\n' \
  "$beast_rps" "$beast_p99" "$pgbench_tps" "$pgbench_clients"
printf '%-18s %12s %9s %9s %8s %10s %10s %9s %10s %9s %12s\n' "run" "requests/s" "p50 ms" "p99 ms" "non-2xx" "db tx/s" "db stmt/s" "stmt/req" "wal sync/s" "HOT upd %" "of reference"
agent_url="http://127.0.0.1:$agent_port"
declare -A results
for scenario in $scenarios; do
  scenario_target "$scenario"
  url="$agent_url$run_path"; script=$run_script; fleet="$state/$run_kind.agents"
  prepare_run "$scenario" "$warmup" measure "$url" "$script" "$fleet"
  # Agent rows written in place (HOT) need no index entries: the share
  # says whether the row writes of a run stay cheap.
  read -r tx0 st0 ws0 up0 hot0 < <(db_counters)
  profiler=""
  if [ -n "${PROFILE:-}" ]; then
    mkdir -p "$PROFILE"
    perf record -q -F 199 --call-graph dwarf,8192 -p "$server_pid" -o "$PROFILE/$scenario.perf.data" -- sleep "$(seconds "$duration")" \
      >/dev/null 2>&1 &
    profiler=$!
  fi
  read -r rps p50 p99 non2xx errors < <(measure "$url" "$script" "$fleet" "$duration")
  [ -z "$profiler" ] || wait "$profiler" || echo "  $scenario: perf record failed" >&2
  read -r tx1 st1 ws1 up1 hot1 < <(db_counters)
  secs=$(seconds "$duration")
  tx_rate=$(awk -v a="$tx0" -v b="$tx1" -v s="$secs" 'BEGIN { printf "%.0f", (b - a) / s }')
  st_rate=$(awk -v a="$st0" -v b="$st1" -v s="$secs" 'BEGIN { printf "%.0f", (b - a) / s }')
  ws_rate=$(awk -v a="$ws0" -v b="$ws1" -v s="$secs" 'BEGIN { printf "%.0f", (b - a) / s }')
  hot_share=$(awk -v u0="$up0" -v u1="$up1" -v h0="$hot0" -v h1="$hot1" \
    'BEGIN { if (u1 > u0) printf "%.0f", 100 * (h1 - h0) / (u1 - u0); else print "-" }')
  per_request=$(awk -v st="$st_rate" -v r="$rps" 'BEGIN { if (r > 0) printf "%.3f", st / r; else print "-" }')
  # Read before the group-write reference runs, which has its own.
  run_statements="" group_statements=""
  [ -z "${STATEMENTS:-}" ] || run_statements=$(busiest_statements "$secs")
  if [ "$scenario" = vector-heartbeat ]; then
    share=$(awk -v r="$rps" -v t="$pgbench_tps" 'BEGIN { if (t > 0) printf "%.2f x pgbench", r / t; else print "-" }')
    # The second reference, right after the run: the database doing only
    # the groups' writes, in groups of the size the run wrote.
    group_size=$(group_size_of_run "$rps" "$secs")
    group_tps=0
    [ "$group_size" -gt 0 ] &&
      group_tps=$(group_write_reference "$taldrin" "$group_size" "$group_clients" "$duration" "$wrk_threads" "$wrk_set")
    group_reports=$((group_tps * group_size))
    [ -z "${STATEMENTS:-}" ] || group_statements=$(busiest_statements "$secs")
  else
    share=$(awk -v r="$rps" -v b="$beast_rps" 'BEGIN { if (b > 0) printf "%.1f %% Beast", 100 * r / b; else print "-" }')
  fi
  results[$scenario]="$rps $p99 $per_request"
  printf '%-18s %12s %9s %9s %8s %10s %10s %9s %10s %9s %12s\n' "$scenario" "$rps" "$p50" "$p99" "$non2xx" "$tx_rate" "$st_rate" "$per_request" "$ws_rate" "$hot_share" "$share"
  if [ "$scenario" = vector-heartbeat ]; then
    printf '  group-write reference: %s TPS of %s reports (%s clients) = %s reports/s; the heartbeats %s %%\n' \
      "$group_tps" "$group_size" "$group_clients" "$group_reports" \
      "$(awk -v r="$rps" -v g="$group_reports" 'BEGIN { if (g > 0) printf "%.1f", 100 * r / g; else print "-" }')"
  fi
  [ "$errors" = 0 ] || echo "  $scenario: $errors socket errors" >&2
  [ -z "${STATEMENTS:-}" ] || printf '%s\n' "$run_statements"
  [ -z "${STATEMENTS:-}" ] || [ -z "$group_statements" ] || printf '  the group-write reference:\n%s\n' "$group_statements"
done
echo "load average after the runs: $(cut -d' ' -f1-3 /proc/loadavg)"

# Each figure against its goal (met / missed) and the fleet-scale need:
# a million agents polling every 60 s is 17,000 fetches/s and 17,000
# heartbeats/s.
verdict() { awk -v v="$1" -v op="$2" -v g="$3" 'BEGIN { ok = (op == ">=") ? (v >= g) : (v < g); print (ok ? "met" : "missed") }'; }
echo "goals (same-run ratios; absolute figures beside the need of 17000/s):"
for scenario in $scenarios; do
  read -r rps p99 per_request <<<"${results[$scenario]}"
  need=$(verdict "$rps" ">=" 17000)
  if [ "$scenario" = vector-heartbeat ]; then
    ratio=$(awk -v r="$rps" -v t="$pgbench_tps" 'BEGIN { printf "%.2f", (t > 0) ? r / t : 0 }')
    of_group=$(awk -v r="$rps" -v g="$group_reports" 'BEGIN { printf "%.1f", (g > 0) ? 100 * r / g : 0 }')
    printf '  %-16s %s x pgbench -N (goal 3: %s), %s %% of the group-write reference (goal 70: %s), p99 %s ms (goal < 50: %s); %s/s (need 17000: %s)\n' \
      "$scenario" "$ratio" "$(verdict "$ratio" ">=" 3)" "$of_group" "$(verdict "$of_group" ">=" 70)" \
      "$p99" "$(verdict "$p99" "<" 50)" "$rps" "$need"
  else
    ratio=$(awk -v r="$rps" -v b="$beast_rps" 'BEGIN { printf "%.1f", (b > 0) ? 100 * r / b : 0 }')
    # Alloy's unchanged poll is the same work as Vector's, through another frame.
    share_goal=35
    [ "$scenario" = alloy-config ] && share_goal=85
    printf '  %-16s %s %% of the minimal server (goal %s: %s), p99 %s ms (goal < 50: %s), %s statements/request (goal 0.05: %s); %s/s (need 17000: %s)\n' \
      "$scenario" "$ratio" "$share_goal" "$(verdict "$ratio" ">=" "$share_goal")" "$p99" "$(verdict "$p99" "<" 50)" \
      "$per_request" "$(verdict "$per_request" "<" 0.0501)" "$rps" "$need"
  fi
done
