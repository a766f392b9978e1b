#pragma once
// The ordered list of schema migrations compiled into the program.

#include <cstdint>
#include <span>
#include <string_view>

namespace td::store {

struct Migration {
  std::uint64_t version;
  std::string_view name;
  std::string_view sql;
};

// Every migration of td-store/schema/, ascending by version; a constant
// (constant-initialised, so usable from other static initialisers).
extern const std::span<const Migration> MIGRATIONS;

}  // namespace td::store
