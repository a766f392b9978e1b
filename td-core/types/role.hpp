/*
 * Ties each role to its text, so that the generic enum helpers can print and parse it.
 */
#pragma once
// The roles a grant gives.

#include <array>
#include <string_view>

#include "td-core/enum_text.hpp"
#include "td-core/result.hpp"

namespace td::core {

// The underscore in operator_ is needed because operator is a C++ keyword; its text has none.
enum class Role { viewer, author, approver, operator_, secret_admin, admin };
template <>
struct EnumText<Role> {
  static constexpr std::string_view name = "Role";
  static constexpr std::string_view schema = "Role";
  static constexpr std::array<std::string_view, 6> texts = {"viewer",   "author",       "approver",
                                                            "operator", "secret-admin", "admin"};
};

Result<Role> parse_role(std::string_view text);

}  // namespace td::core
