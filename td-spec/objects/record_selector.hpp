#pragma once
// Label selectors as record fields.
//
// A selector member of a spec record is read from its value with
// parse_label_selector_value (whose message becomes the reading error at
// the member's path) and written with selector_to_json. The record
// framework has no hook for a type read from a table by its own parser, so
// this type carries explicit specialisations of the framework's generic
// read and write for JSON sources.

#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include "td-core/record.hpp"
#include "td-core/selector.hpp"

namespace td::spec {

// A core::Selector that records can hold; usable wherever a Selector is.
struct RecordSelector : core::Selector {
  RecordSelector() = default;
  RecordSelector(core::Selector selector) : core::Selector(std::move(selector)) {}  // NOLINT: implicit on purpose
};

}  // namespace td::spec

namespace td::core::record_detail {

template <>
bool read_value<spec::RecordSelector, JsonSource>(const JsonSource& src, spec::RecordSelector& out,
                                                  ReadContext& ctx, std::string_view expecting);
template <>
void write_value<spec::RecordSelector>(std::string& out, const spec::RecordSelector& selector);
template <>
boost::json::value to_value<spec::RecordSelector>(const spec::RecordSelector& selector);

}  // namespace td::core::record_detail
