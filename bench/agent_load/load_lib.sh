# Shared by the agent load benchmarks (run.sh, replicas.sh), sourced after
# bench/bench_lib.sh with $here (this folder) and $super_url (a superuser's
# URL of the server's database) set.

# Milliseconds of a wrk latency figure (850.00us, 1.20ms, 2.01s).
to_ms() { awk -v v="$1" 'BEGIN { if (v ~ /us$/) { sub(/us$/, "", v); v = v / 1000 } else if (v ~ /ms$/) { sub(/ms$/, "", v) } else if (v ~ /s$/) { sub(/s$/, "", v); v = v * 1000 }; printf "%.2f", v }'; }

seconds() { awk -v d="$1" 'BEGIN { if (d ~ /m$/) { sub(/m$/, "", d); d *= 60 } else sub(/s$/, "", d); print d }'; }

# What a run polls: sets run_path, run_script and run_kind (whose agents
# file is $state/<kind>.agents).
scenario_target() {  # scenario
  case "$1" in
    vector-config) run_path=/agent/v1/vector/config; run_script="$here/vector_config.lua"; run_kind=vector ;;
    alloy-config) run_path=/agent/v1/alloy/collector.v1.CollectorService/GetConfig; run_script="$here/alloy_get_config.lua"; run_kind=alloy ;;
    vector-heartbeat) run_path=/agent/v1/vector/heartbeat; run_script="$here/vector_heartbeat.lua"; run_kind=vector ;;
    *) echo "unknown run $1" >&2; exit 1 ;;
  esac
}

# The figures of one wrk report: requests/s p50 p99 non-2xx errors; the
# answers other than 2xx by status go to standard error.
report_figures() {  # report
  local rps p50 p99 non2xx errors refused
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$1")
  p50=$(to_ms "$(awk '$1 == "50%" {print $2}' <<<"$1")")
  p99=$(to_ms "$(awk '$1 == "99%" {print $2}' <<<"$1")")
  non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $NF}' <<<"$1")
  errors=$(awk '/Socket errors:/ {gsub(/,/, ""); print $4 + $6 + $8 + $10}' <<<"$1")
  refused=$(awk -F'Refused: ' '/^Refused: / {print $2}' <<<"$1")
  [ -z "$refused" ] || echo "  refused answers: $refused; $(grep -m1 '^Refused sample: ' <<<"$1")" >&2
  echo "$rps $p50 $p99 ${non2xx:-0} ${errors:-0}"
}

db_counters() {  # transactions committed, statements executed, log flushes, agent row updates (all, HOT)
  psql -qtA "$super_url" -c "SELECT (SELECT sum(xact_commit + xact_rollback) FROM pg_stat_database),
    coalesce((SELECT sum(calls) FROM pg_stat_statements), 0),
    (SELECT wal_sync FROM pg_stat_wal),
    (SELECT n_tup_upd || ' ' || n_tup_hot_upd FROM pg_stat_user_tables WHERE relname = 'agent_instance')" \
    2>/dev/null | tr '|' ' '
}

# The controllers render every agent's desired artifact; waits for all of
# them, and for two exports in a row to agree.
await_fleet_artifacts() {  # seed-program app-url
  local previous="" current attempt
  for attempt in $(seq 1 240); do
    if "$1" export "$2" "$state" >/dev/null; then
      current=$(cat "$state/vector.agents" "$state/alloy.agents" | md5sum)
      [ "$current" = "$previous" ] && return 0
      previous=$current
    fi
    [ "$attempt" = 240 ] && { echo "the fleet's artifacts did not settle" >&2; exit 1; }
    sleep 2
  done
}

# Brings the fleet to the steady state of a run before it is measured;
# `poll` is a command that polls the run's target for the duration given
# as its one argument.
#
# Once over the fleet first: what a first poll records is not the steady
# state. A first configuration fetch records what it served, a first
# GetConfig what the collector runs, a first heartbeat the version, the
# health and the artifact the agent runs, each a transaction of its own
# that takes longer than a poll: the warm-up runs again (at most 12 times)
# until every agent of the run's kind has had its first poll recorded.
# The controllers then act on what the first polls recorded (host labels,
# the agents' health, sync and flags), writing the rows the polls write:
# the run starts once those states of the run's agents stayed the same
# over a short burst of polls (at most 6 bursts: agents that only fetch or
# only beat also change state as their time runs out).
prepare_run() {  # scenario warm-up poll...
  local scenario=$1 warmup=$2 kind=${1%%-*} first_done first before after
  shift 2
  "$@" "$warmup" >/dev/null
  case "$scenario" in
    vector-config) first_done="kind = 'vector' AND served_artifact IS NOT DISTINCT FROM desired_artifact" ;;
    alloy-config) first_done="kind = 'alloy' AND facts->'alloy'->>'loaded' IS NOT DISTINCT FROM encode(desired_artifact, 'hex')" ;;
    vector-heartbeat) first_done="kind = 'vector' AND health = 'healthy' AND version_raw IS NOT NULL
      AND applied_artifact IS NOT DISTINCT FROM desired_artifact" ;;
    *) first_done="" ;;
  esac
  if [ -n "$first_done" ]; then
    for _ in $(seq 1 12); do
      first=$(psql -qtA "$super_url" -c "SELECT count(*) FILTER (WHERE NOT ($first_done))
        FROM taldrin.agent_instance WHERE kind = '$kind' AND desired_artifact IS NOT NULL" 2>/dev/null || echo 0)
      [ "${first:-0}" = 0 ] && break
      echo "  $scenario: $first agents before their first poll is recorded: warming up again" >&2
      "$@" "$warmup" >/dev/null
    done
  fi
  agent_states() {
    psql -qtA "$super_url" -c "SELECT md5(coalesce(string_agg(concat_ws(',', health, sync,
      sync_reason, flags::text, served_artifact, applied_artifact), ';' ORDER BY id), ''))
      FROM taldrin.agent_instance WHERE kind = '$kind'" 2>/dev/null || true
  }
  before=$(agent_states)
  for _ in $(seq 1 6); do
    "$@" 3s >/dev/null
    after=$(agent_states)
    [ "$after" = "$before" ] && break
    echo "  $scenario: the controllers still change the agents' states: polling again" >&2
    before=$after
  done
  psql -qtA "$super_url" -c "SELECT pg_stat_statements_reset()" >/dev/null 2>&1 || true
}

