#!/usr/bin/env bash
# Correct sign-ins and agent heartbeats of the real `taldrin serve` while
# slow clients hold connections open. For each of the two, one undisturbed
# run, then one with N slow connections and one with 4 x N, where N is the
# number of places for bodies read before the caller is known (64 for
# sign-in on the management listener, 256 on the agent listener); half of
# the slow connections hold a body open (1 byte of a declared 1000), half
# dribble a head (1 byte every 2 s), and each one the server closes is
# opened again at once. Reported per run: requests, success rate, p50 and
# p99 latency, and the requests and p99 against the undisturbed run of the
# same invocation. Goal: at least 99 % success and p99 within 2 x the
# undisturbed run. Then a burst: BURST_CONNECTIONS (512) kept-alive
# connections of agent heartbeats with wrk, whole bodies sent with their
# heads, with no slow connections and with 4 x N; reported with the
# answers other than 2xx (goal: no 503).
#
# Then a flood from one address: 257 connections from 127.0.0.2, each
# keeping an agent body just fast enough to hold a reading place (72 KiB/s),
# while Vector agents post telemetry reports of about 115 KB from 127.0.0.1;
# reported like the runs above (goal: no 503). And clients that ask and
# never read: UNREAD_CONNECTIONS (40) connections each asking
# UNREAD_REQUESTS (190) times for the web app's script, over h2c with every
# stream's window shut and over pipelined HTTP/1.1; reported: the server's
# resident memory before, and its memory and the connections it keeps at
# UNREAD_SAMPLES seconds after the last request, for two waves one after
# the other, the first still connected during the second (goal: none kept
# at the last sample, the write time being 30 s, and memory the first wave
# held serves the second). Not run by the tests.
#
#   SECTIONS="flood unread" bench/hostile_clients.sh   # some sections only
#
#   bench/hostile_clients.sh
#   DURATION=20 SIGN_IN_WORKERS=4 HEARTBEAT_WORKERS=8 bench/hostile_clients.sh
#   TALDRIN=/tmp/taldrin-old bench/hostile_clients.sh   # another build
#
# The server keeps its state (embedded PostgreSQL, key) in a temporary
# directory, removed at the end. Needs python3, psql, wrk and a build
# (scripts/build).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
here="$root/bench/hostile_clients"
build_dir=${BUILD_DIR:-build}
duration=${DURATION:-15}
sign_in_workers=${SIGN_IN_WORKERS:-4}
heartbeat_workers=${HEARTBEAT_WORKERS:-8}
agents=${AGENTS:-50}
burst_connections=${BURST_CONNECTIONS:-512}
sign_in_places=64
agent_places=256
sections=" ${SECTIONS:-slow burst flood unread} "

taldrin=${TALDRIN:-"$root/$build_dir/taldrin/taldrin"}
seed="$root/$build_dir/bench/agent_load_seed"
for program in "$taldrin" "$seed"; do
  [ -x "$program" ] || { echo "missing $program: run scripts/build" >&2; exit 1; }
done
command -v python3 >/dev/null || { echo "missing python3" >&2; exit 1; }
command -v psql >/dev/null || { echo "missing psql" >&2; exit 1; }
command -v wrk >/dev/null || { echo "missing wrk: run scripts/setup" >&2; exit 1; }

bench_state_prefix=taldrin-bench-hostile
# shellcheck source=bench/bench_lib.sh
source "$root/bench/bench_lib.sh"

management=$(free_port)
agent_port=$(free_port)
write_server_config "$management" "$agent_port"
password="hostile clients bench password"
echo "$password" > "$state/admin.txt"
"$taldrin" --config "$state/taldrin.toml" init --tenant acme --admin root \
  --admin-password-file "$state/admin.txt" >/dev/null
TALDRIN_LOG=${TALDRIN_LOG:-warn} "$taldrin" --config "$state/taldrin.toml" serve >"$state/serve.log" 2>&1 &
server_pid=$!
pids+=("$server_pid")
wait_for "http://127.0.0.1:$management/api/v1/health/live"

