// Rollouts, pins and releases through the real `taldrin serve`: the
// administrator that `init` made starts a rollout to a new revision, pins
// agents and lets them go again.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json/parse.hpp>

#include "testing/api_app.hpp"
#include "testing/sign_in.hpp"
#include "testing/spec_revision.hpp"
#include "testing/taldrin_program.hpp"

namespace td::taldrin {
namespace {

using namespace td::testing;
namespace json = boost::json;

class RolloutsServed : public ProgramTest {};

TEST_F(RolloutsServed, StartARolloutAndPinAgents) {
  auto db = migrated_database();
  const auto management = free_loopback_port();
  ASSERT_NO_FATAL_FAILURE(serve(db, management));
  const AdminSession session(management);
  ASSERT_TRUE(session.ok());
  // Takes its strings by value so that they can be moved on; a request without a body leaves the
  // last argument out.
  const auto ask = [&](std::string method, std::string_view path, std::string body = {}) {
    return session.ask(std::move(method), path, std::move(body));
  };
  const auto tenant = *core::Uuid::parse(session.who().tenant);

  // A new tenant releases revision 1 for every kind.
  auto releases = ask("GET", "/api/v1/releases");
  ASSERT_EQ(releases.status, 200) << releases.body;
  auto items = json::parse(releases.body).at("items").as_array();
  ASSERT_EQ(items.size(), 6u);
  for (const auto& item : items) EXPECT_EQ(item.at("revision").as_int64(), 1);

  // Revision 2 adds a Secret.
  auto pool = pool_on(db);
  // The new revision has to be there before a rollout can name it as `to_revision`.
  write_spec_files(pool, tenant, {{"secrets/db.toml", secret_toml("db", "ops")}}, "add db");

  auto started = ask("POST", "/api/v1/rollouts", R"({"agent_kind":"vector","to_revision":2})");
  ASSERT_EQ(started.status, 201) << started.body;
  auto rollout = json::parse(started.body);
  // The first rollout of a new tenant gets number 1. The request names no stages, and the answer
  // still has one, called "all".
  EXPECT_EQ(rollout.at("number").as_int64(), 1);
  EXPECT_EQ(rollout.at("stages").at(0).at("name").as_string(), "all");
  // The same kind and revision once more is a conflict, and the list after it still shows a single
  // running rollout, so the refused request added none.
  auto again = ask("POST", "/api/v1/rollouts", R"({"agent_kind":"vector","to_revision":2})");
  EXPECT_EQ(again.status, 409) << again.body;
  auto listed = ask("GET", "/api/v1/rollouts?state=running");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(json::parse(listed.body).at("items").as_array().size(), 1u);

  // The pin is for alloy, a kind the vector rollout does not touch, and holds revision 1, which
  // every kind was released at.
  auto pinned = ask("POST", "/api/v1/pins",
                    R"({"revision":1,"reason":"hold","selector":{},"agent_kinds":["alloy"]})");
  ASSERT_EQ(pinned.status, 201) << pinned.body;
  // Copied out, since the parsed answer does not outlive this statement.
  const std::string pin_id(json::parse(pinned.body).at("id").as_string());
  auto pins = ask("GET", "/api/v1/pins");
  ASSERT_EQ(pins.status, 200) << pins.body;
  EXPECT_EQ(json::parse(pins.body).at("items").as_array().size(), 1u);
  // Deleting answers 204 without a body to read, so the list is asked again to see that the pin is
  // gone.
  EXPECT_EQ(ask("DELETE", "/api/v1/pins/" + pin_id).status, 204);
  EXPECT_EQ(json::parse(ask("GET", "/api/v1/pins").body).at("items").as_array().size(), 0u);
}

}  // namespace
}  // namespace td::taldrin
