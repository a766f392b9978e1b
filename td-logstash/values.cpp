/*
 * Converts JSON option values into Logstash syntax tree values. convert_plugin_options sends each
 * member to convert_option_value, or a top-level codec to convert_codec_value, which calls back
 * for the codec's own options. A problem does not stop the walk: it adds a diagnostic to the
 * shared context and still returns a writable value, so one pass can report several. Callers
 * therefore have to look at the diagnostics before using the result.
 */
#include "td-logstash/values.hpp"

#include <array>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "td-core/secret_placeholder.hpp"

namespace td::logstash {

namespace {

constexpr std::string_view kReservedText = "@{taldrin";

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// At least two characters, a letter or underscore first, then also digits: json_lines passes,
// while x, 2json and my-codec do not.
bool is_codec_name(std::string_view name) {
  if (name.size() < 2) return false;
  if (!is_ascii_letter(name[0]) && name[0] != '_') return false;
  for (char c : name.substr(1))
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '_') return false;
  return true;
}

lscl::LsValue bareword(std::string text) {
  return lscl::LsValue{lscl::LsBareword{std::move(text)}};
}

lscl::LsValue secret_reference(const boost::json::object& object, std::string_view path,
                               ConversionContext& context) {
  std::string reference;
  if (const auto* ref = object.if_contains("secretRef"); ref && ref->is_string())
    reference = std::string(ref->get_string());
  std::string placeholder = core::secret_placeholder(reference);
  std::string text = placeholder;
  if (const auto* format = object.if_contains("format"); format && format->is_string()) {
    text = std::string(format->get_string());
    // Only the first {} is filled, so "Bearer {}" becomes Bearer, a space and the placeholder.
    if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, placeholder);
  }
  // Goes past the reserved-text check of convert_text_value, since the placeholder here is put in
  // by the conversion itself.
  return make_text_value(text, path, context);
}

}  // namespace

core::Diagnostic logstash_diagnostic(std::string code, std::string message) {
  return core::make_diagnostic(core::Level::schema, core::Severity::error, std::move(code),
                               std::move(message));
}

std::string logstash_float_text(double value) {
  // Fixed notation needs up to 309 digits before the point for the largest doubles and about 324
  // after it for the smallest, so 400 characters are enough.
  std::array<char, 400> buffer{};
  auto [end, ec] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  std::string text = ec == std::errc() ? std::string(buffer.data(), end) : std::string("0");
  // A whole value prints without a point, so 2.0 gives "2" and gets its ".0" back to stay a float.
  // The letters n and i catch nan and inf, which must not get a suffix.
  if (text.find_first_of(".ni") == std::string::npos) text += ".0";
  return text;
}

// Returns an LsString on failure too; the hash case of convert_option_value relies on that when it
// takes a key out with std::get.
lscl::LsValue make_text_value(std::string_view text, std::string_view path,
                              ConversionContext& context) {
  if (auto string = lscl::ls_string_from_text(text)) return lscl::LsValue{std::move(*string)};
  context.diagnostics.push_back(logstash_diagnostic(
      "logstash.unquotable",
      fmt::format("{}: {}: a Logstash string cannot end in a backslash", context.key, path)));
  return lscl::LsValue{lscl::LsString{"", '"'}};
}

// Reserved text is reported but still converted, so a text that also ends in a backslash gives two
// diagnostics.
lscl::LsValue convert_text_value(std::string_view text, std::string_view path,
                                 ConversionContext& context) {
  if (text.find(kReservedText) != std::string_view::npos)
    context.diagnostics.push_back(logstash_diagnostic(
        "logstash.reserved_text",
        fmt::format("{}: {}: @{{taldrin\u2026 is reserved for Taldrin's own placeholders",
                    context.key, path)));
  return make_text_value(text, path, context);
}

