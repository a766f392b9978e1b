#pragma once
// Placement and Targets objects: choosing hosts and target sets out of the
// inventory. Also home of UsableBy (the teams that may use an object).

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/duration.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/record/selector_form.hpp"
#include "td-core/result.hpp"
#include "td-core/selector.hpp"
#include "td-spec/objects/read_record.hpp"

namespace td::spec {

// Which field of a target serves as its key.
enum class TargetKey { address, name };

// The Infoblox object type a target-set query reads.
enum class WapiObject { ipv4address, record_host };

}  // namespace td::spec

template <>
struct td::core::EnumText<td::spec::TargetKey> {
  static constexpr std::string_view name = "TargetKey";
  static constexpr std::array<std::string_view, 2> texts = {"address", "name"};
};

template <>
struct td::core::EnumText<td::spec::WapiObject> {
  static constexpr std::string_view name = "WapiObject";
  static constexpr std::array<std::string_view, 2> texts = {"ipv4address", "record:host"};
};

namespace td::spec {

// The teams that may use an object (target sets, published inputs, routes,
// templates). Written with "teams" always; holders leave the whole record
// out when it names no team.
struct UsableBy {
  std::vector<std::string> teams;

  bool empty() const { return teams.empty(); }
  friend bool operator==(const UsableBy&, const UsableBy&) = default;

  static constexpr auto describe() {
    return core::record<UsableBy>("UsableBy", {.strict = true, .omit_absent = true},
                                  core::field("teams", &UsableBy::teams).defaulted());
  }
};

// The spec of a Placement object: among the hosts that "among" picks, at
// most "count" per value of the "spread" label are picked and given the
// placement's one label.
struct Placement {
  core::Selector among;
  std::uint32_t count = 0;
  std::optional<std::string> spread;  // a host label key
  std::map<std::string, std::string> label;
  std::optional<std::string> grace;  // duration text; 900 s when absent

  friend bool operator==(const Placement&, const Placement&) = default;

  static constexpr auto describe() {
    return core::record<Placement>("Placement", {.strict = true, .omit_absent = true},
                                   core::field("among", &Placement::among),
                                   core::field("count", &Placement::count),
                                   core::field("spread", &Placement::spread).defaulted(),
                                   core::field("label", &Placement::label),
                                   core::field("grace", &Placement::grace).defaulted());
  }
};

// How many targets one new version of a set may remove.
struct TargetLimits {
  std::optional<std::uint32_t> removed_percent;  // 20 when absent
  std::optional<std::uint32_t> removed_min;      // 3 when absent

  bool empty() const { return !removed_percent && !removed_min; }
  friend bool operator==(const TargetLimits&, const TargetLimits&) = default;

  static constexpr auto describe() {
    return core::record<TargetLimits>(
        "TargetLimits", {.strict = true, .omit_absent = true},
        core::field("removedPercent", &TargetLimits::removed_percent).defaulted(),
        core::field("removedMin", &TargetLimits::removed_min).defaulted());
  }
};

// Members taken from the inventory's own hosts.
struct HostsSource {
  core::Selector selector;

  friend bool operator==(const HostsSource&, const HostsSource&) = default;

  static constexpr auto describe() {
    return core::record<HostsSource>("HostsSource", {.strict = true, .omit_absent = true},
                                     core::field("selector", &HostsSource::selector));
  }
};

// Where a target set's members come from: a connection (an Infoblox query,
// or pushes through an inventory connection) or inventory hosts. Which
// combinations make sense is checked by the spec validation.
struct TargetSource {
  std::optional<std::string> connection;
  std::optional<WapiObject> object;
  std::optional<std::string> network_view;
  std::vector<std::string> networks;
  std::map<std::string, std::string> network_attrs;
  std::optional<std::string> name;
  std::optional<std::string> dns_view;
  std::optional<HostsSource> hosts;

  friend bool operator==(const TargetSource&, const TargetSource&) = default;

  static constexpr auto describe() {
    return core::record<TargetSource>(
        "TargetSource", {.strict = true, .omit_absent = true},
        core::field("connection", &TargetSource::connection).defaulted(),
        core::field("object", &TargetSource::object).defaulted(),
        core::field("networkView", &TargetSource::network_view).defaulted(),
        core::field("networks", &TargetSource::networks).defaulted().omit_empty(),
        core::field("networkAttrs", &TargetSource::network_attrs).defaulted().omit_empty(),
        core::field("name", &TargetSource::name).defaulted(),
        core::field("dnsView", &TargetSource::dns_view).defaulted(),
        core::field("hosts", &TargetSource::hosts).defaulted());
  }
};

// The spec of a Targets object: a named set of scrape targets.
struct Targets {
  UsableBy usable_by;
  TargetKey key = TargetKey::address;
  std::map<std::string, std::string> attrs;  // attribute name to source field
  std::uint32_t max = 1000;
  TargetLimits limits;
  TargetSource source;

  friend bool operator==(const Targets&, const Targets&) = default;

  static constexpr auto describe() {
    return core::record<Targets>(
        "Targets", {.strict = true, .omit_absent = true},
        core::field("usableBy", &Targets::usable_by).defaulted().omit_empty(),
        core::field("key", &Targets::key).defaulted().omit_default(),
        core::field("attrs", &Targets::attrs).defaulted().omit_empty(),
        core::field("max", &Targets::max).defaulted(),
        core::field("limits", &Targets::limits).defaulted().omit_empty(),
        core::field("source", &Targets::source));
  }
};

// The label the placement sets on the hosts it picks: the first entry of
// "label". Validated placements have exactly one; an empty table is an
// internal error.
Result<std::pair<std::string, std::string>> placement_label(const Placement& placement);

// How long a placed host's agents may go unseen: "grace", or 900 seconds
// when it is absent or no duration.
core::Duration placement_grace(const Placement& placement);

// The most targets one new version of a set of `count` targets may remove
// without tripping the guard: the larger of count × percent / 100 (rounded
// down) and the minimum.
std::uint64_t target_removal_limit(const TargetLimits& limits, std::uint64_t count);

// Compiled once, in placement_read.cpp.
extern template Result<Placement> read_record_with_path<Placement>(const boost::json::value&);
extern template Result<Targets> read_record_with_path<Targets>(const boost::json::value&);

}  // namespace td::spec

// Compiled once in placement.cpp.
extern template td::Result<td::spec::Placement, td::core::ReadError>
td::core::from_json<td::spec::Placement>(const boost::json::value&);
extern template boost::json::value td::core::to_json_value<td::spec::Placement>(
    const td::spec::Placement&);
extern template std::string td::core::to_json<td::spec::Placement>(const td::spec::Placement&);
extern template td::Result<td::spec::Targets, td::core::ReadError>
td::core::from_json<td::spec::Targets>(const boost::json::value&);
extern template boost::json::value td::core::to_json_value<td::spec::Targets>(
    const td::spec::Targets&);
extern template std::string td::core::to_json<td::spec::Targets>(const td::spec::Targets&);
