/*
 * Pairs three status enumerations with EnumText specialisations that hold their text forms, and
 * declares a parser from text for each. Texts stand in the order of their enumerators, so a new
 * value needs its text at the same position.
 */
#pragma once
// What an agent instance reports about itself: sync state, its reason, health.

#include <array>
#include <string_view>

#include "td-core/enum_text.hpp"
#include "td-core/result.hpp"

namespace td::core {

enum class Sync { in_sync, updating, out_of_sync, render_error };
template <>
struct EnumText<Sync> {
  static constexpr std::string_view name = "Sync";
  // Differs from name: this is the OpenAPI component, while parse errors say Sync.
  static constexpr std::string_view schema = "AgentSync";
  static constexpr std::array<std::string_view, 4> texts = {"in_sync", "updating", "out_of_sync",
                                                            "render_error"};
};

enum class SyncReason {
  reload_failed,
  watcher_stalled,
  ambiguous_address,
  restart_required,
  upgrade_failed,
};
template <>
struct EnumText<SyncReason> {
  static constexpr std::string_view name = "SyncReason";
  static constexpr std::string_view schema = "SyncReason";
  // The bound must grow with the enumeration: too many texts fail to compile, but too few leave
  // empty ones at the end.
  static constexpr std::array<std::string_view, 5> texts = {"reload_failed", "watcher_stalled",
                                                            "ambiguous_address", "restart_required",
                                                            "upgrade_failed"};
};

enum class Health { pending, healthy, degraded, failed, not_reporting };
template <>
struct EnumText<Health> {
  static constexpr std::string_view name = "Health";
  static constexpr std::string_view schema = "AgentHealth";
  static constexpr std::array<std::string_view, 5> texts = {"pending", "healthy", "degraded",
                                                            "failed", "not_reporting"};
};

}  // namespace td::core
