#pragma once
// The page size of an exploration session's browser; the same four fields
// as the viewport of a Test's browser target.

#include <cstdint>
#include <optional>

#include "td-core/record/describe.hpp"

namespace td::api {

struct Viewport {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<double> deviceScaleFactor;
  bool mobile = false;

  static constexpr auto describe() {
    return core::record<Viewport>(
        "Viewport", {.strict = true}, core::field("width", &Viewport::width),
        core::field("height", &Viewport::height),
        core::field("deviceScaleFactor", &Viewport::deviceScaleFactor).defaulted(),
        core::field("mobile", &Viewport::mobile).defaulted());
  }
};

}  // namespace td::api
