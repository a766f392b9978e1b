#pragma once
// Rollout and approval policies: how merged changes reach the fleet, stage
// by stage, and which change sets need an external reference. Also the
// weekly Window with its time-zone evaluation.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/record.hpp"
#include "td-core/result.hpp"
#include "td-core/types.hpp"
#include "td-spec/objects/placement.hpp"

namespace td::spec {

// A weekly time window in a named time zone. The reader takes any texts;
// validate_window checks them, and window_contains treats a window that
// fails the check as never open.
struct Window {
  std::vector<std::string> days;  // "mon" … "sun"
  std::string from;               // "HH:MM", local opening time
  std::string to;                 // "HH:MM", local closing time
  std::string time_zone;          // a zone of the time-zone database

  friend bool operator==(const Window&, const Window&) = default;

  static constexpr auto describe() {
    return core::record<Window>("Window", {.strict = true, .omit_absent = true},
                                core::field("days", &Window::days), core::field("from", &Window::from),
                                core::field("to", &Window::to), core::field("timeZone", &Window::time_zone));
  }
};

// Minutes after midnight (0 to 1439) of an "HH:MM" text; else
// "{text} is not HH:MM".
Result<int> parse_time_of_day(std::string_view text);

// The first problem of the window: "days is empty",
// "day {day} is not one of mon … sun", a time's "is not HH:MM" message, or
// "unknown time zone {zone}".
Result<void> validate_window(const Window& window);

// Whether the instant falls inside the window, judged on the wall-clock
// time of its zone. The opening minute is inside, the closing minute is
// not; from >= to runs past midnight (from == to: 24 hours). False for a
// window that fails validate_window.
bool window_contains(const Window& window, std::chrono::sys_time<std::chrono::nanoseconds> instant);

}  // namespace td::spec
