// What an operator's quarantine costs, as the handlers run it, against what
// the bare work costs in the same run:
//
//   - one quarantine_agent_instance (tenant transaction, load of the agent
//     the caller may see, authorization, the update, the reconcile
//     notification, the audit append that commits, the change event)
//     against a bare tenant transaction with one UPDATE of the agent's row
//     and one audit append (goal: at most 2x);
//   - a bulk quarantine of 1,000 agents against 1,000 single calls of
//     quarantine_agent_instance (goal: at most 1.1x).
//
// The functions are called on this thread as the blocking pool calls them,
// with the request's context of a tenant administrator. Every call writes
// an audit event, so the tenant's chain grows while the benchmark runs.
//
// Needs a database that td_app owns (it migrates it and fills it once):
//   testing/pg-cluster start /tmp/td-bench
//   psql -h /tmp/td-bench/sock -U td_admin -d postgres -c 'CREATE DATABASE bench OWNER td_app'
//   export TD_BENCH_DATABASE_URL="host=/tmp/td-bench/sock dbname=bench user=td_app"
//   build/bench/bench_agent_actions

#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "bench/bench_app_state.hpp"
#include "td-api/app/assembly.hpp"
#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/audit.hpp"
#include "td-api/mgmt/agents/actions.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/api/agents.hpp"

namespace {

using namespace td;
using store::Uuid;

const Uuid actions_tenant = *Uuid::parse("0190c0de-0000-7000-8000-0000000000a1");
const Uuid admin_user = *Uuid::parse("0190c0de-0000-7000-8000-0000000000aa");
constexpr int bulk_size = 1000;

// The agent of number `n` (1 to 1,001; the last one is for single calls).
Uuid agent_id(int n) {
  return *Uuid::parse(fmt::format("0190c0de-0000-7000-8032-{:012x}", n));
}

// One tenant with an administrator and 1,001 approved Vector agents, one
// per host.
constexpr std::string_view seed_sql = R"sql(
SELECT set_config('taldrin.scope', 'platform', false);
INSERT INTO tenant (id, slug, display_name, shard, limits) VALUES
  ('0190c0de-0000-7000-8000-0000000000a1', 'actions', 'actions', 0, '{"api_rate":1000000}')
  ON CONFLICT DO NOTHING;
INSERT INTO tenant_counter (tenant_id, name, value)
  SELECT '0190c0de-0000-7000-8000-0000000000a1', c, 0
  FROM unnest(ARRAY['revision', 'change_set', 'rollout', 'audit']) c ON CONFLICT DO NOTHING;
INSERT INTO app_user (id, issuer, subject, display_name)
  VALUES ('0190c0de-0000-7000-8000-0000000000aa', 'local', 'actions-admin', 'Admin')
  ON CONFLICT DO NOTHING;
INSERT INTO tenant_member (tenant_id, user_id, source)
  VALUES ('0190c0de-0000-7000-8000-0000000000a1', '0190c0de-0000-7000-8000-0000000000aa', 'local')
  ON CONFLICT DO NOTHING;
INSERT INTO role_binding (id, tenant_id, user_id, role, scope_kind)
  SELECT gen_random_uuid(), '0190c0de-0000-7000-8000-0000000000a1',
         '0190c0de-0000-7000-8000-0000000000aa', 'admin', 'tenant'
  WHERE NOT EXISTS (SELECT 1 FROM role_binding WHERE tenant_id = '0190c0de-0000-7000-8000-0000000000a1');
INSERT INTO host (id, tenant_id, name)
  SELECT ('0190c0de-0000-7000-8031-' || lpad(to_hex(g), 12, '0'))::uuid,
         '0190c0de-0000-7000-8000-0000000000a1', 'host-' || g
  FROM generate_series(1, 1001) g ON CONFLICT DO NOTHING;
INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id, approved_at)
  SELECT ('0190c0de-0000-7000-8032-' || lpad(to_hex(g), 12, '0'))::uuid,
         '0190c0de-0000-7000-8000-0000000000a1',
         ('0190c0de-0000-7000-8031-' || lpad(to_hex(g), 12, '0'))::uuid, 'vector',
         'agent-' || g, now()
  FROM generate_series(1, 1001) g ON CONFLICT DO NOTHING;
ANALYZE host;
ANALYZE agent_instance;
)sql";


bench::SeededAppState app(seed_sql, 4);

// The bare work: a tenant transaction, one UPDATE of the agent's row and
// one audit append that commits it.
void BM_BareUpdateAndAudit(benchmark::State& state) {
  if (!app.get(state)) return;
  auto auth = app.caller(actions_tenant, admin_user);
  const Uuid agent = agent_id(bulk_size + 1);
  for (auto _ : state) {
    auto tx = api::auth::open_tenant_transaction(auth);
    if (!tx) {
      state.SkipWithError("no transaction");
      return;
    }
    auto updated = tx->execute(
        "UPDATE agent_instance SET quarantined_at = coalesce(quarantined_at, now()), "
        "quarantine_reason = $3 WHERE tenant_id = $1 AND id = $2",
        actions_tenant, agent, std::string("bench"));
    if (!updated || *updated != 1) {
      state.SkipWithError("no row updated");
      return;
    }
    boost::json::object details;
    details["reason"] = "bench";
    auto done = api::common::append_audit_and_commit(std::move(*tx), auth, "agent.quarantine",
                                                     "agent", agent, std::move(details));
    if (!done) {
      state.SkipWithError("audit append failed");
      return;
    }
  }
}
BENCHMARK(BM_BareUpdateAndAudit)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_QuarantineOne(benchmark::State& state) {
  if (!app.get(state)) return;
  auto auth = app.caller(actions_tenant, admin_user);
  const std::string agent = agent_id(bulk_size + 1).to_string();
  for (auto _ : state) {
    auto done = api::mgmt::agents::quarantine_agent_instance(auth, agent, "bench");
    if (!done) {
      state.SkipWithError(done.error().code.c_str());
      return;
    }
  }
}
BENCHMARK(BM_QuarantineOne)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 1,000 single calls, one after another, as 1,000 requests would make them.
void BM_QuarantineSingles1000(benchmark::State& state) {
  if (!app.get(state)) return;
  auto auth = app.caller(actions_tenant, admin_user);
  std::vector<std::string> ids;
  for (int n = 1; n <= bulk_size; ++n) ids.push_back(agent_id(n).to_string());
  for (auto _ : state) {
    for (const auto& id : ids) {
      auto done = api::mgmt::agents::quarantine_agent_instance(auth, id, "bench");
      if (!done) {
        state.SkipWithError(done.error().code.c_str());
        return;
      }
    }
  }
}
BENCHMARK(BM_QuarantineSingles1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BulkQuarantine1000(benchmark::State& state) {
  if (!app.get(state)) return;
  auto auth = app.caller(actions_tenant, admin_user);
  api::AgentBulk body;
  body.action = api::AgentBulkAction::quarantine;
  body.reason = "bench";
  for (int n = 1; n <= bulk_size; ++n) body.ids.push_back(agent_id(n));
  for (auto _ : state) {
    auto answer = api::mgmt::agents::bulk_agents(auth, body);
    if (!answer || answer->status != 200) {
      state.SkipWithError(answer ? "not 200" : answer.error().code.c_str());
      return;
    }
    // Every item succeeded: a problem would have written more than null.
    if (answer->body.find("\"problem\":{") != std::string::npos) {
      state.SkipWithError("an agent failed");
      return;
    }
    benchmark::DoNotOptimize(answer->body.data());
  }
}
BENCHMARK(BM_BulkQuarantine1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
