#pragma once
// Per-team data of a directory connection is keyed by team slug where it
// is configured and by team id where it is stored: a slug's team, found
// among the tenant's teams.

#include <optional>
#include <span>
#include <string>
#include <utility>

#include "td-core/uuid.hpp"
#include "td-store/identity.hpp"

namespace td::api::connections {

// The first team whose slug is exactly the entry's (case-sensitive, not
// trimmed), with the entry's value; none when no team has that slug.
template <class V>
std::optional<std::pair<core::Uuid, V>> team_id_for_slug(std::span<const store::TeamRecord> teams,
                                                         std::pair<std::string, V> entry) {
  for (const auto& team : teams)
    if (team.slug == entry.first)
      return std::optional<std::pair<core::Uuid, V>>(std::in_place, team.id,
                                                     std::move(entry.second));
  return std::nullopt;
}

}  // namespace td::api::connections
