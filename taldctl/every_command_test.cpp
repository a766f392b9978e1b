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
  // The template with its parameters unnamed: "/api/v1/hosts/{}".
  static std::string unnamed(std::string_view path) {
    return std::regex_replace(std::string(path), std::regex("\\{[^}]*\\}"), "{}");
  }

  // Whether the server has a route of exactly that method and template.
  // The request goes without credentials, so a route that exists refuses
  // it before doing anything; which route took it (a parameter can take a
  // path meant for a route of its own) the server's metrics tell, by the
  // template of every route that answered.
  bool served(const ApiRoute& route) {
    const std::string path =
        std::regex_replace(std::string(unnamed(route.path)), std::regex("\\{\\}"), "probe");
    http_fetch(server_url_ + path, {.method = std::string(route.method)});
    const auto scraped = http_fetch(metrics_url_ + "/metrics");
    EXPECT_EQ(scraped.status, 200);
    static const std::regex series(
        "taldrin_http_request_duration_seconds_count\\{route=\"([^\"]*)\",method=\"([A-Z]+)\"");
    const std::string wanted = unnamed(route.path);
    for (std::sregex_iterator it(scraped.body.begin(), scraped.body.end(), series), end; it != end;
         ++it)
      if ((*it)[2].str() == route.method && unnamed((*it)[1].str()) == wanted) return true;
    return false;
  }

  std::string metrics_url_;
};

TEST_F(EveryCommand, RefusesOnlyWhileARouteItNeedsIsNotServed) {
  const auto metrics_port = free_loopback_port();
  metrics_url_ = fmt::format("http://127.0.0.1:{}", metrics_port);
  ASSERT_NO_FATAL_FAILURE(
      serve_with_admin_token(fmt::format("metrics_listen = \"127.0.0.1:{}\"\n", metrics_port)));
  ASSERT_EQ(taldctl({"login", "--server", server_url_}, token_ + "\n").status, 0);
  // The probe itself: a route that is served, whatever its parameters are
  // called; one whose path has another method; one that no route has; one
  // whose path a parameter of another route takes.
  ASSERT_TRUE(served({"GET", "/api/v1/users/{user}"}));
  ASSERT_FALSE(served({"DELETE", "/api/v1/users/{id}"}));
  ASSERT_FALSE(served({"GET", "/api/v1/no-such-route"}));
  ASSERT_FALSE(served({"GET", "/api/v1/users/mine"}));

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
