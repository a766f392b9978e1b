#pragma once
// How strongly a request proves where it comes from.

#include <array>
#include <string_view>

#include "td-core/enum_text.hpp"

namespace td::core {

enum class Assurance { low, high };
template <>
struct EnumText<Assurance> {
  static constexpr std::string_view name = "Assurance";
  static constexpr std::string_view schema = "Assurance";
  static constexpr std::array<std::string_view, 2> texts = {"low", "high"};
};

}  // namespace td::core
