// Every command of the client, run as the built program against the real
// `taldrin serve`: each one that works through the management API sends
// it a request, as the server's own metrics count them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "td-commands/registry.hpp"
#include "td-core/enum_text.hpp"
#include "testing/command_samples.hpp"
#include "testing/taldctl_program.hpp"

namespace td::taldctl {
namespace {

using namespace td::testing;

class EveryCommand : public ClientProgramTest {
 protected:
  // The requests the server has answered so far, from its metrics: the sum
  // of the request counts of every route.
  std::uint64_t answered() {
    const auto scraped = http_fetch(metrics_url_ + "/metrics");
    EXPECT_EQ(scraped.status, 200);
    static const std::regex series(
        "taldrin_http_request_duration_seconds_count\\{[^\\n]*\\} ([0-9]+)\\n");
    std::uint64_t total = 0;
    for (std::sregex_iterator it(scraped.body.begin(), scraped.body.end(), series), end; it != end;
         ++it)
      total += std::stoull((*it)[1].str());
    return total;
  }

  std::string metrics_url_;
};

// What a command needs beyond its required arguments to get as far as the
// server: a sample word replaced ("x", or the sample file), words added,
// or its standard input.
struct SampleNeeds {
  std::string_view path;
  std::string_view replace;
  std::string_view with;
  std::vector<std::string> added;
  std::string input;
};

const std::vector<SampleNeeds>& sample_needs() {
  static const std::vector<SampleNeeds> needs = {
      {"catalog show", "x", "inputs.cpu", {}, ""},
      {"host label", "x", "team=web", {}, ""},
      {"zone create", "x", "site=a", {}, ""},
      {"changeset close", "", "", {"1"}, ""},
      {"changeset merge", "", "", {"1"}, ""},
      {"changeset show", "", "", {"1"}, ""},
      {"changeset validate", "", "", {"1"}, ""},
      {"pin create", "", "", {"--agent", "x"}, ""},
      {"test explore do", "", "", {"1"}, ""},
      {"test explore start", "", "", {"--app", "x"}, ""},
      {"test try", "arg.json", "tests/try.toml", {}, ""},
      {"secret set", "", "", {}, "value\n"},
      {"spec pull", "", "", {"pulled"}, ""},
  };
  return needs;
}

TEST_F(EveryCommand, EachCommandThatWorksThroughTheApiReachesTheServer) {
  const auto metrics_port = free_loopback_port();
  metrics_url_ = fmt::format("http://127.0.0.1:{}", metrics_port);
  ASSERT_NO_FATAL_FAILURE(
      serve_with_admin_token(fmt::format("metrics_listen = \"127.0.0.1:{}\"\n", metrics_port)));
  ASSERT_EQ(taldctl({"login", "--server", server_url_}, token_ + "\n").status, 0);

  const fs::path work = dir_ / "work";
  fs::create_directories(work);
  const fs::path file = work / "arg.json";
  spit(file, "{}\n");
  // A file argument given as "x", and a Test file where a spec path is read.
  spit(work / "x", "{}\n");
  fs::create_directories(work / "tests");
  spit(work / "tests" / "try.toml",
       "apiVersion = \"v1\"\nkind = \"Test\"\nmetadata = { name = \"try\", owner = \"admins\" }\n"
       "\n[spec]\ntimeout = \"30s\"\nscript = \"\"\n\n[spec.browser]\n"
       "startUrl = \"https://shop.example\"\n");
  // A working copy with one change, for the commands that submit or
  // validate one.
  const fs::path copy = dir_ / "copy";
  ASSERT_EQ(taldctl({"spec", "pull", "copy"}).status, 0);
  fs::create_directories(copy / "layers");
  spit(copy / "layers" / "base.toml",
       "apiVersion = \"v1\"\nkind = \"Layer\"\n[metadata]\nname = \"base\"\n");
  // What a scrape adds to the counts itself.
  const std::uint64_t first = answered();
  const std::uint64_t scrape = answered() - first;
  std::set<std::string> silent;
  for (auto sample : every_command_sample(file)) {
    // The client program runs these itself, against its configuration.
    if (sample.path == "login" || sample.path.starts_with("context")) continue;
    SCOPED_TRACE(sample.path);
    ASSERT_TRUE(parse_sample(sample).matches) << fmt::format("{}", fmt::join(sample.args, " "));
    // Files a command writes stay in the scratch directory.
    if (sample.path == "agent enroll")
      sample.args.insert(sample.args.end(), {"--root", (work / "root").string()});
    sample.args.insert(sample.args.begin(), "--no-wait");
    const auto effect = commands::effect_of(sample.path);
    ASSERT_TRUE(effect);
    std::string input;
    for (const auto& need : sample_needs()) {
      if (need.path != sample.path) continue;
      for (auto& word : sample.args)
        if (!need.replace.empty() && (word == need.replace || word == (work / need.replace).string()))
          word = need.replace == "x" ? std::string(need.with) : (work / need.with).string();
      sample.args.insert(sample.args.end(), need.added.begin(), need.added.end());
      input = need.input;
    }
    const fs::path cwd =
        sample.path == "changeset submit" || sample.path == "validate" ? copy : work;
    const std::uint64_t before = answered();
    const auto run = taldctl_in(cwd, sample.args, input);
    EXPECT_GE(run.status, 0) << "did not exit: " << run.err;
    EXPECT_THAT(run.err, ::testing::Not(::testing::HasSubstr("not available")));
    // A request is counted once its answer is written, which may be just
    // after the client has read it.
    bool reached = false;
    for (int scrapes = 0; !reached && scrapes < 100; ++scrapes) {
      reached = answered() > before + scrape * (scrapes + 1);
      if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (*effect != commands::CommandEffect::local_read &&
        *effect != commands::CommandEffect::local_stage && !reached)
      silent.insert(sample.path + ": " + run.err);
  }
  EXPECT_THAT(silent, ::testing::IsEmpty()) << "works through the API but sent no request";
}

}  // namespace
}  // namespace td::taldctl
