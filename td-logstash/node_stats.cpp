/*
 * Reads a statistics document into Raw and finds the message of a failed last reload. The JSON
 * reader runs first because the duplicate scan relies on well-formed text; the typed read comes
 * last.
 */
#include "td-logstash/node_stats.hpp"

#include <set>
#include <utility>

#include <boost/json/parse.hpp>

#include "td-core/json_read.hpp"
#include "td-core/record/core.hpp"
#include "td-core/record/messages.hpp"

namespace td::logstash {

namespace {

// The first key given twice in one object of a well-formed JSON text.
std::optional<std::string> first_duplicate_key(std::string_view text) {
  // One frame per open object or array. Arrays never expect a key, so their strings are skipped.
  struct Frame {
    bool object = false;
    bool expect_key = false;
    std::set<std::string> keys;
  };
  std::vector<Frame> frames;
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    char c = text[pos];
    if (c == '{' || c == '[') {
      frames.push_back(Frame{c == '{', c == '{', {}});
    } else if (c == '}' || c == ']') {
      if (!frames.empty()) frames.pop_back();
    } else if (c == ',') {
      if (!frames.empty() && frames.back().object) frames.back().expect_key = true;
    } else if (c == '"') {
      // A backslash skips two characters, so an escaped quote doesn't end the string.
      std::size_t end = pos + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      if (!frames.empty() && frames.back().expect_key) {
        // Cleared until the next comma, so a string value isn't taken for a key.
        frames.back().expect_key = false;
        boost::json::error_code ec;
        auto key = boost::json::parse(text.substr(pos, end + 1 - pos), ec);
        if (!ec && key.is_string()) {
          std::string name(key.get_string());
          if (!frames.back().keys.insert(name).second) return name;
        }
      }
      pos = end;
    }
  }
  return std::nullopt;
}

// Byte-wise, a prefix ordering first.
bool text_greater(std::string_view a, std::string_view b) { return a.compare(b) > 0; }

}  // namespace

td::Result<Raw, std::string> read_logstash_stats(std::string_view text) {
  auto value = core::read_json(text);
  if (!value) return std::unexpected(value.error().message());
  if (auto duplicate = first_duplicate_key(text))
    return std::unexpected(core::record_messages::duplicate_field(*duplicate));
  auto raw = core::from_json<Raw>(*value, STATS_READING);
  if (!raw) return std::unexpected(raw.error().detail());
  return std::move(*raw);
}

std::optional<std::string> logstash_reload_error(const std::optional<Reloads>& reloads) {
  if (!reloads || !reloads->last_failure_timestamp) return std::nullopt;
  // Equal timestamps count as a success; without any success timestamp the failure stands.
  if (reloads->last_success_timestamp &&
      !text_greater(*reloads->last_failure_timestamp, *reloads->last_success_timestamp))
    return std::nullopt;
  if (reloads->last_error && reloads->last_error->message) return reloads->last_error->message;
  return std::nullopt;
}

}  // namespace td::logstash
