/*
 * Turns the bytes a tool module answered with into the header's records, and condenses parse
 * results into counts and key lists. Reading has two steps: the text becomes one JSON value, with
 * repeated keys refused where they name a member of the record being read, and that value then
 * becomes the record. Failures of either step come back as text. The summary works on records that
 * were already read and touches no JSON text.
 */
#include "td-core/api/wasm_tools.hpp"

#include <map>
#include <set>

#include "td-core/json_read.hpp"
#include "td-core/record/core.hpp"
#include "td-core/record/object_paths.hpp"

// The header's TD_RECORD_EXTERN list names the same eight records, so the two lists have to change
// together.
TD_RECORD_INSTANTIATE(td::api::VrlModuleRequest)
TD_RECORD_INSTANTIATE(td::api::VrlResponse)
TD_RECORD_INSTANTIATE(td::api::ParseModuleRequest)
TD_RECORD_INSTANTIATE(td::api::ParseRawResponse)
TD_RECORD_INSTANTIATE(td::api::SampleResult)
TD_RECORD_INSTANTIATE(td::api::VectorVrlRequest)
TD_RECORD_INSTANTIATE(td::api::TelegrafParseRequest)
TD_RECORD_INSTANTIATE(td::api::TelegrafParseResult)

namespace td::api {

namespace {

// The first reading of an answer: only `error` matters.
struct ErrorEnvelope {
  std::optional<std::string> error;
  static constexpr auto describe() {
    return record<ErrorEnvelope>("ErrorEnvelope", {}, field("error", &ErrorEnvelope::error));
  }
};

}  // namespace

namespace {

// The answer as one JSON value read for the record T: a key given twice in
// an object that is one of T's records fails, at that object's path.
template <class T>
td::Result<boost::json::value, std::string> read_answer_value(std::string_view bytes) {
  core::JsonReadOptions options;
  options.refuse_duplicate_keys = true;
  std::optional<core::Path> repeated_in;
  // True lets a key repeat, and the last value then counts. A refusal also notes the path of the
  // object, which the reader's own message would not give.
  options.repeatable_at = [&](std::span<const core::PathSegment> path, std::string_view key) {
    if (!core::names_record_member<T>(path, key)) return true;
    repeated_in = core::Path{{path.begin(), path.end()}};
    return false;
  };
  auto value = core::read_json(bytes, options);
  // Set only by a refusal above, so the text names the object, as in "diagnostics[0]: duplicate
  // field `code`". Other failures keep the reader's message with its line and column.
  if (!value && repeated_in)
    return std::unexpected(core::ReadError{value.error().reason, *repeated_in}.detail());
  if (!value) return std::unexpected(value.error().message());
  return std::move(*value);
}

}  // namespace

td::Result<std::variant<VrlResponse, VrlRejection>, VrlInvalidAnswer> read_vrl_answer(
    std::string_view bytes) {
  // The bytes are read twice because the keys that may not repeat depend on the record: for the
  // envelope that is `error` alone, so a repeat elsewhere cannot hide a rejection.
  auto raw = read_answer_value<ErrorEnvelope>(bytes);
  if (!raw) return std::unexpected(VrlInvalidAnswer{std::move(raw.error())});
  auto envelope = core::from_json<ErrorEnvelope>(*raw);
  if (!envelope) return std::unexpected(VrlInvalidAnswer{envelope.error().detail()});
  // Presence decides, so an empty text also rejects, while null or a left-out key goes on to the
  // full read.
  if (envelope->error) return VrlRejection{std::move(*envelope->error)};
  auto value = read_answer_value<VrlResponse>(bytes);
  if (!value) return std::unexpected(VrlInvalidAnswer{std::move(value.error())});
  auto response = core::from_json<VrlResponse>(*value);
  if (!response) return std::unexpected(VrlInvalidAnswer{response.error().detail()});
  return std::move(*response);
}

// No envelope comes first here: an `error` text is left in the record for the caller to check.
td::Result<ParseRawResponse, std::string> read_parse_answer(std::string_view bytes) {
  auto value = read_answer_value<ParseRawResponse>(bytes);
  if (!value) return std::unexpected(std::move(value.error()));
  auto answer = core::from_json<ParseRawResponse>(*value);
  if (!answer) return std::unexpected(answer.error().detail());
  return std::move(*answer);
}

namespace {

std::string_view value_type_name(const boost::json::value& value) {
  if (value.is_bool()) return "boolean";
  // Boost.JSON holds integers above the int64 range as uint64; giving both one name keeps large
  // and small counts from showing as a conflict.
  if (value.is_int64() || value.is_uint64()) return "integer";
  if (value.is_double()) return "float";
  if (value.is_string()) return "string";
  return "other";
}

boost::json::array text_array(const std::set<std::string>& texts) {
  boost::json::array out;
  for (const auto& text : texts) out.emplace_back(text);
  return out;
}

}  // namespace

boost::json::object summarize_parse_results(std::span<const SampleResult> results) {
  std::int64_t metrics = 0;
  std::int64_t errors = 0;
  std::set<std::string> tag_keys;
  std::set<std::string> field_keys;
  std::map<std::string, std::set<std::string>> types;
  // A sample with an error still has its metrics counted.
  for (const auto& result : results) {
    if (result.error) ++errors;
    for (const auto& metric : result.metrics) {
      ++metrics;
      for (const auto& [key, value] : metric.tags) tag_keys.insert(key);
      for (const auto& [key, value] : metric.fields) {
        field_keys.insert(key);
        types[key].emplace(value_type_name(value));
      }
    }
  }
  boost::json::object conflicts;
  // Values 1 and 1.5 under one key give {"float", "integer"}, a conflict; a single name is none.
  for (const auto& [key, names] : types)
    if (names.size() > 1) conflicts[key] = text_array(names);
  return boost::json::object{{"metrics", metrics},
                             {"tag_keys", text_array(tag_keys)},
                             {"field_keys", text_array(field_keys)},
                             {"type_conflicts", std::move(conflicts)},
                             {"errors", errors}};
}

}  // namespace td::api
