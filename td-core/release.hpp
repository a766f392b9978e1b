#pragma once
// The release both programs carry: the one place its text is written. The
// version answers, the authorization package version and the audit records
// all take it from here.

#include <string_view>

namespace td::core {

inline constexpr std::string_view kReleaseVersion = "1.0.0-rc.9";

}  // namespace td::core
