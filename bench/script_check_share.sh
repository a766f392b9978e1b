#!/usr/bin/env bash
# What one caller's script checks cost everybody else on the real
# `taldrin serve`: another tenant's `GET /api/v1/me`, a Vector heartbeat
# and another tenant's one-file preview (`POST /api/v1/preview/validate`),
# each asked one after the other for DURATION seconds (30), idle and while
# a viewer of the first tenant keeps INFLIGHT (0, 24 and 96) previews in
# flight, each of four Tests whose script (a 250,000-digit BigInt literal)
# runs to the check's limit. Reported per run: requests, non-2xx answers,
# p50 and p99 in milliseconds of each probe, and the heavy caller's answers
# (200, 503 "overloaded", other).
#
# Goal: the probes' p99 while the heavy caller works stays within a check's
# limit (4 s in all) plus their idle p99, and none of them fails: a caller
# waits for at most one check per worker, and calls that need no worker
# wait for none. Not run by the tests.
#
#   bench/script_check_share.sh
#   INFLIGHT="0 24" DURATION=20 bench/script_check_share.sh
#   TALDRIN=/tmp/taldrin-old bench/script_check_share.sh   # another build
#
# The server keeps its state (embedded PostgreSQL, key) in a temporary
# directory, removed at the end. Needs python3, curl and a build
# (scripts/build).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
here="$root/bench/script_check_share"
build_dir=${BUILD_DIR:-build}
duration=${DURATION:-30}
inflight_runs=${INFLIGHT:-0 24 96}

taldrin=${TALDRIN:-"$root/$build_dir/taldrin/taldrin"}
agent_seed="$root/$build_dir/bench/agent_load_seed"
seed="$root/$build_dir/bench/script_check_share_seed"
for program in "$taldrin" "$agent_seed" "$seed"; do
  [ -x "$program" ] || { echo "missing $program: run scripts/build" >&2; exit 1; }
done
command -v python3 >/dev/null || { echo "missing python3" >&2; exit 1; }

bench_state_prefix=taldrin-bench-script-checks
# shellcheck source=bench/bench_lib.sh
source "$root/bench/bench_lib.sh"

management=$(free_port)
agent_port=$(free_port)
write_server_config "$management" "$agent_port"
echo "script check share bench password" > "$state/admin.txt"
"$taldrin" --config "$state/taldrin.toml" init --tenant acme --admin root \
  --admin-password-file "$state/admin.txt" >/dev/null
TALDRIN_LOG=${TALDRIN_LOG:-warn} "$taldrin" --config "$state/taldrin.toml" serve >"$state/serve.log" 2>&1 &
server_pid=$!
pids+=("$server_pid")
wait_for "http://127.0.0.1:$management/api/v1/health/live"

pg_port=$(sed -n 4p "$state/data/pgdata/postmaster.pid")
app_url="postgresql://taldrin:$(cat "$state/data/app.password")@localhost:$pg_port/taldrin"
heavy_token="tdk_$(python3 -c 'import secrets; print(secrets.token_hex(32))')"
other_token="tdk_$(python3 -c 'import secrets; print(secrets.token_hex(32))')"
"$seed" "$app_url" "$heavy_token" "$other_token"
"$agent_seed" seed "$app_url" 8 "$state" >/dev/null
for attempt in $(seq 1 120); do
  "$agent_seed" export "$app_url" "$state" >/dev/null 2>&1 && break
  [ "$attempt" = 120 ] && { echo "the agents' artifacts were not rendered" >&2; exit 1; }
  sleep 1
done

echo "$(nproc) CPUs; load average before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%9s %-10s %9s %8s %9s %9s\n' "in flight" "probe" "requests" "non-2xx" "p50 ms" "p99 ms"
met=yes
declare -A idle_p99
for inflight in $inflight_runs; do
  heavy_line=""
  while read -r kind n failed p50 p99; do
    if [ "$kind" = heavy ]; then
      heavy_line="heavy caller: $n answered 200, $failed answered 503, $p50 other"
      continue
    fi
    printf '%9s %-10s %9s %8s %9s %9s\n' "$inflight" "$kind" "$n" "$failed" "$p50" "$p99"
    [ "$failed" = 0 ] || met=no
    if [ "$inflight" = 0 ]; then
      idle_p99[$kind]=$p99
    else
      awk -v a="$p99" -v b="${idle_p99[$kind]:-0}" 'BEGIN { exit !(a <= b + 4000) }' || met=no
    fi
  done < <(python3 "$here/load.py" "$management" "$agent_port" "$heavy_token" "$other_token" \
    "$state/vector.agents" "$inflight" "$duration")
  [ "$inflight" = 0 ] || echo "          $heavy_line"
done
echo "goal: no probe fails and each p99 stays within 4 s of its idle p99: $([ $met = yes ] && echo met || echo not met)"
