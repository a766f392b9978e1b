/*
 * Ties the states of a rollout, and separately those of a stage, to their texts for the generic
 * enum helpers.
 */
#pragma once
// The states of a rollout and of its stages.

#include <array>
#include <string_view>

#include "td-core/enum_text.hpp"
#include "td-core/result.hpp"

namespace td::core {

enum class RolloutState { running, paused, halted, completed, aborted };
template <>
struct EnumText<RolloutState> {
  static constexpr std::string_view name = "RolloutState";
  static constexpr std::string_view schema = "RolloutState";
  static constexpr std::array<std::string_view, 5> texts = {"running", "paused", "halted",
                                                            "completed", "aborted"};
};

// The numbers of the two enumerations don't match: running is 1 here but 0 in RolloutState, so a
// cast between them changes the meaning.
enum class StageState { pending, running, passed, breached, skipped };
template <>
struct EnumText<StageState> {
  static constexpr std::string_view name = "StageState";
  static constexpr std::string_view schema = "StageState";
  // Must keep the enumerator order, from pending at 0 to skipped at 4.
  static constexpr std::array<std::string_view, 5> texts = {"pending", "running", "passed",
                                                            "breached", "skipped"};
};

Result<RolloutState> parse_rollout_state(std::string_view text);

}  // namespace td::core
