#!/usr/bin/env bash
# Requests per second and p99 latency of `taldrin serve` on a root endpoint
# (GET /api/v1/health/live), and of a minimal Beast server
# (bench/serve_minimal_beast.cpp) in the same run, with the same number of
# server threads; then the ratio. Not run by the tests.
#
#   bench/serve.sh                      # 16 server threads, 512 connections, 3 rounds of 5 s each
#   THREADS=8 CONNECTIONS=256 DURATION=10s ROUNDS=5 bench/serve.sh
#   TALDRIN=/tmp/taldrin-old bench/serve.sh   # another build of the server
#
# Both servers are pinned to the CPUs 0..THREADS-1 (their runtimes start
# one thread per CPU they may use), wrk to the CPUs after them. On a
# shared machine the load changes from second to second, so the two are
# measured in turns, ROUNDS times, and the median of the rounds' ratios
# is the result. The server keeps its state (embedded PostgreSQL, key) in
# a temporary directory, removed at the end. Needs wrk (scripts/setup
# installs it) and a build (scripts/build).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build_dir=${BUILD_DIR:-build}
threads=${THREADS:-16}
connections=${CONNECTIONS:-512}
duration=${DURATION:-5s}
rounds=${ROUNDS:-3}
cpus=$(nproc)
if [ "$cpus" -le "$threads" ]; then
  echo "needs more than $threads CPUs (has $cpus)" >&2
  exit 1
fi
wrk_threads=$(( (cpus - threads) < 8 ? (cpus - threads) : 8 ))
server_cpus="0-$((threads - 1))"
wrk_cpus="$threads-$((cpus - 1))"

taldrin=${TALDRIN:-"$root/$build_dir/taldrin/taldrin"}
minimal="$root/$build_dir/bench/serve_minimal_beast"
for program in "$taldrin" "$minimal"; do
  [ -x "$program" ] || { echo "missing $program: run scripts/build" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "missing wrk: run scripts/setup" >&2; exit 1; }

bench_state_prefix=taldrin-bench-serve
# shellcheck source=bench/bench_lib.sh
source "$root/bench/bench_lib.sh"

# wrk's report: requests/s and the 99th percentile latency in milliseconds.
measure() {  # url
  local report
  report=$(taskset -c "$wrk_cpus" wrk -t "$wrk_threads" -c "$connections" -d "$duration" --latency "$1")
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$report")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/, "", v); v=v/1000} else if (v ~ /ms$/) {sub(/ms$/, "", v)} else if (v ~ /s$/) {sub(/s$/, "", v); v=v*1000}; print v}' <<<"$report")
  echo "$rps $p99"
}

port=$(free_port)
write_server_config "$port" "$(free_port)"
"$taldrin" --config "$state/taldrin.toml" init >/dev/null
TALDRIN_LOG=warn taskset -c "$server_cpus" "$taldrin" --config "$state/taldrin.toml" serve >"$state/serve.log" 2>&1 &
pids+=($!)
wait_for "http://127.0.0.1:$port/api/v1/health/live"

minimal_port=$(free_port)
taskset -c "$server_cpus" "$minimal" "$minimal_port" &
pids+=($!)
wait_for "http://127.0.0.1:$minimal_port/"

printf '%-6s %-22s %14s %10s\n' "round" "server ($threads threads)" "requests/s" "p99 ms"
ratios=()
for round in $(seq 1 "$rounds"); do
  read -r taldrin_rps taldrin_p99 < <(measure "http://127.0.0.1:$port/api/v1/health/live")
  read -r minimal_rps minimal_p99 < <(measure "http://127.0.0.1:$minimal_port/")
  ratio=$(awk -v a="$taldrin_rps" -v b="$minimal_rps" 'BEGIN { printf "%.1f", 100 * a / b }')
  ratios+=("$ratio")
  printf '%-6s %-22s %14s %10s\n' "$round" "taldrin serve" "$taldrin_rps" "$taldrin_p99"
  printf '%-6s %-22s %14s %10s   ratio %s%%\n' "$round" "minimal Beast" "$minimal_rps" "$minimal_p99" "$ratio"
done
median=$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
echo "ratio: median $median% of the minimal server over $rounds rounds (goal: at least 60%)"
