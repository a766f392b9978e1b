/*
 * Picks the selector's reader by the JSON type of the value.
 */
#include "td-core/api/config_import.hpp"

#include <boost/json/value.hpp>

#include "td-core/record/core.hpp"

namespace td::api {

Result<core::Selector> read_import_selector(const boost::json::value& value) {
  // if_string gives a null pointer for any other type, so numbers, arrays and booleans reach the
  // refusal below.
  if (const auto* text = value.if_string()) return core::parse_selector_expression(*text);
  if (value.is_object()) return core::parse_label_selector_value(value);
  return fail("selector must be a text or a table");
}

}  // namespace td::api

TD_RECORD_INSTANTIATE(td::api::ConfigImportBody)
TD_RECORD_INSTANTIATE(td::api::ImportResult)
