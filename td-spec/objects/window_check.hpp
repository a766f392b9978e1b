#pragma once
// Checks of the time windows of rollout stages as the spec-tree validation
// reports them (values quoted in the messages).

#include <optional>
#include <string>
#include <string_view>

#include "td-core/result.hpp"
#include "td-spec/objects/policy.hpp"

namespace td::spec {

// Minutes after midnight of an "HH:MM" text (five bytes, hours 0 to 23,
// minutes 0 to 59, each an optionally signed decimal integer); else
// "<quoted text> is not HH:MM".
Result<int> parse_hh_mm(std::string_view text);

// None for a valid window, else its first problem: "days is empty",
// "day <quoted> is not one of mon … sun", a time's "is not HH:MM" message,
// "unknown time zone <quoted>". A window from a later time to an earlier
// one is valid.
std::optional<std::string> check_window(const Window& window);

}  // namespace td::spec
