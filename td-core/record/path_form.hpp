#pragma once
// File-system paths in records: read from a TOML string (or a date-time's
// text), named "path string" in refusals.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "td-core/record/text_form.hpp"

namespace td::core {

template <>
struct TextForm<std::filesystem::path> {
  static constexpr std::string_view expecting = "path string";
  static std::optional<std::filesystem::path> parse(std::string_view text) {
    return std::filesystem::path(text);
  }
  static std::string format(const std::filesystem::path& p) { return p.string(); }
};

}  // namespace td::core
