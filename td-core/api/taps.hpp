#pragma once
// Starting a tap that samples the events of an agent's components. Ranges
// and defaults of the settings are the tap handler's.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "td-core/record/describe.hpp"

namespace td::api {

struct TapRequest {
  std::vector<std::string> outputs;  // components whose output to sample; globs
  std::vector<std::string> inputs;   // or what flows into these; globs
  std::optional<std::uint32_t> limit;
  std::optional<std::uint32_t> interval_ms;
  std::optional<std::uint32_t> seconds;
  std::optional<std::uint32_t> max_events;

  static constexpr auto describe() {
    using R = TapRequest;
    return core::record<R>(
        "TapRequest", {}, core::field("outputs", &R::outputs).defaulted(),
        core::field("inputs", &R::inputs).defaulted(), core::field("limit", &R::limit),
        core::field("interval_ms", &R::interval_ms), core::field("seconds", &R::seconds),
        core::field("max_events", &R::max_events));
  }
};

}  // namespace td::api
