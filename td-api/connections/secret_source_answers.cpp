/*
 * Takes tokens, versions and secret values out of the answers of secret stores. The JSON readers
 * parse the body, hand the result to Parsed, and walk down to the wanted member; Parsed overwrites
 * the strings when the reader returns. A missing token or secret is an error, while a missing
 * version is an empty optional. Error texts name what is missing, not what was received.
 */
#include "td-api/connections/secret_source_answers.hpp"

#include <cstdint>
#include <limits>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "td-core/unicode.hpp"

namespace td::api::connections {

namespace {

namespace json = boost::json;

// Parse failures name the parser's complaint only.
AnswerResult<json::value> parse(std::string_view body) {
  boost::system::error_code ec;
  json::parse_options options;
  // An answer nested deeper than 64 levels is a parse error, which also bounds the recursion of
  // wipe_strings.
  options.max_depth = 64;
  auto value = json::parse(body, ec, {}, options);
  if (ec) return std::unexpected(ec.message());
  return value;
}

// Accepts null and passes it on, so calls can be nested along a path and a gap at any level ends
// as null.
const json::value* member(const json::value* object, std::string_view name) {
  if (object == nullptr || !object->is_object()) return nullptr;
  return object->get_object().if_contains(name);
}

// An integer that fits 64 signed bits (a whole double in range counts).
std::optional<std::int64_t> whole_number(const json::value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_int64()) return value->get_int64();
  if (value->is_uint64()) {
    // A larger value would turn negative in the cast below.
    if (value->get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(value->get_uint64());
  }
  return std::nullopt;
}

// The given message serves both for an absent member and for one that is not a string.
AnswerResult<core::WipedText> text_member(const json::value* value, std::string missing) {
  if (value == nullptr || !value->is_string()) return std::unexpected(std::move(missing));
  const auto& text = value->get_string();
  return core::WipedText(std::string_view(text.data(), text.size()));
}

// Overwrites the parsed texts before the value is freed.
void wipe_strings(json::value& value) {
  if (auto* text = value.if_string()) {
    core::wipe_memory(text->data(), text->size());
  } else if (auto* array = value.if_array()) {
    for (auto& item : *array) wipe_strings(item);
  } else if (auto* object = value.if_object()) {
    for (auto& entry : *object) wipe_strings(entry.value());
  }
}

// Ties the wiping to scope, so early and normal returns are both covered. Pointers from member()
// reach into this value and must not outlive it.
struct Parsed {
  json::value value;
  ~Parsed() { wipe_strings(value); }
};

}  // namespace

AnswerResult<core::WipedText> read_vault_client_token(std::string_view body) {
  auto value = parse(body);
  if (!value) return std::unexpected(std::move(value.error()));
  Parsed parsed{std::move(*value)};
  return text_member(member(member(&parsed.value, "auth"), "client_token"), "no client_token");
}

AnswerResult<std::optional<std::string>> read_vault_current_version(std::string_view body) {
  auto value = parse(body);
  if (!value) return std::unexpected(std::move(value.error()));
  Parsed parsed{std::move(*value)};
  auto version = whole_number(member(member(&parsed.value, "data"), "current_version"));
  if (!version) return std::optional<std::string>();
  return std::optional<std::string>(std::to_string(*version));
}

AnswerResult<core::WipedText> read_vault_value(std::string_view body, std::string_view key) {
  auto value = parse(body);
  if (!value) return std::unexpected(std::move(value.error()));
  Parsed parsed{std::move(*value)};
  // The secret's fields sit in a "data" object inside the answer's own "data", hence the two
  // steps.
  return text_member(member(member(member(&parsed.value, "data"), "data"), key),
                     "no key " + std::string(key));
}

AnswerResult<std::optional<std::string>> read_conjur_version(std::string_view body) {
  auto value = parse(body);
  if (!value) return std::unexpected(std::move(value.error()));
  Parsed parsed{std::move(*value)};
  const json::value* secrets = member(&parsed.value, "secrets");
  // Starts empty and not at 0, so that no version found differs from version 0. Versions 3, 12 and
  // 5 give "12"; compared as text, "5" would win. Elements without a usable version are skipped.
  std::optional<std::int64_t> highest;
  if (secrets != nullptr && secrets->is_array()) {
    for (const auto& element : secrets->get_array()) {
      auto version = whole_number(member(&element, "version"));
      if (version && (!highest || *version > *highest)) highest = version;
    }
  }
  if (!highest) return std::optional<std::string>();
  return std::optional<std::string>(std::to_string(*highest));
}

// The body itself is the secret here, so it is returned whole, with any surrounding whitespace.
AnswerResult<core::WipedText> read_conjur_text(core::WipedText body) {
  if (!core::is_valid_utf8(body.view())) return std::unexpected(std::string("not UTF-8 text"));
  return body;
}

AnswerResult<core::WipedText> read_ccp_content(std::string_view body) {
  auto value = parse(body);
  if (!value) return std::unexpected(std::move(value.error()));
  Parsed parsed{std::move(*value)};
  return text_member(member(&parsed.value, "Content"), "no Content");
}

}  // namespace td::api::connections
