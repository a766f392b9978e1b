#pragma once
// What the script check takes of a Test.

#include "td-runner/check/check.hpp"
#include "td-spec/objects/test.hpp"

namespace td::runner {

// Its declared parameters, its files and whether it has a desktop target.
TestScriptNames test_param_and_file_names(const spec::Test& test);

}  // namespace td::runner
