// Every command of the client, run as the built program against the real
// `taldrin serve`: a command may refuse as "not available yet" only while
// a route it needs is not served. Which routes the server serves is asked
// of the server itself, so neither the commands nor the server can move
// on without this test noticing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "td-commands/cmds/table.hpp"
#include "td-commands/registry.hpp"
#include "td-core/enum_text.hpp"
#include "testing/command_samples.hpp"
#include "testing/taldctl_program.hpp"

namespace td::taldctl {
namespace {

using namespace td::testing;
using commands::ApiRoute;

class EveryCommand : public ClientProgramTest {
 protected:
  // Whether the server has a route of that method and template: asked
  // with a method no route has, the router names the methods the path
  // has (405 with Allow) or finds no route there (404).
  bool served(const ApiRoute& route) {
    const std::string path =
        std::regex_replace(std::string(route.path), std::regex("\\{[^}]*\\}"), "probe");
    auto reply = http_fetch(server_url_ + path,
                            {.method = "TRACE", .headers = {"Authorization: Bearer " + token_}});
    if (reply.status == 404) return false;
    EXPECT_EQ(reply.status, 405) << route.path << ": " << reply.body;
    std::stringstream allowed(reply.header("allow"));
    for (std::string method; std::getline(allowed, method, ',');)
      if (method == route.method) return true;
    return false;
  }
};

TEST_F(EveryCommand, RefusesOnlyWhileARouteItNeedsIsNotServed) {
  ASSERT_NO_FATAL_FAILURE(serve_with_admin_token());
  ASSERT_EQ(taldctl({"login", "--server", server_url_}, token_ + "\n").status, 0);
  // A probe of a route that is served, and of one that is not, so that a
  // change of the router's answers cannot make every route look missing.
  ASSERT_TRUE(served({"GET", "/api/v1/users/{id}"}));
  ASSERT_FALSE(served({"DELETE", "/api/v1/users/{id}"}));
  ASSERT_FALSE(served({"GET", "/api/v1/no-such-route"}));

  const fs::path work = dir_ / "work";
  fs::create_directories(work);
  const fs::path file = work / "arg.json";
  spit(file, "{}\n");
  std::set<std::string> refused;
  for (auto sample : every_command_sample(file)) {
    // The client program runs these itself, against its configuration.
    if (sample.path == "login" || sample.path.starts_with("context")) continue;
    SCOPED_TRACE(sample.path);
    ASSERT_TRUE(parse_sample(sample).matches) << fmt::format("{}", fmt::join(sample.args, " "));
    // Files a command writes stay in the scratch directory.
    if (sample.path == "agent enroll")
      sample.args.insert(sample.args.end(), {"--root", (work / "root").string()});
    sample.args.insert(sample.args.begin(), "--no-wait");
    const auto run = taldctl_in(work, sample.args);
    EXPECT_GE(run.status, 0) << "did not exit: " << run.err;
    const std::string refusal = "error: 'taldctl " + sample.path + "' is not available yet\n";
    const bool refuses = run.err == refusal;
    if (!refuses) {
      EXPECT_THAT(run.err, ::testing::Not(::testing::HasSubstr("is not available yet")));
    }
    const commands::PendingCommand* pending = commands::find_pending_command(sample.path);
    if (!refuses) {
      EXPECT_EQ(pending, nullptr) << "runs, but the command table still names it as pending";
      continue;
    }
    refused.insert(sample.path);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    ASSERT_NE(pending, nullptr) << "refuses without naming the routes it waits for";
    const auto effect = commands::effect_of(sample.path);
    ASSERT_TRUE(effect);
    if (*effect != commands::CommandEffect::local_read &&
        *effect != commands::CommandEffect::local_stage) {
      EXPECT_FALSE(pending->routes.empty()) << "works through the API but names no route";
    }
    for (const auto& route : pending->routes)
      EXPECT_FALSE(served(route)) << route.method << " " << route.path
                                  << " is served: the command must run";
  }
  // Each entry of the table is a command that refuses.
  for (const auto& pending : commands::pending_commands())
    EXPECT_TRUE(refused.contains(std::string(pending.path))) << pending.path;
}

}  // namespace
}  // namespace td::taldctl
