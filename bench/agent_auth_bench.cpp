// Authenticating agent requests, as every agent request does first: the
// bearer credential's digest looked up (in the per-process cache, or by a
// platform query on a miss), the tenant read, the agent row read in its
// tenant. Runs on 16 threads over a pool of 32 sessions.
//
//   BM_AgentAuthCacheHit   the credential's entry is fresh: two short tenant
//                          transactions (tenant, agent row)
//   BM_AgentAuthCacheMiss  the cache is emptied before each request: the
//                          platform lookup as well
//   BM_CredentialCacheLookup  the cache alone (no database)
//
// The database benchmarks need a database they may migrate and seed, as an
// ordinary role (row-level security must apply):
//   export TD_BENCH_DATABASE_URL="postgresql://td_app@/bench?host=/tmp/td-bench/sock"
//   build/bench/bench_agent_auth

#include <benchmark/benchmark.h>

#include <mutex>
#include <optional>
#include <string>

#include "bench/bench_app_state.hpp"
#include "td-api/agent/auth.hpp"
#include "td-api/agent/credential_cache.hpp"

namespace {

using namespace td;
using namespace td::api;

const std::string kCredential = "tdv_benchcredential0123456789abcdefghijklmnopqrstuvwx";

// One tenant, one host, one Vector agent holding kCredential.
constexpr std::string_view kSeed = R"sql(
SET search_path = taldrin;
DELETE FROM agent_instance WHERE tenant_id = '0190c0de-0000-7000-8000-0000000000b1';
DELETE FROM host WHERE tenant_id = '0190c0de-0000-7000-8000-0000000000b1';
DELETE FROM tenant_counter WHERE tenant_id = '0190c0de-0000-7000-8000-0000000000b1';
DELETE FROM tenant WHERE id = '0190c0de-0000-7000-8000-0000000000b1';
INSERT INTO tenant (id, slug, display_name, shard, state)
  VALUES ('0190c0de-0000-7000-8000-0000000000b1', 'agent-bench', 'agent-bench', 0, 'active');
SELECT set_config('taldrin.scope', 'platform', false);
INSERT INTO host (id, tenant_id, name, kind, availability)
  VALUES ('0190c0de-0000-7000-8000-0000000000b2', '0190c0de-0000-7000-8000-0000000000b1',
          'bench-host', 'server', 'always_on');
INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id, approved_at, credential_hash)
  VALUES ('0190c0de-0000-7000-8000-0000000000b3', '0190c0de-0000-7000-8000-0000000000b1',
          '0190c0de-0000-7000-8000-0000000000b2', 'vector', 'bench-agent', now(),
          sha256(convert_to('tdv_benchcredential0123456789abcdefghijklmnopqrstuvwx', 'UTF8')));
)sql";

td::bench::SeededAppState g_app(kSeed);

state::AppState* app_state(benchmark::State& state) { return g_app.get(state); }

void authenticate(benchmark::State& state, bool clear_cache) {
  auto* app = app_state(state);
  if (!app) return;
  http::Request request;
  request.headers.add("authorization", "Bearer " + kCredential);
  for (auto _ : state) {
    if (clear_cache) app->credential_cache->clear();
    auto auth = agent::authenticate_agent_request_now(*app, request, core::AgentKind::vector,
                                                      agent::IdentityCheck::required);
    if (!auth) {
      state.SkipWithError(auth.error().code.c_str());
      return;
    }
    benchmark::DoNotOptimize(auth);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_AgentAuthCacheHit(benchmark::State& state) { authenticate(state, false); }
void BM_AgentAuthCacheMiss(benchmark::State& state) { authenticate(state, true); }
BENCHMARK(BM_AgentAuthCacheHit)->Threads(16)->UseRealTime();
BENCHMARK(BM_AgentAuthCacheMiss)->Threads(16)->UseRealTime();

void BM_CredentialCacheLookup(benchmark::State& state) {
  static agent::AgentCredentialCache cache;
  static std::once_flag once;
  std::call_once(once, [] {
    for (std::uint32_t i = 0; i < 10'000; ++i) {
      auto digest = core::sha256(std::to_string(i));
      cache.insert(digest, {core::Uuid::v7(), core::Uuid::v7()});
    }
  });
  const auto digest = core::sha256(std::to_string(state.thread_index() * 7));
  for (auto _ : state) benchmark::DoNotOptimize(cache.lookup(digest));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CredentialCacheLookup)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace
