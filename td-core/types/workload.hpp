/*
 * Ties workload states, and the reasons for not being ready, to their texts for the generic enum
 * helpers.
 */
#pragma once
// The states of a workload and the reasons it is not ready.

#include <array>
#include <string_view>

#include "td-core/enum_text.hpp"

namespace td::core {

enum class WorkloadState { pending, applying, ready, failed };
template <>
struct EnumText<WorkloadState> {
  static constexpr std::string_view name = "WorkloadState";
  static constexpr std::string_view schema = "WorkloadState";
  // Must keep the enumerator order: ready has value 2 and its text is at index 2.
  static constexpr std::array<std::string_view, 4> texts = {"pending", "applying", "ready",
                                                            "failed"};
};

// No enumerator means "no reason", and value 0 is apply_failed, so a zero-initialised reason reads
// as a failure.
enum class WorkloadReason {
  apply_failed,
  conflict,
  rejected_by_connector,
  image_unavailable,
  connector_unknown,
};
template <>
struct EnumText<WorkloadReason> {
  static constexpr std::string_view name = "WorkloadReason";
  static constexpr std::string_view schema = "WorkloadReason";
  // Must keep the enumerator order, from apply_failed at 0 to connector_unknown at 4.
  static constexpr std::array<std::string_view, 5> texts = {
      "apply_failed", "conflict", "rejected_by_connector", "image_unavailable",
      "connector_unknown"};
};

}  // namespace td::core
