// What one pass of the suite-runs controller step costs a tenant between
// scheduler passes, in time and in statements sent to the database:
//
//   idle   a tenant without open runs and nothing left to notify (goal: 2
//          statements besides the two transactions' BEGIN, tenant settings
//          and COMMIT);
//   busy   a tenant with 20 running runs of 100 cases each, none stalled.
//
// The busy/idle ratio is the ratio of the two times. Statements are counted
// where the store hands them to libpq: this binary's own definitions of
// the sending functions count each call and pass it on.
//
//   TD_BENCH_DATABASE_URL=postgresql://td_app@/bench?host=/path/to/sock
//   build/bench/bench_suite_step

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <libpq-fe.h>

#include <atomic>
#include <string_view>

#include "bench/bench_database.hpp"
#include "td-controllers/context.hpp"
#include "td-controllers/suites/step.hpp"
#include "td-render/reconcile/tree_cache.hpp"

namespace {

std::atomic<std::int64_t> statements{0};  // everything sent
std::atomic<std::int64_t> control{0};     // BEGIN, tenant settings, COMMIT, ROLLBACK

void count(const char* text) {
  statements.fetch_add(1, std::memory_order_relaxed);
  if (text == nullptr) return;
  const std::string_view t(text);
  if (t.starts_with("BEGIN") || t.starts_with("COMMIT") || t.starts_with("ROLLBACK") ||
      t.find("set_config(") != std::string_view::npos)
    control.fetch_add(1, std::memory_order_relaxed);
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {
PGresult* PQexec(PGconn* conn, const char* query) {
  static auto real = next<PGresult* (*)(PGconn*, const char*)>("PQexec");
  if (query != nullptr && *query != '\0') count(query);
  return real(conn, query);
}
PGresult* PQexecParams(PGconn* conn, const char* command, int n, const Oid* types,
                       const char* const* values, const int* lengths, const int* formats,
                       int result_format) {
  static auto real = next<decltype(&PQexecParams)>("PQexecParams");
  count(command);
  return real(conn, command, n, types, values, lengths, formats, result_format);
}
PGresult* PQexecPrepared(PGconn* conn, const char* name, int n, const char* const* values,
                         const int* lengths, const int* formats, int result_format) {
  static auto real = next<decltype(&PQexecPrepared)>("PQexecPrepared");
  count(nullptr);
  return real(conn, name, n, values, lengths, formats, result_format);
}
int PQsendQuery(PGconn* conn, const char* query) {
  static auto real = next<decltype(&PQsendQuery)>("PQsendQuery");
  count(query);
  return real(conn, query);
}
int PQsendQueryParams(PGconn* conn, const char* command, int n, const Oid* types,
                      const char* const* values, const int* lengths, const int* formats,
                      int result_format) {
  static auto real = next<decltype(&PQsendQueryParams)>("PQsendQueryParams");
  count(command);
  return real(conn, command, n, types, values, lengths, formats, result_format);
}
int PQsendQueryPrepared(PGconn* conn, const char* name, int n, const char* const* values,
                        const int* lengths, const int* formats, int result_format) {
  static auto real = next<decltype(&PQsendQueryPrepared)>("PQsendQueryPrepared");
  count(nullptr);
  return real(conn, name, n, values, lengths, formats, result_format);
}
}

namespace {

using namespace td;

constexpr std::string_view IDLE = "0190c0de-0000-7000-8000-00000000b001";
constexpr std::string_view BUSY = "0190c0de-0000-7000-8000-00000000b002";

// Two tenants with one revision each; the busy one with 20 running runs of
// 100 cases, whose runner reported a moment ago (a day ahead, so none
// stalls while the benchmark runs).
constexpr std::string_view seed_sql = R"sql(
SELECT set_config('taldrin.scope', 'platform', false);
INSERT INTO tenant (id, slug, display_name, shard, limits) VALUES
  ('0190c0de-0000-7000-8000-00000000b001', 'suite-idle', 'idle', 0, '{}'),
  ('0190c0de-0000-7000-8000-00000000b002', 'suite-busy', 'busy', 0, '{}')
  ON CONFLICT DO NOTHING;
INSERT INTO app_user (id, issuer, subject, display_name)
  VALUES ('0190c0de-0000-7000-8000-00000000b0aa', 'local', 'suite-bench', 'Bench')
  ON CONFLICT DO NOTHING;
INSERT INTO spec_revision (tenant_id, id, tree_hash, message)
  SELECT t, 1, '\x00', 'bench' FROM unnest(ARRAY['0190c0de-0000-7000-8000-00000000b001',
    '0190c0de-0000-7000-8000-00000000b002']::uuid[]) t ON CONFLICT DO NOTHING;
INSERT INTO spec_blob (tenant_id, hash, content)
  VALUES ('0190c0de-0000-7000-8000-00000000b002', '\x01', 'test') ON CONFLICT DO NOTHING;
INSERT INTO suite_run (id, tenant_id, suite_name, source, revision_id, requested_by, request_hash,
                       queue_timeout_s, state, started_at)
  SELECT ('0190c0de-0000-7000-8041-' || lpad(to_hex(r), 12, '0'))::uuid,
         '0190c0de-0000-7000-8000-00000000b002', 'nightly', 'revision', 1,
         '0190c0de-0000-7000-8000-00000000b0aa', '\x02', 600, 'running', now()
  FROM generate_series(1, 20) r ON CONFLICT DO NOTHING;
INSERT INTO suite_run_case (id, tenant_id, run_id, test_name, test_path, test_blob, script_hash,
                            desktop, eligible, agent_instance_id, attempt, state, claimed_at,
                            started_at, last_seen_at, seq)
  SELECT ('0190c0de-0000-7000-8042-' || lpad(to_hex(r * 1000 + c), 12, '0'))::uuid,
         '0190c0de-0000-7000-8000-00000000b002',
         ('0190c0de-0000-7000-8041-' || lpad(to_hex(r), 12, '0'))::uuid,
         'test-' || c, 'tests/t' || c || '.toml', '\x01', '\x03', false, '{}'::uuid[],
         NULL, 1, 'running', now(), now(), now() + interval '1 day', c
  FROM generate_series(1, 20) r, generate_series(1, 100) c ON CONFLICT DO NOTHING;
)sql";

bench::SeededDatabase database(seed_sql);

void run_passes(benchmark::State& state, std::string_view tenant_text) {
  auto* pool = database.pool(state);
  if (pool == nullptr) return;
  const auto tenant = *core::Uuid::parse(tenant_text);
  controllers::ControllerContext context(*pool, nullptr);
  controllers::suites::SuiteStepState step;
  step.trees = &render::process_spec_tree_cache();
  // Between scheduler passes: the gate was taken a moment ago.
  (void)step.take_schedule_turn(tenant);
  if (auto warm = controllers::suites::run_suite_runs_step(context, step, tenant); !warm) {
    state.SkipWithError(warm.error().message.c_str());
    return;
  }
  const auto sent_before = statements.load();
  const auto control_before = control.load();
  for (auto _ : state) {
    auto pass = controllers::suites::run_suite_runs_step(context, step, tenant);
    if (!pass) {
      state.SkipWithError(pass.error().message.c_str());
      return;
    }
  }
  const auto n = static_cast<double>(state.iterations());
  const auto sent = static_cast<double>(statements.load() - sent_before);
  const auto ctl = static_cast<double>(control.load() - control_before);
  state.counters["statements"] = sent / n;
  state.counters["queries"] = (sent - ctl) / n;
}

void BM_IdleTenantPass(benchmark::State& state) { run_passes(state, IDLE); }
BENCHMARK(BM_IdleTenantPass)->Unit(benchmark::kMicrosecond);

void BM_BusyTenantPass(benchmark::State& state) { run_passes(state, BUSY); }
BENCHMARK(BM_BusyTenantPass)->Unit(benchmark::kMicrosecond);

}  // namespace
