#!/usr/bin/env bash
# What one tenant's many cheap requests cost another tenant on the real
# `taldrin serve`: the quiet tenant's `GET /api/v1/me` and a Vector
# heartbeat of its agents, each asked one after the other for DURATION
# seconds (20), idle and while INFLIGHT (24) callers of the busy tenant keep
# one request each in flight of each kind in KINDS (previews that render,
# previews that explain, configuration imports, Chrome recording imports,
# Vector enrollments; MCP tool calls that validate a draft of heavy Tests,
# keyed previews of heavy Tests, Grafana Cloud discoveries, HTTP/2
# connections that read none of a 3 MB answer: see load.py). Those
# requests spend their time on the blocking threads, the database
# sessions, the permits and the bound of unsent answers, which every
# tenant shares. For the last four kinds a third probe, "same": the quiet
# tenant's own request of that kind (an MCP validate of its light draft, a
# keyed preview of a light Test, a Cloud discovery, its own list of
# change sets over HTTP/2), measured idle on its own and loaded beside the
# other probes.
#
# Reported per kind: the quiet tenant's p99 in milliseconds of each probe,
# idle and loaded, the probes' refusals (503, and an MCP call's "busy")
# and other failures, and the busy tenant's answers a second and its
# refusals.
#
# Goal: each loaded p99 of `GET /api/v1/me` and the heartbeat within twice
# its idle p99 plus 5 ms, nothing of the quiet tenant refused, and its own
# request of the same kind served (2xx) every time. Not run by the tests.
#
#   bench/tenant_fairness.sh
#   KINDS="render enroll" DURATION=10 bench/tenant_fairness.sh
#   KINDS="mcp keyed cloud h2unread" INFLIGHT=8 DURATION=5 bench/tenant_fairness.sh
#   TALDRIN=/tmp/taldrin-old bench/tenant_fairness.sh   # another build
#   TALDRIN=/work/main/build/taldrin/taldrin \
#     AGENT_SEED=/work/main/build/bench/agent_load_seed \
#     CALLER_SEED=/work/main/build/bench/script_check_share_seed bench/tenant_fairness.sh
#
# The fake Cloud API (fake_cloud.py) listens on loopback with a
# certificate made here, answers each call after CLOUD_DELAY seconds
# (0.2), and the server's egress rules let it be reached. The bound of
# unsent answers is UNSENT_TOTAL bytes (64 MiB, a quarter of the default)
# so that 24 connections of 3 MB pass the busy tenant's share of it.
#
# The server keeps its state (embedded PostgreSQL, key) in a temporary
# directory, removed at the end. Needs python3, curl, psql, openssl and a
# build (scripts/build).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
here="$root/bench/tenant_fairness"
build_dir=${BUILD_DIR:-build}
duration=${DURATION:-20}
inflight=${INFLIGHT:-24}
kinds=${KINDS:-render explain import chrome enroll mcp keyed cloud h2unread}
cloud_delay=${CLOUD_DELAY:-0.2}
unsent_total=${UNSENT_TOTAL:-67108864}

taldrin=${TALDRIN:-"$root/$build_dir/taldrin/taldrin"}
agent_seed=${AGENT_SEED:-"$root/$build_dir/bench/agent_load_seed"}
seed=${CALLER_SEED:-"$root/$build_dir/bench/script_check_share_seed"}
for program in "$taldrin" "$agent_seed" "$seed"; do
  [ -x "$program" ] || { echo "missing $program: run scripts/build" >&2; exit 1; }
done
for tool in python3 curl psql openssl; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

bench_state_prefix=taldrin-bench-tenant-fairness
# shellcheck source=bench/bench_lib.sh
source "$root/bench/bench_lib.sh"

# The fake Cloud API, with a certificate of its own that the server trusts.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$state/cloud.key" -out "$state/cloud.pem" 2>/dev/null
python3 "$here/fake_cloud.py" "$state/cloud.pem" "$state/cloud.key" "$cloud_delay" "$state/cloud.port" &
pids+=($!)
for _ in $(seq 1 100); do [ -f "$state/cloud.port" ] && break; sleep 0.1; done
[ -f "$state/cloud.port" ] || { echo "the fake Cloud API did not start" >&2; exit 1; }

management=$(free_port)
agent_port=$(free_port)
write_server_config "$management" "$agent_port"
cat >> "$state/taldrin.toml" <<TOML
max_unsent_total_bytes = $unsent_total
[grafana_cloud]
api_url = "https://127.0.0.1:$(cat "$state/cloud.port")"
ca_file = "$state/cloud.pem"
[egress]
deny = []
own_networks = false
TOML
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
# Each tenant's administrator and a second one that approves its change
# sets, as the seed program writes its callers.
super_url="postgresql://postgres:$(cat "$state/data/superuser.password")@localhost:$pg_port/taldrin?options=-csearch_path%3Dtaldrin"
add_admin() {  # tenant-slug name token
  psql -q -v ON_ERROR_STOP=1 "$super_url" -v slug="$1" -v name="$2" -v token="$3" >/dev/null <<'SQL'
WITH t AS (SELECT id FROM tenant WHERE slug = :'slug'),
     u AS (INSERT INTO app_user (id, kind, issuer, subject, display_name)
           VALUES (gen_random_uuid(), 'human', 'local', :'name', :'name') RETURNING id),
     m AS (INSERT INTO tenant_member (tenant_id, user_id, source)
           SELECT t.id, u.id, 'local' FROM t, u),
     r AS (INSERT INTO role_binding (id, tenant_id, user_id, role, scope_kind)
           SELECT gen_random_uuid(), t.id, u.id, 'admin', 'tenant' FROM t, u)
INSERT INTO api_token (id, tenant_id, name, token_prefix, token_hash, user_id)
SELECT gen_random_uuid(), t.id, :'name', substr(:'token', 1, 8),
       sha256(convert_to(:'token', 'UTF8')), u.id FROM t, u;
SQL
}
new_token() { echo "tdk_$(python3 -c 'import secrets; print(secrets.token_hex(32))')"; }
quiet_admin=$(new_token) quiet_reviewer=$(new_token) busy_reviewer=$(new_token)
add_admin acme quiet-admin "$quiet_admin"
add_admin acme quiet-reviewer "$quiet_reviewer"
add_admin beta beta-reviewer "$busy_reviewer"
read -r busy_draft quiet_draft < <(python3 "$here/setup.py" "$management" "$quiet_admin" \
  "$quiet_reviewer" "$busy_token" "$busy_reviewer")
[ -n "$quiet_draft" ] || { echo "the MCP settings and drafts were not made" >&2; exit 1; }
# An access-policy token whose payload names the organisation "1234".
cloud_token="glc_$(printf '{"o":"1234","n":"bench"}' | base64 -w0)"
export BUSY_DRAFT=$busy_draft QUIET_DRAFT=$quiet_draft CLOUD_TOKEN=$cloud_token SAME_TOKEN=$quiet_admin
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

# The third probe of each kind that has one: the quiet tenant's own request
# of that kind, and its p99 idle (it has no goal of time, only to be served).
declare -A same_name=([mcp]="mcp call" [keyed]="keyed prev" [cloud]="discovery" [h2unread]="h2 answer")
for kind in $kinds; do
  [ -n "${same_name[$kind]:-}" ] || continue
  while read -r probe n refused failed p50 p99; do
    [ "$probe" = same ] || continue
    idle_p99[same-$kind]=$p99
    [ "$refused" = 0 ] && [ "$failed" = 0 ] ||
      echo "idle ${same_name[$kind]}: $refused refused, $failed failed of $n"
  done < <(run "idle-$kind")
done

met=yes
printf '%-9s %-10s %8s %10s %10s %8s %7s %9s %12s\n' "saturated" "probe" "requests" "idle p99" \
  "loaded p99" "refused" "failed" "busy/s" "busy refused"
for kind in $kinds; do
  lines=$(run "$kind")
  busy_line=$(grep '^busy ' <<<"$lines")
  read -r _ busy_n busy_503 busy_other busy_rate busy_statuses <<<"$busy_line"
  while read -r probe n refused failed p50 p99; do
    [ "$probe" = busy ] && continue
    idle=${idle_p99[$probe]:-}
    name=$probe
    if [ "$probe" = same ]; then
      idle=${idle_p99[same-$kind]:--}
      name=${same_name[$kind]}
    fi
    printf '%-9s %-10s %8s %10s %10s %8s %7s %9s %12s\n' "$kind" "$name" "$n" "$idle" "$p99" \
      "$refused" "$failed" "$busy_rate" "$busy_503"
    [ "$refused" = 0 ] && [ "$failed" = 0 ] && [ "$n" -gt 0 ] || met=no
    [ "$probe" = same ] ||
      awk -v a="$p99" -v b="$idle" 'BEGIN { exit !(a <= 2 * b + 5) }' || met=no
  done <<<"$lines"
  [ "$busy_other" = 0 ] ||
    echo "          ($kind: $busy_other of the busy tenant's $busy_n answers were neither 2xx nor refused: $busy_statuses)"
done
echo "goal: each loaded p99 of me and heartbeat within twice the idle p99 plus 5 ms, nothing of the quiet tenant refused, its own request of each kind served: $([ $met = yes ] && echo met || echo not met)"
