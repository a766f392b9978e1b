// The dry run of an inventory push: planning N records against a tenant of
// N hosts, one vector agent each, and working out the run's effect, for
// N = 1,000 and N = 10,000. Every record moves its host's "rack" label
// (set by an earlier push) to another of 20 racks; one layer selects each
// rack, so the agents fall into 20 render classes and the effect should
// render 20 times however many agents it reaches. The goal: the 10,000
// case costs at most 12 times the 1,000 one. Counters: records, hosts
// changed, agents changed, renders (per pass).
//
// The vector agents are rendered by a stand-in that composes their layers
// and lists the instances, and counts its renders.
//
// Needs a database that td_app owns (it migrates it and fills it once):
//   testing/pg-cluster start /tmp/td-bench
//   psql -h /tmp/td-bench/sock -U td_admin -d postgres -c 'CREATE DATABASE bench OWNER td_app'
//   export TD_BENCH_DATABASE_URL="host=/tmp/td-bench/sock dbname=bench user=td_app"
//   build/bench/bench_inventory_push

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json/parse.hpp>

#include "bench/bench_database.hpp"
#include "td-api/connections/inventory/plan.hpp"
#include "td-api/connections/runs/effect.hpp"
#include "td-store/pg/db.hpp"
#include "testing/test_renderers.hpp"

namespace {

using namespace td;

constexpr int kRacks = 20;

// A tenant of `hosts` hosts: its id and the prefix of its host and agent ids.
struct Fleet {
  int hosts;
  const char* tenant;
  const char* id_prefix;  // four hex digits
};
constexpr Fleet kFleets[] = {
    {1000, "0190c0de-0000-7000-8000-0000000000e1", "8e01"},
    {10000, "0190c0de-0000-7000-8000-0000000000e2", "8e02"},
};

// Revision 2 holds one vector layer per rack. Host g carries the
// inventory label rack = "r<(g + 1) mod 20>" and one vector agent.
std::string fleet_sql(const Fleet& f) {
  return fmt::format(R"sql(
INSERT INTO tenant (id, slug, display_name, shard) VALUES ('{t}', 'inventory-bench-{n}', 'inventory-bench-{n}', 0)
  ON CONFLICT DO NOTHING;
INSERT INTO tenant_counter (tenant_id, name, value) VALUES ('{t}', 'revision', 2) ON CONFLICT DO NOTHING;
INSERT INTO spec_revision (tenant_id, id, tree_hash, message)
  SELECT '{t}', g, '\x00', 'r' || g FROM generate_series(1, 2) g ON CONFLICT DO NOTHING;
INSERT INTO release (tenant_id, agent_kind, revision_id)
  SELECT '{t}', k, 2 FROM unnest(enum_range(NULL::agent_kind)) AS k ON CONFLICT DO NOTHING;
WITH layer AS (
  SELECT g, format(E'apiVersion = "v1"\nkind = "Layer"\n\n[metadata]\nname = "rack-%s"\nowner = "ops"\n\n[spec]\n'
                   'agentKind = "vector"\nprecedence = %s\nselector = {{ matchLabels = {{ rack = "r%s" }} }}\n\n'
                   '[spec.instances."sources.internal_metrics.m%s".options]\nscrape_interval_secs = 15\n\n'
                   '[spec.instances."sinks.http.s%s".options]\ninputs = ["m%s"]\nuri = "http://sink-%s.example"\n',
                   g, g + 1, g, g, g, g, g) AS text
  FROM generate_series(0, {racks} - 1) g
), blob AS (
  INSERT INTO spec_blob (tenant_id, hash, content)
    SELECT '{t}', sha256(convert_to(text, 'UTF8')), convert_to(text, 'UTF8') FROM layer
    ON CONFLICT DO NOTHING
)
INSERT INTO spec_object (tenant_id, kind, name, path, blob_hash, owner_team, agent_kind, valid_from)
  SELECT '{t}', 'Layer', 'rack-' || g, 'layers/rack-' || g || '.toml',
         sha256(convert_to(text, 'UTF8')), 'ops', 'vector', 2 FROM layer
  ON CONFLICT DO NOTHING;
INSERT INTO host (id, tenant_id, name, labels)
  SELECT ('0190c0de-0000-7000-{p}-' || lpad(to_hex(g), 12, '0'))::uuid, '{t}',
         'inv-' || lpad(g::text, 6, '0') || '.example', jsonb_build_object('rack', 'r' || ((g + 1) % {racks}))
  FROM generate_series(1, {n}) g ON CONFLICT DO NOTHING;
INSERT INTO host_label (tenant_id, host_id, source, key, value)
  SELECT '{t}', ('0190c0de-0000-7000-{p}-' || lpad(to_hex(g), 12, '0'))::uuid, 'inventory', 'rack',
         'r' || ((g + 1) % {racks})
  FROM generate_series(1, {n}) g ON CONFLICT DO NOTHING;
INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id, version)
  SELECT ('0190c0de-0000-7000-{p}-1' || lpad(to_hex(g), 11, '0'))::uuid, '{t}',
         ('0190c0de-0000-7000-{p}-' || lpad(to_hex(g), 12, '0'))::uuid, 'vector', 'inv-agent-' || g, '0.60.0'
  FROM generate_series(1, {n}) g ON CONFLICT DO NOTHING;
)sql",
                     fmt::arg("t", f.tenant), fmt::arg("n", f.hosts), fmt::arg("p", f.id_prefix),
                     fmt::arg("racks", kRacks));
}

