#pragma once
// Option values of a Logstash instance (JSON, as read from the spec) turned
// into values of the pipeline syntax tree. Every problem becomes a finding
// and a stand-in value, so one rendering reports all value problems at once.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-core/diagnostic.hpp"
#include "td-lscl/ast.hpp"

namespace td::logstash {

// Shared by every conversion of one instance: findings are appended to
// `diagnostics`, each message starting with the instance key.
struct ConversionContext {
  std::string key;
  std::vector<core::Diagnostic>& diagnostics;
};

// A finding of the renderer: severity error, level schema.
core::Diagnostic logstash_diagnostic(std::string code, std::string message);

// The options in order; the top-level "codec" (no prefix) is read as a
// codec. `prefix` names a codec's options in paths ("codec.json").
std::vector<lscl::LsAttribute> convert_plugin_options(const boost::json::object& options,
                                                      std::optional<std::string_view> prefix,
                                                      ConversionContext& context);

lscl::LsValue convert_option_value(const boost::json::value& value, std::string_view path,
                                   ConversionContext& context);

// A codec name as a bareword, or { name = { options } } as a plugin value;
// anything else is reported and written as the bareword plain.
lscl::LsValue convert_codec_value(const boost::json::value& value, ConversionContext& context);

// A user's text: refused when it holds the reserved placeholder text, then
// written as a double-quoted string.
lscl::LsValue convert_text_value(std::string_view text, std::string_view path,
                                 ConversionContext& context);

// The text as a double-quoted string; the empty string, with a finding,
// when the text ends in a backslash.
lscl::LsValue make_text_value(std::string_view text, std::string_view path,
                              ConversionContext& context);

// A double in its shortest form that reads back the same, never with an
// exponent, with ".0" when it has no fraction.
std::string logstash_float_text(double value);

}  // namespace td::logstash
