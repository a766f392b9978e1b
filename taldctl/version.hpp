#pragma once
// The version the program gives for --version: the release and the first
// twelve hexadecimal digits of the source revision it was built from.

#include <string_view>

namespace td::taldctl {

// "1.0.0-rc.9 (0123456789ab)"; zeros when the build had no revision.
std::string_view client_version();

}  // namespace td::taldctl
