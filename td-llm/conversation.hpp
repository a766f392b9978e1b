#pragma once
// The provider-neutral conversation that the assistant hands to the
// language-model client: the request, the model it goes to, the protocol
// it is written in, and the readers of messages and their content parts.
//
// Messages, parts and tool definitions stay JSON values and are read field
// by field: a missing member, or one of another JSON kind, takes the
// default the reader names and never fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace td::llm {

enum class ProviderProtocol { chat_completions, responses, messages };

struct LlmRequest {
  std::optional<double> temperature;
  std::optional<std::int64_t> max_tokens;
  std::string system_prompt;
  std::vector<boost::json::value> messages;
  std::vector<boost::json::value> tools;
  std::optional<std::string> reasoning;  // "off" asks for none
};

// The provider and model of one call. The key goes only into headers.
struct LlmTarget {
  std::string base_url;
  std::optional<std::string> api_key;
  std::string id;
  std::optional<std::int64_t> max_output_tokens;
  std::optional<std::string> thinking;
  bool images = false;
};

// ---- lenient readers of provider-neutral and provider JSON

// The member of an object; null when `value` is no object or lacks it.
const boost::json::value* member(const boost::json::value& value, std::string_view key);
const boost::json::value* member(const boost::json::value* value, std::string_view key);
// A string member's text; empty when absent or not a string.
std::string_view text_of(const boost::json::value* value);
// A whole number in the signed 64-bit range; 0 otherwise.
std::int64_t int_of(const boost::json::value* value);

// ---- the model's operations

boost::json::array content_parts(const boost::json::value* content);
std::string content_text(const boost::json::value* content);
std::string content_text_or(const boost::json::value* content, std::string_view fallback);
std::string tool_result_text(const boost::json::value& message);
std::string combine_system_prompt(std::string_view system_prompt,
                                  const std::optional<std::string>& tenant_instructions);
std::optional<std::string> effective_reasoning(const LlmTarget& target,
                                               const std::optional<std::string>& reasoning);
// The text before the first "|" (the whole id without one).
std::string_view call_id_of(std::string_view id);

}  // namespace td::llm
