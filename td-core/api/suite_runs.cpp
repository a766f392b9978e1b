/*
 * Turns filter text into run states and results, and text or second counts into timestamps, with
 * bad input coming back as an error result. The list parsers hand the matching single-item parser
 * to parse_list, which passes on the first error unchanged. JSON times are sorted by value kind: a
 * string goes to parse_rfc3339, a signed integer to time_from_seconds, and both end as one
 * timestamp that is written back as RFC 3339 text.
 */
#include "td-core/api/suite_runs.hpp"

#include <chrono>

#include <fmt/format.h>

#include "td-core/text.hpp"
#include "td-core/unicode.hpp"

#include "td-core/enum_text.hpp"
#include "td-core/record/messages.hpp"

namespace td::api {
namespace {

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr std::int64_t kFirstSecond = -62167219200;
constexpr std::int64_t kLastSecond = 253402300799;

template <class E>
Result<E> parse_named(std::string_view text) {
  if (auto value = core::enum_from_text<E>(text)) return *value;
  return td::fail(fmt::format("unknown {} {}", core::EnumText<E>::name, core::debug_quote(text)));
}

template <class E>
Result<std::vector<E>> parse_list(std::string_view list, Result<E> (*parse_one)(std::string_view)) {
  std::vector<E> out;
  while (true) {
    // Without a comma, find gives npos and substr takes the whole rest, so the last piece runs
    // through the same steps. The break below must stay ahead of remove_prefix: npos + 1 wraps to
    // 0, which would remove nothing and loop forever.
    auto comma = list.find(',');
    const std::string_view piece = core::trim_white_space(list.substr(0, comma));
    if (!piece.empty()) {
      auto value = parse_one(piece);
      if (!value) return std::unexpected(std::move(value.error()));
      out.push_back(*value);
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

Result<SuiteRunState> parse_suite_run_state(std::string_view text) {
  return parse_named<SuiteRunState>(text);
}

Result<SuiteResult> parse_suite_result(std::string_view text) {
  return parse_named<SuiteResult>(text);
}

Result<std::vector<SuiteRunState>> parse_suite_run_states(std::string_view list) {
  return parse_list(list, &parse_suite_run_state);
}

Result<std::vector<SuiteResult>> parse_suite_results(std::string_view list) {
  return parse_list(list, &parse_suite_result);
}

std::string seconds_timestamp_error(std::int64_t seconds) {
  return fmt::format("failed to parse `{}` as UTC datetime (in seconds)", seconds);
}

Result<core::Timestamp> time_from_seconds(std::int64_t seconds) {
  // Both ends are inclusive: 253402300799 passes, 253402300800 fails.
  if (seconds < kFirstSecond || seconds > kLastSecond) {
    return td::fail(seconds_timestamp_error(seconds));
  }
  return core::Timestamp(std::chrono::seconds(seconds));
}

}  // namespace td::api

namespace td::core {

Result<api::TextOrSecondsTime> ValueForm<api::TextOrSecondsTime>::read(
    const boost::json::value& value) {
  auto no_match = [] { return td::fail(record_messages::no_matching_variant("Timestamp")); };
  if (const auto* text = value.if_string()) {
    auto at = parse_rfc3339(std::string_view(text->data(), text->size()));
    if (!at) return no_match();
    return api::TextOrSecondsTime{*at};
  }
  if (const auto* seconds = value.if_int64()) {
    auto at = api::time_from_seconds(*seconds);
    if (!at) return std::unexpected(std::move(at.error()));
    return api::TextOrSecondsTime{*at};
  }
  // The Boost.JSON parser stores integers as int64 when they fit, so parsed text gets here only
  // above 9223372036854775807, far past kLastSecond. The message is built in place because
  // seconds_timestamp_error takes an int64, which would show 18446744073709551615 as -1.
  if (const auto* seconds = value.if_uint64()) {
    return td::fail(fmt::format("failed to parse `{}` as UTC datetime (in seconds)", *seconds));
  }
  return no_match();
}

boost::json::value ValueForm<api::TextOrSecondsTime>::write(const api::TextOrSecondsTime& time) {
  return boost::json::value(format_rfc3339(time.at));
}

}  // namespace td::core
