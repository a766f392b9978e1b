#!/usr/bin/env bash
# What the server costs while nobody asks anything: the agent load
# benchmark's fleet (AGENTS Vector and AGENTS Alloy agents, 10000 each)
# seeded into the real `taldrin serve` (embedded PostgreSQL), its
# artifacts rendered, then for SECONDS (30) no request at all. Reported:
# the CPU seconds the server and its PostgreSQL spent (of /proc), the
# database's transactions, statements and write-ahead log flushes, and the
# busiest statements by calls (pg_stat_statements). Whatever the server
# does in the background here runs beside every run of run.sh and its
# pgbench reference. Not run by the tests.
#
#   bench/agent_load/idle.sh
#   TALDRIN=/tmp/old/taldrin AGENT_SEED=/tmp/old/agent_load_seed bench/agent_load/idle.sh
#   AGENTS=2000 SECONDS_IDLE=10 bench/agent_load/idle.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
here="$root/bench/agent_load"
build_dir=${BUILD_DIR:-build}
agents=${AGENTS:-10000}
idle=${SECONDS_IDLE:-30}
taldrin=${TALDRIN:-"$root/$build_dir/taldrin/taldrin"}
seed=${AGENT_SEED:-"$root/$build_dir/bench/agent_load_seed"}
for program in "$taldrin" "$seed"; do
  [ -x "$program" ] || { echo "missing $program: run scripts/build" >&2; exit 1; }
done

bench_state_prefix=taldrin-agent-idle
# shellcheck source=bench/bench_lib.sh
source "$root/bench/bench_lib.sh"
# shellcheck source=bench/agent_load/load_lib.sh
source "$here/load_lib.sh"

management=$(free_port)
agent_port=$(free_port)
write_server_config "$management" "$agent_port"
cat >> "$state/taldrin.toml" <<TOML
[database.postgres]
shared_preload_libraries = "pg_stat_statements"
TOML
"$taldrin" --config "$state/taldrin.toml" init >/dev/null
TALDRIN_LOG=${TALDRIN_LOG:-warn} "$taldrin" --config "$state/taldrin.toml" serve >"$state/serve.log" 2>&1 &
server_pid=$!
pids+=("$server_pid")
wait_for "http://127.0.0.1:$management/api/v1/health/live"

pg_port=$(sed -n 4p "$state/data/pgdata/postmaster.pid")
postmaster=$(sed -n 1p "$state/data/pgdata/postmaster.pid")
app_url="postgresql://taldrin:$(cat "$state/data/app.password")@localhost:$pg_port/taldrin"
super_url="postgresql://postgres:$(cat "$state/data/superuser.password")@localhost:$pg_port/taldrin"
psql -q "$super_url" -c "CREATE EXTENSION IF NOT EXISTS pg_stat_statements" >/dev/null 2>&1 ||
  echo "pg_stat_statements unavailable" >&2
"$seed" seed "$app_url" "$agents" "$state" >/dev/null
await_fleet_artifacts "$seed" "$app_url"
# The first work after the seeding (renders, first states) settles.
sleep 5

# CPU ticks (user + system) of a process and of its children that ran.
# (A command name with blanks would shift the fields: these have none.)
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
# PostgreSQL's: the postmaster's, with those of its children that ended,
# and those of its children that run.
pg_ticks() {
  local total pid
  total=$(awk '{ print $14 + $15 + $16 + $17 }' "/proc/$postmaster/stat")
  for pid in $(pgrep -P "$postmaster"); do total=$((total + $(ticks "$pid"))); done
  echo "$total"
}
hz=$(getconf CLK_TCK)
psql -q "$super_url" -c "SELECT pg_stat_statements_reset()" >/dev/null 2>&1 || true
read -r tx0 st0 ws0 _ < <(db_counters)
s0=$(ticks "$server_pid") p0=$(pg_ticks)
sleep "$idle"
s1=$(ticks "$server_pid") p1=$(pg_ticks)
read -r tx1 st1 ws1 _ < <(db_counters)
echo "idle for $idle s with $agents Vector and $agents Alloy agents (load average $(cut -d' ' -f1-3 /proc/loadavg))"
awk -v s="$((s1 - s0))" -v p="$((p1 - p0))" -v hz="$hz" -v t="$idle" \
  'BEGIN { printf "CPU: server %.2f s (%.1f %% of a CPU), PostgreSQL %.2f s (%.1f %%)\n", s / hz, 100 * s / hz / t, p / hz, 100 * p / hz / t }'
awk -v a="$tx0" -v b="$tx1" -v c="$st0" -v d="$st1" -v e="$ws0" -v f="$ws1" -v t="$idle" \
  'BEGIN { printf "database: %.1f transactions/s, %.1f statements/s, %.1f log flushes/s\n", (b - a) / t, (d - c) / t, (f - e) / t }'
echo "busiest statements (calls/s, mean ms):"
psql -qtA -F' ' "$super_url" -c "SELECT round(calls / $idle.0, 2), round(mean_exec_time::numeric, 3),
  left(regexp_replace(query, '\s+', ' ', 'g'), 110) FROM pg_stat_statements
  WHERE query NOT LIKE '%pg_stat%' ORDER BY calls DESC LIMIT 12" 2>/dev/null | sed 's/^/  /'
