/*
 * Decides whether an instant falls inside a weekly time window, and checks the texts of such a
 * window. Both paths share one time-of-day parser and one zone lookup: validate_window turns the
 * first failure into a message, while window_contains turns an unreadable time or unknown zone
 * into false. Containment is judged by converting the instant to the zone's wall clock and
 * comparing whole minutes after midnight. The JSON functions of the two policy records are
 * instantiated at the end.
 */
#include "td-spec/objects/policy.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>

#include <date/tz.h>
#include <fmt/format.h>

#include "td-core/record/core.hpp"
#include "td-core/result.hpp"

namespace td::spec {
namespace {

// Monday comes first because window_contains indexes this array with the ISO weekday less one.
constexpr std::array<std::string_view, 7> kDayNames = {"mon", "tue", "wed", "thu",
                                                       "fri", "sat", "sun"};

// The zone of that name, or null; the database throws for unknown names.
const date::time_zone* find_zone(std::string_view name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// An optional "+" or "-" and one or more ASCII digits, fitting in 32 bits.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Ten digits are enough for any 32-bit value and keep the 64-bit sum below from overflowing.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return value;
}

bool listed(const std::vector<std::string>& days, std::string_view name) {
  for (const auto& d : days) {
    if (d == name) return true;
  }
  return false;
}

}  // namespace

Result<int> parse_time_of_day(std::string_view text) {
  auto refuse = [&] { return fail(fmt::format("{} is not HH:MM", text)); };
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return refuse();
  auto hours = parse_signed_decimal(text.substr(0, colon));
  auto minutes = parse_signed_decimal(text.substr(colon + 1));
  if (!hours || !minutes) return refuse();
  // The length test covers the whole text: "9:30" is refused though both numbers are in range,
  // while "+9:30" has five bytes and gives 570.
  if (*hours < 0 || *hours > 23 || *minutes < 0 || *minutes > 59 || text.size() != 5)
    return refuse();
  return static_cast<int>(*hours * 60 + *minutes);
}

Result<void> validate_window(const Window& window) {
  if (window.days.empty()) return fail("days is empty");
  for (const auto& day : window.days) {
    if (std::find(kDayNames.begin(), kDayNames.end(), day) == kDayNames.end()) {
      return fail(fmt::format("day {} is not one of mon \u2026 sun", day));
    }
  }
  if (auto from = parse_time_of_day(window.from); !from) return std::unexpected(from.error());
  if (auto to = parse_time_of_day(window.to); !to) return std::unexpected(to.error());
  if (find_zone(window.time_zone) == nullptr)
    return fail(fmt::format("unknown time zone {}", window.time_zone));
  return {};
}

bool window_contains(const Window& window,
                     std::chrono::sys_time<std::chrono::nanoseconds> instant) {
  if (window.days.empty()) return false;
  const auto* zone = find_zone(window.time_zone);
  auto from = parse_time_of_day(window.from);
  auto to = parse_time_of_day(window.to);
  if (zone == nullptr || !from || !to) return false;

  // Rounding down keeps 16:59:59.999 in minute 1019, still before a 17:00 close.
  auto local = zone->to_local(std::chrono::floor<std::chrono::seconds>(instant));
  auto day = std::chrono::floor<date::days>(local);
  int minute = static_cast<int>(std::chrono::floor<std::chrono::minutes>(local - day).count());
  unsigned today = date::weekday(day).iso_encoding() - 1;  // 0 = Monday
  // Adding 6 instead of subtracting 1 keeps the unsigned value from wrapping: Monday, 0, gives 6,
  // Sunday.
  unsigned yesterday = (today + 6) % 7;
  bool today_listed = listed(window.days, kDayNames[today]);
  bool yesterday_listed = listed(window.days, kDayNames[yesterday]);

  if (*from < *to) return today_listed && *from <= minute && minute < *to;
  // Past midnight, the hours before closing belong to the day the window opened. With mon, 22:00
  // to 06:00, Tuesday 05:59 is minute 359, below 360, and yesterday is listed, so it is open.
  return (today_listed && minute >= *from) || (yesterday_listed && minute < *to);
}

}  // namespace td::spec

// These match the extern template declarations in policy.hpp, which stop including files from
// instantiating the functions themselves; without a definition here their calls would not link.
template td::Result<td::spec::RolloutPolicy, td::core::ReadError>
td::core::from_json<td::spec::RolloutPolicy>(const boost::json::value&);
template boost::json::value td::core::to_json_value<td::spec::RolloutPolicy>(
    const td::spec::RolloutPolicy&);
template std::string td::core::to_json<td::spec::RolloutPolicy>(const td::spec::RolloutPolicy&);
template td::Result<td::spec::ApprovalPolicy, td::core::ReadError>
td::core::from_json<td::spec::ApprovalPolicy>(const boost::json::value&);
template boost::json::value td::core::to_json_value<td::spec::ApprovalPolicy>(
    const td::spec::ApprovalPolicy&);
template std::string td::core::to_json<td::spec::ApprovalPolicy>(const td::spec::ApprovalPolicy&);
