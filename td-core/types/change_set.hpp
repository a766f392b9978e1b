/*
 * Ties each change set state to its text, so that the generic enum helpers can print and parse it.
 */
#pragma once
// The states of a change set.

#include <array>
#include <string_view>

#include "td-core/enum_text.hpp"
#include "td-core/result.hpp"

namespace td::core {

enum class ChangeSetState { draft, in_review, merged, closed };
template <>
struct EnumText<ChangeSetState> {
  static constexpr std::string_view name = "ChangeSetState";
  static constexpr std::string_view schema = "ChangeSetState";
  // Must keep the enumerator order: in_review has value 1 and its text sits at index 1.
  static constexpr std::array<std::string_view, 4> texts = {"draft", "in_review", "merged",
                                                            "closed"};
};

Result<ChangeSetState> parse_change_set_state(std::string_view text);

}  // namespace td::core
