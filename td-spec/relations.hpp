#pragma once
// How one spec object refers to another: the relation of the reference
// records the spec API reports for an object (what it refers to and what
// refers to it), with the description the API document gives the
// enumeration.

#include <array>
#include <string_view>

#include "td-core/enum_text.hpp"

namespace td::spec {

enum class SpecRelation {
  route,        // a layer's routes, an Elastic Agent input's use_output
  secret,       // a secretRef
  placement,    // a selector of the label a placement sets
  template_,    // a layer's uses
  targets,      // a use's targets clause
  layer,        // a pipeline's layer
  pipeline,     // an attachment's pipeline
  test,         // a monitor's test; each test a suite's entries match
  test_module,  // a test's or test module's imports
  environment,  // a suite's or monitor's environment
};

}  // namespace td::spec

template <>
struct td::core::EnumText<td::spec::SpecRelation> {
  static constexpr std::string_view name = "SpecRelation";
  static constexpr std::string_view schema = "SpecRelation";
  static constexpr std::string_view description =
      "How the referring object refers to the other: `route` (a layer's `routes`, an Elastic "
      "Agent input's `use_output`), `secret` (`secretRef`), `placement` (a selector of the label "
      "a placement sets), `template` (a layer's `uses`), `targets` (a use's `{ targets = \u2026 }`), "
      "`layer` (a pipeline's layer), `pipeline` (an attachment's pipeline), `test` (a monitor's "
      "test, each test a suite's entries match), `test_module` (a test's or test module's "
      "`import`s), `environment` (a suite's or monitor's environment).";
  static constexpr std::array<std::string_view, 10> texts = {
      "route", "secret",   "placement", "template",    "targets",
      "layer", "pipeline", "test",      "test_module", "environment"};
};
