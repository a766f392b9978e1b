/*
 * Answers both per-kind questions from one constant table, using the kind's numeric value as the
 * row index, and turns artifact bytes of unknown kinds into valid UTF-8.
 */
#include "td-core/api/config_formats.hpp"

#include <array>
#include <cstddef>

#include "td-core/unicode.hpp"

namespace td::api {

namespace {

struct Format {
  std::string_view name;
  std::string_view media_type;
};

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// Indexed by AgentKind, in its declaration order.
constexpr std::array<Format, core::enum_count<core::AgentKind>()> kFormats = {{
    {"toml", "application/toml"},  // telegraf
    {"json", "application/json"},  // elastic-agent
    {"json", "application/json"},  // taldrin-agent
    {"toml", "application/toml"},  // vector
    {"lscl", kPlainText},          // logstash
    {"alloy", kPlainText},         // alloy
}};

}  // namespace

std::string_view config_format_name(core::AgentKind kind) {
  // The index is the declaration position, so a reordered enum needs its rows moved too. A missing
  // row would still compile and give empty text.
  return kFormats[static_cast<std::size_t>(kind)].name;
}

std::string_view config_media_type(core::AgentKind kind) {
  return kFormats[static_cast<std::size_t>(kind)].media_type;
}

std::string unknown_kind_artifact_text(std::string_view bytes) {
  return core::to_valid_utf8(bytes);
}

}  // namespace td::api
