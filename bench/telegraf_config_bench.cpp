// The poll every Telegraf agent sends at its watch interval: HEAD on its
// configuration URL. What the handler does besides HTTP: authenticating
// the caller, resolving what it should run, and remembering the answer for
// the database-less fallback. Runs on 16 threads over a pool of 32
// sessions.
//
//   BM_TelegrafHeadInstance  an enrolled instance (credential cached): two
//                            short tenant transactions, no statement of the
//                            resolution's own
//   BM_TelegrafHeadClass     a class member named by `host`: the class
//                            token looked up, then one tenant transaction
//                            (class default row and the member)
//   BM_TelegrafHeadAnswer    the in-memory part alone: member key, memory,
//                            Last-Modified text
//
// The database benchmarks need a database they may migrate and seed, as an
// ordinary role (row-level security must apply):
//   testing/pg-cluster start /tmp/td-bench
//   psql -h /tmp/td-bench/sock -U td_admin -d postgres -c 'CREATE DATABASE bench OWNER td_app'
//   export TD_BENCH_DATABASE_URL="host=/tmp/td-bench/sock dbname=bench user=td_app"
//   build/bench/bench_telegraf_config

#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "bench/bench_app_state.hpp"
#include "td-api/agent/telegraf/auth.hpp"
#include "td-api/agent/telegraf/config.hpp"

namespace {

using namespace td;
using namespace td::api;
using namespace td::api::agent::telegraf;

const std::string kCredential = "tdt_benchcredential0123456789abcdefghijklmnopqrstuvwx";
const std::string kClassToken = "tdn_benchclasstoken0123456789abcdefghijklmnopqrstuvwx";

// One tenant; an approved Telegraf instance holding kCredential; a class
// token with its class default for 1.34.0 and one member, bench-member.
constexpr std::string_view kSeed = R"sql(
SET search_path = taldrin;
SELECT set_config('taldrin.scope', 'platform', false);
DELETE FROM class_default WHERE tenant_id = '0190c0de-0000-7000-8000-0000000000c1';
DELETE FROM agent_instance WHERE tenant_id = '0190c0de-0000-7000-8000-0000000000c1';
DELETE FROM enrollment_token WHERE tenant_id = '0190c0de-0000-7000-8000-0000000000c1';
DELETE FROM artifact WHERE tenant_id = '0190c0de-0000-7000-8000-0000000000c1';
DELETE FROM host WHERE tenant_id = '0190c0de-0000-7000-8000-0000000000c1';
DELETE FROM tenant WHERE id = '0190c0de-0000-7000-8000-0000000000c1';
INSERT INTO tenant (id, slug, display_name, shard, state)
  VALUES ('0190c0de-0000-7000-8000-0000000000c1', 'telegraf-bench', 'telegraf-bench', 0, 'active');
INSERT INTO artifact (tenant_id, hash, agent_kind, content, secret_refs, size)
  SELECT '0190c0de-0000-7000-8000-0000000000c1', sha256(t::bytea), 'telegraf', '\x00', '{}', 1
  FROM unnest(ARRAY['a', 'm', 'd']) AS t;
INSERT INTO host (id, tenant_id, name, kind, availability)
  VALUES ('0190c0de-0000-7000-8000-0000000000c2', '0190c0de-0000-7000-8000-0000000000c1',
          'bench-host', 'server', 'always_on');
INSERT INTO enrollment_token (id, tenant_id, name, agent_kind, token_prefix, token_hash, mode)
  VALUES ('0190c0de-0000-7000-8000-0000000000c4', '0190c0de-0000-7000-8000-0000000000c1',
          'bench-class', 'telegraf', 'tdn_',
          sha256(convert_to('tdn_benchclasstoken0123456789abcdefghijklmnopqrstuvwx', 'UTF8')),
          'class');
INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id, approved_at, credential_hash,
                            desired_artifact, desired_since, served_artifact)
  VALUES ('0190c0de-0000-7000-8000-0000000000c3', '0190c0de-0000-7000-8000-0000000000c1',
          '0190c0de-0000-7000-8000-0000000000c2', 'telegraf', 'bench-agent', now(),
          sha256(convert_to('tdt_benchcredential0123456789abcdefghijklmnopqrstuvwx', 'UTF8')),
          sha256('a'::bytea), now(), sha256('a'::bytea));
INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id, approved_at,
                            enrollment_token_id, desired_artifact, desired_since, served_artifact)
  VALUES ('0190c0de-0000-7000-8000-0000000000c5', '0190c0de-0000-7000-8000-0000000000c1',
          '0190c0de-0000-7000-8000-0000000000c2', 'telegraf', 'bench-member', now(),
          '0190c0de-0000-7000-8000-0000000000c4', sha256('m'::bytea), now(), sha256('m'::bytea));
INSERT INTO class_default (tenant_id, enrollment_token_id, agent_version, desired_artifact,
                           desired_since)
  VALUES ('0190c0de-0000-7000-8000-0000000000c1', '0190c0de-0000-7000-8000-0000000000c4',
          '1.34.0', sha256('d'::bytea), now());
)sql";

td::bench::SeededAppState g_app(kSeed);

state::AppState* app_state(benchmark::State& state) { return g_app.get(state); }

TelegrafHeadMemory g_memory;

void head(benchmark::State& state, const std::string& token, std::optional<std::string> host) {
  auto* app = app_state(state);
  if (!app) return;
  http::Request request;
  request.method = "HEAD";
  request.headers.add("authorization", "Bearer " + token);
  request.headers.add("user-agent", "Telegraf/1.34.0 (linux)");
  const auto address = IpAddress::parse("192.0.2.10");
  for (auto _ : state) {
    auto principal = authenticate_telegraf_request_now(*app, request, agent::IdentityCheck::waived);
    if (!principal) {
      state.SkipWithError(principal.error().code.c_str());
      return;
    }
    auto resolved = resolve_telegraf_config_now(*app, *principal, request.headers, address, host);
    if (!resolved || !resolved->artifact) {
      state.SkipWithError(resolved ? "nothing to serve" : resolved.error().code.c_str());
      return;
    }
    const auto since = resolved->since.value_or(core::now());
    g_memory.remember(resolved->key, since);
    benchmark::DoNotOptimize(last_modified_value(since));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_TelegrafHeadInstance(benchmark::State& state) { head(state, kCredential, std::nullopt); }
void BM_TelegrafHeadClass(benchmark::State& state) {
  head(state, kClassToken, std::string("bench-member"));
}
BENCHMARK(BM_TelegrafHeadInstance)->Threads(16)->UseRealTime();
BENCHMARK(BM_TelegrafHeadClass)->Threads(16)->UseRealTime();

void BM_TelegrafHeadAnswer(benchmark::State& state) {
  static TelegrafHeadMemory memory;
  const auto token = core::Uuid::v7();
  const std::string host = "host-" + std::to_string(state.thread_index());
  const auto now = core::now();
  for (auto _ : state) {
    auto key = class_member_key(token, host, std::nullopt);
    memory.remember(*key, now);
    benchmark::DoNotOptimize(last_modified_value(*memory.find(*key)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TelegrafHeadAnswer)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace
