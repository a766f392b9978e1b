/*
 * Ties each kind of spec object to its text, capitalised like the enumerator, for the generic enum
 * helpers.
 */
#pragma once
// The kinds of object a spec tree holds.

#include <array>
#include <string_view>

#include "td-core/enum_text.hpp"
#include "td-core/result.hpp"

namespace td::core {

enum class SpecKind {
  Layer,
  Route,
  Secret,
  Test,
  TestModule,
  Monitor,
  Suite,
  Usage,
  Workload,
  RolloutPolicy,
  ApprovalPolicy,
  Settings,
  Placement,
  Template,
  Targets,
  Pipeline,
  Attachment,
  Environment,
};
template <>
struct EnumText<SpecKind> {
  static constexpr std::string_view name = "SpecKind";
  static constexpr std::string_view schema = "SpecKind";
  // Must keep the enumerator order. Raising the size without adding a text still compiles and
  // leaves an empty text at the end; a text too many does not compile.
  static constexpr std::array<std::string_view, 18> texts = {
      "Layer",     "Route",    "Secret",   "Test",          "TestModule",     "Monitor",
      "Suite",     "Usage",    "Workload", "RolloutPolicy", "ApprovalPolicy", "Settings",
      "Placement", "Template", "Targets",  "Pipeline",      "Attachment",     "Environment"};
};

Result<SpecKind> parse_spec_kind(std::string_view text);

}  // namespace td::core
