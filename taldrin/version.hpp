#pragma once
// The program's version: the release number and the source revision it was
// built from.

#include <string_view>

#include "td-core/release.hpp"

namespace td::taldrin {

inline constexpr std::string_view kRelease = core::kReleaseVersion;

// The full hexadecimal source revision (zeros when the build had none).
std::string_view source_revision();

// "1.0.0-rc.9 (<first 12 hex digits of the revision>)".
std::string_view version_string();

}  // namespace td::taldrin
