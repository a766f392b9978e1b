#!/usr/bin/env bash
# The layer check refuses exactly the includes that break the layers of a
# small tree (testing/layers), and passes the repository itself.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
check="$here/../scripts/check-layers"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$here/layers/." "$work/"

out=$("$check" "$work" 2>&1) && { echo "the check passed a tree that breaks the layers"; exit 1; }
expected=$(cat <<'TEXT'
bench/any_bench.cpp:2: includes "td-nowhere/x.hpp" from td-nowhere, which is in no layer
td-core/upward.cpp:2: td-core includes "td-spec/above.hpp" from td-spec, which is not below it
td-core/upward.cpp:3: production code includes test support "testing/support.hpp"
td-store/agents.cpp:2: td-store includes "td-authz/peer.hpp" from td-authz, which is not below it
td-store/agents_test.cpp:2: td-store includes "td-secrets/above.hpp" from td-secrets, which is not below it
td-spec/objects/layer.cpp:2: includes "td-spec/file/read.hpp" from a folder above its own in td-spec
td-store/pg/conn.cpp:2: includes "td-store/agents.hpp" from a folder above its own in td-store
td-api/server/listener.cpp:3: includes "td-api/mgmt/things/routes.hpp" from a folder above its own in td-api
td-api/mgmt/things/routes.cpp:2: includes "td-api/app/assembly.hpp" from a folder above its own in td-api
td-api/wait/waiter.cpp:2: includes "td-api/state/app_state.hpp" from a folder above its own in td-api
td-api/agent/auth.cpp:2: includes "td-api/agent/vector/config.hpp" from a folder above its own in td-api
check-layers: 11 include(s) break the layers
TEXT
)
got=$(printf '%s\n' "$out" | sort)
want=$(printf '%s\n' "$expected" | sort)
if [ "$got" != "$want" ]; then
  echo "unexpected findings:"; diff <(echo "$want") <(echo "$got"); exit 1
fi

"$check" "$here/.." || { echo "the repository breaks its layers"; exit 1; }