pg_port=$(sed -n 4p "$state/data/pgdata/postmaster.pid")
app_url="postgresql://taldrin:$(cat "$state/data/app.password")@localhost:$pg_port/taldrin"
"$seed" seed "$app_url" "$agents" "$state" >/dev/null
for attempt in $(seq 1 120); do
  "$seed" export "$app_url" "$state" >/dev/null 2>&1 && break
  [ "$attempt" = 120 ] && { echo "the agents' artifacts were not rendered" >&2; exit 1; }
  sleep 1
done

# Starts COUNT slow connections to PORT on PATH; returns once all are open.
slow_pid=""
start_slow() {  # port path count
  [ "$3" = 0 ] && return 0
  coproc SLOW { exec python3 "$here/slow.py" "$1" "$2" "$3"; }
  slow_pid=$SLOW_PID
  pids+=("$slow_pid")
  read -r line <&"${SLOW[0]}"
  [ "$line" = ready ] || { echo "slow clients did not start" >&2; exit 1; }
}
stop_slow() {
  [ -n "$slow_pid" ] || return 0
  kill -TERM "$slow_pid" 2>/dev/null || true
  wait "$slow_pid" 2>/dev/null || true
  slow_pid=""
}

echo "load average before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
if [[ $sections == *" slow "* ]]; then
printf '%-10s %6s %9s %7s %9s %9s %9s %8s  %s\n' "run" "slow" "requests" "req x" "success" "p50 ms" "p99 ms" "p99 x" "refused"
met=yes
run() {  # label kind port slow-path places workers extra
  local label=$1 kind=$2 port=$3 path=$4 places=$5 workers=$6 extra=$7 base="" base_n=""
  for slow in 0 "$places" $((4 * places)); do
    start_slow "$port" "$path" "$slow"
    read -r n ok p50 p99 refused < <(python3 "$here/measure.py" "$kind" "$port" "$workers" "$duration" "$extra")
    stop_slow
    [ -z "$base" ] && base=$p99 && base_n=$n
    rate=$(awk -v n="$n" -v ok="$ok" 'BEGIN { printf "%.2f", (n > 0) ? 100 * ok / n : 0 }')
    ratio=$(awk -v a="$p99" -v b="$base" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }')
    n_ratio=$(awk -v a="$n" -v b="$base_n" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }')
    printf '%-10s %6s %9s %7s %8s%% %9s %9s %8s  %s\n' "$label" "$slow" "$n" "$n_ratio" "$rate" "$p50" "$p99" "$ratio" "$refused"
    awk -v r="$rate" -v x="$ratio" 'BEGIN { exit !(r >= 99 && x <= 2) }' || met=no
  done
}
run "sign-in" sign-in "$management" /api/v1/auth/local/login "$sign_in_places" "$sign_in_workers" "root:$password"
run "heartbeat" heartbeat "$agent_port" /agent/v1/vector/enroll "$agent_places" "$heartbeat_workers" "$state/vector.agents"
echo "goal: at least 99% success and p99 within 2x the undisturbed run: $([ $met = yes ] && echo met || echo not met)"
fi

# Milliseconds of a wrk latency figure (850.00us, 1.20ms, 2.01s).
to_ms() { awk -v v="$1" 'BEGIN { if (v ~ /us$/) { sub(/us$/, "", v); v = v / 1000 } else if (v ~ /ms$/) { sub(/ms$/, "", v) } else if (v ~ /s$/) { sub(/s$/, "", v); v = v * 1000 }; printf "%.2f", v }'; }
if [[ $sections == *" burst "* ]]; then
printf '\n%-16s %6s %12s %9s %9s %8s  %s\n' "burst" "slow" "requests/s" "p50 ms" "p99 ms" "non-2xx" "refused"
no_503=yes
for slow in 0 $((4 * agent_places)); do
  start_slow "$agent_port" /agent/v1/vector/enroll "$slow"
  report=$(AGENT_LOAD_DIR="$root/bench/agent_load" AGENT_LOAD_AGENTS="$state/vector.agents" \
    wrk -t 4 -c "$burst_connections" -d "${duration}s" --latency \
    -s "$root/bench/agent_load/vector_heartbeat.lua" "http://127.0.0.1:$agent_port/agent/v1/vector/heartbeat")
  stop_slow
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$report")
  p50=$(to_ms "$(awk '$1 == "50%" {print $2}' <<<"$report")")
  p99=$(to_ms "$(awk '$1 == "99%" {print $2}' <<<"$report")")
  non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $NF}' <<<"$report")
  refused=$(awk -F'Refused: ' '/^Refused: / {print $2}' <<<"$report")
  printf '%-16s %6s %12s %9s %9s %8s  %s\n' "heartbeat x$burst_connections" "$slow" "$rps" "$p50" "$p99" "${non2xx:-0}" "${refused:--}"
  grep -q '503' <<<"$refused" && no_503=no
