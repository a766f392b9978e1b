#pragma once
// The one-line description of a finished suite run that commit statuses
// carry (forges cap the field, so the line never exceeds 140 bytes).

#include <cstdint>
#include <string>

namespace td::controllers {

struct SuiteRunCounts {
  std::int64_t cases = 0;
  std::int32_t passed = 0;
  std::int32_t failed = 0;
  std::int32_t error = 0;
  std::int32_t cancelled = 0;
  std::int32_t unknown = 0;
  std::int32_t flaky = 0;
  std::int32_t quarantined = 0;
};

// What the suite notifications say of a finished run (the fields the
// status line reads).
struct SuiteRunNotification {
  std::string suite;
  std::string result;
  SuiteRunCounts counts;
};

inline constexpr std::size_t SUITE_STATUS_DESCRIPTION_MAX = 140;

// "Suite <name> <result>: <passed>/<cases> passed[, N failed][, N error]
// [, N flaky][, N quarantined]", cut to 137 bytes and "..." when longer
// than 140 bytes; the cut never splits a character.
std::string suite_status_description(const SuiteRunNotification& run);

}  // namespace td::controllers
