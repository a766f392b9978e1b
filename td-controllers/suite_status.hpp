#pragma once
// The one-line description of a finished suite run that commit statuses
// carry (forges cap the field, so the line never exceeds 140 bytes).

#include <string>

#include "td-store/suite_runs.hpp"

namespace td::controllers {

using store::SuiteRunCounts;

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
