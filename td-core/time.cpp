/*
 * Converts between microsecond instants and RFC 3339 text. The writers split an instant into UTC
 * fields and share one date-time formatter, differing in how they treat the fraction. Both public
 * readers run the same parser, which checks the text from left to right and then subtracts the
 * offset to reach UTC.
 */
#include "td-core/time.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace td::core {
namespace {

using namespace std::chrono;

struct Civil {
  int year;
  unsigned month, day;
  long long hour, minute, second, micros;
};

Civil to_civil(Timestamp t) {
  // floor rounds towards the past, which keeps the time of day non-negative before 1970: -1
  // microsecond becomes 1969-12-31 with 86'399'999'999 microseconds of day, written as
  // 23:59:59.999999.
  auto day_start = floor<days>(t);
  year_month_day ymd{day_start};
  auto micros_of_day = (t - day_start).count();  // 0 .. 86'399'999'999
  return Civil{static_cast<int>(ymd.year()),      static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()),  micros_of_day / 3'600'000'000LL,
               micros_of_day / 60'000'000LL % 60, micros_of_day / 1'000'000LL % 60,
               micros_of_day % 1'000'000LL};
}

std::string date_time(const Civil& c) {
  // Years outside 0..9999 cannot be written in RFC 3339; they get a sign or
  // more digits rather than a wrong date.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

// Reads exactly `n` ASCII digits at `pos`.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// The first check that fails decides the reason. Field ranges are checked after the whole shape,
// so a bad date with trailing text reports the text.
Result<Timestamp> parse_impl(std::string_view s) {
  auto bad = [&](std::string_view reason) -> std::unexpected<Error> {
    return fail(std::string(reason));
  };
  int year, month, day, hour, minute, second;
  // digits() checks its own bounds; the size tests in between guard the direct reads of the
  // separators.
  if (!digits(s, 0, 4, year) || s.size() < 5 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s.size() < 8 || s[7] != '-' || !digits(s, 8, 2, day)) {
    return bad("expected a date YYYY-MM-DD");
  }
  if (s.size() < 11 || (s[10] != 'T' && s[10] != 't')) return bad("expected T after the date");
  if (!digits(s, 11, 2, hour) || s.size() < 14 || s[13] != ':' || !digits(s, 14, 2, minute) ||
      s.size() < 17 || s[16] != ':' || !digits(s, 17, 2, second)) {
    return bad("expected a time hh:mm:ss");
  }
  // The length of "YYYY-MM-DDThh:mm:ss"; what follows varies in length.
  std::size_t pos = 19;
  long long micros = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    int kept = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the sixth are consumed but dropped, not rounded: .123456789 gives 123456.
      if (kept < 6) {
        micros = micros * 10 + (s[pos] - '0');
        ++kept;
      }
      ++pos;
    }
    if (pos == start) return bad("expected digits after the decimal point");
    // Scales short fractions up to microseconds: .1 becomes 100000.
    for (; kept < 6; ++kept) micros *= 10;
  }
  long long offset_minutes = 0;
  if (pos >= s.size()) return bad("missing time zone offset (Z or +hh:mm)");
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || s.size() < pos + 4 || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om)) {
      return bad("expected a time zone offset +hh:mm or -hh:mm");
    }
    if (oh > 23 || om > 59) return bad("time zone offset out of range");
    // The sign must be read before pos moves on. -05:00 gives -300.
    offset_minutes = (s[pos] == '-' ? -1 : 1) * (oh * 60LL + om);
    pos += 6;
  } else {
    return bad("expected a time zone offset (Z or +hh:mm)");
  }
  if (pos != s.size()) return bad("unexpected text after the offset");

  year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  // Must come before the conversion to sys_days below, which would turn a day such as 02-29 in
  // 2025 into a different date.
  if (month < 1 || month > 12 || !ymd.ok()) return bad("no such date");
  if (hour > 23 || minute > 59 || second > 59) return bad("time out of range");

  Timestamp local =
      sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second} + microseconds{micros};
  // Local time is UTC plus the offset, so the offset is taken away: 11:30+01:30 becomes 10:00Z.
  return local - minutes{offset_minutes};
}

}  // namespace

Timestamp now() { return time_point_cast<microseconds>(system_clock::now()); }

std::string format_rfc3339_micros(Timestamp t) {
  Civil c = to_civil(t);
  return fmt::format("{}.{:06}Z", date_time(c), c.micros);
}

std::string format_rfc3339(Timestamp t) {
  Civil c = to_civil(t);
  if (c.micros == 0) return date_time(c) + "Z";
  // The padding keeps the place value: 50000 microseconds give "050000", trimmed to "05". A zero
  // fraction has returned already, so the trimming below meets a non-zero digit before the string
  // runs empty.
  std::string fraction = fmt::format("{:06}", c.micros);
  while (fraction.back() == '0') fraction.pop_back();
  return fmt::format("{}.{}Z", date_time(c), fraction);
}

std::string format_rfc3339_seconds(Timestamp t) { return date_time(to_civil(t)) + "Z"; }

std::optional<Timestamp> parse_rfc3339(std::string_view text) {
  // Drops the reason; read_rfc3339 keeps it for callers that report it.
  auto r = parse_impl(text);
  if (!r) return std::nullopt;
  return *r;
}

Result<Timestamp> read_rfc3339(std::string_view text) { return parse_impl(text); }

}  // namespace td::core
