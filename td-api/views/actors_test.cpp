#include "td-api/views/actors.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "td-core/record/core.hpp"
#include "testing/result_matchers.hpp"
#include "testing/store_views.hpp"

namespace td::api::views {
namespace {

using core::Uuid;
using ::testing::SizeIs;

class Actors : public testing::StoreViewsTest {};

TEST_F(Actors, KnownIdsShowTheirKindAndNameUnknownOnesTheirIdText) {
  const Uuid ann = user("Ann");
  const Uuid robot = user("deploy-bot", "service");
  const Uuid gone = Uuid::v7();
  auto t = tx();
  std::vector<Uuid> ids = {ann, robot, ann, gone, ann};
  auto actors = load_actor_map(t, ids);
  ASSERT_THAT(actors, testing::IsOk());
  EXPECT_THAT(*actors, SizeIs(2));  // the unknown id is simply missing

  struct Case {
    Uuid id;
    std::string kind;
    std::string name;
  };
  for (const auto& c : std::vector<Case>{{ann, "human", "Ann"},
                                         {robot, "service", "deploy-bot"},
                                         {gone, "human", gone.to_string()}}) {
    const ActorRef ref = resolve_actor(*actors, c.id);
    EXPECT_EQ(ref.id, c.id);
    EXPECT_EQ(ref.kind, c.kind);
    EXPECT_EQ(ref.display_name, c.name);
  }
  EXPECT_EQ(resolve_actor(*actors, std::optional<Uuid>()), std::nullopt);
  EXPECT_EQ(core::to_json(resolve_actor(ActorMap{}, gone)),
            "{\"id\":\"" + gone.to_string() + "\",\"kind\":\"human\",\"display_name\":\"" +
                gone.to_string() + "\"}");
}

// A transaction that already failed refuses every further statement: a
// lookup that sends one fails, one that sends none does not.
TEST_F(Actors, NoIdsSendNoStatement) {
  auto t = tx();
  ASSERT_FALSE(t.execute("SELECT 1 / 0"));
  EXPECT_THAT(load_actor_map(t, std::vector<Uuid>{}), testing::IsOkAnd(SizeIs(0)));
  EXPECT_THAT(load_actor_map(t, std::optional<Uuid>()), testing::IsOkAnd(SizeIs(0)));
  auto sent = load_actor_map(t, std::optional<Uuid>(Uuid::v7()));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().status, 500);
  EXPECT_EQ(sent.error().code, "internal");
}

}  // namespace
}  // namespace td::api::views
