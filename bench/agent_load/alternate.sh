#!/usr/bin/env bash
# Two builds of the server in the agent load benchmark (run.sh), one run of
# each in turn, RUNS (2) times: A B A B. A machine whose load drifts
# over the runs then weighs on both builds alike. Each run's own output is
# kept in OUT (a fresh directory unless given); the table gives per run the
# figures the builds are compared by: the requests/s of each scenario, the
# heartbeats as a share of the same run's pgbench -N, and pgbench -N's
# TPS beside the serving build.
#
#   A_TALDRIN=build/taldrin/taldrin A_SEED=build/bench/agent_load_seed \
#   B_TALDRIN=/work/wt/old/build/taldrin/taldrin B_SEED=/work/wt/old/build/bench/agent_load_seed \
#     bench/agent_load/alternate.sh
#   A_NAME=new B_NAME=8b7f6616 RUNS=3 SCENARIOS="vector-heartbeat" bench/agent_load/alternate.sh
#
# Every other variable of run.sh (AGENTS, DURATION, PROFILE, ...) is
# passed on; with PROFILE set, each run's perf data go to PROFILE/<name>-<run>/.
set -euo pipefail
cd "$(dirname "$0")/../.."
runs=${RUNS:-2}
out=${OUT:-$(mktemp -d /tmp/taldrin-agent-load-alternate.XXXXXX)}
mkdir -p "$out"
a_name=${A_NAME:-A} b_name=${B_NAME:-B}
: "${A_TALDRIN:?the first build's taldrin}" "${A_SEED:?the first build's agent_load_seed}"
: "${B_TALDRIN:?the second build's taldrin}" "${B_SEED:?the second build's agent_load_seed}"
profile=${PROFILE:-}

one() {  # name taldrin seed run
  local log="$out/$1-$4.log"
  echo "run $4 of $1 ($(cut -d' ' -f1-3 /proc/loadavg))" >&2
  TALDRIN=$2 AGENT_SEED=$3 PROFILE=${profile:+$profile/$1-$4} bench/agent_load/run.sh >"$log" 2>&1 ||
    { echo "run $4 of $1 failed: see $log" >&2; return 1; }
}

# One run's figures from its output: pgbench TPS, then requests/s of
# vector-config, alloy-config and vector-heartbeat ("-" when not run), then
# heartbeats / pgbench.
figures() {  # log
  awk '
    /^references:/ { for (i = 1; i <= NF; i++) if ($i == "TPS") tps = $(i - 1) }
    # The table rows (the goals below them name the scenarios too).
    $1 == "vector-config" && $2 ~ /^[0-9.]+$/ && vc == "" { vc = $2 }
    $1 == "alloy-config" && $2 ~ /^[0-9.]+$/ && ac == "" { ac = $2 }
    $1 == "vector-heartbeat" && $2 ~ /^[0-9.]+$/ && hb == "" { hb = $2 }
    END {
      ratio = (tps > 0 && hb != "") ? sprintf("%.2f", hb / tps) : "-"
      printf "%s %s %s %s %s\n", tps ? tps : "-", vc ? vc : "-", ac ? ac : "-", hb ? hb : "-", ratio
    }' "$1"
}

for run in $(seq 1 "$runs"); do
  one "$a_name" "$A_TALDRIN" "$A_SEED" "$run"
  one "$b_name" "$B_TALDRIN" "$B_SEED" "$run"
done

printf '%-10s %4s %12s %14s %14s %16s %12s\n' build run "pgbench TPS" "vector-config" "alloy-config" \
  "vector-heartbeat" "x pgbench"
for name in "$a_name" "$b_name"; do
  for run in $(seq 1 "$runs"); do
    read -r tps vc ac hb ratio < <(figures "$out/$name-$run.log")
    printf '%-10s %4s %12s %14s %14s %16s %12s\n' "$name" "$run" "$tps" "$vc" "$ac" "$hb" "$ratio"
  done
done
echo "each run's output: $out"
