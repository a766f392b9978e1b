// A change set validated through the real `taldrin serve`: the request
// queues the operation, the server's operation worker runs it, and the
// change set then carries its validation and impact.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "testing/api_app.hpp"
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
  write_server_config(management, free_loopback_port());
  init_admin(db);
  ServerProcess server(TALDRIN_BINARY, {"--config", config_.string(), "serve"},
                       {"DATABASE_URL=" + url_of(db), "NO_COLOR=1", "TALDRIN_LOG=info"});
  ASSERT_TRUE(server.wait_for("agent listener")) << server.output();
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
  ASSERT_TRUE(server.wait_for("change set validated")) << server.output();

  auto operation = ask("GET", location);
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

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0) << server.output();
}

}  // namespace
}  // namespace td::taldrin
