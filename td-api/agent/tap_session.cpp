/*
 * Reads the event limit and the redaction keys from a parsed tap body, reporting no error: an
 * unusable member counts as not given.
 */
#include "td-api/agent/tap_session.hpp"

#include <boost/json.hpp>

namespace td::api::agent {

std::int32_t read_tap_max_events(const boost::json::value& body) {
  const auto* object = body.if_object();
  const auto* member = object ? object->if_contains("max_events") : nullptr;
  if (member == nullptr) return 0;
  std::int64_t value = 0;
  if (const auto* signed_value = member->if_int64())
    value = *signed_value;
  else if (const auto* unsigned_value = member->if_uint64();
           unsigned_value && *unsigned_value <= std::uint64_t{INT64_MAX})
    value = static_cast<std::int64_t>(*unsigned_value);
  else
    return 0;
  // Only the low 32 bits stay, so 4294967297 becomes 1 and 2147483648 becomes -2147483648.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value & 0xffffffff));
}

std::vector<std::string> read_tap_redact_keys(const boost::json::value& body) {
  const auto* object = body.if_object();
  const auto* redact = object ? object->if_contains("redact") : nullptr;
  const auto* list = redact ? redact->if_array() : nullptr;
  if (list == nullptr) return {};
  std::vector<std::string> keys;
  for (const auto& item : *list) {
    // One item that is not a string discards the whole list, including the keys already gathered.
    if (!item.is_string()) return {};
    keys.emplace_back(item.get_string());
  }
  return keys;
}

}  // namespace td::api::agent
