/*
 * Converts a ParamText to and from JSON and resolves it against a table of parameter values. A
 * JSON string becomes a literal and a table becomes a reference. Both write_value and to_value go
 * through write_param_text, so the text and value forms agree.
 */
#include "td-spec/objects/parameters.hpp"

#include "td-core/json_write.hpp"
#include "td-core/record/core.hpp"
#include "td-core/result.hpp"

namespace td::spec {

std::string_view write_param_type_name(ParamType type) { return core::enum_text(type); }

Result<ParamText> read_param_text(const boost::json::value& value) {
  if (const auto* s = value.if_string())
    return ParamText::literal(std::string(s->data(), s->size()));
  if (const auto* table = value.if_object()) {
    const boost::json::value* param = nullptr;
    const boost::json::value* format = nullptr;
    // Any other key refuses the table at once, even when param is valid.
    for (const auto& member : *table) {
      if (member.key() == "param") {
        param = &member.value();
      } else if (member.key() == "format") {
        format = &member.value();
      } else {
        return fail(std::string(kParamTextMessage));
      }
    }
    // A missing param, or a param or format that is no string, falls through to the shared
    // refusal.
    if (param != nullptr && param->is_string() && (format == nullptr || format->is_string())) {
      std::optional<std::string> fmt;
      if (format != nullptr) fmt = std::string(format->get_string());
      return ParamText::reference(std::string(param->get_string()), std::move(fmt));
    }
  }
  return fail(std::string(kParamTextMessage));
}

boost::json::value write_param_text(const ParamText& text) {
  if (const auto* literal = text.text()) return boost::json::value(*literal);
  // The variant has two alternatives, so ref() is not null once text() is.
  const auto& ref = *text.ref();
  boost::json::object out;
  out.emplace("param", ref.param);
  if (ref.format) out.emplace("format", *ref.format);
  return out;
}

std::optional<std::string> resolve_param_text(const ParamText& text,
                                              const boost::json::object& values) {
  if (const auto* literal = text.text()) return *literal;
  const auto& ref = *text.ref();
  const auto* value = values.if_contains(ref.param);
  // Other types are not converted: a port of 42 yields none.
  if (value == nullptr || !value->is_string()) return std::nullopt;
  std::string_view v = value->get_string();
  if (!ref.format) return std::string(v);
  std::string out = *ref.format;
  // A format without {} is returned unchanged and the value is dropped.
  if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, v);
  return out;
}

void write_value(std::string& out, const ParamText& text) {
  core::append_json(out, write_param_text(text));
}

boost::json::value to_value(const ParamText& text) { return write_param_text(text); }

}  // namespace td::spec
