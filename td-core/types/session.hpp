/*
 * Ties session kinds and session states to their texts for the generic enum helpers.
 */
#pragma once
// The kinds and states of agent sessions.

#include <array>
#include <string_view>

#include "td-core/enum_text.hpp"

namespace td::core {

enum class SessionKind { components, tap, restart };
template <>
struct EnumText<SessionKind> {
  static constexpr std::string_view name = "SessionKind";
  static constexpr std::string_view schema = "SessionKind";
  // Must keep the enumerator order: restart has value 2 and its text is at index 2.
  static constexpr std::array<std::string_view, 3> texts = {"components", "tap", "restart"};
};

enum class SessionState { queued, running, done, failed, expired };
template <>
struct EnumText<SessionState> {
  static constexpr std::string_view name = "SessionState";
  static constexpr std::string_view schema = "SessionState";
  // Must keep the enumerator order; a new state needs its text at the same position and a larger
  // array size.
  static constexpr std::array<std::string_view, 5> texts = {"queued", "running", "done", "failed",
                                                            "expired"};
};

}  // namespace td::core
