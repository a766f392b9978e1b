/*
 * Packs a list position into one base64url text: a time's raw tick count, "/" and an id, or a bare
 * name.
 */
#include "td-core/api/agents.hpp"

#include <fmt/format.h>

#include "td-core/encoding.hpp"

namespace td::api {

std::string time_id_cursor(core::Timestamp at, const core::Uuid& id) {
  return core::base64url_encode(
      fmt::format("{}/{}", at.time_since_epoch().count(), id.to_string()));
}

std::string name_cursor(std::string_view name) { return core::base64url_encode(name); }

}  // namespace td::api
