// Scripts whose check the engine never finishes, or finishes only after a
// long time, sent to the real `taldrin serve`: each is answered in bounded
// time (a syntax finding, or the finding of the check's limit), the server
// keeps answering meanwhile, a change set's validation of one ends once
// and is not run again by the next server, and SIGTERM stops the server
// while such a check is under way.

#include <dirent.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "testing/child_processes.hpp"
#include "testing/script_tests.hpp"
#include "testing/server_process.hpp"
#include "testing/sign_in.hpp"
#include "testing/taldrin_program.hpp"

namespace td::taldrin {
namespace {

using namespace td::testing;
namespace json = boost::json;

// The forms the engine never returned from: a letter digit of a
// hexadecimal number, a separator and a character outside ASCII.
const std::vector<std::string> kHexForms = {"x=0xa_\xC3\xA9", "x=0xF_\xC3\xA9",
                                            "x=0xab_cd_\xC3\xA9", "x=[0xa_\xC3\xA9]",
                                            "x=`${0xa_\xC3\xA9}`"};

// The script findings of an answer's diagnostics, by file.
std::map<std::string, std::vector<std::string>> script_findings(const json::value& diagnostics) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& d : diagnostics.as_array())
    if (d.at("code") == "test.script")
      out[std::string(d.at("file").as_string())].push_back(
          std::string(d.at("message").as_string()));
  return out;
}

// Whether a process whose parent is `parent` is running on a CPU (a busy
// script check worker).
bool child_running(pid_t parent) {
  for (const auto& child : child_processes_of(parent))
    if (child.state == 'R') return true;
  return false;
}

class ScriptLimitsServed : public ProgramTest {
 protected:
  json::value validate(const AdminSession& session,
                       const std::vector<std::pair<std::string, std::string>>& files) {
    auto reply = session.ask("POST", "/api/v1/preview/validate", preview_body(files));
    EXPECT_EQ(reply.status, 200) << reply.body.substr(0, 2000);
    return reply.status == 200 ? json::parse(reply.body) : json::value();
  }
};

