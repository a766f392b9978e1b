#pragma once
// What a host is, how often it is reachable, and where its labels come from.

#include <array>
#include <string_view>

#include "td-core/enum_text.hpp"
#include "td-core/result.hpp"

namespace td::core {

enum class HostKind { server, client, pod };
template <>
struct EnumText<HostKind> {
  static constexpr std::string_view name = "HostKind";
  static constexpr std::string_view schema = "HostKind";
  static constexpr std::array<std::string_view, 3> texts = {"server", "client", "pod"};
};

enum class HostAvailability { always_on, intermittent };
template <>
struct EnumText<HostAvailability> {
  static constexpr std::string_view name = "HostAvailability";
  static constexpr std::string_view schema = "HostAvailability";
  static constexpr std::array<std::string_view, 2> texts = {"always_on", "intermittent"};
};

// In ascending precedence: for one label key, the label of the highest
// source wins.
enum class LabelSource { agent, zone, enrollment, inventory, placement, manual };
template <>
struct EnumText<LabelSource> {
  static constexpr std::string_view name = "LabelSource";
  static constexpr std::string_view schema = "LabelSource";
  static constexpr std::string_view description = "Ascending precedence.";
  static constexpr std::array<std::string_view, 6> texts = {"agent",     "zone",      "enrollment",
                                                            "inventory", "placement", "manual"};
};

Result<HostKind> parse_host_kind(std::string_view text);

}  // namespace td::core
