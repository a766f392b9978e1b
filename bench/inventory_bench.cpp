// The inventory on a tenant of 100,000 hosts, each with one agent (seen at
// a time of its own, reporting from an address of its own): the host list
// as its handler answers it (limit 100, every sort, the first page and one
// half way down) beside the store's page and count of the same filter;
// the label values of one key as their handler answers them beside a bare
// aggregate of that key's values; and a network zone's creation with the
// re-application of its labels over 1,000 and over 10,000 hosts (in a
// transaction that is rolled back, so every run starts alike).
//
// Needs a database that td_app owns (it migrates it and fills it once):
//   testing/pg-cluster start /tmp/td-bench
//   psql -h /tmp/td-bench/sock -U td_admin -d postgres -c 'CREATE DATABASE bench OWNER td_app'
//   export TD_BENCH_DATABASE_URL="host=/tmp/td-bench/sock dbname=bench user=td_app"
//   build/bench/bench_inventory

#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bench/bench_app_state.hpp"
#include "bench/bench_database.hpp"
#include "td-api/app/assembly.hpp"
#include "td-api/auth/tenant_context.hpp"
#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/cursor.hpp"
#include "td-api/common/host_filter.hpp"
#include "td-api/mgmt/hosts/hosts.hpp"
#include "td-api/mgmt/hosts/inventory.hpp"
#include "td-api/state/app_state.hpp"
#include "td-store/inventory.hpp"
#include "td-store/network_zones.hpp"

namespace {

using namespace td::store;
using td::api::auth::TenantAuth;

const Uuid tenant = *Uuid::parse("0190c0de-0000-7000-8000-0000000000d1");
const Uuid user = *Uuid::parse("0190c0de-0000-7000-8003-0000000000d2");

// Hosts 1 … 1,000 report from 10.1.0.0/16, 1,001 … 11,000 from 10.2.0.0/16,
// the rest from 10.64.0.0/10; a third are owned by one of four teams.
constexpr std::string_view seed_sql = R"sql(
SELECT set_config('taldrin.scope', 'platform', false);
INSERT INTO tenant (id, slug, display_name, shard) VALUES ('0190c0de-0000-7000-8000-0000000000d1', 'inventory', 'inventory', 0)
  ON CONFLICT DO NOTHING;
INSERT INTO app_user (id, issuer, subject, display_name)
  VALUES ('0190c0de-0000-7000-8003-0000000000d2', 'local', 'bench-admin', 'Admin') ON CONFLICT DO NOTHING;
INSERT INTO tenant_member (tenant_id, user_id, source)
  VALUES ('0190c0de-0000-7000-8000-0000000000d1', '0190c0de-0000-7000-8003-0000000000d2', 'local') ON CONFLICT DO NOTHING;
INSERT INTO role_binding (id, tenant_id, user_id, role, scope_kind)
  SELECT '0190c0de-0000-7000-8005-0000000000d3', '0190c0de-0000-7000-8000-0000000000d1',
         '0190c0de-0000-7000-8003-0000000000d2', 'admin', 'tenant'
  WHERE NOT EXISTS (SELECT 1 FROM role_binding WHERE id = '0190c0de-0000-7000-8005-0000000000d3');
INSERT INTO team (id, tenant_id, slug, display_name, source)
  SELECT ('0190c0de-0000-7000-8006-' || lpad(to_hex(g), 12, '0'))::uuid, '0190c0de-0000-7000-8000-0000000000d1',
         'team-' || g, 'team-' || g, 'local'
  FROM generate_series(1, 4) g ON CONFLICT DO NOTHING;
INSERT INTO host (id, tenant_id, name, kind, owner_team_id, labels)
  SELECT ('0190c0de-0000-7000-8001-' || lpad(to_hex(g), 12, '0'))::uuid, '0190c0de-0000-7000-8000-0000000000d1',
         'host-' || lpad(g::text, 6, '0') || '.example',
         (ARRAY['server', 'client', 'pod'])[g % 3 + 1]::host_kind,
         CASE WHEN g % 3 = 0 THEN ('0190c0de-0000-7000-8006-' || lpad(to_hex(g % 4 + 1), 12, '0'))::uuid END,
         jsonb_build_object('host.name', 'host-' || lpad(g::text, 6, '0') || '.example',
                            'stage', (ARRAY['prod', 'test', 'dev', 'staging'])[g % 4 + 1],
                            'rack', 'r' || (g % 500),
                            'env', CASE WHEN g % 3 = 0 THEN 'prod' ELSE 'dev' END)
  FROM generate_series(1, 100000) g ON CONFLICT DO NOTHING;
INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id, last_seen_at, last_source_ip)
  SELECT ('0190c0de-0000-7000-8002-' || lpad(to_hex(g), 12, '0'))::uuid, '0190c0de-0000-7000-8000-0000000000d1',
         ('0190c0de-0000-7000-8001-' || lpad(to_hex(g), 12, '0'))::uuid,
         (ARRAY['telegraf', 'vector', 'alloy'])[g % 3 + 1]::agent_kind, 'agent-' || md5(g::text),
         CASE WHEN g % 7 <> 0 THEN now() - make_interval(secs => (g * 7919) % 86400) END,
         CASE WHEN g <= 1000 THEN '10.1.0.0'::inet + g
              WHEN g <= 11000 THEN '10.2.0.0'::inet + (g - 1000)
              ELSE '10.64.0.0'::inet + g END
  FROM generate_series(1, 100000) g ON CONFLICT DO NOTHING;
ANALYZE host;
ANALYZE agent_instance;
ANALYZE team;
)sql";

