#!/usr/bin/env bash
# The memory a known caller can make the real `taldrin serve` hold with
# bodies it never finishes: with a viewer's token, COUNTS (32 and 256)
# connections each send SENT_MIB (30) MiB of a body declared one byte
# longer, and keep it open. At most 32 connections come from one address
# (the share of reading places one client may hold), so 256 come from 8.
# Reported per run: the server's resident set before, once every
# connection has sent its bytes and the server has read them (its spill
# files stopped growing over SETTLE seconds, 5), and HOLD seconds (60)
# after that; and the bytes of bodies
# spilled to disk under the server's TMPDIR at the last sample. Goal: the
# resident set grows by no more than server.max_buffered_body_bytes
# (BUFFERED_MIB, 256 by default) and some slack, however many
# connections. BUFFERED_MIB= (empty) leaves the key out, for a build
# that does not know it. Not run by the tests.
#
#   bench/held_bodies.sh
#   COUNTS="32" HOLD=5 bench/held_bodies.sh
#   TALDRIN=/tmp/taldrin-old bench/held_bodies.sh   # another build
#
# The server keeps its state (embedded PostgreSQL, key, spill files) in a
# temporary directory, removed at the end: 256 connections spill up to
# 7.5 GiB there. Needs python3, psql and a build (scripts/build).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build_dir=${BUILD_DIR:-build}
counts=${COUNTS:-32 256}
sent_mib=${SENT_MIB:-30}
settle=${SETTLE:-5}
settle_max=${SETTLE_MAX:-120}
hold=${HOLD:-60}
buffered_mib=${BUFFERED_MIB-256}

taldrin=${TALDRIN:-"$root/$build_dir/taldrin/taldrin"}
[ -x "$taldrin" ] || { echo "missing $taldrin: run scripts/build" >&2; exit 1; }
command -v python3 >/dev/null || { echo "missing python3" >&2; exit 1; }
command -v psql >/dev/null || { echo "missing psql" >&2; exit 1; }

bench_state_prefix=taldrin-bench-held-bodies
# shellcheck source=bench/bench_lib.sh
source "$root/bench/bench_lib.sh"

rss_mib() { awk '/^VmRSS:/ { printf "%.0f", $2 / 1024 }' "/proc/$1/status"; }
spilled_mib() { du -sm "$state/tmp" | cut -f1; }

printf '%6s %10s %10s %10s %12s\n' "count" "before MB" "sent MB" "held MB" "spilled MB"
met=yes
for count in $counts; do
  # A fresh server for each run, so that one run's memory is not the next one's.
  run_dir="$state/run-$count"
  mkdir -p "$run_dir" "$state/tmp"
  management=$(free_port)
  cat > "$run_dir/taldrin.toml" <<TOML
[database]
data_dir = "$run_dir/data"
[secrets]
key_file = "$run_dir/secret.key"
[server]
management_listen = "127.0.0.1:$management"
agent_listen = "127.0.0.1:$(free_port)"
TOML
  [ -n "$buffered_mib" ] && echo "max_buffered_body_bytes = $((buffered_mib << 20))" >> "$run_dir/taldrin.toml"
  echo "held bodies bench password" > "$run_dir/admin.txt"
  "$taldrin" --config "$run_dir/taldrin.toml" init --tenant acme --admin root \
    --admin-password-file "$run_dir/admin.txt" >/dev/null
  TMPDIR="$state/tmp" TALDRIN_LOG=${TALDRIN_LOG:-warn} \
    "$taldrin" --config "$run_dir/taldrin.toml" serve >"$run_dir/serve.log" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  wait_for "http://127.0.0.1:$management/api/v1/health/live"

  # A viewer of tenant acme and the viewer's API token.
  pg_port=$(sed -n 4p "$run_dir/data/pgdata/postmaster.pid")
  app_url="postgresql://taldrin:$(cat "$run_dir/data/app.password")@localhost:$pg_port/taldrin"
  token="tdk_$(python3 -c 'import secrets; print(secrets.token_hex(32))')"
  psql -q -v ON_ERROR_STOP=1 "$app_url" >/dev/null <<SQL
SELECT set_config('taldrin.scope', 'platform', false);
INSERT INTO app_user (id, kind, issuer, subject, display_name)
  VALUES ('0190c0de-0000-7000-8000-0000000000b1', 'human', 'local', 'viewer', 'Viewer');
INSERT INTO tenant_member (tenant_id, user_id, source)
  SELECT id, '0190c0de-0000-7000-8000-0000000000b1', 'local' FROM tenant WHERE slug = 'acme';
INSERT INTO role_binding (id, tenant_id, user_id, role, scope_kind)
  SELECT '0190c0de-0000-7000-8000-0000000000b2', id, '0190c0de-0000-7000-8000-0000000000b1',
         'viewer', 'tenant' FROM tenant WHERE slug = 'acme';
INSERT INTO api_token (id, tenant_id, name, token_prefix, token_hash, user_id)
  SELECT '0190c0de-0000-7000-8000-0000000000b3', id, 'viewer', substr('$token', 1, 8),
         sha256(convert_to('$token', 'UTF8')), '0190c0de-0000-7000-8000-0000000000b1'
  FROM tenant WHERE slug = 'acme';
SQL

  sleep 2
  before=$(rss_mib "$server_pid")
  coproc HOLD { exec python3 "$root/bench/held_bodies/hold.py" "$management" /api/v1/change-sets \
    "$token" "$count" $((sent_mib << 20)) 32; }
  hold_pid=$HOLD_PID
  pids+=("$hold_pid")
  read -r line <&"${HOLD[0]}"
  [ "$line" = sent ] || { echo "the connections did not send their bodies" >&2; exit 1; }
  # Until the server has read what was sent: its spill files stop growing.
  last=-1
  for _ in $(seq 1 "$settle_max"); do
    now=$(spilled_mib)
    [ "$now" = "$last" ] && break
    last=$now
    sleep "$settle"
  done
  sent=$(rss_mib "$server_pid")
  sleep "$hold"
  held=$(rss_mib "$server_pid")
  spilled=$(spilled_mib)
  printf '%6s %10s %10s %10s %12s\n' "$count" "$before" "$sent" "$held" "$spilled"
  awk -v b="$before" -v s="$sent" -v h="$held" -v m="${buffered_mib:-256}" \
    'BEGIN { exit !(s - b <= m + 128 && h - b <= m + 128) }' || met=no
  kill -TERM "$hold_pid" 2>/dev/null || true
  wait "$hold_pid" 2>/dev/null || true
  kill -TERM "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  rm -rf "$state/tmp"
done
echo "goal: the resident set grows by at most max_buffered_body_bytes (${buffered_mib:-256} MiB) and 128 MiB: $([ $met = yes ] && echo met || echo not met)"
