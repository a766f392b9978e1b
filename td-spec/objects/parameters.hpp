#pragma once
// Parameters of tests and templates: declarations (Param with its
// ParamType), the for-each table of a template instance, and ParamText, a
// target text that is either literal or taken from a parameter.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-core/record/describe.hpp"
#include "td-core/result.hpp"

namespace td::spec {

enum class ParamType { string, integer, number, boolean, duration, list, table, secret };

}  // namespace td::spec

template <>
struct td::core::EnumText<td::spec::ParamType> {
  static constexpr std::string_view name = "ParamType";
  static constexpr std::array<std::string_view, 8> texts = {
      "string", "integer", "number", "boolean", "duration", "list", "table", "secret"};
};

namespace td::spec {

std::string_view write_param_type_name(ParamType type);

// One declared parameter, keyed by name in the params table of a Test or
// Template.
struct Param {
  ParamType type = ParamType::string;
  bool required = false;
  std::optional<boost::json::value> default_value;
  std::vector<std::string> values;
  bool alert = false;
  std::optional<std::string> description;

  static constexpr auto describe() {
    using core::field;
    return core::record<Param>("Param", {.strict = true}, field("type", &Param::type),
                               field("required", &Param::required).defaulted().omit_default(),
                               field("default", &Param::default_value).defaulted().omit_absent(),
                               field("values", &Param::values).defaulted().omit_empty(),
                               field("alert", &Param::alert).defaulted().omit_default(),
                               field("description", &Param::description).defaulted().omit_absent());
  }
};

// Repeats a template instance once per value of a list parameter.
struct ForEach {
  std::string param;
  std::optional<std::string> tag;

  static constexpr auto describe() {
    using core::field;
    return core::record<ForEach>("ForEach", {.strict = true}, field("param", &ForEach::param),
                                 field("tag", &ForEach::tag).defaulted().omit_absent());
  }
};

// A reference to a parameter; with a format, the value goes where the
// format's first "{}" stands.
struct ParamRef {
  std::string param;
  std::optional<std::string> format;

  friend bool operator==(const ParamRef&, const ParamRef&) = default;
};

// A text field of a test target: a literal, or a parameter reference.
struct ParamText {
  std::variant<std::string, ParamRef> value;

  static ParamText literal(std::string text) { return ParamText{std::move(text)}; }
  static ParamText reference(std::string param, std::optional<std::string> format = std::nullopt) {
    return ParamText{ParamRef{std::move(param), std::move(format)}};
  }
  const ParamRef* ref() const { return std::get_if<ParamRef>(&value); }
  const std::string* text() const { return std::get_if<std::string>(&value); }

  friend bool operator==(const ParamText&, const ParamText&) = default;
};

inline constexpr std::string_view kParamTextMessage =
    "expected a string or { param = \"<name>\", format = \"\u2026{}\u2026\" }";

// A string is a literal; a table of `param` (a string) and optionally
// `format` (a string), with no other key, is a reference; anything else is
// refused with kParamTextMessage.
Result<ParamText> read_param_text(const boost::json::value& value);
// The literal string, or {param, format} with format only when set.
boost::json::value write_param_text(const ParamText& text);

// The text, or none when the referenced parameter has no string value.
std::optional<std::string> resolve_param_text(const ParamText& text,
                                              const boost::json::object& values);

template <class Src>
bool read_value(const Src& src, ParamText& out, core::ReadContext& ctx, std::string_view = {}) {
  boost::json::value v;
  src.read_json(v, ctx);
  auto read = read_param_text(v);
  if (!read) return ctx.fail(std::move(read.error().message));
  out = std::move(*read);
  return true;
}
void write_value(std::string& out, const ParamText& text);
boost::json::value to_value(const ParamText& text);

}  // namespace td::spec
