#!/usr/bin/env bash
# The JSON text check refuses exactly the production uses of Boost.JSON's
# serializer in a small tree (testing/json_text), leaves tests and test
# support alone, and passes the repository itself.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
check="$here/../scripts/check-json-text"

out=$("$check" "$here/json_text" 2>&1) && { echo "the check passed a tree that writes with json::serialize"; exit 1; }
expected=$(cat <<'TEXT'
taldrin/serve.hpp:2: writes JSON with json::serialize; use core::to_json_text (td-core/json_write.hpp)
td-api/answer.cpp:3: writes JSON with json::serialize; use core::to_json_text (td-core/json_write.hpp)
check-json-text: 2 place(s) write JSON past the project's writer
TEXT
)
if [ "$out" != "$expected" ]; then
  echo "unexpected findings:"; diff <(echo "$expected") <(echo "$out"); exit 1
fi

"$check" "$here/.." || { echo "the repository writes JSON past the project's writer"; exit 1; }
