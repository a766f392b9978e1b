#!/usr/bin/env bash
# What one tenant's many cheap requests cost another tenant on the real
# `taldrin serve`: the quiet tenant's `GET /api/v1/me` and a Vector
# heartbeat of its agents, each asked one after the other for DURATION
# seconds (20), idle and while INFLIGHT (24) callers of the busy tenant keep
# one request each in flight of each kind in KINDS (previews that render,
# previews that explain, configuration imports, Chrome recording imports,
# Vector enrollments). Those requests spend their time on the blocking
# threads and the database sessions, which every tenant shares.
#
# Reported per kind: the quiet tenant's p99 in milliseconds of each probe,
# idle and loaded, the probes' refusals (503) and other failures, and the
# busy tenant's answers a second and its refusals.
#
# Goal: each loaded p99 within twice its idle p99 plus 5 ms, and nothing
# refused. Not run by the tests.
#
#   bench/tenant_fairness.sh
#   KINDS="render enroll" DURATION=10 bench/tenant_fairness.sh
#   TALDRIN=/tmp/taldrin-old bench/tenant_fairness.sh   # another build
#
# The server keeps its state (embedded PostgreSQL, key) in a temporary
# directory, removed at the end. Needs python3, curl and a build
# (scripts/build).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
here="$root/bench/tenant_fairness"
build_dir=${BUILD_DIR:-build}
duration=${DURATION:-20}
inflight=${INFLIGHT:-24}
kinds=${KINDS:-render explain import chrome enroll}

taldrin=${TALDRIN:-"$root/$build_dir/taldrin/taldrin"}
agent_seed=${AGENT_SEED:-"$root/$build_dir/bench/agent_load_seed"}
seed=${CALLER_SEED:-"$root/$build_dir/bench/script_check_share_seed"}
for program in "$taldrin" "$agent_seed" "$seed"; do
  [ -x "$program" ] || { echo "missing $program: run scripts/build" >&2; exit 1; }
done
command -v python3 >/dev/null || { echo "missing python3" >&2; exit 1; }

bench_state_prefix=taldrin-bench-tenant-fairness
# shellcheck source=bench/bench_lib.sh
source "$root/bench/bench_lib.sh"

management=$(free_port)
agent_port=$(free_port)
write_server_config "$management" "$agent_port"
# The busy tenant's requests are not to meet its request rate.
cat >> "$state/taldrin.toml" <<TOML
[tenants.default_limits]
agents = 1000000
object_bytes = "50GiB"
chat_bytes = "5GiB"
api_rate = 1000000
TOML
echo "tenant fairness bench password" > "$state/admin.txt"
"$taldrin" --config "$state/taldrin.toml" init --tenant acme --admin root \
  --admin-password-file "$state/admin.txt" >/dev/null
TALDRIN_LOG=${TALDRIN_LOG:-warn} "$taldrin" --config "$state/taldrin.toml" serve >"$state/serve.log" 2>&1 &
server_pid=$!
pids+=("$server_pid")
wait_for "http://127.0.0.1:$management/api/v1/health/live"

pg_port=$(sed -n 4p "$state/data/pgdata/postmaster.pid")
app_url="postgresql://taldrin:$(cat "$state/data/app.password")@localhost:$pg_port/taldrin"
# The quiet tenant is the first one ("acme", a viewer and the agents); the
# busy one is "beta", with an administrator.
quiet_token="tdk_$(python3 -c 'import secrets; print(secrets.token_hex(32))')"
busy_token="tdk_$(python3 -c 'import secrets; print(secrets.token_hex(32))')"
"$seed" "$app_url" "$quiet_token" "$busy_token"
"$agent_seed" seed "$app_url" 8 "$state" >/dev/null
for attempt in $(seq 1 120); do
  "$agent_seed" export "$app_url" "$state" >/dev/null 2>&1 && break
  [ "$attempt" = 120 ] && { echo "the agents' artifacts were not rendered" >&2; exit 1; }
  sleep 1
done

# The busy tenant's enrollment token, and one host enrolled with it that
# its previews render for.
enroll_token=$(curl -fsS -H "Authorization: Bearer $busy_token" -H "Content-Type: application/json" \
  -d '{"name":"bench","agent_kind":"vector"}' \
  "http://127.0.0.1:$management/api/v1/enrollment-tokens" |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["token"])')
curl -fsS -o /dev/null -H "Authorization: Bearer $enroll_token" -H "Content-Type: application/json" \
  -d '{"hostname":"busy-target","os":"linux","arch":"x86_64","vector_version":"0.58.0"}' \
  "http://127.0.0.1:$agent_port/agent/v1/vector/enroll"

run() {  # kind
  python3 "$here/load.py" "$management" "$agent_port" "$quiet_token" "$busy_token" \
    "$enroll_token" "$state/vector.agents" "$1" "$inflight" "$duration" busy-target
}

echo "$(nproc) CPUs; load average before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
declare -A idle_p99
while read -r probe n refused failed p50 p99; do
  [ "$probe" = busy ] && continue
  idle_p99[$probe]=$p99
  [ "$refused" = 0 ] && [ "$failed" = 0 ] || echo "idle $probe: $refused refused, $failed failed"
done < <(run idle)

met=yes
printf '%-9s %-10s %10s %10s %9s %7s %9s %9s\n' "saturated" "probe" "idle p99" "loaded p99" \
  "refused" "failed" "busy/s" "busy 503"
for kind in $kinds; do
  lines=$(run "$kind")
  busy_line=$(grep '^busy ' <<<"$lines")
  read -r _ busy_n busy_503 busy_other busy_rate busy_statuses <<<"$busy_line"
  while read -r probe n refused failed p50 p99; do
    [ "$probe" = busy ] && continue
    printf '%-9s %-10s %10s %10s %9s %7s %9s %9s\n' "$kind" "$probe" "${idle_p99[$probe]}" "$p99" \
      "$refused" "$failed" "$busy_rate" "$busy_503"
    [ "$refused" = 0 ] && [ "$failed" = 0 ] || met=no
    awk -v a="$p99" -v b="${idle_p99[$probe]}" 'BEGIN { exit !(a <= 2 * b + 5) }' || met=no
  done <<<"$lines"
  [ "$busy_other" = 0 ] ||
    echo "          ($kind: $busy_other of the busy tenant's $busy_n answers were neither 2xx nor 503: $busy_statuses)"
done
echo "goal: each loaded p99 within twice the idle p99 plus 5 ms, nothing refused: $([ $met = yes ] && echo met || echo not met)"
