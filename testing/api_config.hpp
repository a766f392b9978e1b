#pragma once
// Helpers for the server configuration tests: read a TOML text the way the loader
// reads the assembled document.

#include <string>
#include <string_view>

#include "td-api/config/document.hpp"
#include "td-core/toml_library.hpp"

namespace td::testing {

inline std::expected<api::Config, core::ReadError> read_config_text(std::string_view text) {
  return api::finish_config(toml::parse(text));
}

// The framed refusal of a text, or "loaded" when it reads.
inline std::string refusal(std::string_view text) {
  auto config = read_config_text(text);
  return config ? std::string("loaded") : config.error().config_text();
}

}  // namespace td::testing
