// A change set validated through the real `taldrin serve`: the request
// queues the operation, the server's operation worker runs it, and the
// change set then carries its validation and impact.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "testing/api_app.hpp"
#include "testing/served_fleet.hpp"
#include "testing/server_process.hpp"
#include "testing/sign_in.hpp"
#include "testing/taldrin_program.hpp"

namespace td::taldrin {
namespace {

using namespace td::testing;

class ChangeSetValidationServed : public ProgramTest {};

TEST_F(ChangeSetValidationServed, AQueuedValidationRunsAndIsStored) {
  auto db = migrated_database();
  const auto management = free_loopback_port();
  ASSERT_NO_FATAL_FAILURE(serve(db, management));
  const AdminSession session(management);
  ASSERT_TRUE(session.ok());
  const auto ask = [&](std::string method, std::string_view path, std::string body = {}) {
    return session.ask(std::move(method), path, std::move(body));
  };

  const std::string secret =
      "apiVersion = \"v1\"\nkind = \"Secret\"\n\n[metadata]\nname = \"db\"\nowner = \"admins\"\n\n"
      "[spec]\ngrant = {}\n";
  auto created = ask("POST", "/api/v1/change-sets",
                     R"({"title":"add db","changes":[{"path":"secrets/db.toml","content":)" +
                         boost::json::serialize(boost::json::value(secret)) + "}]}");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string digest(boost::json::parse(created.body).at("digest").as_string());

  auto queued = ask("POST", "/api/v1/change-sets/CS-1/validate");
  ASSERT_EQ(queued.status, 202) << queued.body;
  const std::string location = queued.header("location");
  ASSERT_TRUE(server_->wait_for("change set validated")) << server_->output();

  // The controller logs before the worker records the outcome, and the
  // operation has no event of its own: read it until it leaves "running".
  auto operation = ask("GET", location);
  for (int i = 0; i < 500 && operation.status == 200 &&
                  boost::json::parse(operation.body).at("state") == "running";
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    operation = ask("GET", location);
  }
  ASSERT_EQ(operation.status, 200) << operation.body;
  auto op = boost::json::parse(operation.body);
  EXPECT_EQ(op.at("state"), "succeeded") << operation.body;
  // Members compared whatever the order the database keeps them in.
  EXPECT_EQ(op.at("result"),
            boost::json::parse(R"({"ok":true,"diagnostics":0,"impact":0,"digest":")" + digest +
                               R"(","stored":true})"));

  auto change_set = boost::json::parse(ask("GET", "/api/v1/change-sets/CS-1").body);
  EXPECT_EQ(change_set.at("validated"), true) << boost::json::serialize(change_set);
  EXPECT_EQ(change_set.at("validation").at("ok"), true);
  EXPECT_EQ(change_set.at("impact").at("agents_changed"), 0);

  auto impact = ask("GET", "/api/v1/change-sets/CS-1/impact?group_by=owner");
  ASSERT_EQ(impact.status, 200) << impact.body;
  EXPECT_EQ(boost::json::parse(impact.body).at("details_kept"), true);

  server_->signal(SIGTERM);
  EXPECT_EQ(server_->wait(), 0) << server_->output();
}

// The whole way of a change through the real server: created, validated,
// submitted, approved by a second person, merged into a new revision that
// starts a rollout of the agent kind it touches.
TEST_F(ChangeSetValidationServed, FromChangeSetToRollout) {
  auto db = migrated_database();
  const auto management = free_loopback_port();
  ASSERT_NO_FATAL_FAILURE(serve(db, management));
  const AdminSession session(management);
  ASSERT_TRUE(session.ok());
  const auto tenant = *core::Uuid::parse(session.who().tenant);

  // A second person who may approve, with an API token.
  auto pool = pool_on(db);
  const std::string approver = seed_approver(pool, tenant);

  const std::string layer =
      "apiVersion = \"v1\"\nkind = \"Layer\"\n\n[metadata]\nname = \"web\"\nowner = "
      "\"admins\"\n\n[spec]\nprecedence = 10\nagentKind = \"vector\"\nselector = {}\n";
  HttpReply merged;
  ASSERT_NO_FATAL_FAILURE(merge_change_set(
      session, *server_,
      {.title = "web layer", .path = "layers/web.toml", .content = layer, .approver = approver},
      &merged));
  auto answer = boost::json::parse(merged.body);
  EXPECT_EQ(answer.at("revision").as_int64(), 2);
  ASSERT_EQ(answer.at("rollouts").as_array().size(), 1u);
  EXPECT_EQ(answer.at("rollouts").at(0).at("agent_kind"), "vector");

  auto rollouts = boost::json::parse(session.ask("GET", "/api/v1/rollouts").body);
  ASSERT_EQ(rollouts.at("items").as_array().size(), 1u) << boost::json::serialize(rollouts);
  EXPECT_EQ(rollouts.at("items").at(0).at("to_revision"), 2);
  auto change_set = boost::json::parse(session.ask("GET", "/api/v1/change-sets/CS-1").body);
  EXPECT_EQ(change_set.at("state"), "merged");

  server_->signal(SIGTERM);
  EXPECT_EQ(server_->wait(), 0) << server_->output();
}

}  // namespace
}  // namespace td::taldrin
