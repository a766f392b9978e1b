#!/usr/bin/env bash
# The memory a known caller can make the real `taldrin serve` hold with
# request bodies, with a viewer's token. Three sections (SECTIONS, all by
# default):
#
# held: COUNTS (32 and 256) connections each send SENT_MIB (30) MiB of a
# body declared one byte longer, and keep it open. At most 32 connections
# come from one address (the share of reading places one client may
# hold), so 256 come from 8. Reported per run: the server's resident set
# before, once every connection has sent its bytes and the server has read
# them (its spill files stopped growing over SETTLE seconds, 5), and HOLD
# seconds (60) after that; and the bytes of bodies spilled to disk under
# the server's TMPDIR at the last sample.
#
# streams: STREAMS (60) event streams (`GET /api/v1/events`) from one
# address, opened one after the other, each sending a whole body of
# STREAM_MIB (60) MiB with its head and then kept open. Reported: the
# resident set before, once every stream is open (and SETTLE seconds
# after), and HOLD seconds after that; and the bytes spilled.
#
# readback: READBACKS (32) connections each send READBACK_MIB (60) MiB of
# a body for `POST /api/v1/change-sets` but its last byte, from addresses
# of 16 connections each; once the server has read what was sent, every
# last byte goes at once, so that the bodies complete together and the
# server reads back those it spilled (the route then refuses them, 413,
# for their size). Reported: the resident set before, once the bodies
# were sent, and its peak while the answers were made; and the answers.
#
# Goal for each: the resident set grows by no more than
# server.max_buffered_body_bytes (BUFFERED_MIB, 256 by default) and some
# slack (128 MiB), however many connections. BUFFERED_MIB= (empty) leaves
# the key out, for a build that does not know it. Not run by the tests.
#
#   bench/held_bodies.sh
#   SECTIONS="streams readback" bench/held_bodies.sh
#   COUNTS="32" HOLD=5 SECTIONS=held bench/held_bodies.sh
#   TALDRIN=/tmp/taldrin-old bench/held_bodies.sh   # another build
#
# The server keeps its state (embedded PostgreSQL, key, spill files) in a
# temporary directory, removed at the end: 256 held connections spill up
# to 7.5 GiB there, the read-backs up to 2 GiB. Needs python3, psql and a
# build (scripts/build).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build_dir=${BUILD_DIR:-build}
sections=${SECTIONS:-held streams readback}
counts=${COUNTS:-32 256}
sent_mib=${SENT_MIB:-30}
streams=${STREAMS:-60}
stream_mib=${STREAM_MIB:-60}
readbacks=${READBACKS:-32}
readback_mib=${READBACK_MIB:-60}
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
# Until the server has read what was sent: its spill files stop growing.
settled() {
  local last=-1 now
  for _ in $(seq 1 "$settle_max"); do
    now=$(spilled_mib)
    [ "$now" = "$last" ] && return 0
    last=$now
    sleep "$settle"
  done
}
within_goal() {  # before after...
  local before=$1
  shift
  for after in "$@"; do
    awk -v b="$before" -v a="$after" -v m="${buffered_mib:-256}" \
      'BEGIN { exit !(a - b <= m + 128) }' || met=no
  done
}

# A fresh server for each run (in $run_dir, listening on $management, pid
# $server_pid), so that one run's memory is not the next one's, and a
# viewer of tenant acme with its API token ($token).
start_server() {  # run name
  run_dir="$state/run-$1"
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
}

stop() {  # pids...
  for pid in "$@"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "$@"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$state/tmp"
}

met=yes
for section in $sections; do
  case $section in
  held)
    echo "held: bodies sent but for their last byte and kept open"
    printf '%6s %10s %10s %10s %12s\n' "count" "before MB" "sent MB" "held MB" "spilled MB"
    for count in $counts; do
      start_server "held-$count"
      before=$(rss_mib "$server_pid")
      coproc HOLD { exec python3 "$root/bench/held_bodies/hold.py" "$management" /api/v1/change-sets \
        "$token" "$count" $((sent_mib << 20)) 32; }
      hold_pid=$HOLD_PID
      pids+=("$hold_pid")
      read -r line <&"${HOLD[0]}"
      [ "$line" = sent ] || { echo "the connections did not send their bodies" >&2; exit 1; }
      settled
      sent=$(rss_mib "$server_pid")
      sleep "$hold"
      held=$(rss_mib "$server_pid")
      spilled=$(spilled_mib)
      printf '%6s %10s %10s %10s %12s\n' "$count" "$before" "$sent" "$held" "$spilled"
      within_goal "$before" "$sent" "$held"
      stop "$hold_pid" "$server_pid"
    done
    ;;
  streams)
    echo "streams: event streams each sent with a whole body, kept open"
    printf '%6s %8s %10s %10s %10s %10s %12s\n' "count" "open" "before MB" "open MB" "settled MB" "held MB" "spilled MB"
    start_server streams
    before=$(rss_mib "$server_pid")
    coproc STREAMS { exec python3 "$root/bench/held_bodies/streams.py" "$management" "$token" \
      "$streams" $((stream_mib << 20)); }
    streams_pid=$STREAMS_PID
    pids+=("$streams_pid")
    read -r line <&"${STREAMS[0]}"
    case $line in "held "*) ;; *) echo "the streams were not opened" >&2; exit 1 ;; esac
    open=$(rss_mib "$server_pid")
    sleep "$settle"
    settled_rss=$(rss_mib "$server_pid")
    sleep "$hold"
    held=$(rss_mib "$server_pid")
    spilled=$(spilled_mib)
    printf '%6s %8s %10s %10s %10s %10s %12s\n' "$streams" "${line#held }" "$before" "$open" \
      "$settled_rss" "$held" "$spilled"
    within_goal "$before" "$open" "$settled_rss" "$held"
    stop "$streams_pid" "$server_pid"
    ;;
  readback)
    echo "readback: bodies completed together and read back from their spill files"
    printf '%6s %10s %10s %10s %12s  %s\n' "count" "before MB" "sent MB" "peak MB" "spilled MB" "answers"
    start_server readback
    before=$(rss_mib "$server_pid")
    coproc READBACK { exec python3 "$root/bench/held_bodies/readback.py" "$management" \
      /api/v1/change-sets "$token" "$readbacks" $((readback_mib << 20)) 16 "$server_pid"; }
    readback_pid=$READBACK_PID
    pids+=("$readback_pid")
    read -r line <&"${READBACK[0]}"
    [ "$line" = sent ] || { echo "the connections did not send their bodies" >&2; exit 1; }
    settled
    sent=$(rss_mib "$server_pid")
    spilled=$(spilled_mib)
    echo go >&"${READBACK[1]}"
    read -r answers <&"${READBACK[0]}"
    read -r peak <&"${READBACK[0]}"
    peak=${peak#peak }
    printf '%6s %10s %10s %10s %12s  %s\n' "$readbacks" "$before" "$sent" "$peak" "$spilled" "$answers"
    within_goal "$before" "$sent" "$peak"
    stop "$readback_pid" "$server_pid"
    ;;
  *) echo "unknown section $section" >&2; exit 1 ;;
  esac
done
echo "goal: the resident set grows by at most max_buffered_body_bytes (${buffered_mib:-256} MiB) and 128 MiB: $([ $met = yes ] && echo met || echo not met)"
