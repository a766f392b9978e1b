/*
 * Each check returns nothing and takes a mutable Diagnostics list, so its findings can leave only
 * through that list, and one list can serve several calls.
 */
#pragma once
// Single-object rules of Test, TestModule and Environment objects.

#include <string_view>

#include "td-spec/check/rules_common.hpp"
#include "td-spec/objects/monitor.hpp"
#include "td-spec/objects/test.hpp"

namespace td::spec {

void check_test_object(std::string_view file, const Test& test, Diagnostics& out);
void check_test_module_object(std::string_view file, const TestModule& module, Diagnostics& out);
void check_environment_object(std::string_view file, const Environment& environment,
                              Diagnostics& out);

}  // namespace td::spec