done
echo "goal: no 503 at $burst_connections connections: $([ $no_503 = yes ] && echo met || echo not met)"
fi

# One address keeps bodies just fast enough to hold every place it gets.
if [[ $sections == *" flood "* ]]; then
flood_pid=""
printf '\n%-10s %6s %9s %9s %9s %9s  %s\n' "telemetry" "flood" "requests" "success" "p50 ms" "p99 ms" "refused"
flood_met=yes
for flood in 0 $((agent_places + 1)); do
  if [ "$flood" != 0 ]; then
    coproc FLOOD { exec python3 "$here/flood.py" "$agent_port" /agent/v1/vector/telemetry "$flood" 127.0.0.2; }
    flood_pid=$FLOOD_PID
    pids+=("$flood_pid")
    read -r line <&"${FLOOD[0]}"
    [ "$line" = ready ] || { echo "the flood did not start" >&2; exit 1; }
  fi
  read -r n ok p50 p99 refused < <(python3 "$here/measure.py" telemetry "$agent_port" 2 "$duration" "$state/vector.agents")
  if [ -n "$flood_pid" ]; then
    kill -TERM "$flood_pid" 2>/dev/null || true
    wait "$flood_pid" 2>/dev/null || true
    flood_pid=""
  fi
  rate=$(awk -v n="$n" -v ok="$ok" 'BEGIN { printf "%.2f", (n > 0) ? 100 * ok / n : 0 }')
  printf '%-10s %6s %9s %8s%% %9s %9s  %s\n' "115 KB" "$flood" "$n" "$rate" "$p50" "$p99" "$refused"
  grep -q '503' <<<"$refused" && flood_met=no
done
echo "goal: no 503 while one address floods: $([ $flood_met = yes ] && echo met || echo not met)"
fi

# Clients that ask and never read.
if [[ $sections == *" unread "* ]]; then
unread_connections=${UNREAD_CONNECTIONS:-40}
unread_requests=${UNREAD_REQUESTS:-190}
unread_samples=${UNREAD_SAMPLES:-5,40,95}
printf '\n%-19s %8s  %s\n' "never read" "RSS MB" "then at seconds after the last request: RSS MB / connections kept"
kept_met=yes
for kind in h2 h1; do
  # A second wave while the first is still connected: memory that the
  # first no longer holds serves it.
  samples=$(python3 "$here/unread.py" "$management" "$server_pid" "$kind" "$unread_connections" \
    "$unread_requests" /_app/app.js "$unread_samples" 2)
  before=$(head -1 <<<"$samples" | cut -d' ' -f3)
  for wave in 1 2; do
    printf '%-19s %8s ' "$kind ${unread_connections}x${unread_requests} wave $wave" "$before"
    while read -r _ at mb kept; do printf ' %ss: %s / %s' "$at" "$mb" "$kept"; before=$mb
    done < <(awk -v w="$wave" '$1 == w' <<<"$samples")
    printf '\n'
  done
  [ "$(tail -1 <<<"$samples" | cut -d' ' -f4)" = 0 ] || kept_met=no
done
echo "goal: no connection kept at the last sample: $([ $kept_met = yes ] && echo met || echo not met)"
fi
echo "load average after the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
