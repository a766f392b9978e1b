// A target-set detail page of a 20,000-target version through the real
// management application (GET /api/v1/targets/{name}: the head tree, the
// set's view, the latest version inflated and parsed, the first page of
// 500 targets written), against inflating and parsing that version's
// stored content alone. Goal: the page takes at most twice as long as the
// inflation and parse, in the same run (`page_per_parse`).
//
// Needs a database it may migrate and seed, as an ordinary role (row-level
// security must apply):
//   export TD_BENCH_DATABASE_URL="postgresql://td_app@/bench?host=/tmp/td-bench/sock"
//   build/bench/bench_target_sets

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "bench/served_management.hpp"
#include "td-store/artifacts.hpp"
#include "td-store/targets.hpp"
#include "testing/spec_revision.hpp"

namespace {

using namespace td;
using namespace td::bench;

constexpr int kTargets = 20'000;

ServedManagement served;
store::Bytes stored_content;

std::vector<store::Endpoint> members() {
  std::vector<store::Endpoint> out;
  out.reserve(kTargets);
  for (int i = 0; i < kTargets; ++i) {
    store::Endpoint e;
    e.address = fmt::format("10.{}.{}.{}", i / 65536, (i / 256) % 256, i % 256);
    e.key = e.address;
    e.name = fmt::format("web-{:05}.shop.example", i);
    e.attrs = boost::json::object{{"site", i % 2 ? "fra" : "ams"}, {"rack", i % 40}};
    out.push_back(std::move(e));
  }
  return out;
}

std::expected<void, std::string> seed(store::StorePool& pool) {
  auto done = store::transact(
      pool, store::TxScope::tenant(kTenant), [&](store::Tx& tx) -> store::StoreResult<void> {
        auto existing = tx.query_value<std::int64_t>(
            "SELECT count(*) FROM target_set_version WHERE tenant_id = $1 AND name = 'web'",
            kTenant);
        if (!existing) return std::unexpected(existing.error());
        if (*existing == 0) {
          if (auto c = tx.execute("INSERT INTO connection (id, tenant_id, name, kind) VALUES "
                                  "(gen_random_uuid(), $1, 'cmdb', 'inventory') "
                                  "ON CONFLICT DO NOTHING",
                                  kTenant);
              !c)
            return std::unexpected(c.error());
          auto written = testing::write_spec_files(
              tx, kTenant,
              {{"targets/web.toml",
                testing::spec_file("Targets", "web", "source = { connection = \"cmdb\" }\n")}},
              "bench");
          if (!written) return std::unexpected(written.error());
          auto appended =
              store::append_target_set_version(tx, kTenant, "web", members(), std::nullopt);
          if (!appended) return std::unexpected(appended.error());
        }
        auto content = tx.query_value<store::Bytes>(
            "SELECT content FROM target_set_version WHERE tenant_id = $1 AND name = 'web' "
            "ORDER BY version DESC LIMIT 1",
            kTenant);
        if (!content) return std::unexpected(content.error());
        stored_content = std::move(*content);
        return {};
      });
  if (!done) return std::unexpected(done.error().message);
  return {};
}

void start() {
  ServedManagementSetup setup;
  setup.seed = seed;
  served.start(setup);
}

std::size_t inflate_and_parse() {
  auto text = store::decompress_zstd_content(stored_content);
  if (!text) throw std::runtime_error(text.error());
  auto read = store::read_endpoints_json(
      std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
  if (!read) throw std::runtime_error(read.error().message);
  return read->size();
}

// Each iteration times one page and one inflation and parse of the same
// version, alternately, so both meet the same load.
void BM_TargetSetPagePerParse(benchmark::State& state) {
  static std::once_flag once;
  std::call_once(once, start);
  if (!served.server) {
    state.SkipWithError(served.error.c_str());
    return;
  }
  using Clock = std::chrono::steady_clock;
  BenchGet client(served, "/api/v1/targets/web");
  Clock::duration page{}, parse{};
  std::int64_t failures = 0;
  std::size_t targets = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!client.get()) ++failures;
    const auto t1 = Clock::now();
    targets = inflate_and_parse();
    const auto t2 = Clock::now();
    page += t1 - t0;
    parse += t2 - t1;
  }
  const double n = static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  const double page_ms = std::chrono::duration<double, std::milli>(page).count() / n;
  const double parse_ms = std::chrono::duration<double, std::milli>(parse).count() / n;
  state.counters["targets"] = static_cast<double>(targets);
  state.counters["page_ms"] = page_ms;
  state.counters["parse_ms"] = parse_ms;
  state.counters["page_per_parse"] = parse_ms > 0 ? page_ms / parse_ms : 0;
  state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_TargetSetPagePerParse)->UseRealTime()->MinTime(3.0);

}  // namespace