const std::string& seed_sql() {
  static const std::string sql = [] {
    std::string out = "SELECT set_config('taldrin.scope', 'platform', false);\n";
    for (const auto& fleet : kFleets) out += fleet_sql(fleet);
    out += "ANALYZE host;\nANALYZE host_label;\nANALYZE agent_instance;\n";
    return out;
  }();
  return sql;
}

bench::SeededDatabase database(seed_sql());

class CountingRenderer : public td::testing::KeyListingRenderer {
 public:
  spec::RenderOutcome render(const spec::EffectiveConfig& config,
                             const spec::AgentRenderContext& context,
                             const spec::SecretVersions& secrets) const override {
    renders.fetch_add(1, std::memory_order_relaxed);
    return KeyListingRenderer::render(config, context, secrets);
  }
  mutable std::atomic<std::uint64_t> renders{0};
};

// The push: every host's record moves it to the rack before the one it is in.
std::vector<api::InputRecord> push_records(int hosts) {
  std::vector<api::InputRecord> records;
  records.reserve(static_cast<std::size_t>(hosts));
  for (int g = 1; g <= hosts; ++g)
    records.push_back(api::InputRecord{fmt::format("inv-{:06}.example", g), std::nullopt,
                                       std::map<std::string, std::string>{
                                           {"rack", fmt::format("r{}", g % kRacks)}},
                                       std::nullopt});
  return records;
}

void BM_InventoryPushPlanAndEffect(benchmark::State& state) {
  auto* pool = database.pool(state);
  if (!pool) return;
  const Fleet& fleet = kFleets[state.range(0)];
  const auto tenant = *core::Uuid::parse(fleet.tenant);
  const auto records = push_records(fleet.hosts);
  const std::vector<std::string> keys = {"rack"};
  store::ConnectionRecord connection;
  connection.config = boost::json::parse(R"({"match":"name"})");

  auto counting = std::make_shared<CountingRenderer>();
  render::RendererTable table = render::builtin_renderers();
  table.set(core::AgentKind::vector, counting);
  render::PlanRendering rendering;
  rendering.agent_base_url = "https://agents.example";
  rendering.renderers = &table;
  // The server's tree cache lives as long as the process: warm it once.
  render::SpecTreeCache cache;

  auto pass = [&]() -> store::StoreResult<api::Effect> {
    // Nothing is written: the transaction is dropped, not committed.
    auto tx = store::begin_scoped_tx(*pool, store::TxScope::tenant(tenant));
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto plan = api::connections::plan_inventory_records(*tx, tenant, connection, keys, records);
    if (!plan) return std::unexpected(std::move(plan.error()));
    return api::connections::compute_connection_run_effect(*tx, cache, rendering, tenant, keys,
                                                           *plan);
  };
  if (auto warm = pass(); !warm) {
    state.SkipWithError(warm.error().message.c_str());
    return;
  }

  api::Effect last;
  std::uint64_t renders = 0;
  for (auto _ : state) {
    const auto before = counting->renders.load();
    auto effect = pass();
    if (!effect) {
      state.SkipWithError(effect.error().message.c_str());
      return;
    }
    renders = counting->renders.load() - before;
    last = std::move(*effect);
  }
  state.counters["records"] = static_cast<double>(fleet.hosts);
  state.counters["hosts_changed"] = static_cast<double>(last.hosts_changed);
  state.counters["agents_changed"] = static_cast<double>(last.agents_changed);
  state.counters["renders"] = static_cast<double>(renders);
}
BENCHMARK(BM_InventoryPushPlanAndEffect)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("fleet")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
