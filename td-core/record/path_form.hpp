#pragma once
// File-system paths in records: read from a TOML string (or a date-time's
// text), named "path string" in refusals.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "td-core/record/text_form.hpp"
#include "td-core/result.hpp"

namespace td::core {

template <>
struct TextForm<std::filesystem::path> {
  static constexpr std::string_view expecting = "path string";
  // The system calls end a path at a NUL byte: such a path would name
  // another file than the one written.
  static Result<std::filesystem::path> read(std::string_view text) {
    if (text.find('\0') != std::string_view::npos)
      return fail("a path cannot hold a NUL byte: remove it from the path");
    return std::filesystem::path(text);
  }
  static std::optional<std::filesystem::path> parse(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    return std::filesystem::path(text);
  }
  static std::string format(const std::filesystem::path& p) { return p.string(); }
};

}  // namespace td::core