// Recursion extends path on the way down, so a diagnostic names the exact place: the name member
// of the second element of hosts is hosts[1].name.
lscl::LsValue convert_option_value(const boost::json::value& value, std::string_view path,
                                   ConversionContext& context) {
  switch (value.kind()) {
    case boost::json::kind::null: return make_text_value("", path, context);
    // A bareword is written without quotes, unlike the string "true".
    case boost::json::kind::bool_: return bareword(value.get_bool() ? "true" : "false");
    case boost::json::kind::int64:
      return lscl::LsValue{lscl::LsNumber{std::to_string(value.get_int64())}};
    case boost::json::kind::uint64:
      return lscl::LsValue{lscl::LsNumber{std::to_string(value.get_uint64())}};
    case boost::json::kind::double_:
      return lscl::LsValue{lscl::LsNumber{logstash_float_text(value.get_double())}};
    case boost::json::kind::string: return convert_text_value(value.get_string(), path, context);
    case boost::json::kind::array: {
      lscl::LsArray array;
      const auto& elements = value.get_array();
      array.elements.reserve(elements.size());
      for (std::size_t i = 0; i < elements.size(); ++i)
        array.elements.push_back(
            convert_option_value(elements[i], fmt::format("{}[{}]", path, i), context));
      return lscl::LsValue{std::move(array)};
    }
    case boost::json::kind::object: {
      const auto& object = value.get_object();
      // Tested before the hash is built, as such an object stands for one text value and not for
      // nested settings.
      if (object.contains("secretRef")) return secret_reference(object, path, context);
      lscl::LsHash hash;
      hash.entries.reserve(object.size());
      for (const auto& member : object) {
        std::string member_path = fmt::format("{}.{}", path, std::string_view(member.key()));
        // Keys get the same checks as values, and both report under the member's path.
        auto key = convert_text_value(member.key(), member_path, context);
        hash.entries.push_back(
            lscl::LsHashEntry{lscl::LsHashKey{std::get<lscl::LsString>(std::move(key.node))},
                              convert_option_value(member.value(), member_path, context)});
      }
      return lscl::LsValue{std::move(hash)};
    }
  }
  // Each kind returns above; this line is for the compiler, which does not assume that an enum
  // holds only its named values.
  return make_text_value("", path, context);
}

// "json" becomes a bareword and {"json": {"charset": "UTF-8"}} a plugin with one attribute. Other
// shapes are reported and give plain, so the tree stays writable.
lscl::LsValue convert_codec_value(const boost::json::value& value, ConversionContext& context) {
  if (value.is_string() && is_codec_name(value.get_string()))
    return bareword(std::string(value.get_string()));
  if (value.is_object()) {
    const auto& object = value.get_object();
    if (object.size() == 1) {
      const auto& member = *object.begin();
      // secretRef also fits the name pattern, so it is excluded by name, or it could be taken for
      // a codec.
      if (member.key() != "secretRef" && is_codec_name(member.key()) &&
          member.value().is_object()) {
        std::string name(member.key());
        lscl::LsPlugin plugin;
        plugin.name = name;
        // The prefix makes paths such as codec.json.charset, and also keeps an option named codec
        // in here from being read as a codec again.
        plugin.attributes =
            convert_plugin_options(member.value().get_object(), "codec." + name, context);
        return lscl::LsValue{std::move(plugin)};
      }
    }
  }
  context.diagnostics.push_back(logstash_diagnostic(
      "logstash.codec",
      fmt::format("{}: codec is a codec name or {{ <name> = {{ options }} }}", context.key)));
  return bareword("plain");
}

// No prefix means the plugin's own level, the only one where the name codec is special. Attributes
// keep the order of the JSON members.
std::vector<lscl::LsAttribute> convert_plugin_options(const boost::json::object& options,
                                                      std::optional<std::string_view> prefix,
                                                      ConversionContext& context) {
  std::vector<lscl::LsAttribute> attributes;
  attributes.reserve(options.size());
  for (const auto& option : options) {
    std::string_view name = option.key();
    lscl::LsAttribute attribute;
    attribute.name = std::string(name);
    if (!prefix && name == "codec") {
      attribute.value = convert_codec_value(option.value(), context);
    } else {
      std::string path = prefix ? fmt::format("{}.{}", *prefix, name) : std::string(name);
      attribute.value = convert_option_value(option.value(), path, context);
    }
    attributes.push_back(std::move(attribute));
  }
  return attributes;
}

}  // namespace td::logstash