TEST_F(ScriptLimitsServed, ChecksThatNeverEndOrTakeLongAreAnsweredWhileTheServerServes) {
  auto db = migrated_database();
  const auto management = free_loopback_port();
  ASSERT_NO_FATAL_FAILURE(serve(db, management));
  const AdminSession session(management);
  ASSERT_TRUE(session.ok());

  // Each hexadecimal form alone, and all of them in one preview: a syntax
  // finding each.
  std::vector<std::pair<std::string, std::string>> all;
  for (std::size_t i = 0; i < kHexForms.size(); ++i) {
    const std::string path = fmt::format("tests/hex{}.toml", i);
    const std::string file = script_test_file(fmt::format("hex{}", i), kHexForms[i]);
    all.emplace_back(path, file);
    auto answer = validate(session, {{path, file}});
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer.at("ok"), false);
    const auto findings = script_findings(answer.at("diagnostics"));
    ASSERT_EQ(findings.size(), 1u) << json::serialize(answer);
    ASSERT_EQ(findings.at(path).size(), 1u);
    EXPECT_EQ(findings.at(path)[0],
              "line 1: syntax error: SyntaxError: underscore can appear only between digits, not "
              "after the last digit in a number")
        << kHexForms[i];
  }
  auto together = validate(session, all);
  ASSERT_TRUE(together.is_object());
  EXPECT_EQ(script_findings(together.at("diagnostics")).size(), kHexForms.size());

  // Four previews of three long literals each at once: every script ends
  // with the finding of the limit, and the server answers its health check
  // all the while.
  std::vector<std::future<json::value>> previews;
  for (int i = 0; i < 4; ++i)
    previews.push_back(std::async(std::launch::async, [&] {
      return validate(session, {{"tests/a.toml", script_test_file("a", limit_long_script())},
                                {"tests/b.toml", script_test_file("b", limit_long_script())},
                                {"tests/c.toml", script_test_file("c", limit_long_script())}});
    }));
  while (!child_running(server_->pid()) &&
         previews.back().wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    std::this_thread::yield();
  int answered = 0;
  while (previews.back().wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    auto live = http_fetch(session.url("/api/v1/health/live"), {});
    EXPECT_EQ(live.status, 200) << live.body;
    ++answered;
  }
  EXPECT_GT(answered, 0);
  for (auto& preview : previews) {
    const auto answer = preview.get();
    ASSERT_TRUE(answer.is_object());
    const auto findings = script_findings(answer.at("diagnostics"));
    ASSERT_EQ(findings.size(), 3u) << json::serialize(answer).substr(0, 2000);
    for (const auto& [file, messages] : findings)
      EXPECT_EQ(messages, std::vector<std::string>{std::string(kScriptLimitFinding)}) << file;
  }

  // A check under way when the signal comes: its request is answered and
  // the server stops within the drain.
  auto in_flight = std::async(std::launch::async, [&] {
    return session.ask("POST", "/api/v1/preview/validate",
                       preview_body({{"tests/a.toml", script_test_file("a", limit_long_script())}}));
  });
  while (!child_running(server_->pid()) &&
         in_flight.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    std::this_thread::yield();
  server_->signal(SIGTERM);
  const auto last = in_flight.get();
  EXPECT_EQ(last.status, 200) << last.body;
  EXPECT_NE(last.body.find(kScriptLimitFinding), std::string::npos) << last.body.substr(0, 2000);
  EXPECT_EQ(server_->wait(), 0) << server_->output();
  const std::string out = server_->output();
  EXPECT_EQ(out.find("requests still running after"), std::string::npos) << out;
  EXPECT_EQ(out.find("did not finish within"), std::string::npos) << out;
}

// A change set whose Test the engine could not finish checking: its
// validation ends once, with the findings, and the next server does not
// run it again.
TEST_F(ScriptLimitsServed, AValidationOverTheLimitEndsOnceAndIsNotRunAgain) {
  auto db = migrated_database();
  const auto management = free_loopback_port();
  ASSERT_NO_FATAL_FAILURE(serve(db, management));
  auto pool = pool_on(db);
  std::string operation_id;
  {
    const AdminSession session(management);
    ASSERT_TRUE(session.ok());
    auto created = session.ask(
        "POST", "/api/v1/change-sets",
        json::serialize(json::object{
            {"title", "slow tests"},
            {"changes",
             json::array{{{"path", "tests/hex.toml"}, {"content", script_test_file("hex", kHexForms[0])}},
                         {{"path", "tests/long.toml"},
                          {"content", script_test_file("long", limit_long_script())}}}}}));
    ASSERT_EQ(created.status, 201) << created.body;
    auto queued = session.ask("POST", "/api/v1/change-sets/CS-1/validate");
    ASSERT_EQ(queued.status, 202) << queued.body;
    operation_id = std::string(json::parse(queued.body).at("id").as_string());
    ASSERT_TRUE(server_->wait_for("change set validated")) << server_->output();

    const auto change_set = json::parse(session.ask("GET", "/api/v1/change-sets/CS-1").body);
    EXPECT_EQ(change_set.at("validation").at("ok"), false);
    const auto findings = script_findings(change_set.at("validation").at("diagnostics"));
    ASSERT_EQ(findings.size(), 2u) << json::serialize(change_set);
    EXPECT_EQ(findings.at("tests/long.toml"),
              std::vector<std::string>{std::string(kScriptLimitFinding)});
    EXPECT_EQ(findings.at("tests/hex.toml").size(), 1u);
  }
  const auto operation_row = [&] {
    return platform_value(pool, fmt::format("SELECT state || ' ' || attempts FROM operation "
                                            "WHERE id = '{}'",
                                            operation_id));
  };
  // The worker records the outcome just after the log line.
  for (int i = 0; i < 500 && operation_row() != "succeeded 1"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(operation_row(), "succeeded 1");
  server_->signal(SIGTERM);
  ASSERT_EQ(server_->wait(), 0) << server_->output();

  // The next server takes the queue as it is: a later operation runs, and
  // the first one stays as it ended.
  server_ = std::make_unique<ServerProcess>(
      TALDRIN_BINARY, std::vector<std::string>{"--config", config_.string(), "serve"},
      std::vector<std::string>{"DATABASE_URL=" + url_of(db), "NO_COLOR=1", "TALDRIN_LOG=info"});
  ASSERT_TRUE(server_->wait_for("agent listener")) << server_->output();
  const AdminSession session(management);
  ASSERT_TRUE(session.ok());
  auto created = session.ask(
      "POST", "/api/v1/change-sets",
      json::serialize(json::object{
          {"title", "a quick test"},
          {"changes", json::array{{{"path", "tests/quick.toml"},
                                   {"content", script_test_file("quick", "app.step(\"one\");")}}}}}));
  ASSERT_EQ(created.status, 201) << created.body;
  ASSERT_EQ(session.ask("POST", "/api/v1/change-sets/CS-2/validate").status, 202);
  ASSERT_TRUE(server_->wait_for("change set validated")) << server_->output();
  const std::string out = server_->output();
  EXPECT_EQ(out.find("change set validated"), out.rfind("change set validated")) << out;
  EXPECT_EQ(operation_row(), "succeeded 1");
  server_->signal(SIGTERM);
  EXPECT_EQ(server_->wait(), 0) << server_->output();
}

}  // namespace
}  // namespace td::taldrin
