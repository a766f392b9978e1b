#pragma once
// Label selectors as record fields: read from their long form (a table of
// matchLabels and matchExpressions) by the selector reader, whose message
// becomes the refusal at the selector's key ("selector must be a table" for
// a selector written as text), and written as the selector's JSON form.

#include <boost/json/value.hpp>

#include "td-core/record/describe.hpp"
#include "td-core/selector.hpp"

namespace td::core {

template <>
struct ValueForm<Selector> {
  static Result<Selector> read(const boost::json::value& value) {
    return parse_label_selector_value(value);
  }
  static boost::json::value write(const Selector& selector) { return selector_to_json(selector); }
};

}  // namespace td::core
