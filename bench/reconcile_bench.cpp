// The reconcile pass of a tenant with 100,000 agents on 25,000 hosts and a
// spec of 200 layers (catalog bundles for the agents' versions, so that no
// flag changes): a cold pass (no agent has a desired state yet, every
// distinct render key rendered and stored, every agent written) and a pass
// over the unchanged tenant (everything rendered again, nothing written).
// Counters: agents, distinct render keys, agents written, artifacts stored.
//
// Agent kinds whose renderer is not in this build are rendered by a
// stand-in that composes the agent's layers and lists their instances, so
// that composition and the writes are measured for every agent.
//
// Needs a database that td_app owns (it migrates it and fills it once):
//   testing/pg-cluster start /tmp/td-bench
//   psql -h /tmp/td-bench/sock -U td_admin -d postgres -c 'CREATE DATABASE bench OWNER td_app'
//   export TD_BENCH_DATABASE_URL="host=/tmp/td-bench/sock dbname=bench user=td_app"
//   build/bench/bench_reconcile

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>

#include "bench/bench_database.hpp"
#include "td-controllers/reconcile/step.hpp"
#include "td-render/lib.hpp"
#include "td-store/pg/db.hpp"

namespace {

using namespace td;

const core::Uuid tenant = *core::Uuid::parse("0190c0de-0000-7000-8000-0000000000c7");

// Revision 2 holds 200 vector layers: even ones select a region (ten
// values), odd ones an environment (three values). Hosts spread over both;
// each carries three vector agents (two versions) and one host agent.
constexpr std::string_view seed_sql = R"sql(
SELECT set_config('taldrin.scope', 'platform', false);
INSERT INTO tenant (id, slug, display_name, shard) VALUES ('0190c0de-0000-7000-8000-0000000000c7', 'reconcile-bench', 'reconcile-bench', 0)
  ON CONFLICT DO NOTHING;
INSERT INTO tenant_counter (tenant_id, name, value)
  VALUES ('0190c0de-0000-7000-8000-0000000000c7', 'revision', 2) ON CONFLICT DO NOTHING;
INSERT INTO spec_revision (tenant_id, id, tree_hash, message)
  SELECT '0190c0de-0000-7000-8000-0000000000c7', g, '\x00', 'r' || g FROM generate_series(1, 2) g ON CONFLICT DO NOTHING;
INSERT INTO release (tenant_id, agent_kind, revision_id)
  SELECT '0190c0de-0000-7000-8000-0000000000c7', k, 2 FROM unnest(enum_range(NULL::agent_kind)) AS k ON CONFLICT DO NOTHING;
WITH layer AS (
  SELECT g, format(E'apiVersion = "v1"\nkind = "Layer"\n\n[metadata]\nname = "l-%s"\nowner = "ops"\n\n[spec]\n'
                   'agentKind = "vector"\nprecedence = %s\nselector = { matchLabels = { %s } }\n\n'
                   '[spec.instances."sources.internal_metrics.m%s".options]\nscrape_interval_secs = 15\n\n'
                   '[spec.instances."sinks.http.s%s".options]\ninputs = ["m%s"]\nuri = "http://sink-%s.example"\n',
                   g, g, CASE WHEN g % 2 = 0 THEN format('region = "r%s"', g % 10) ELSE format('env = "e%s"', g % 3) END,
                   g, g, g, g) AS text
  FROM generate_series(1, 200) g
), blob AS (
  INSERT INTO spec_blob (tenant_id, hash, content)
    SELECT '0190c0de-0000-7000-8000-0000000000c7', sha256(convert_to(text, 'UTF8')), convert_to(text, 'UTF8') FROM layer
    ON CONFLICT DO NOTHING
)
INSERT INTO spec_object (tenant_id, kind, name, path, blob_hash, owner_team, agent_kind, valid_from)
  SELECT '0190c0de-0000-7000-8000-0000000000c7', 'Layer', 'l-' || g, 'layers/l-' || g || '.toml',
         sha256(convert_to(text, 'UTF8')), 'ops', 'vector', 2 FROM layer
  ON CONFLICT DO NOTHING;
INSERT INTO catalog_bundle (id, agent_kind, version, bundle_hash, contents)
  SELECT ('0190c0de-0000-7000-8013-' || lpad(to_hex(g), 12, '0'))::uuid, 'vector', '0.' || (58 + g), sha256(g::text::bytea), '{}'
  FROM generate_series(1, 2) g ON CONFLICT DO NOTHING;
INSERT INTO host (id, tenant_id, name, labels)
  SELECT ('0190c0de-0000-7000-8011-' || lpad(to_hex(g), 12, '0'))::uuid, '0190c0de-0000-7000-8000-0000000000c7',
         'rhost-' || lpad(g::text, 6, '0') || '.example',
         jsonb_build_object('host.name', 'rhost-' || g, 'region', 'r' || (g % 10), 'env', 'e' || (g % 3))
  FROM generate_series(1, 25000) g ON CONFLICT DO NOTHING;
INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id, version)
  SELECT ('0190c0de-0000-7000-8012-' || lpad(to_hex(g), 12, '0'))::uuid, '0190c0de-0000-7000-8000-0000000000c7',
         ('0190c0de-0000-7000-8011-' || lpad(to_hex((g - 1) / 4 + 1), 12, '0'))::uuid,
         CASE WHEN g % 4 = 0 THEN 'taldrin-agent' ELSE 'vector' END::agent_kind,
         'ragent-' || g,
         CASE WHEN g % 4 = 0 THEN '1.0.0' WHEN g % 2 = 0 THEN '0.60.0' ELSE '0.59.1' END
  FROM generate_series(1, 100000) g ON CONFLICT DO NOTHING;
ANALYZE host;
ANALYZE agent_instance;
)sql";

bench::SeededDatabase database(seed_sql);

// Composes like a renderer and lists the composed instances.
class ListingRenderer : public render::AgentKindRenderer {
 public:
  spec::RenderOutcome render(const spec::EffectiveConfig& config, const spec::AgentRenderContext&,
                             const spec::SecretVersions&) const override {
    std::string out;
    for (const auto& [key, _] : config.instances) out += key + "\n";
    return out;
  }
  bool composes_pipelines() const override { return true; }
  std::set<std::string, std::less<>> own_secrets(const spec::AgentRenderContext&) const override {
    return {};
  }
  std::string_view artifact_format() const override { return "text"; }
  std::string_view artifact_content_type() const override { return "text/plain"; }
  std::string serve(std::string_view stored, const render::ServeValues&) const override {
    return std::string(stored);
  }
  render::Diagnostics lint_artifact(std::string_view) const override { return {}; }
  td::Result<std::vector<spec::RenderInstance>, std::string> read_instances(
      std::string_view, std::string_view) const override {
    return std::vector<spec::RenderInstance>{};
  }
  bool fetches_config_with_client_certificate() const override { return true; }
};

const render::RendererTable& bench_renderers() {
  static const render::RendererTable table = [] {
    render::RendererTable t = render::builtin_renderers();
    auto stand_in = std::make_shared<ListingRenderer>();
    for (auto kind :
         {core::AgentKind::telegraf, core::AgentKind::elastic_agent, core::AgentKind::taldrin_agent,
          core::AgentKind::vector, core::AgentKind::logstash, core::AgentKind::alloy})
      if (!t.find(kind)) t.set(kind, stand_in);
    return t;
  }();
  return table;
}

controllers::ReconcileOptions bench_options(render::SpecTreeCache& cache,
                                           controllers::RenderKeyMemo& keys) {
  controllers::ReconcileOptions options;
  options.trees = &cache;
  options.keys = &keys;
  options.renderers = &bench_renderers();
  options.agent_base_url = "https://agents.example";
  options.render_threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  return options;
}

bool forget_desired_states(const store::StorePool& pool, benchmark::State& state) {
  auto done = store::transact(pool, store::TxScope::tenant(tenant), [](store::Tx& tx) {
    return tx.execute(
        "WITH a AS (UPDATE agent_instance SET desired_revision_id = NULL, desired_artifact = NULL, "
        "desired_since = NULL, sync = 'updating', sync_reason = NULL, flags = '{}' "
        "WHERE tenant_id = $1 RETURNING 1), "
        "e AS (DELETE FROM agent_status_event WHERE tenant_id = $1 RETURNING 1) "
        "SELECT (SELECT count(*) FROM a) + (SELECT count(*) FROM e)",
        tenant);
  });
  if (done) {
    done = store::transact(pool, store::TxScope::tenant(tenant), [](store::Tx& tx) {
      return tx.execute("DELETE FROM artifact WHERE tenant_id = $1", tenant);
    });
  }
  if (done) {
    // A cold pass meets a freshly enrolled fleet, not rows that the reset
    // above has just rewritten.
    auto conn = pool.pool.acquire();
    auto vacuumed = conn ? conn->execute("VACUUM (ANALYZE) agent_instance, artifact")
                         : store::StoreResult<std::int64_t>(std::unexpected(conn.error()));
    if (!vacuumed) done = std::unexpected(vacuumed.error());
  }
  if (!done) state.SkipWithError(done.error().message.c_str());
  return done.has_value();
}

std::int64_t artifact_count(const store::StorePool& pool) {
  auto n = store::transact(pool, store::TxScope::tenant(tenant), [](store::Tx& tx) {
    return tx.query_value<std::int64_t>("SELECT count(*) FROM artifact WHERE tenant_id = $1",
                                        tenant);
  });
  return n ? *n : -1;
}

void report(benchmark::State& state, const controllers::ReconcileSummary& s,
            const store::StorePool& pool) {
  state.counters["agents"] = static_cast<double>(s.agents);
  state.counters["render_keys"] = static_cast<double>(s.renders);
  state.counters["written"] = static_cast<double>(s.changed);
  state.counters["render_errors"] = static_cast<double>(s.render_errors);
  state.counters["artifacts"] = static_cast<double>(artifact_count(pool));
}

void BM_ReconcileCold(benchmark::State& state) {
  auto* pool = database.pool(state);
  if (!pool) return;
  controllers::ReconcileSummary last;
  for (auto _ : state) {
    state.PauseTiming();
    if (!forget_desired_states(*pool, state)) return;
    render::SpecTreeCache cache;  // the trees are parsed and every key computed too
    controllers::RenderKeyMemo keys;
    auto options = bench_options(cache, keys);
    state.ResumeTiming();
    auto summary = controllers::reconcile_tenant(*pool, tenant, options);
    if (!summary) {
      state.SkipWithError(summary.error().message.c_str());
      return;
    }
    last = *summary;
  }
  report(state, last, *pool);
}
BENCHMARK(BM_ReconcileCold)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);

void BM_ReconcileUnchanged(benchmark::State& state) {
  auto* pool = database.pool(state);
  if (!pool) return;
  render::SpecTreeCache cache;
  controllers::RenderKeyMemo keys;
  auto options = bench_options(cache, keys);
  if (auto first = controllers::reconcile_tenant(*pool, tenant, options); !first) {
    state.SkipWithError(first.error().message.c_str());
    return;
  }
  controllers::ReconcileSummary last;
  for (auto _ : state) {
    auto summary = controllers::reconcile_tenant(*pool, tenant, options);
    if (!summary) {
      state.SkipWithError(summary.error().message.c_str());
      return;
    }
    last = *summary;
  }
  report(state, last, *pool);
}
BENCHMARK(BM_ReconcileUnchanged)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(5);

}  // namespace
