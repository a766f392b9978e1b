#pragma once
// What holds a runner's desktop: a monitor, a manual run, a suite case, an
// explore session or a trial. Host agents report it and the agent views
// filter by it; one enumeration serves both.

#include <array>
#include <string_view>

#include "td-core/enum_text.hpp"

namespace td::api {

enum class DesktopHolderKind { monitor, manual, case_, session, trial };

}  // namespace td::api

template <>
struct td::core::EnumText<td::api::DesktopHolderKind> {
  static constexpr std::string_view name = "DesktopHolderKind";
  static constexpr std::string_view schema = "DesktopHolderKind";
  static constexpr std::array<std::string_view, 5> texts = {"monitor", "manual", "case", "session",
                                                            "trial"};
};
