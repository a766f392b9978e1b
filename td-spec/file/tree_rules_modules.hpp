#pragma once
// Tree rules of scripts and the TestModules they share: a Test's script
// must scan and its imports must name exported bindings; a TestModule must
// scan, import modules that exist, and link without duplicate or missing
// exports in its own script. Nothing is run. Import cycles are reported
// once for the whole tree by the validation frame.

#include <optional>

#include "td-spec/file/validate.hpp"
#include "td-spec/js_module/error.hpp"
#include "td-spec/objects/tree.hpp"

namespace td::spec {

// A module error as a finding on `file` at spec.script: the error's code,
// text and line.
void emit_test_module_error(TreeRuleContext& ctx, std::string_view file,
                            const TestModuleError& error);

// The script of one Test: scan errors, else the missing exports of its own
// imports. Missing modules, cycles and faults inside modules are other
// rules' to report.
void check_test_script_modules(TreeRuleContext& ctx, const SpecObjectFile& test_file);

// One TestModule: scan errors (ending its rules), imports of modules the
// tree lacks, then the duplicate and missing exports that the link finds in
// its own script.
void check_test_module(TreeRuleContext& ctx, const SpecObjectFile& module_file);

}  // namespace td::spec
