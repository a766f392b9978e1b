// Texts that once ended or hung the whole server, sent to the real
// `taldrin serve`: a TOML import whose table header begins with a control
// character (the TOML library asserts on it, which ends the process), a
// YAML import the YAML library read for ever, and a Test script whose
// compile the script engine never finished. Each is refused with the
// finding its text deserves, the server answers its health check right
// after, and it still stops when asked to.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "testing/api_app.hpp"
#include "testing/server_process.hpp"
#include "testing/sign_in.hpp"
#include "testing/taldrin_program.hpp"
#include "testing/test_file.hpp"

namespace td::taldrin {
namespace {

using namespace td::testing;
namespace json = boost::json;

constexpr std::string_view kTrailingSeparator =
    "line 1: syntax error: SyntaxError: underscore can appear only between digits, not after the "
    "last digit in a number";

class HostileTextsServed : public ProgramTest {
 protected:
  void start() {
    db_.emplace(migrated_database());
    management_ = free_loopback_port();
    ASSERT_NO_FATAL_FAILURE(serve(*db_, management_));
    admin_.emplace(management_);
    ASSERT_TRUE(admin_->ok());
  }

  bool live() const {
    return http_fetch(admin_->url("/api/v1/health/live")).status == 200;
  }

  std::optional<td::testing::TestDatabase> db_;
  std::uint16_t management_ = 0;
  std::optional<AdminSession> admin_;
};

// Any member may import (tenant.read): here a viewer.
TEST_F(HostileTextsServed, ImportsThatEndedOrHungTheServerAreRefusedAndItServesOn) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto member = appoint_service_account(*admin_, "reader", "viewer");
  ASSERT_FALSE(member.header.empty());
  const std::string header_refusal =
      "not valid TOML at line 3, column 2: expected a bare or quoted key in the table header";
  struct Case {
    std::string kind;
    std::string file_name;
    std::string config;
    std::string detail;
    std::int64_t line;
  };
  const std::string table = "[sources.in]\ntype = \"stdin\"\n[";
  const Case cases[] = {
      {"vector", "vector.toml", table + "\xC2\x80]\n", "vector.toml: " + header_refusal, 3},
      {"vector", "vector.toml", table + "\x01]\n", "vector.toml: " + header_refusal, 3},
      {"vector", "vector.toml", table + "\x7F]\n", "vector.toml: " + header_refusal, 3},
      {"telegraf", "telegraf.conf", "[[inputs.cpu]]\npercpu = true\n[\x01]\n",
       "telegraf.conf: " + header_refusal, 3},
      {"filebeat", "filebeat.yml", ",a1\n l",
       "filebeat.yml: not valid YAML: unexpected character at line 1 column 1", 1},
      {"vector", "vector.yaml", ",a1\n l",
       "vector.yaml: not valid YAML: unexpected character at line 1 column 1", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_name + ": " + c.config);
    json::object body{{"kind", c.kind},
                      {"file_name", c.file_name},
                      {"config", c.config},
                      {"owner", "admins"}};
    // Twice: two of the YAML requests used to leave the server deaf.
    for (int i = 0; i < 2; ++i) {
      auto refused = http_fetch(admin_->url("/api/v1/tools/import"),
                                {.method = "POST",
                                 .headers = {member.header, "Content-Type: application/json"},
                                 .body = json::serialize(body)});
      ASSERT_EQ(refused.status, 422) << refused.body;
      const auto problem = json::parse(refused.body).as_object();
      EXPECT_EQ(problem.at("code").as_string(), "import");
      EXPECT_EQ(problem.at("detail").as_string(), c.detail);
      const auto& diagnostic = problem.at("diagnostics").at(0).as_object();
      EXPECT_EQ(diagnostic.at("code").as_string(), "import.parse");
      EXPECT_EQ(diagnostic.at("line").to_number<std::int64_t>(), c.line);
      ASSERT_TRUE(live()) << server_->output();
    }
  }
  server_->signal(SIGTERM);
  EXPECT_EQ(server_->wait(), 0) << server_->output();
}

// The trial of a Test file and the validation of a change set both check
// its script; neither waits on the engine for such a script any more.
TEST_F(HostileTextsServed, AScriptTheEngineNeverFinishedCompilingIsASyntaxFinding) {
  ASSERT_NO_FATAL_FAILURE(start());
  // (A stray byte such as "7_\xAA" is no JSON text: the body's reader
  // refuses it first.)
  for (std::string_view script : {"x=1_\xC3\xA9", "7_\xC2\xA0", "x=0x1_\xE2\x80\xA8"}) {
    SCOPED_TRACE(script);
    json::object body{{"content", checkout_test_file({.script = script})}};
    auto refused = admin_->ask("POST", "/api/v1/tools/tests/try", json::serialize(body));
    ASSERT_EQ(refused.status, 422) << refused.body;
    const auto problem = json::parse(refused.body).as_object();
    EXPECT_EQ(problem.at("code").as_string(), "spec.invalid");
    EXPECT_EQ(problem.at("detail").as_string(), "the script does not pass the check");
    const auto& diagnostics = problem.at("diagnostics").as_array();
    ASSERT_EQ(diagnostics.size(), 1u) << refused.body;
    EXPECT_EQ(diagnostics[0].at("message").as_string(),
              "spec.script " + std::string(kTrailingSeparator));
    ASSERT_TRUE(live()) << server_->output();
  }

  json::object change{{"path", "tests/checkout.toml"},
                      {"content", checkout_test_file({.script = "x=1_\xC3\xA9"})}};
  json::object change_set{{"title", "checkout"}, {"changes", json::array{change}}};
  auto created = admin_->ask("POST", "/api/v1/change-sets", json::serialize(change_set));
  ASSERT_EQ(created.status, 201) << created.body;
  auto queued = admin_->ask("POST", "/api/v1/change-sets/CS-1/validate");
  ASSERT_EQ(queued.status, 202) << queued.body;
  const std::string location = queued.header("location");
  auto operation = admin_->ask("GET", location);
  // Until a worker has taken the operation and finished it.
  const auto pending = [&] {
    if (operation.status != 200) return false;
    const auto state = json::parse(operation.body).at("state");
    return state == "queued" || state == "running";
  };
  for (int i = 0; i < 1500 && pending(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    operation = admin_->ask("GET", location);
  }
  ASSERT_EQ(operation.status, 200) << operation.body;
  const auto op = json::parse(operation.body);
  EXPECT_EQ(op.at("state"), "succeeded") << operation.body;
  EXPECT_EQ(op.at("result").at("ok"), false) << operation.body;
  auto validated = admin_->ask("GET", "/api/v1/change-sets/CS-1");
  ASSERT_EQ(validated.status, 200) << validated.body;
  EXPECT_NE(validated.body.find(std::string(kTrailingSeparator.substr(8))), std::string::npos)
      << validated.body;
  ASSERT_TRUE(live()) << server_->output();

  server_->signal(SIGTERM);
  EXPECT_EQ(server_->wait(), 0) << server_->output();
}

}  // namespace
}  // namespace td::taldrin
