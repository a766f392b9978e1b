/*
 * Runs run_client inside the test process, with captured streams and a map in place of the
 * environment, and checks exit status and text. A scratch directory for each test holds the
 * configuration path, so the user's own file is never read. No server is started: the addresses
 * name loopback port 1, where nothing is expected to listen. The last test skips the command line
 * and calls the transport directly.
 */
#include "taldctl/entry.hpp"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "taldctl/http_transport.hpp"
#include "testing/capture_stream.hpp"
#include "testing/files.hpp"

namespace td::taldctl {
namespace {

namespace fs = std::filesystem;
using namespace td::commands;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

class Entry : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time apart; the removal below
    // clears what an earlier process with the same id may have left.
    dir_ = fs::temp_directory_path() /
           ("taldctl-entry-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Only the path is set. The file stays absent until a test writes it, and an absent file is no
    // error: `context list` then prints just its header.
    env_["TALDCTL_CONFIG"] = (dir_ / "config.toml").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  struct Run {
    int status;
    std::string out;
    std::string err;
  };

  // Runs one command line against the current `env_`, so a test changes variables between calls.
  // The captured strings are shared with the streams because `io` is moved away and its streams
  // are gone by the time the text is read.
  Run run(std::vector<std::string> args) {
    auto out = std::make_shared<std::string>();
    auto err = std::make_shared<std::string>();
    ClientIo io;
    io.working_dir = dir_;
    io.input = std::make_unique<TextInput>("");
    io.output = std::make_unique<td::testing::CaptureStream>(out);
    io.error = std::make_unique<td::testing::CaptureStream>(err);
    io.sleep = [](std::chrono::milliseconds) {};
    const EnvLookup env = [this](const char* name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    // The one lookup serves both the client settings and the options' fallbacks, so
    // TALDCTL_CONTEXT in the map reaches the parser as TALDCTL_SERVER reaches the settings.
    const int status = run_client(args, std::move(io), read_client_env(env), env);
    return {status, *out, *err};
  }

  fs::path dir_;
  std::map<std::string, std::string> env_;
};

// The version names the release and the revision the program was built
// from, as twelve hexadecimal digits.
TEST_F(Entry, VersionNamesTheReleaseAndTheBuildRevision) {
  for (const char* flag : {"--version", "-V"}) {
    auto r = run({flag});
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_THAT(r.out, MatchesRegex("taldctl 1\\.0\\.0-rc\\.9 \\([0-9a-f]{12}\\)\n")) << flag;
    EXPECT_EQ(r.err, "") << flag;
  }
}

TEST_F(Entry, ParseOutcomesAndTheirStreams) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_starts;
    std::string err_starts;
  };
  // No arguments at all print the help text, but as a usage error: status 2 on the error stream.
  // Once an option is given, as in `--output json`, the missing subcommand is named instead.
  const Case cases[] = {
      {{"--version"}, 0, "taldctl 1.0.0-rc.9 (" TALDCTL_SOURCE_REVISION ")\n", ""},
      {{"--help"}, 0, "Command-line client of the Taldrin management API\n", ""},
      {{}, 2, "", "Command-line client of the Taldrin management API\n"},
      {{"--output", "json"}, 2, "", "error: 'taldctl' requires a subcommand"},
      {{"--nope"}, 2, "", "error: unexpected argument '--nope' found\n\nUsage: taldctl "},
      {{"context", "list"}, 0, "CURRENT  NAME  SERVER\n", ""},
      {{"commands"}, 0, "COMMAND ", ""},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_THAT(r.out, StartsWith(c.out_starts)) << ::testing::PrintToString(c.args);
    EXPECT_THAT(r.err, StartsWith(c.err_starts)) << ::testing::PrintToString(c.args);
    // StartsWith("") matches any text, so a stream that must stay silent needs its own comparison.
    if (c.out_starts.empty()) {
      EXPECT_EQ(r.out, "");
    }
    if (c.err_starts.empty()) {
      EXPECT_EQ(r.err, "");
    }
  }
}

// The variables build up step by step, each removing the failure before it so that the next one
// shows: server, token, context, CA certificate, and last the configuration file.
TEST_F(Entry, SetUpFailuresEndWithStatusOne) {
  // The registry needs no server or token.
  EXPECT_EQ(run({"commands"}).status, 0);
  auto no_server = run({"tenant", "show"});
  EXPECT_EQ(no_server.status, 1);
  EXPECT_EQ(no_server.err,
            "error: no server: run `taldctl login --server URL`, or set TALDCTL_SERVER\n");

  env_["TALDCTL_SERVER"] = "http://127.0.0.1:1";
  auto no_token = run({"tenant", "show"});
  EXPECT_EQ(no_token.err, "error: no API token: run `taldctl login`, or set TALDCTL_TOKEN\n");

  env_["TALDCTL_TOKEN"] = "tdk_x";
  env_["TALDCTL_CONTEXT"] = "prod";
  auto no_context = run({"tenant", "show"});
  EXPECT_EQ(no_context.status, 1);
  EXPECT_EQ(no_context.err, "error: no context prod\n");
  // Left set, the unknown context would hide the certificate errors below.
  env_.erase("TALDCTL_CONTEXT");

  td::testing::spit(dir_ / "ca.pem", "not a certificate\n");
  env_["TALDCTL_CA_CERT"] = (dir_ / "ca.pem").string();
  auto bad_ca = run({"tenant", "show"});
  EXPECT_EQ(bad_ca.status, 1);
  EXPECT_EQ(bad_ca.err, "error: " + (dir_ / "ca.pem").string() + " holds no PEM certificate\n");
  env_["TALDCTL_CA_CERT"] = (dir_ / "missing.pem").string();
  EXPECT_THAT(run({"tenant", "show"}).err,
              StartsWith("error: reading " + (dir_ / "missing.pem").string() + ": "));
  env_.erase("TALDCTL_CA_CERT");

  td::testing::spit(dir_ / "config.toml", "[contexts.a]\nserver = \"https://a\"\n");
  auto broken = run({"tenant", "show"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_THAT(broken.err, StartsWith("error: reading " + (dir_ / "config.toml").string() +
                                     ": missing field `token`"));
  // The configuration is loaded before any library command runs, so a broken file stops even the
  // one that needs no server.
  EXPECT_EQ(run({"commands"}).status, 1);
}

TEST_F(Entry, UnreachableServer) {
  // The trailing slashes must vanish when the path is joined: the message shows
  // `:1/api/v1/tenant`, not `:1///api/v1/tenant`.
  env_["TALDCTL_SERVER"] = "http://127.0.0.1:1//";
  env_["TALDCTL_TOKEN"] = "tdk_x";
  auto r = run({"tenant", "show"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("error: GET http://127.0.0.1:1/api/v1/tenant: "));
  // The token comes from the empty input, not from TALDCTL_TOKEN, whose tdk_x would pass the
  // prefix check. The error is about the token, not the connection.
  auto login = run({"login", "--server", "http://127.0.0.1:1"});
  EXPECT_EQ(login.status, 1);
  EXPECT_EQ(login.err,
            "warning: http://127.0.0.1:1 is not an https:// URL: the API token is sent "
            "unencrypted\nerror: an API token starts with tdk_\n");
}

TEST(HttpTransport, RequestsThatCannotBeSent) {
  auto client =
      build_api_client(std::string("http://127.0.0.1:1"), std::string("tdk_x"), std::nullopt);
  ASSERT_TRUE(client);
  EXPECT_EQ((*client)->server_url(), "http://127.0.0.1:1");
  ApiRequest bad_header;
  bad_header.path = "/x";
  // A line break in a value would start a new header line in the request. The message names the
  // header but leaves its value out.
  bad_header.headers = {{"x-note", "a\nb"}};
  auto refused = (*client)->send(bad_header);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "GET http://127.0.0.1:1/x: invalid value of header x-note");

  // Building a client without server and token succeeds; the lack shows only when a request is
  // sent. This one is for an agent with no URL in its target, so the error carries no method or
  // address.
  auto agentless = build_api_client(std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(agentless);
  ApiRequest agent;
  agent.path = "/agent";
  agent.agent = AgentTarget{};
  auto no_url = (*agentless)->send(agent);
  ASSERT_FALSE(no_url);
  EXPECT_EQ(no_url.error().text(), "no agent URL");
}

}  // namespace
}  // namespace td::taldctl
