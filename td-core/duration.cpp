/*
 * Turns duration text into seconds and nanoseconds, and whole seconds back into compact text.
 * parse_duration cuts the trimmed text into pairs of number and unit, reads each number with
 * read_number, scales it by the kUnits table and adds it to a sum in seconds. The sum is split
 * into whole seconds and nanoseconds only after the limit has been checked.
 */
#include "td-core/duration.hpp"

#include <charconv>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "td-core/unicode.hpp"

namespace td::core {
namespace {

// Also marks where a unit ends: signs, spaces and the "e" of an exponent count as unit text. So
// "1e3s" fails with unknown unit "e".
bool is_number_char(char c) { return (c >= '0' && c <= '9') || c == '.'; }

// Seconds per unit as a multiplier (whole units) or a divisor (sub-second
// units, dividing keeps 1ms exactly a thousandth).
struct Unit {
  std::string_view text;
  double multiplier;
  double divisor;
};

// The whole unit text is compared, so "m" cannot match the start of "ms" and the order of the rows
// does not matter.
constexpr Unit kUnits[] = {
    {"d", 86'400, 1}, {"h", 3'600, 1}, {"m", 60, 1},        {"s", 1, 1},
    {"ms", 1, 1e3},   {"us", 1, 1e6},  {"\u00b5s", 1, 1e6},  // micro sign
    {"ns", 1, 1e9},
};

// Digits with at most one point, and at least one digit.
std::optional<double> read_number(std::string_view s) {
  int points = 0;
  bool any_digit = false;
  // Tells an overflow from an underflow later, since from_chars reports both with the same error
  // and leaves value untouched.
  bool nonzero_before_point = false;
  for (char c : s) {
    if (c == '.') {
      ++points;
    } else {
      any_digit = true;
      if (points == 0 && c != '0') nonzero_before_point = true;
    }
  }
  if (points > 1 || !any_digit) return std::nullopt;
  double value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::fixed);
  if (ec == std::errc::result_out_of_range) {
    // Too many digits for a double: either huge or vanishingly small.
    return nonzero_before_point ? HUGE_VAL : 0.0;
  }
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

Result<Duration> parse_duration(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  if (t == "0") return Duration{};
  if (t.empty()) return fail("empty duration");

  double total = 0;
  std::size_t pos = 0;
  while (pos < t.size()) {
    std::size_t num_end = pos;
    while (num_end < t.size() && is_number_char(t[num_end])) ++num_end;
    if (num_end == t.size()) return fail(fmt::format("missing unit in {}", t));
    if (num_end == pos) return fail(fmt::format("invalid duration {}", t));
    auto number = read_number(t.substr(pos, num_end - pos));
    if (!number) return fail(fmt::format("invalid number in {}", t));

    std::size_t unit_end = num_end;
    while (unit_end < t.size() && !is_number_char(t[unit_end])) ++unit_end;
    const std::string_view unit_text = t.substr(num_end, unit_end - num_end);
    const Unit* unit = nullptr;
    for (const auto& u : kUnits) {
      if (u.text == unit_text) unit = &u;
    }
    if (unit == nullptr) return fail(fmt::format("unknown unit {} in {}", unit_text, t));

    // Multiplies before dividing: "250ms" adds 250 * 1 / 1000 = 0.25 seconds.
    total += *number * unit->multiplier / unit->divisor;
    pos = unit_end;
  }

  // Must come before the cast below, which is undefined for a double that does not fit. It also
  // catches the infinity that read_number returns for a huge number.
  if (!std::isfinite(total) || total > static_cast<double>(kMaxDurationSeconds)) {
    return fail(fmt::format("duration {} exceeds 100 years", t));
  }
  double whole = std::floor(total);
  auto seconds = static_cast<std::uint64_t>(whole);
  auto nanos = static_cast<std::uint64_t>(std::llround((total - whole) * 1e9));
  // Rounding can reach a full second: "0.9999999999s" gives 999999999.9, which rounds to
  // 1'000'000'000 and is carried, so nanos stays below its limit.
  if (nanos >= 1'000'000'000) {
    seconds += 1;
    nanos -= 1'000'000'000;
  }
  return Duration{seconds, static_cast<std::uint32_t>(nanos)};
}

std::string format_duration_compact(std::uint64_t s) {
  // Without this the text would be empty, because part leaves out zeros.
  if (s == 0) return "0s";
  std::string out;
  auto part = [&out](std::uint64_t value, char unit) {
    if (value != 0) fmt::format_to(std::back_inserter(out), "{}{}", value, unit);
  };
  // Each remainder drops the larger units first: 90'061 gives 1 day, then 3'661 / 3'600 = 1 hour,
  // 61 / 60 = 1 minute and 1 second.
  part(s / 86'400, 'd');
  part(s % 86'400 / 3'600, 'h');
  part(s % 3'600 / 60, 'm');
  part(s % 60, 's');
  return out;
}

}  // namespace td::core
