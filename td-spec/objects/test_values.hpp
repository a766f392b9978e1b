#pragma once
// Value forms shared by the testing-side records (tests, suites, monitors,
// environments): the hooks that let the record framework read values whose
// refusal texts are their own, and the equality of plain values.
//
// The record framework reads a field through an unqualified
// read_value(source, member, context, expecting) call and writes it through
// write_value(out, member) and to_value(member); overloads declared next to
// a type of this namespace are found by argument-dependent lookup and win
// over the generic templates because they are more specialised.

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "td-core/record/describe.hpp"
#include "td-spec/objects/placement.hpp"

namespace td::spec {

// Reads any value of the source as JSON (every source can give its value
// as JSON), for readers that judge the whole value at once.
template <class Src>
boost::json::value source_json(const Src& src, core::ReadContext& ctx) {
  boost::json::value v;
  src.read_json(v, ctx);
  return v;
}

// Plain values of the spec (string, integer, float, boolean, list, table):
// equal when of the same kind and equal content. Integers (signed or not)
// compare by value but never equal a float; strings never equal numbers;
// tables compare by key set and values whatever their key order.
bool plain_values_equal(const boost::json::value& a, const boost::json::value& b);

}  // namespace td::spec
