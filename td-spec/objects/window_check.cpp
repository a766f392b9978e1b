/*
 * Turns clock texts into minutes after midnight and finds the first problem of a time window.
 * check_window tries the days, the two times and the zone in turn and stops at the first failure;
 * it runs both times through parse_hh_mm only for the error message and drops the minutes.
 */
#include "td-spec/objects/window_check.hpp"

#include <array>
#include <charconv>
#include <stdexcept>

#include <date/tz.h>
#include <fmt/format.h>

#include "td-core/text.hpp"

namespace td::spec {

namespace {

// An optional "+" or "-" and one or more digits, nothing else.
std::optional<long long> read_signed_integer(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // A lone sign leaves no digits, so the hours of "+:123" are refused here.
  if (digits.empty()) return std::nullopt;
  long long value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // Only five-byte texts ever pass, so a part never overflows.
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

bool tz_database_knows(const std::string& name) {
  try {
    // locate_zone throws for a name it does not find; the catch turns that into a plain false.
    return date::locate_zone(name) != nullptr;
  } catch (const std::runtime_error&) {
    return false;
  }
}

}  // namespace

Result<int> parse_hh_mm(std::string_view text) {
  auto refuse = [&] { return fail(fmt::format("{} is not HH:MM", core::debug_quote(text))); };
  const auto colon = text.find(':');
  // The size test must stay ahead of the reads, as it bounds their digits. The colon's place is
  // free: "0:005" splits into 0 and 005.
  if (colon == std::string_view::npos || text.size() != 5) return refuse();
  const auto hours = read_signed_integer(text.substr(0, colon));
  const auto minutes = read_signed_integer(text.substr(colon + 1));
  // "-0:01" passes because its hours read as 0, while "12:-1" fails on minutes of -1.
  if (!hours || !minutes || *hours < 0 || *hours > 23 || *minutes < 0 || *minutes > 59)
    return refuse();
  return static_cast<int>(*hours * 60 + *minutes);
}

std::optional<std::string> check_window(const Window& window) {
  static constexpr std::array<std::string_view, 7> kDays = {"mon", "tue", "wed", "thu",
                                                            "fri", "sat", "sun"};
  if (window.days.empty()) return "days is empty";
  for (const auto& day : window.days) {
    // The match is exact, so "Tue" fails; a repeated day passes.
    if (std::ranges::find(kDays, day) == kDays.end()) {
      return fmt::format("day {} is not one of mon \u2026 sun", core::debug_quote(day));
    }
  }
  if (auto from = parse_hh_mm(window.from); !from) return from.error().message;
  if (auto to = parse_hh_mm(window.to); !to) return to.error().message;
  if (!tz_database_knows(window.time_zone)) {
    return fmt::format("unknown time zone {}", core::debug_quote(window.time_zone));
  }
  return std::nullopt;
}

}  // namespace td::spec
