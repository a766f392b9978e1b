// One caller's script checks against the real `taldrin serve`: while a
// viewer keeps many previews in flight whose every script runs to the
// worker's limit, other callers (another tenant's users, the tenant's own
// administrator, a Vector agent) are answered, another tenant's preview
// gets its turn at the workers, and the heavy caller past its share is
// told the checks are busy.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "td-store/tenant.hpp"
#include "testing/enrollment_tokens.hpp"
#include "testing/other_tenant.hpp"
#include "testing/script_tests.hpp"
#include "testing/server_process.hpp"
#include "testing/sign_in.hpp"
#include "testing/taldrin_program.hpp"

namespace td::taldrin {
namespace {

using namespace td::testing;
namespace json = boost::json;

// Previews the heavy caller keeps in flight, four Tests each.
constexpr int kHeavyPreviews = 24;

class ScriptCheckShares : public ProgramTest {};

TEST_F(ScriptCheckShares, OneCallersChecksKeepNoOtherCallerWaiting) {
  auto db = migrated_database();
  const auto management = free_loopback_port();
  const auto agent = free_loopback_port();
  ASSERT_NO_FATAL_FAILURE(serve(db, management, agent,
                                fmt::format("agent_url = \"http://127.0.0.1:{}\"\n", agent)));
  const AdminSession admin(management);
  ASSERT_TRUE(admin.ok());
  const auto heavy = appoint_service_account(admin, "heavy", "viewer");
  ASSERT_FALSE(heavy.header.empty());
  auto pool = pool_on(db);
  const std::string beta = "Authorization: Bearer " + other_tenant_token(pool, "beta");

  // A Vector agent of the heavy caller's tenant.
  const std::string enrollment =
      issue_enrollment_token(admin, R"({"name":"vector","agent_kind":"vector"})");
  const auto agent_url = [&](std::string_view path) {
    return fmt::format("http://127.0.0.1:{}{}", agent, path);
  };
  auto enrolled = http_fetch(
      agent_url("/agent/v1/vector/enroll"),
      {.method = "POST",
       .headers = {"Authorization: Bearer " + enrollment, "Accept: application/toml",
                   "Content-Type: application/json"},
       .body = std::string(R"({"hostname":"edge-1","instance_id":"edge-1-vector","os":"linux"})")});
  ASSERT_EQ(enrolled.status, 201) << enrolled.body;
  const std::string marker = "Authorization = \"Bearer ";
  const auto at = enrolled.body.find(marker);
  ASSERT_NE(at, std::string::npos);
  const std::string credential = enrolled.body.substr(
      at + marker.size(), enrolled.body.find('"', at + marker.size()) - at - marker.size());

  const auto ask = [&](const std::string& header, std::string method, std::string_view path,
                       std::optional<std::string> body = std::nullopt) {
    return http_fetch(admin.url(path), {.method = std::move(method),
                                        .headers = {header, "Content-Type: application/json"},
                                        .body = std::move(body)});
  };

  // The heavy previews, and how many of them have been answered 200.
  std::atomic<int> heavy_answered{0};
  std::vector<std::future<HttpReply>> previews;
  const std::string heavy_body =
      preview_body({{"tests/a.toml", script_test_file("a", limit_long_script())},
                    {"tests/b.toml", script_test_file("b", limit_long_script())},
                    {"tests/c.toml", script_test_file("c", limit_long_script())},
                    {"tests/d.toml", script_test_file("d", limit_long_script())}});
  for (int i = 0; i < kHeavyPreviews; ++i)
    previews.push_back(std::async(std::launch::async, [&] {
      auto reply = ask(heavy.header, "POST", "/api/v1/preview/validate", heavy_body);
      if (reply.status == 200) ++heavy_answered;
      return reply;
    }));
  const auto outstanding = [&] {
    int n = 0;
    for (auto& p : previews)
      if (p.wait_for(std::chrono::seconds(0)) != std::future_status::ready) ++n;
    return n;
  };
  const auto hang_guard = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  // Until the heavy caller's share is full: the first refusals.
  while (outstanding() == kHeavyPreviews) {
    ASSERT_LT(std::chrono::steady_clock::now(), hang_guard);
    std::this_thread::yield();
  }
  // Some are refused at once past the heavy caller's share; the others
  // wait for their checks.
  ASSERT_GT(outstanding(), 0);

  // Calls that need no worker are answered before any heavy preview is.
  EXPECT_EQ(ask(beta, "GET", "/api/v1/me").status, 200);
  EXPECT_EQ(ask(beta, "GET", "/api/v1/agents").status, 200);
  EXPECT_EQ(admin.ask("GET", "/api/v1/me").status, 200);
  auto beat = http_fetch(agent_url("/agent/v1/vector/heartbeat"),
                         {.method = "POST",
                          .headers = {"Authorization: Bearer " + credential,
                                      "Content-Type: application/json"},
                          .body = std::string(R"([{"name":"uptime_seconds","gauge":{"value":9}}])")});
  EXPECT_LT(beat.status, 500) << beat.body;
  EXPECT_EQ(heavy_answered.load(), 0) << "the calls waited for the heavy checks";

  // Another tenant's one-file preview gets its turn at the workers while
  // the heavy caller's previews still wait for theirs.
  auto light = ask(beta, "POST", "/api/v1/preview/validate",
                   preview_body({{"tests/light.toml",
                                  script_test_file("light", "app.click({ role: \"button\", name: \"OK\" });")}}));
  EXPECT_EQ(light.status, 200) << light.body;
  EXPECT_EQ(light.body.find("test.script"), std::string::npos) << light.body;
  EXPECT_GT(outstanding(), 0) << "the preview waited for every heavy check";

  // Each heavy preview is answered: its four findings of the limit, or 503
  // "overloaded" with a retry-after when the caller's share was full.
  int refused = 0;
  for (auto& p : previews) {
    ASSERT_EQ(p.wait_until(hang_guard), std::future_status::ready);
    const auto reply = p.get();
    if (reply.status == 503) {
      ++refused;
      const auto problem = json::parse(reply.body);
      EXPECT_EQ(problem.at("code"), "overloaded") << reply.body;
      EXPECT_EQ(problem.at("detail"), "the script checks are busy; try again later");
      EXPECT_EQ(reply.header("retry-after"), "5");
      continue;
    }
    ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 2000);
    std::size_t limits = 0;
    const auto answer = json::parse(reply.body);
    for (const auto& d : answer.at("diagnostics").as_array())
      if (d.at("code") == "test.script" && d.at("message").as_string() == kScriptLimitFinding) ++limits;
    EXPECT_EQ(limits, 4u) << reply.body.substr(0, 2000);
  }
  EXPECT_GT(refused, 0);
  EXPECT_LT(refused, kHeavyPreviews);
}

}  // namespace
}  // namespace td::taldrin
