/*
 * Checks that a team is found only by the exact text of its slug, and that the value paired with
 * the slug comes back beside the team's id.
 */
#include "td-api/connections/directory/teams.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace td::api::connections {
namespace {

TEST(TeamIdForSlug, ExactSlugsOnly) {
  std::vector<store::TeamRecord> teams(2);
  teams[0].id = core::Uuid::v7();
  teams[0].slug = "ops";
  teams[1].id = core::Uuid::v7();
  teams[1].slug = "dev";
  const std::span<const store::TeamRecord> all(teams);
  EXPECT_EQ(team_id_for_slug(all, std::pair{std::string("dev"), 7}), (std::pair{teams[1].id, 7}));
  EXPECT_EQ(team_id_for_slug(all, std::pair{std::string("Ops"), 1}), std::nullopt);
  EXPECT_EQ(team_id_for_slug(all, std::pair{std::string(" ops"), 1}), std::nullopt);
  // No teams at all is a plain miss, not an error.
  EXPECT_EQ(team_id_for_slug({}, std::pair{std::string("ops"), 1}), std::nullopt);
}

}  // namespace
}  // namespace td::api::connections
