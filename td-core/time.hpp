#pragma once
// Instants and their RFC 3339 text forms.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "td-core/result.hpp"

namespace td::core {

// Microseconds, the precision PostgreSQL keeps.
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

Timestamp now();

// UTC with exactly six fraction digits: "2026-01-02T03:04:05.123456Z".
std::string format_rfc3339_micros(Timestamp);

// UTC with the fraction only when it is not zero, trailing zeros dropped:
// "2026-01-02T03:04:05Z", "…:05.5Z", "…:05.123456Z".
std::string format_rfc3339(Timestamp);

// UTC to the whole second, any fraction dropped: "2026-01-02T03:04:05Z".
std::string format_rfc3339_seconds(Timestamp);

// An RFC 3339 date-time with its offset: "YYYY-MM-DD", "T" (or "t"),
// "hh:mm:ss", an optional fraction of one or more digits (cut to
// microseconds), then "Z", "z" or "+hh:mm"/"-hh:mm". The offset must be
// there; no surrounding white space; the date must exist; seconds 0 to 59.
std::optional<Timestamp> parse_rfc3339(std::string_view);

// The same reader with a short reason when the text is refused, such as
// "missing time zone offset (Z or +hh:mm)"; callers name the value.
Result<Timestamp> read_rfc3339(std::string_view);

}  // namespace td::core
