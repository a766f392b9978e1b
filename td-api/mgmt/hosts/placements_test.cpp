/*
 * Tests the placements answer at two levels: the pure functions on hand-made plans, and the GET
 * route with a fixed service in place of the real computation. The route tests go through the
 * application state, because the presence of a service there decides whether the route exists.
 */
#include "td-api/mgmt/hosts/placements.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "td-api/state/app_state.hpp"
#include "testing/inventory_app.hpp"

namespace td::api::mgmt::hosts {
namespace {

// Plans as the computation would hand them over.
class FixedPlacements final : public PlacementService {
 public:
  // Hands back the same plans on each run and ignores pool and tenant, so the picks need not match
  // hosts in the database.
  explicit FixedPlacements(std::vector<render::PlacementPlan> plans) : plans_(std::move(plans)) {}
  store::StoreResult<std::vector<render::PlacementPlan>> run(const store::StorePool&,
                                                             const core::Uuid&) const override {
    return plans_;
  }

 private:
  std::vector<render::PlacementPlan> plans_;
};

// One group with a count of 3 and 7 candidates whatever is picked, so a test can tell the computed
// counts from the length of the host list.
render::PlacementPlan plan(std::string name, std::vector<std::string> picked) {
  render::PlacementPlan p;
  p.name = std::move(name);
  p.owner = "ops";
  p.label = {{"pipeline", "edge"}};
  render::PlacementGroupPlan group;
  group.picked = std::move(picked);
  group.wanted = 3;
  group.eligible = 7;
  p.groups.push_back(std::move(group));
  return p;
}

TEST(PlacementAnswer, PickedNamesAreCollectedOnceAndShownAsStored) {
  const std::vector<render::PlacementPlan> plans = {plan("a", {"WEB-01", "db-1"}),
                                                    plan("b", {"db-1", "hidden"})};
  // Upper-case letters sort before lower-case ones by byte, which puts "WEB-01" first.
  EXPECT_EQ(collect_picked_host_names(plans),
            (std::vector<std::string>{"WEB-01", "db-1", "hidden"}));
  // "hidden" has no entry here, so plan b shows one host while its count stays 3.
  const auto answer = build_placements_answer(plans, {{"web-01", "web-01"}, {"db-1", "db-1"}});
  ASSERT_EQ(answer.size(), 2u);
  EXPECT_EQ(answer[0].groups[0].hosts, (std::vector<std::string>{"web-01", "db-1"}));
  EXPECT_EQ(answer[1].groups[0].hosts, (std::vector<std::string>{"db-1"}));
  EXPECT_EQ(answer[1].groups[0].count, 3);
  EXPECT_EQ(answer[1].groups[0].candidates, 7);
  EXPECT_EQ(boost::json::serialize(answer[0].label), R"({"pipeline":"edge"})");
}

class PlacementRoute : public td::testing::InventoryAppTest {};

TEST_F(PlacementRoute, OnlyThePickedHostsTheCallerMayReadAreNamed) {
  // Set before start_fleet, since the routes look at state.placements once, when they are
  // registered.
  prepare_state_ = [](state::AppState& state) {
    state.placements = std::make_shared<const FixedPlacements>(
        std::vector<render::PlacementPlan>{plan("edge", {"WEB-01", "db-1"})});
  };
  start_fleet();
  const auto ops = make_team("ops");
  host("web-01", "{}", ops);
  host("db-1", "{}", make_team("db"));
  auto viewer = owner_caller("viewer", ops);

  auto all = call("GET", "/api/v1/placements");
  ASSERT_EQ(all.status, 200) << all.raw.body;
  EXPECT_EQ(boost::json::serialize(all.body),
            R"({"items":[{"name":"edge","owner":"ops","label":{"pipeline":"edge"},"groups":)"
            R"([{"spread_value":null,"count":3,"hosts":["web-01","db-1"],"candidates":7}]}]})");
  // The viewer's role covers the ops team only, so db-1, owned by another team, drops out of the
  // list.
  auto mine = call("GET", "/api/v1/placements", {}, {}, &viewer);
  EXPECT_EQ(mine.body.at("items").as_array()[0].at("groups").as_array()[0].at("hosts"),
            boost::json::array({"web-01"}));
}

TEST_F(PlacementRoute, WithoutTheComputationTheRouteIsNotOffered) {
  start_fleet();
  EXPECT_EQ(call("GET", "/api/v1/placements").status, 404);
}

}  // namespace
}  // namespace td::api::mgmt::hosts
