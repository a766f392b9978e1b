#pragma once
// Single-object rules of Monitor and Usage objects.

#include <string_view>

#include "td-spec/check/rules_common.hpp"
#include "td-spec/objects/monitor.hpp"
#include "td-spec/objects/usage.hpp"

namespace td::spec {

void check_monitor_object(std::string_view file, const Monitor& monitor, Diagnostics& out);
void check_usage_object(std::string_view file, const Usage& usage, Diagnostics& out);

}  // namespace td::spec
