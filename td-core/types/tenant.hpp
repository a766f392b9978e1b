/*
 * Ties each tenant state to its text, so that the generic enum helpers can print and parse it.
 */
#pragma once
// The states of a tenant.

#include <array>
#include <string_view>

#include "td-core/enum_text.hpp"
#include "td-core/result.hpp"

namespace td::core {

enum class TenantState { active, suspended, deleting };
template <>
struct EnumText<TenantState> {
  static constexpr std::string_view name = "TenantState";
  static constexpr std::string_view schema = "TenantState";
  // Must keep the enumerator order: deleting has value 2.
  static constexpr std::array<std::string_view, 3> texts = {"active", "suspended", "deleting"};
};

Result<TenantState> parse_tenant_state(std::string_view text);

}  // namespace td::core
