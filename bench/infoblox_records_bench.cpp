// An Infoblox grid's answers turned into a target set's records: the
// answer pages parsed, the address and host objects filtered and their
// extensible attributes mapped, then the records normalised and keyed, for
// 4,000 and for 40,000 objects. Counter: how much the larger case costs
// against the smaller one in the same run (linear work gives 10), from the
// fastest pass of each, which other work on the machine disturbs least.
// The address case is also told by stage, in nanoseconds per object of
// each size, to show which stage grows faster than the objects do.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "td-api/connections/infoblox/query.hpp"
#include "td-api/connections/infoblox/wapi.hpp"
#include "td-api/connections/targets/records.hpp"

namespace {

namespace json = boost::json;
using namespace td::api::connections;

// Pages of 1,000 objects as the grid writes them.
std::vector<std::string> address_pages(std::size_t n) {
  // Whole pages are serialised to text before the benchmarks start their clocks, so building the
  // input costs nothing in the results.
  std::vector<std::string> pages;
  json::array page;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string ip = fmt::format("10.{}.{}.{}", (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff);
    // Every seventh object, from i = 0 on, is a LEASE and the others are HOST. Rack is written as
    // a JSON number (0 to 39) and Owner as a string, so the mapping meets both value types.
    page.push_back(json::object{
        {"_ref", "ipv4address/" + ip},
        {"ip_address", ip},
        {"names", json::array{fmt::format("host-{}.example", i)}},
        {"types", json::array{i % 7 == 0 ? "LEASE" : "HOST"}},
        {"status", "USED"},
        {"extattrs", json::object{{"Rack", json::object{{"value", static_cast<std::int64_t>(i % 40)}}},
                                  {"Owner", json::object{{"value", "team-a"}}}}}});
    // The second condition flushes a short last page. When n is a multiple of 1,000 both
    // conditions hold on the last object, which still gives one page: 4,000 objects make 4 pages,
    // and n = 0 makes none.
    if (page.size() == 1000 || i + 1 == n) {
      pages.push_back(json::serialize(json::object{{"result", std::move(page)}}));
      // The array was moved into the answer above; a fresh one makes the size count from zero
      // again.
      page = json::array();
    }
  }
  return pages;
}

std::vector<std::string> host_pages(std::size_t n) {
  std::vector<std::string> pages;
  json::array page;
  for (std::size_t i = 0; i < n; ++i) {
    // The third and fourth octets come from the low 16 bits of i, so addresses repeat from 65,536
    // objects on. The names carry i itself and stay unique.
    page.push_back(json::object{
        {"name", fmt::format("web-{}.example", i)},
        {"view", "default"},
        {"ipv4addrs", json::array{json::object{{"ipv4addr", fmt::format("10.1.{}.{}", (i >> 8) & 0xff, i & 0xff)}}}},
        {"extattrs", json::object{{"Env", json::object{{"value", "prod"}}}}}});
    if (page.size() == 1000 || i + 1 == n) {
      pages.push_back(json::serialize(json::object{{"result", std::move(page)}}));
      page = json::array();
    }
  }
  return pages;
}

td::spec::Targets address_set() {
  td::spec::Targets set;
  set.max = 20000;
  // The first two paths read the address object's own attributes; the third reads the network
  // object, which callers pass separately.
  set.attrs = {{"rack", "extattrs.Rack"}, {"owner", "extattrs.Owner"}, {"site", "network.extattrs.Site"}};
  return set;
}

std::size_t addresses_to_targets(const std::vector<std::string>& pages, const td::spec::Targets& set,
                                 const json::value& network) {
  // Records of all pages are gathered first, because the build takes the whole set in one call.
  std::vector<TargetRecord> records;
  for (const auto& text : pages) {
    auto page = read_wapi_page(parse_wapi_answer(text));
    for (auto& r : address_records_from_answer(page.objects, network, set.attrs)) records.push_back(std::move(r));
  }
  return build_targets_from_records(set, std::move(records)).targets.size();
}

std::size_t hosts_to_targets(const std::vector<std::string>& pages, const td::spec::Targets& set,
                             const td::core::GlobPattern& query,
                             const std::vector<td::core::GlobPattern>& granted) {
  std::vector<TargetRecord> records;
  for (const auto& text : pages) {
    auto page = read_wapi_page(parse_wapi_answer(text));
    for (auto& r : host_records_from_answer(page.objects, query, granted, set.attrs))
      records.push_back(std::move(r));
  }
  return build_targets_from_records(set, std::move(records)).targets.size();
}

// The returned value goes to DoNotOptimize so that the work can't be dropped. Whatever f creates
// and destroys, such as parsed pages, is freed before the second clock reading and counts towards
// the time.
template <class F>
std::chrono::nanoseconds timed(F f) {
  const auto start = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(f());
  return std::chrono::steady_clock::now() - start;
}

void BM_AddressAnswers(benchmark::State& state) {
  const auto small = address_pages(4000), large = address_pages(40000);
  const auto set = address_set();
  const json::value network = json::parse(R"({"network":"10.0.0.0/8","extattrs":{"Site":{"value":"ber"}}})");
  // Both start at the largest duration, so the first pass always replaces them. They are local:
  // when the library calls the function again with another iteration count, the minima start
  // afresh.
  std::chrono::nanoseconds a = std::chrono::nanoseconds::max(), b = a;
  // One iteration runs both sizes, so the time the library reports is their sum; the counters hold
  // the separate figures.
  for (auto _ : state) {
    a = std::min(a, timed([&] { return addresses_to_targets(small, set, network); }));
    b = std::min(b, timed([&] { return addresses_to_targets(large, set, network); }));
  }
  state.counters["best_ms_4000"] = std::chrono::duration<double, std::milli>(a).count();
  state.counters["best_ms_40000"] = std::chrono::duration<double, std::milli>(b).count();
  // With 1.2 ms for the small case and 12 ms for the large one this gives 10; a clearly higher
  // value means the cost grows faster than the objects.
  state.counters["ratio_40000_to_4000"] = static_cast<double>(b.count()) / static_cast<double>(a.count());
}
BENCHMARK(BM_AddressAnswers)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// Where the address case's time goes, per object of each size: the
// pages parsed, the records made of them, and the targets made of the
// records (fastest pass of each stage).
void BM_AddressStages(benchmark::State& state) {
  const auto set = address_set();
  const json::value network = json::parse(R"({"network":"10.0.0.0/8","extattrs":{"Site":{"value":"ber"}}})");
  struct Best {
    // The later initialisers read parse, so it has to stay the first member.
    std::chrono::nanoseconds parse = std::chrono::nanoseconds::max(), records = parse, build = parse;
  };
  const auto small = address_pages(4000), large = address_pages(40000);
  Best best[2];
  for (auto _ : state) {
    for (int which = 0; which < 2; ++which) {
      const auto& pages = which == 0 ? small : large;
      // These sums cover all pages of one pass, so the minima below compare whole passes, not
      // single pages.
      std::chrono::nanoseconds parse{0}, records_time{0};
      std::vector<TargetRecord> records;
      for (const auto& text : pages) {
        auto start = std::chrono::steady_clock::now();
        auto page = read_wapi_page(parse_wapi_answer(text));
        // This reading ends the parse stage and starts the records stage. The page itself is freed
        // after the last reading in the loop body, so that cost falls in no stage, unlike in
        // BM_AddressAnswers.
        auto parsed = std::chrono::steady_clock::now();
        for (auto& r : address_records_from_answer(page.objects, network, set.attrs))
          records.push_back(std::move(r));
        auto made = std::chrono::steady_clock::now();
        parse += parsed - start;
        records_time += made - parsed;
      }
      auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(build_targets_from_records(set, std::move(records)).targets.size());
      const std::chrono::nanoseconds build = std::chrono::steady_clock::now() - start;
      // Each stage keeps its own minimum, possibly from different passes, so the three need not
      // add up to the time of any one pass.
      best[which].parse = std::min(best[which].parse, parse);
      best[which].records = std::min(best[which].records, records_time);
      best[which].build = std::min(best[which].build, build);
    }
  }
  for (int which = 0; which < 2; ++which) {
    const double n = which == 0 ? 4000.0 : 40000.0;
    const std::string size = which == 0 ? "4000" : "40000";
    // Divides by the objects generated, not by the records left after filtering: 4,000,000 ns over
    // 4,000 objects is 1,000 ns each. Linear work gives about the same figure for both sizes.
    auto per = [&](std::chrono::nanoseconds t) { return static_cast<double>(t.count()) / n; };
    state.counters["parse_ns_per_object_" + size] = per(best[which].parse);
    state.counters["records_ns_per_object_" + size] = per(best[which].records);
    state.counters["build_ns_per_object_" + size] = per(best[which].build);
  }
}
BENCHMARK(BM_AddressStages)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_HostAnswers(benchmark::State& state) {
  const auto small = host_pages(4000), large = host_pages(40000);
  td::spec::Targets set;
  set.max = 20000;
  // Targets are keyed by name here, and the generated names are all different.
  set.key = td::spec::TargetKey::name;
  set.attrs = {{"env", "extattrs.Env"}};
  // The results are dereferenced unchecked, so a changed pattern must still compile. The granted
  // pattern is the narrower of the two, as it also asks for the .example ending that every
  // generated name has.
  const auto query = *td::core::compile_glob_pattern("web-*");
  const std::vector<td::core::GlobPattern> granted{*td::core::compile_glob_pattern("web-*.example")};
  std::chrono::nanoseconds a = std::chrono::nanoseconds::max(), b = a;
  for (auto _ : state) {
    a = std::min(a, timed([&] { return hosts_to_targets(small, set, query, granted); }));
    b = std::min(b, timed([&] { return hosts_to_targets(large, set, query, granted); }));
  }
  state.counters["best_ms_4000"] = std::chrono::duration<double, std::milli>(a).count();
  state.counters["best_ms_40000"] = std::chrono::duration<double, std::milli>(b).count();
  state.counters["ratio_40000_to_4000"] = static_cast<double>(b.count()) / static_cast<double>(a.count());
}
BENCHMARK(BM_HostAnswers)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
