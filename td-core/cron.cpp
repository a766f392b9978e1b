/*
 * Turns five-field cron text into bit masks and tests civil times against them.
 * parse_cron_schedule splits the text at white space and passes each field, left to right, to
 * parse_cron_field, which merges the values of its comma-separated items into one 64-bit set. The
 * first failure goes back up as an error, so a caller gets either a complete schedule or a
 * message. The masks alone can't tell "*" from a list that happens to cover every value, so the
 * star flags travel beside them for day_qualifies.
 */
#include "td-core/cron.hpp"

#include <array>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "td-core/unicode.hpp"

namespace td::core {
namespace {

struct Name {
  std::string_view text;
  std::uint32_t value;
};

// Names must be upper case here, because lookup_name raises the input to upper case before
// comparing.
constexpr Name kMonthNames[] = {{"JAN", 1}, {"FEB", 2},  {"MAR", 3},  {"APR", 4},
                                {"MAY", 5}, {"JUN", 6},  {"JUL", 7},  {"AUG", 8},
                                {"SEP", 9}, {"OCT", 10}, {"NOV", 11}, {"DEC", 12}};
constexpr Name kWeekdayNames[] = {{"SUN", 0}, {"MON", 1}, {"TUE", 2}, {"WED", 3},
                                  {"THU", 4}, {"FRI", 5}, {"SAT", 6}};

struct FieldSpec {
  std::string_view name;
  std::uint32_t min, max;
  std::span<const Name> names;
};

// The order is that of the fields in the text, since parse_cron_schedule pairs both by index.
// Day-of-week admits 7 as well as 0 for Sunday; the two are merged only after parsing.
constexpr FieldSpec kFields[5] = {
    {"minute", 0, 59, {}},
    {"hour", 0, 23, {}},
    {"day-of-month", 1, 31, {}},
    {"month", 1, 12, kMonthNames},
    {"day-of-week", 0, 7, kWeekdayNames},
};

struct FieldSet {
  std::uint64_t bits = 0;
  bool star = false;
};

// Unsigned decimal: digits only, optionally after one "+", within 32 bits.
std::optional<std::uint32_t> read_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit also protects the 64-bit sum: v is at most 32 bits wide before it
    // is multiplied by 10, so a long run of digits can't wrap around.
    if (v > 0xffff'ffffULL) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::optional<std::uint32_t> lookup_name(std::string_view s, std::span<const Name> names) {
  if (s.size() != 3) return std::nullopt;
  char upper[3];
  for (int i = 0; i < 3; ++i) {
    char c = s[i];
    upper[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  for (const auto& n : names) {
    if (n.text == std::string_view(upper, 3)) return n.value;
  }
  return std::nullopt;
}

Result<std::uint32_t> parse_cron_value(std::string_view text, const FieldSpec& f) {
  auto v = read_unsigned(text);
  // Numbers are tried first, so "13" as a month is reported as out of range, while "January" is an
  // invalid value. Fields without names skip the lookup.
  if (!v && !f.names.empty()) v = lookup_name(text, f.names);
  if (!v) return fail(fmt::format("invalid {} value {}", f.name, text));
  if (*v < f.min || *v > f.max) {
    return fail(fmt::format("{} value {} out of range {}..={}", f.name, *v, f.min, f.max));
  }
  return *v;
}

Result<FieldSet> parse_cron_field(std::string_view text, const FieldSpec& f) {
  if (text.empty()) return fail(fmt::format("empty {} field", f.name));
  FieldSet set;
  set.star = text == "*";

  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    std::string_view item = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (item.empty()) return fail(fmt::format("invalid {} field {}", f.name, text));

    std::string_view range = item;
    std::uint32_t step = 1;
    bool has_step = false;
    if (auto slash = item.find('/'); slash != std::string_view::npos) {
      has_step = true;
      range = item.substr(0, slash);
      std::string_view step_text = item.substr(slash + 1);
      auto s = read_unsigned(step_text);
      if (!s) return fail(fmt::format("invalid step {} in {} field", step_text, f.name));
      // A step of 0 would keep the loop below from ever advancing. The upper limit is the field's
      // largest value: minutes accept 59 and refuse 60.
      if (*s == 0 || *s > f.max)
        return fail(fmt::format("invalid step {} in {} field", *s, f.name));
      step = *s;
    }

    std::uint32_t low, high;
    if (range == "*") {
      low = f.min;
      high = f.max;
    } else if (auto dash = range.find('-'); dash != std::string_view::npos) {
      auto lo = parse_cron_value(range.substr(0, dash), f);
      if (!lo) return std::unexpected(lo.error());
      auto hi = parse_cron_value(range.substr(dash + 1), f);
      if (!hi) return std::unexpected(hi.error());
      if (*hi < *lo) {
        return fail(fmt::format("range {}-{} is inverted in {} field", *lo, *hi, f.name));
      }
      low = *lo;
      high = *hi;
    } else {
      auto v = parse_cron_value(range, f);
      if (!v) return std::unexpected(v.error());
      low = *v;
      // A single value with a step runs on to the field's end: "5/15" in minutes gives 5, 20, 35
      // and 50.
      high = has_step ? f.max : *v;
    }
    // high and step are both at most 59, so v stops at 118 or less and can't wrap, and each shift
    // stays below 64.
    for (std::uint32_t v = low; v <= high; v += step) set.bits |= std::uint64_t{1} << v;

    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }

  if (set.bits == 0) return fail(fmt::format("{} field {} matches nothing", f.name, text));
  return set;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0, field_start = 0;
  bool in_field = false;
  while (pos < text.size()) {
    // next_code_point moves pos past the character, so its start is saved first; a field ends
    // where the white space begins.
    std::size_t at = pos;
    bool ws = is_white_space(next_code_point(text, pos));
    if (ws && in_field) {
      fields.push_back(text.substr(field_start, at - field_start));
      in_field = false;
    } else if (!ws && !in_field) {
      field_start = at;
      in_field = true;
    }
  }
  if (in_field) fields.push_back(text.substr(field_start));
  return fields;
}

}  // namespace

bool CronSchedule::day_qualifies(unsigned day_of_month, unsigned weekday) const {
  bool dom = day_of_month < 32 && (days_of_month >> day_of_month & 1u) != 0;
  bool dow = weekday < 8 && (days_of_week >> (weekday % 7) & 1u) != 0;
  if (day_of_month_star || day_of_week_star) return dom && dow;
  return dom || dow;
}

bool CronSchedule::matches(unsigned minute, unsigned hour, unsigned day_of_month, unsigned month,
                           unsigned weekday) const {
  // The bounds come before the shifts because shifting by the operand's width or more is
  // undefined.
  return minute < 64 && (minutes >> minute & 1u) != 0 && hour < 32 && (hours >> hour & 1u) != 0 &&
         month < 16 && (months >> month & 1u) != 0 && day_qualifies(day_of_month, weekday);
}

Result<CronSchedule> parse_cron_schedule(std::string_view text) {
  auto fields = split_white_space(text);
  if (fields.size() != 5) {
    return fail(fmt::format(
        "cron expression must have 5 fields (minute hour day-of-month month day-of-week), got {}",
        fields.size()));
  }
  std::array<FieldSet, 5> sets;
  for (std::size_t i = 0; i < 5; ++i) {
    auto set = parse_cron_field(fields[i], kFields[i]);
    if (!set) return std::unexpected(set.error());
    sets[i] = *set;
  }
  CronSchedule s;
  s.minutes = sets[0].bits;
  // The narrowing casts lose nothing: parsing has already capped hours at 23, days at 31 and
  // months at 12.
  s.hours = static_cast<std::uint32_t>(sets[1].bits);
  s.days_of_month = static_cast<std::uint32_t>(sets[2].bits);
  s.months = static_cast<std::uint16_t>(sets[3].bits);
  std::uint64_t dow = sets[4].bits;
  if (dow & (1u << 7)) dow = (dow & ~std::uint64_t{1u << 7}) | 1u;  // 7 is Sunday too
  s.days_of_week = static_cast<std::uint8_t>(dow);
  s.day_of_month_star = sets[2].star;
  s.day_of_week_star = sets[4].star;
  return s;
}

}  // namespace td::core
