#pragma once
// Value forms shared by the testing-side records (tests, suites, monitors,
// environments): label selectors inside records, and the hooks that let the
// record framework read values whose refusal texts are their own.
//
// The record framework reads a field through an unqualified
// read_value(source, member, context, expecting) call and writes it through
// write_value(out, member) and to_value(member); overloads declared next to
// a type of this namespace are found by argument-dependent lookup and win
// over the generic templates because they are more specialised.

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "td-core/record.hpp"
#include "td-core/selector.hpp"

namespace td::spec {

// A label selector field of a spec record: read from the long form table by
// the selector reader ("selector must be a table" for anything else, the
// reader's own messages for a bad table), written in its JSON form. It is a
// core::Selector, so every selector operation takes it as it is.
struct RecordSelector : core::Selector {
  RecordSelector() = default;
  explicit RecordSelector(core::Selector s) : core::Selector(std::move(s)) {}
};

// Reads any value of the source as JSON (every source can give its value
// as JSON), for readers that judge the whole value at once.
template <class Src>
boost::json::value source_json(const Src& src, core::ReadContext& ctx) {
  boost::json::value v;
  src.read_json(v, ctx);
  return v;
}

template <class Src>
bool read_value(const Src& src, RecordSelector& out, core::ReadContext& ctx, std::string_view = {}) {
  auto parsed = core::parse_label_selector_value(source_json(src, ctx));
  if (!parsed) return ctx.fail(std::move(parsed.error().message));
  static_cast<core::Selector&>(out) = std::move(*parsed);
  return true;
}
void write_value(std::string& out, const RecordSelector& selector);
boost::json::value to_value(const RecordSelector& selector);

// Plain values of the spec (string, integer, float, boolean, list, table):
// equal when of the same kind and equal content. Integers (signed or not)
// compare by value but never equal a float; strings never equal numbers;
// tables compare by key set and values whatever their key order.
bool plain_values_equal(const boost::json::value& a, const boost::json::value& b);

}  // namespace td::spec
