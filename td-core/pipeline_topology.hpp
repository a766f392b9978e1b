#pragma once
// The topology of a rendered artifact, one record for every agent kind:
// its components, the edges along which data flows between them, and the
// collection interval of the artifact's own telemetry. The pipeline view
// and the telemetry intake read it; each kind's reader fills it. The JSON
// form writes every member, an absent one as null, except a component's
// `filters`, which only a component with filters has.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "td-core/record/describe.hpp"

namespace td::core {

struct PipelineFilter {
  std::string option;                 // one of the Telegraf filter options
  std::vector<std::string> patterns;  // tag filters as key "=" patterns joined by "|"

  friend bool operator==(const PipelineFilter&, const PipelineFilter&) = default;
  static constexpr auto describe() {
    return record<PipelineFilter>("PipelineFilter", {},
                                  field("option", &PipelineFilter::option),
                                  field("patterns", &PipelineFilter::patterns));
  }
};

struct PipelineComponent {
  std::string id;
  std::string section;  // the kind's own section word
  std::string component_type;
  std::optional<std::string> instance_key;
  bool managed = false;  // rendered by the server for its own use
  std::vector<PipelineFilter> filters;

  friend bool operator==(const PipelineComponent&, const PipelineComponent&) = default;
  static constexpr auto describe() {
    using C = PipelineComponent;
    return record<C>("PipelineComponent", {}, field("id", &C::id), field("section", &C::section),
                     field("component_type", &C::component_type),
                     field("instance_key", &C::instance_key).always(),
                     field("managed", &C::managed), field("filters", &C::filters).omit_empty());
  }
};

struct PipelineEdge {
  std::string source;
  std::string target;
  std::optional<std::string> output;  // absent: the default output

  friend bool operator==(const PipelineEdge&, const PipelineEdge&) = default;
  static constexpr auto describe() {
    return record<PipelineEdge>("PipelineEdge", {}, field("source", &PipelineEdge::source),
                                field("target", &PipelineEdge::target),
                                field("output", &PipelineEdge::output).always());
  }
};

struct PipelineTopology {
  std::optional<std::uint64_t> telemetry_interval_seconds;
  std::vector<PipelineComponent> components;
  std::vector<PipelineEdge> edges;
  // (component id, output name) of every named output; only kinds with
  // named outputs fill it, and it is not part of the JSON form.
  std::set<std::pair<std::string, std::string>> named_outputs;

  friend bool operator==(const PipelineTopology&, const PipelineTopology&) = default;
  static constexpr auto describe() {
    using T = PipelineTopology;
    return record<T>("PipelineTopology", {}, field("components", &T::components),
                     field("edges", &T::edges),
                     field("telemetry_interval_seconds", &T::telemetry_interval_seconds).always());
  }
};

}  // namespace td::core
