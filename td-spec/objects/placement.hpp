#pragma once
// Placement and Targets objects: choosing hosts and target sets out of the
// inventory. Also home of UsableBy (the teams that may use an object) and
// of RecordSelector, the label-selector field type of spec records.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/duration.hpp"
#include "td-core/record.hpp"
#include "td-core/result.hpp"
#include "td-core/selector.hpp"

namespace td::spec {

// A label selector held in a spec record, in the long form
// ({matchLabels = {...}, matchExpressions = [...]}). It is read with the
// selector reader, whose message becomes the record's reading error at the
// selector's key ("selector must be a table" for the short text form), and
// written with selector_to_json. It is a core::Selector, so it matches
// labels and turns into SQL like any other.
struct RecordSelector : core::Selector {
  friend bool operator==(const RecordSelector&, const RecordSelector&) = default;
};

// The record framework reaches these through argument-dependent lookup.
template <class Src>
bool read_value(const Src& src, RecordSelector& out, core::ReadContext& ctx, std::string_view = {}) {
  boost::json::value value;
  if (!src.read_json(value, ctx)) return false;
  auto parsed = core::parse_label_selector_value(value);
  if (!parsed) return ctx.fail(std::move(parsed.error().message));
  static_cast<core::Selector&>(out) = std::move(*parsed);
  return true;
}
void write_value(std::string& out, const RecordSelector& selector);
boost::json::value to_value(const RecordSelector& selector);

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

}  // namespace td::spec
