// A change set validated through the real `taldrin serve`: the request
// queues the operation, the server's operation worker runs it, and the
// change set then carries its validation and impact.

#include <gtest/gtest.h>

#include <regex>

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "testing/api_app.hpp"
#include "testing/server_process.hpp"
#include "testing/taldrin_program.hpp"

namespace td::taldrin {
namespace {

using namespace td::testing;

class ChangeSetValidationServed : public ProgramTest {};

TEST_F(ChangeSetValidationServed, AQueuedValidationRunsAndIsStored) {
  auto db = migrated_database();
  spit(dir_ / "admin.txt", "correct horse battery staple\n");
  const auto management = free_loopback_port();
  write_config(fmt::format(
      "[server]\nmanagement_listen = \"127.0.0.1:{}\"\nagent_listen = \"127.0.0.1:{}\"\n"
      "public_url = \"http://127.0.0.1:{}\"\n",
      management, free_loopback_port(), management));
  ASSERT_EQ(run_on(db, {"init", "--tenant", "acme", "--admin", "root", "--admin-password-file",
                        (dir_ / "admin.txt").string()})
                .status,
            0);
  ServerProcess server(TALDRIN_BINARY, {"--config", config_.string(), "serve"},
                       {"DATABASE_URL=" + url_of(db), "NO_COLOR=1", "TALDRIN_LOG=info"});
  ASSERT_TRUE(server.wait_for("agent listener")) << server.output();
  const auto url = [&](std::string_view path) {
    return fmt::format("http://127.0.0.1:{}{}", management, path);
  };
  auto login =
      http_fetch(url("/api/v1/auth/local/login"),
                 {.method = "POST",
                  .headers = {"Content-Type: application/json"},
                  .body = R"({"username":"root","password":"correct horse battery staple"})"});
  ASSERT_EQ(login.status, 204) << login.body;
  const std::string header = login.header("set-cookie");
  const std::string cookie = "Cookie: " + header.substr(0, header.find(';'));
  auto me = http_fetch(url("/api/v1/me"), {.headers = {cookie}});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(me.body, m, std::regex(R"re("csrf_token":"([a-z2-7]+)")re")))
      << me.body;
  const std::string csrf = "X-CSRF-Token: " + m[1].str();
  const auto ask = [&](std::string method, std::string_view path, std::string body = {}) {
    return http_fetch(url(path),
                      {.method = std::move(method),
                       .headers = {cookie, csrf, "Content-Type: application/json"},
                       .body = body.empty() ? std::nullopt : std::optional<std::string>(body)});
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
