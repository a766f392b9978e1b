// Validating a change set that edits one Layer used by 10,000 Vector
// agents (on 2,500 hosts, two agent versions, so that the agents render in
// a few distinct ways): the whole run from its first read to its commit,
// which checks the change, renders every agent before and after, stores
// the new artifacts, the impact rows, validation, summary and
// requirements. The agents render with the built-in Vector renderer.
// Counters: agents in the impact set, and the run's result flags.
//
// Needs a database that td_app owns (it migrates it and fills it once):
//   testing/pg-cluster start /tmp/td-bench
//   psql -h /tmp/td-bench/sock -U td_admin -d postgres -c 'CREATE DATABASE bench OWNER td_app'
//   export TD_BENCH_DATABASE_URL="host=/tmp/td-bench/sock dbname=bench user=td_app"
//   build/bench/bench_change_check

#include <benchmark/benchmark.h>

#include <string>

#include "bench/bench_database.hpp"
#include "td-controllers/changeset/validation.hpp"
#include "td-store/pg/db.hpp"

namespace {

using namespace td;

const core::Uuid tenant = *core::Uuid::parse("0190c0de-0000-7000-8000-0000000000d8");
const core::Uuid change_set = *core::Uuid::parse("0190c0de-0000-7000-8000-0000000000d9");

// Revision 2 holds one Layer for every Vector agent; the change set gives
// its sink another URI.
constexpr std::string_view seed_sql = R"sql(
SELECT set_config('taldrin.scope', 'platform', false);
INSERT INTO tenant (id, slug, display_name, shard) VALUES ('0190c0de-0000-7000-8000-0000000000d8', 'check-bench', 'check-bench', 0)
  ON CONFLICT DO NOTHING;
INSERT INTO tenant_counter (tenant_id, name, value)
  VALUES ('0190c0de-0000-7000-8000-0000000000d8', 'revision', 2), ('0190c0de-0000-7000-8000-0000000000d8', 'change_set', 1)
  ON CONFLICT DO NOTHING;
INSERT INTO spec_revision (tenant_id, id, tree_hash, message)
  SELECT '0190c0de-0000-7000-8000-0000000000d8', g, '\x00', 'r' || g FROM generate_series(1, 2) g ON CONFLICT DO NOTHING;
INSERT INTO release (tenant_id, agent_kind, revision_id)
  SELECT '0190c0de-0000-7000-8000-0000000000d8', k, 2 FROM unnest(enum_range(NULL::agent_kind)) AS k ON CONFLICT DO NOTHING;
INSERT INTO team (id, tenant_id, slug, display_name, source)
  VALUES ('0190c0de-0000-7000-8000-0000000000da', '0190c0de-0000-7000-8000-0000000000d8', 'ops', 'Ops', 'local')
  ON CONFLICT DO NOTHING;
INSERT INTO app_user (id, issuer, subject, display_name)
  VALUES ('0190c0de-0000-7000-8000-0000000000db', 'bench', 'check', 'check') ON CONFLICT DO NOTHING;
WITH layer AS (
  SELECT v, format(E'apiVersion = "v1"\nkind = "Layer"\n\n[metadata]\nname = "shared"\nowner = "ops"\n\n[spec]\n'
                   'agentKind = "vector"\nprecedence = 1\nselector = {}\n\n'
                   '[spec.instances."sources.internal_metrics.m".options]\nscrape_interval_secs = 15\n\n'
                   '[spec.instances."sinks.http.out".options]\ninputs = ["m"]\nuri = "http://sink-%s.example"\nencoding = { codec = "json" }\n',
                   v) AS text
  FROM (VALUES ('before'), ('after')) AS t(v)
), blob AS (
  INSERT INTO spec_blob (tenant_id, hash, content)
    SELECT '0190c0de-0000-7000-8000-0000000000d8', sha256(convert_to(text, 'UTF8')), convert_to(text, 'UTF8') FROM layer
    ON CONFLICT DO NOTHING
), object AS (
  INSERT INTO spec_object (tenant_id, kind, name, path, blob_hash, owner_team, agent_kind, valid_from)
    SELECT '0190c0de-0000-7000-8000-0000000000d8', 'Layer', 'shared', 'layers/shared.toml',
           sha256(convert_to(text, 'UTF8')), 'ops', 'vector', 2 FROM layer WHERE v = 'before'
    ON CONFLICT DO NOTHING
), cs AS (
  INSERT INTO change_set (id, tenant_id, number, title, author_id, base_revision_id, digest)
    VALUES ('0190c0de-0000-7000-8000-0000000000d9', '0190c0de-0000-7000-8000-0000000000d8', 1, 'bench',
            '0190c0de-0000-7000-8000-0000000000db', 2, '\x01')
    ON CONFLICT DO NOTHING
    RETURNING id
)
INSERT INTO change_set_file (tenant_id, change_set_id, path, blob_hash)
  SELECT '0190c0de-0000-7000-8000-0000000000d8', cs.id, 'layers/shared.toml', sha256(convert_to(text, 'UTF8'))
  FROM layer, cs WHERE v = 'after'
  ON CONFLICT DO NOTHING;
INSERT INTO host (id, tenant_id, name, labels, owner_team_id)
  SELECT ('0190c0de-0000-7000-8021-' || lpad(to_hex(g), 12, '0'))::uuid, '0190c0de-0000-7000-8000-0000000000d8',
         'chost-' || lpad(g::text, 6, '0') || '.example',
         jsonb_build_object('stage', CASE WHEN g % 10 = 0 THEN 'canary' ELSE 'main' END),
         CASE WHEN g % 2 = 0 THEN '0190c0de-0000-7000-8000-0000000000da'::uuid END
  FROM generate_series(1, 2500) g ON CONFLICT DO NOTHING;
INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id, version)
  SELECT ('0190c0de-0000-7000-8022-' || lpad(to_hex(g), 12, '0'))::uuid, '0190c0de-0000-7000-8000-0000000000d8',
         ('0190c0de-0000-7000-8021-' || lpad(to_hex((g - 1) / 4 + 1), 12, '0'))::uuid,
         'vector', 'cagent-' || g, CASE WHEN g % 2 = 0 THEN '0.60.0' ELSE '0.59.1' END
  FROM generate_series(1, 10000) g ON CONFLICT DO NOTHING;
ANALYZE host;
ANALYZE agent_instance;
)sql";

bench::SeededDatabase database(seed_sql);

void BM_ValidateChangeToASharedLayer(benchmark::State& state) {
  auto* pool = database.pool(state);
  if (pool == nullptr) return;
  controllers::changeset::ValidationRunOptions options;
  options.check.agent_base_url = "https://agents.example";
  std::int64_t impact = 0;
  bool ok = false;
  bool stored = false;
  for (auto _ : state) {
    auto result =
        controllers::changeset::run_change_set_validation(*pool, tenant, change_set, options);
    if (!result) {
      state.SkipWithError(result.error().c_str());
      return;
    }
    impact = result->result.at("impact").to_number<std::int64_t>();
    ok = result->result.at("ok").as_bool();
    stored = result->result.at("stored").as_bool();
  }
  state.counters["agents"] = static_cast<double>(impact);
  state.counters["ok"] = ok ? 1 : 0;
  state.counters["stored"] = stored ? 1 : 0;
}
BENCHMARK(BM_ValidateChangeToASharedLayer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
