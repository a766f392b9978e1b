/*
 * Ties each connection kind to its text, so that the generic enum helpers can print and parse it.
 */
#pragma once
// The kinds of external connection.

#include <array>
#include <string_view>

#include "td-core/enum_text.hpp"
#include "td-core/result.hpp"

namespace td::core {

enum class ConnectionKind {
  inventory,
  directory,
  vault,
  cyberark,
  git,
  grafana_cloud,
  infoblox,
  grafana
};
template <>
struct EnumText<ConnectionKind> {
  static constexpr std::string_view name = "ConnectionKind";
  static constexpr std::string_view schema = "ConnectionKind";
  // Must keep the enumerator order. A text can differ from its C++ name: grafana_cloud is written
  // with a hyphen.
  static constexpr std::array<std::string_view, 8> texts = {
      "inventory", "directory", "vault", "cyberark", "git", "grafana-cloud", "infoblox", "grafana"};
};

Result<ConnectionKind> parse_connection_kind(std::string_view text);

}  // namespace td::core
