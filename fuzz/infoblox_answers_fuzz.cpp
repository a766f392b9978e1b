// A grid master's answer page as an Infoblox run reads it, and the same
// bytes as a connection's stored settings: the first byte picks the
// reading (0 an address page, 1 a host-record page, 2 the settings and a
// query checked against their grants; others modulo 3). Records become
// targets keyed once each; a host kept must match both the query's
// pattern and a granted one.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include <boost/json/parse.hpp>

#include "fuzz/fuzz_input.hpp"
#include "td-api/connections/infoblox/config.hpp"
#include "td-api/connections/infoblox/query.hpp"
#include "td-api/connections/infoblox/wapi.hpp"
#include "td-api/connections/targets/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace td::api::connections;
  const auto [choice, text] = td::fuzz::split_variant(td::fuzz::as_text(data, size));
  if (choice % 3 == 2) {
    boost::system::error_code ec;
    const auto config = boost::json::parse(text, ec);
    if (ec) return 0;
    (void)check_infoblox_config(config);
    const auto* object = config.if_object();
    const auto* grants = object != nullptr ? object->if_contains("grants") : nullptr;
    td::spec::TargetSource query;
    query.object = td::spec::WapiObject::record_host;
    query.name = "web-*";
    (void)check_infoblox_query_grants(grants != nullptr ? *grants : config, "ops", query);
    query.object = td::spec::WapiObject::ipv4address;
    query.networks = {"10.0.0.0/24"};
    (void)check_infoblox_query_grants(grants != nullptr ? *grants : config, "ops", query);
    return 0;
  }
  auto page = read_wapi_page(parse_wapi_answer(text));
  td::spec::Targets set;
  set.attrs = {{"rack", "extattrs.Rack"}, {"site", "network.extattrs.Site"}};
  std::vector<TargetRecord> records;
  if (choice % 3 == 0) {
    const auto network = page.objects.empty() ? boost::json::value() : page.objects.front();
    records = address_records_from_answer(page.objects, network, set.attrs);
  } else {
    const auto query = *td::core::compile_glob_pattern("web-*");
    const std::vector<td::core::GlobPattern> granted{*td::core::compile_glob_pattern("*-1?")};
    records = host_records_from_answer(page.objects, query, granted, set.attrs);
    for (const auto& r : records)
      if (!r.name || !td::core::glob_matches(query, *r.name) || !td::core::glob_matches(granted[0], *r.name))
        __builtin_trap();
  }
  const auto built = build_targets_from_records(set, std::move(records));
  std::set<std::string> keys;
  for (const auto& target : built.targets)
    if (!keys.insert(target.key).second) __builtin_trap();
  return 0;
}