# The heartbeat group's reports per statement in the run just measured:
# the requests of the run over the calls of the group's statement
# (pg_stat_statements, reset at the run's start).
group_size_of_run() {  # requests-per-second seconds
  local calls
  calls=$(psql -qtA "$super_url" -c "SELECT coalesce(sum(calls), 0) FROM pg_stat_statements
    WHERE query LIKE '%AS b(tenant_id, id, members, name, seen_at, source_ip)%'" 2>/dev/null || echo 0)
  awk -v r="$1" -v s="$2" -v c="${calls:-0}" 'BEGIN { if (c > 0) printf "%.0f", r * s / c; else print 0 }'
}

# The busiest statements since the last reset (pg_stat_statements):
# calls/s over the run's seconds, mean time, the text's start.
busiest_statements() {  # seconds
  psql -qtA -F '  ' "$super_url" -c "SELECT round(calls / $1), round(mean_exec_time::numeric, 3) || ' ms',
    left(regexp_replace(query, '\s+', ' ', 'g'), 110)
    FROM pg_stat_statements ORDER BY calls DESC LIMIT 12" 2>/dev/null | sed 's/^/    /'
}

# The database doing only the heartbeats' writes: pgbench running the
# group's own transaction as the server sends it (its statement's text
# taken from the server binary, so it is the one the run measured): as the
# server's role, under its row-level security, prepared, the platform
# scope set first and the commit not waiting for the log flush, in one
# pipeline, on groups of `size` Vector agents, each client on its own share
# of the fleet as each of the group writer's writes is. Each transaction
# first reads its group's arrays (one read-only statement, before the
# pipeline), then writes them. Prints transactions/s; the reports/s are
# that times the size.
group_write_reference() {  # taldrin-binary size clients duration threads cpus
  local binary=$1 size=$2 clients=$3 duration=$4 threads=$5 cpus=$6 statement script agents per_client
  statement=$(strings -n 200 "$binary" | grep -m1 'AS b(tenant_id, id, members, name, seen_at, source_ip)' || true)
  [ -n "$statement" ] || { echo "the group statement is not in $binary" >&2; echo 0; return; }
  psql -q "$super_url" -c "SET client_min_messages = warning;
    DROP TABLE IF EXISTS public.group_reference_agents;
    CREATE TABLE public.group_reference_agents AS SELECT (row_number() OVER (ORDER BY id) - 1)::int AS n,
      tenant_id, id FROM taldrin.agent_instance WHERE kind = 'vector';
    CREATE UNIQUE INDEX ON public.group_reference_agents (n);
    GRANT USAGE ON SCHEMA public TO taldrin;
    GRANT SELECT ON public.group_reference_agents TO taldrin" >/dev/null
  agents=$(psql -qtA "$super_url" -c "SELECT count(*) FROM public.group_reference_agents")
  per_client=$((agents / clients))
  [ "$size" -ge 1 ] && [ "$per_client" -ge "$size" ] || { echo "no group of $size fits $clients clients of $agents agents" >&2; echo 0; return; }
  script="$state/group_write.sql"
  {
    echo "\\set start :client_id * $per_client + random(0, $((per_client - size)))"
    echo "SELECT array_agg(tenant_id)::text AS tenants, array_agg(id)::text AS ids,"
    echo "  array_agg(jsonb_build_object('uptime_seconds', :start + n, 'component_errors',"
    echo "    jsonb_build_object('host_logs', 0, 'taldrin_heartbeat', 0)))::text AS members,"
    echo "  array_agg(NULL::text)::text AS names, array_agg(now())::text AS seen,"
    echo "  array_agg(NULL::inet)::text AS sources"
    echo "  FROM public.group_reference_agents WHERE n >= :start AND n < :start + $size \\gset"
    echo "\\startpipeline"
    echo "BEGIN;"
    echo "SELECT set_config('taldrin.scope', 'platform', true);"
    sed -e 's/\$1::/:tenants::/; s/\$2::/:ids::/; s/\$3::/:members::/; s/\$4::/:names::/' \
      -e 's/\$5::/:seen::/; s/\$6::/:sources::/; s/$/;/' <<<"$statement"
    echo "SET LOCAL synchronous_commit = off;"
    echo "COMMIT;"
    echo "\\endpipeline"
  } > "$script"
  psql -qtA "$super_url" -c "SELECT pg_stat_statements_reset()" >/dev/null 2>&1 || true
  PGOPTIONS="-c search_path=taldrin" taskset -c "$cpus" pgbench -n -M prepared -f "$script" \
    -c "$clients" -j "$threads" -T "$(seconds "$duration")" "$app_url" 2>"$state/group_write.log" |
    awk '/^tps = / {printf "%.0f", $3; found = 1; exit} END { if (!found) print 0 }'
  grep -q . "$state/group_write.log" && sed 's/^/  group-write reference: /' "$state/group_write.log" | head -5 >&2
  psql -q "$super_url" -c "DROP TABLE public.group_reference_agents" >/dev/null
}
