#pragma once
// Durations written as text: "1h30m", "1.5s", "250ms", "0".

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "td-core/result.hpp"

namespace td::core {

struct Duration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;  // 0 to 999'999'999

  // Every parsed duration (at most 100 years) fits.
  std::chrono::nanoseconds to_chrono() const {
    return std::chrono::seconds(static_cast<std::int64_t>(seconds)) +
           std::chrono::nanoseconds(nanos);
  }

  friend auto operator<=>(const Duration&, const Duration&) = default;
};

// The longest duration parse_duration yields: 100 years of 365 days.
inline constexpr std::uint64_t kMaxDurationSeconds = 3'153'600'000;

// One or more parts of a decimal number and a unit (d, h, m, s, ms, us, µs,
// ns), in any order and repeated, or exactly "0"; white space around the
// text is ignored. Failure messages quote the trimmed text T:
// "empty duration", "missing unit in T", "invalid duration T",
// "invalid number in T", "unknown unit U in T", "duration T exceeds 100 years".
Result<Duration> parse_duration(std::string_view text);

// Days, hours, minutes and seconds, each only when not zero: 90 gives
// "1m30s", 0 gives "0s", 400 days give "400d".
std::string format_duration_compact(std::uint64_t seconds);

}  // namespace td::core
