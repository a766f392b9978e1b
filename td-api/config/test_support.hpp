#pragma once
// Helpers for the configuration tests: read a TOML text the way the loader
// reads the assembled document.

#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "td-api/config/document.hpp"

namespace td::api::config_testing {

inline std::expected<Config, core::ReadError> read_config_text(std::string_view text) {
  return finish_config(toml::parse(text));
}

// The framed refusal of a text, or "loaded" when it reads.
inline std::string refusal(std::string_view text) {
  auto config = read_config_text(text);
  return config ? std::string("loaded") : config.error().config_text();
}

}  // namespace td::api::config_testing
