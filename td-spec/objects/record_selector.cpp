/*
 * Connects label selectors to the generic record reader and writer. Reading turns the source into
 * a JSON value and hands it to the selector parser; both ways of writing go through
 * selector_to_json, so the text form and the value tree agree.
 */
#include "td-spec/objects/record_selector.hpp"

#include "td-core/json_write.hpp"

namespace td::core::record_detail {

template <>
bool read_value<spec::RecordSelector, JsonSource>(const JsonSource& src, spec::RecordSelector& out,
                                                  ReadContext& ctx, std::string_view) {
  boost::json::value value;
  if (!src.read_json(value, ctx)) return false;
  auto parsed = parse_label_selector_value(value);
  // `out` is assigned only after the parse has succeeded, so a refused selector leaves it as it
  // was.
  if (!parsed) return ctx.fail(std::move(parsed.error().message));
  out = std::move(*parsed);
  return true;
}

template <>
void write_value<spec::RecordSelector>(std::string& out, const spec::RecordSelector& selector) {
  append_json(out, boost::json::value(selector_to_json(selector)));
}

template <>
boost::json::value to_value<spec::RecordSelector>(const spec::RecordSelector& selector) {
  return selector_to_json(selector);
}

}  // namespace td::core::record_detail
