#pragma once
// Single-object rules of Suite objects.

#include <string_view>

#include "td-spec/check/rules_common.hpp"
#include "td-spec/objects/suite.hpp"

namespace td::spec {

void check_suite_object(std::string_view file, const Suite& suite, Diagnostics& out);

}  // namespace td::spec