// The application state and an administrator of the tenant.
class Inventory {
 public:
  std::optional<TenantAuth> caller(benchmark::State& state) {
    auto app = apps_.shared(state);
    if (!app) return std::nullopt;
    TenantAuth auth;
    auth.state = app;
    auth.tenant.id = tenant;
    auth.principal.user.id = user;
    auth.principal.user.kind = "human";
    return auth;
  }

 private:
  td::bench::SeededAppState apps_{seed_sql, 8};
};

Inventory inventory;

constexpr const char* SORTS[] = {"name", "kind", "owner", "-last_seen_at"};
constexpr std::int64_t PAGE = 100;
constexpr std::int64_t DEEP_ROW = 50'000;

// The cursor of the row DEEP_ROW in the sort's order, as a page before it
// would have handed it over.
std::optional<std::string> deep_cursor(TenantAuth& auth, const PageSort& sort) {
  auto tx = td::api::auth::open_tenant_transaction(auth);
  if (!tx) return std::nullopt;
  auto query =
      td::api::common::start_host_query_filter<HostRowsTag>(auth, td::api::auth::Action::host_read);
  auto rows = list_host_page(*tx, query, sort, DEEP_ROW);
  if (!rows || rows->empty()) return std::nullopt;
  return td::api::common::encode_page_cursor(td::api::common::format_sort_spec(sort),
                                             rows->back().sort_key, rows->back().id);
}

// Arg 0: the sort's index; arg 1: 0 first page, 1 a page half way down.
void BM_HostListPage(benchmark::State& state) {
  auto auth = inventory.caller(state);
  if (!auth) return;
  td::api::HostListQuery query;
  query.sort = SORTS[state.range(0)];
  td::core::api::PageQuery page;
  page.limit = PAGE;
  if (state.range(1)) page.cursor = deep_cursor(*auth, *resolve_host_sort_column(*query.sort));
  for (auto _ : state) {
    auto answer = td::api::mgmt::hosts::list_hosts(*auth, query, page);
    if (!answer) state.SkipWithError(answer.error().code.c_str());
    benchmark::DoNotOptimize(answer);
  }
}

// The store's count and page of the same filter, in one tenant transaction.
void BM_HostListStore(benchmark::State& state) {
  auto auth = inventory.caller(state);
  if (!auth) return;
  auto sort = *resolve_host_sort_column(SORTS[state.range(0)]);
  std::optional<td::api::common::CursorKeys> cursor;
  if (state.range(1)) {
    cursor = *td::api::common::decode_list_cursor_keys(deep_cursor(*auth, sort),
                                                       td::api::common::format_sort_spec(sort))
                  .value();
  }
  for (auto _ : state) {
    auto tx = td::api::auth::open_tenant_transaction(*auth);
    auto query = td::api::common::start_host_query_filter<HostRowsTag>(
        *auth, td::api::auth::Action::host_read);
    auto total = count_host_page(*tx, query);
    if (cursor) td::api::common::push_keyset_condition(query, sort, cursor->key, cursor->id);
    auto rows = list_host_page(*tx, query, sort, PAGE + 1);
    if (!total || !rows) state.SkipWithError("store read failed");
    benchmark::DoNotOptimize(rows);
    (void)tx->commit();
  }
}

void host_list_args(benchmark::internal::Benchmark* b) {
  for (int sort = 0; sort < 4; ++sort)
    for (int deep = 0; deep < 2; ++deep) b->Args({sort, deep});
}

BENCHMARK(BM_HostListPage)->Apply(host_list_args)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HostListStore)->Apply(host_list_args)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LabelValues(benchmark::State& state) {
  auto auth = inventory.caller(state);
  if (!auth) return;
  td::api::LabelValuesQuery query;
  query.key = "rack";
  for (auto _ : state) {
    auto answer = td::api::mgmt::hosts::list_label_values(*auth, query);
    if (!answer) state.SkipWithError(answer.error().code.c_str());
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_LabelValues)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LabelValuesBareAggregate(benchmark::State& state) {
  auto auth = inventory.caller(state);
  if (!auth) return;
  for (auto _ : state) {
    auto tx = td::api::auth::open_tenant_transaction(*auth);
    auto rows = tx->query(
        "SELECT labels ->> 'rack', count(*) FROM host WHERE tenant_id = $1 AND labels ? 'rack' "
        "GROUP BY 1 ORDER BY 1",
        tenant);
    if (!rows) state.SkipWithError("aggregate failed");
    benchmark::DoNotOptimize(rows);
    (void)tx->commit();
  }
}
BENCHMARK(BM_LabelValuesBareAggregate)->Unit(benchmark::kMillisecond)->UseRealTime();

// Arg: 1 for the network of 1,000 hosts, 2 for the one of 10,000.
void BM_ZoneCreate(benchmark::State& state) {
  auto auth = inventory.caller(state);
  if (!auth) return;
  const auto network = *InetAddress::parse(state.range(0) == 1 ? "10.1.0.0/16" : "10.2.0.0/16");
  std::int64_t changed = 0;
  for (auto _ : state) {
    auto tx = begin_tenant_tx(auth->state->db, tenant);
    auto zone = insert_network_zone(*tx, tenant, Uuid::v7(), network, {{"zone", "bench"}});
    auto count = reapply_zone_labels(*tx, tenant, network);
    if (!zone || !count) state.SkipWithError("zone create failed");
    changed = count ? *count : 0;
    // Dropped: rolled back, so the next run starts from the same hosts.
  }
  state.counters["hosts_changed"] = static_cast<double>(changed);
}
BENCHMARK(BM_ZoneCreate)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
