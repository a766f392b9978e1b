/*
 * Ties each operation state to its text for the generic enum helpers.
 */
#pragma once
// The states of a queued operation.

#include <array>
#include <string_view>

#include "td-core/enum_text.hpp"

namespace td::core {

enum class OperationState { queued, running, succeeded, failed };
template <>
struct EnumText<OperationState> {
  static constexpr std::string_view name = "OperationState";
  static constexpr std::string_view schema = "OperationState";
  // Must keep the enumerator order: failed has value 3 and its text is the last.
  static constexpr std::array<std::string_view, 4> texts = {"queued", "running", "succeeded",
                                                            "failed"};
};

}  // namespace td::core
