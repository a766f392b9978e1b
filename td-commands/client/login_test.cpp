/*
 * Runs the login and context commands against a fake transport and a configuration file in a
 * temporary directory. A test calls the login helper, which builds the streams and the transport,
 * and then looks at three things: the captured output, the requests the transport saw and the
 * contexts stored in the file. The file lasts for the whole test, so successive logins build on
 * one another, while the captured streams are renewed with each ClientIo. Failure tests compare
 * the file before and after to show that a refused login changes nothing.
 */
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "td-commands/client/client_io.hpp"
#include "testing/fake_api_transport.hpp"
#include "testing/files.hpp"

namespace td::commands {
namespace {

namespace fs = std::filesystem;
using td::testing::CaptureStream;
using td::testing::FakeApiTransport;

// Holds what outlives a single command: the directory, the environment with its configuration
// path, and handles to the latest streams and transport.
class ClientCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("td-commands-login-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id may have left, since a stale
    // configuration would change the results.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The cfg directory is not created here, so the first save has to make it.
    env_.config_path = dir_ / "cfg" / "config.toml";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Builds streams for one command. The terminal flags keep their default of false, so the token
  // is taken from the first input line without a prompt.
  ClientIo io(std::string input) {
    ClientIo io;
    // A relative CA file is resolved against this directory, not against that of the test process.
    io.working_dir = dir_;
    io.input = std::make_unique<TextInput>(std::move(input));
    // New strings for each call: out_ and err_ show the latest command alone, and stay readable
    // after the ClientIo that writes to them is gone.
    out_ = std::make_shared<std::string>();
    err_ = std::make_shared<std::string>();
    io.output = std::make_unique<CaptureStream>(out_);
    io.error = std::make_unique<CaptureStream>(err_);
    // Retries of a failed request would otherwise really wait between attempts.
    io.sleep = [](std::chrono::milliseconds) {};
    return io;
  }

  // Logs in with a transport that answers /api/v1/me with `me` (or fails
  // with `failure`); the transport's settings are kept for inspection.
  CommandResult<> login(LoginArgs args, std::string token_input, std::string me,
                        std::optional<std::string> failure = std::nullopt) {
    auto transport = std::make_shared<FakeApiTransport>();
    if (failure) {
      // A GET is tried three times, so the failure is queued three times for the last attempt to
      // end with it too.
      for (int i = 0; i < 3; ++i) transport->fail(*failure);
    } else {
      // The body decides the status: text starting with "{" is sent with 200, anything else with
      // 401. A success with another body needs a transport set up by the test itself.
      transport->answer(me.starts_with("{") ? 200 : 401, me);
    }
    // Kept before the command runs, so that a test can show that no request was made even when
    // login stops before asking for a transport.
    transport_ = transport;
    auto client_io = io(std::move(token_input));
    return login_command(
        args, client_io, env_,
        [this](const std::optional<std::string>& server, const std::optional<std::string>& token,
               const std::optional<fs::path>& ca) -> CommandResult<std::shared_ptr<ApiTransport>> {
          // Records what login resolved, after slashes were stripped, the token trimmed and the CA
          // path chosen.
          made_ = {server, token, ca};
          return std::shared_ptr<ApiTransport>(transport_);
        });
  }

  Config config() {
    auto c = load_client_config(env_.config_path);
    // EXPECT and not ASSERT, because ASSERT returns without a value and can't be used in a
    // function that returns one.
    EXPECT_TRUE(c);
    return c ? *c : Config{};
  }

  fs::path dir_;
  ClientEnv env_;
  std::shared_ptr<std::string> out_;
  std::shared_ptr<std::string> err_;
  std::shared_ptr<FakeApiTransport> transport_;
  // Server, token and CA file as last passed to the transport factory. Logins refused earlier
  // leave it as it was.
  std::tuple<std::optional<std::string>, std::optional<std::string>, std::optional<fs::path>> made_;
};

TEST_F(ClientCommands, LoginStoresTheContextAndSaysWhom) {
  struct Case {
    const char* name;
    LoginArgs args;
    std::string me;
    std::string line;
    std::string context;
  };
  // The first case drops both trailing slashes from the server, and the port and path from the
  // default context name. The second is given its name. The third has no display name, shown as
  // "?", and neither a tenant nor the platform, so no suffix follows.
  const Case cases[] = {
      {"TenantUser",
       {"https://acme.example.com:8443/base//", std::nullopt, std::nullopt},
       R"({"display_name":"Ann","tenant":{"slug":"acme"}})",
       "logged in to https://acme.example.com:8443/base as Ann in tenant acme; context "
       "acme.example.com\n",
       "acme.example.com"},
      {"PlatformAdmin",
       {"http://127.0.0.1:9", "ops", std::nullopt},
       R"({"display_name":"Root","platform":true})",
       "logged in to http://127.0.0.1:9 as Root on the platform; context ops\n",
       "ops"},
      {"NoNameNoTenant",
       {"https://x.example", std::nullopt, std::nullopt},
       R"({"tenant":null,"platform":false})",
       "logged in to https://x.example as ?; context x.example\n",
       "x.example"},
  };
  for (const auto& c : cases) {
    // Blanks and the carriage return around the token have to be trimmed, and the second line must
    // not become part of it.
    auto done = login(c.args, "  tdk_abc \r\nignored\n", c.me);
    ASSERT_TRUE(done) << c.name << ": " << done.error().text();
    EXPECT_EQ(*out_, c.line) << c.name;
    // No prompt from a pipe; a warning for a server without TLS.
    EXPECT_EQ(*err_, c.args.server.starts_with("http://")
                         ? "warning: " + std::get<0>(made_).value_or("") +
                               " is not an https:// URL: the API token is sent unencrypted\n"
                         : "")
        << c.name;
    ASSERT_EQ(transport_->requests.size(), 1u);
    EXPECT_EQ(transport_->requests[0].path, "/api/v1/me");
    const auto stored = config();
    EXPECT_EQ(stored.current, c.context);
    EXPECT_EQ(stored.contexts.at(c.context).token, "tdk_abc");
    // The file has to hold the same cleaned address that the transport was built with.
    EXPECT_EQ(stored.contexts.at(c.context).server, std::get<0>(made_));
  }
  // The cases share one file, and each adds a context under a different name without removing the
  // earlier ones.
  EXPECT_EQ(config().contexts.size(), 3u);
}

TEST_F(ClientCommands, LoginRefusalsBeforeAnyRequest) {
  struct Case {
    LoginArgs args;
    std::string token;
    std::string error;
  };
  const Case cases[] = {
      {{"HTTPS://x.example", std::nullopt, std::nullopt},
       "tdk_a",
       "--server must be an http(s) URL"},
      {{"///", std::nullopt, std::nullopt}, "tdk_a", "--server must be an http(s) URL"},
      {{"https://x.example", std::nullopt, std::nullopt}, "tdk", "an API token starts with tdk_"},
      {{"https://x.example", std::nullopt, std::nullopt}, "", "an API token starts with tdk_"},
      {{"https://x.example", std::nullopt, fs::path()},
       "tdk_",
       "cannot make an empty path absolute"},
  };
  for (const auto& c : cases) {
    auto done = login(c.args, c.token, "{}");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), c.error);
    // The helper has a transport ready, so an empty list shows that login stopped before using it.
    EXPECT_TRUE(transport_->requests.empty());
  }
  // None of the refusals may create the configuration file, not even an empty one.
  EXPECT_FALSE(fs::exists(env_.config_path));
}

TEST_F(ClientCommands, LoginFailuresAtTheServerLeaveTheFile) {
  // Stores a context first, so that the comparison at the end has real content to protect.
  ASSERT_TRUE(
      login({"https://x.example", "keep", std::nullopt}, "tdk_old", R"({"display_name":"A"})"));
  const auto before = td::testing::slurp(env_.config_path);

  // The body does not start with "{", so the helper sends it with status 401.
  auto refused =
      login({"https://x.example", "other", std::nullopt}, "tdk_bad", R"(not json but a 401)");
  ASSERT_FALSE(refused);
  // The answer is no problem document, so the message is built from the status and the address.
  // The body is added because it is a single line within the limit of 120 characters.
  EXPECT_EQ(refused.error().text(),
            "https://x.example did not accept the token: 401 Unauthorized from "
            "https://x.example/api/v1/me: not json but a 401");
  EXPECT_EQ(exit_code_for_error(refused.error()), 1);

  // Fails without any answer, and the word "certificate" in the text is what selects the advice
  // about a private CA.
  auto tls =
      login({"https://x.example", "other", std::nullopt}, "tdk_bad", "",
            "GET https://x.example/api/v1/me: SSL certificate problem: self-signed certificate");
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().text(),
            "cannot reach https://x.example over TLS: GET https://x.example/api/v1/me: SSL "
            "certificate problem: self-signed certificate\nIf the server uses a private CA, pass "
            "it with --ca-cert FILE (or TALDCTL_CA_CERT).");
  // No answer at all says nothing about the token.
  auto unreachable = login({"https://x.example", "other", std::nullopt}, "tdk_new", "",
                           "GET https://x.example/api/v1/me: Couldn't connect to server");
  ASSERT_FALSE(unreachable);
  // Nothing in this failure mentions a certificate and no answer came, so the wording must not
  // blame the token.
  EXPECT_EQ(unreachable.error().text(),
            "could not reach https://x.example: GET https://x.example/api/v1/me: Couldn't connect "
            "to server");
  EXPECT_EQ(exit_code_for_error(unreachable.error()), 1);
  // Asked three times, as every GET is.
  EXPECT_EQ(transport_->requests.size(), 3u);
  // Covers all three failures at once: the file is byte for byte what the first login wrote.
  EXPECT_EQ(td::testing::slurp(env_.config_path), before);
}

// A success that is no account of the API's (a web server's page, an empty
// answer, JSON of another kind) is refused, and no context is kept.
TEST_F(ClientCommands, LoginRefusesASuccessThatIsNoAccount) {
  ASSERT_TRUE(
      login({"https://x.example", "keep", std::nullopt}, "tdk_old", R"({"display_name":"A"})"));
  const auto before = td::testing::slurp(env_.config_path);
  struct Case {
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string error;
  };
  // The three bodies fail at different points: HTML is refused for its content type, the empty
  // body has nothing to parse, and "[]" is valid JSON but no object. The messages name two
  // addresses, since the server comes from the arguments and the address of the GET from the fake
  // transport.
  const Case cases[] = {
      {"<html><body>Welcome to nginx!</body></html>",
       {{"content-type", "text/html"}},
       "https://x.example does not serve the API: GET https://td.example/api/v1/me answered 200 "
       "OK with content type text/html, not JSON"},
      {"", {}, "https://x.example does not serve the API: GET https://td.example/api/v1/me "
               "answered 200 OK with no body"},
      {"[]", {{"content-type", "application/json"}},
       "https://x.example does not serve the API: GET https://td.example/api/v1/me answered 200 "
       "OK with JSON that is no account"},
  };
  for (const auto& c : cases) {
    // Sets up its own transport, because the login helper would send these bodies with 401 and
    // can't set headers.
    auto transport = std::make_shared<FakeApiTransport>();
    transport->answer(200, c.body, c.headers);
    auto client_io = io("tdk_new\n");
    auto done = login_command(
        {"https://x.example", "web", std::nullopt}, client_io, env_,
        [&](const std::optional<std::string>&, const std::optional<std::string>&,
            const std::optional<fs::path>&) -> CommandResult<std::shared_ptr<ApiTransport>> {
          return std::shared_ptr<ApiTransport>(transport);
        });
    ASSERT_FALSE(done) << c.body;
    EXPECT_EQ(done.error().text(), c.error);
    EXPECT_EQ(exit_code_for_error(done.error()), 1);
    EXPECT_EQ(*out_, "");
    // Checked in each round, so a case that wrote the file can't be hidden by a later one.
    EXPECT_EQ(td::testing::slurp(env_.config_path), before);
  }
}

// A platform token never takes the context of another token by the default
// name; with a name given, or in a context of its own, it is stored.
TEST_F(ClientCommands, APlatformTokenKeepsAwayFromATenantContext) {
  const std::string platform = R"({"display_name":"Root","platform":true})";
  // No name is given, so the tenant's token is stored under the host, x.example.
  ASSERT_TRUE(login({"https://x.example", std::nullopt, std::nullopt}, "tdk_tenant",
                    R"({"display_name":"Ann","tenant":{"slug":"acme"}})"));
  const auto before = td::testing::slurp(env_.config_path);

  // Same server and again no name, so the default name meets a context with a different token. The
  // account has no tenant, which is what makes login refuse.
  auto refused = login({"https://x.example", std::nullopt, std::nullopt}, "tdk_plat", platform);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "this is a platform token, and the context x.example holds another API token; to "
            "keep that context, log in with a name of its own: taldctl login --server "
            "https://x.example --name platform (or give --name x.example to replace it)");
  EXPECT_EQ(exit_code_for_error(refused.error()), 1);
  EXPECT_EQ(*out_, "");
  EXPECT_EQ(td::testing::slurp(env_.config_path), before);

  // A name of its own avoids the clash, and both tokens are then kept side by side.
  ASSERT_TRUE(login({"https://x.example", "platform", std::nullopt}, "tdk_plat", platform));
  EXPECT_EQ(config().contexts.at("x.example").token, "tdk_tenant");
  EXPECT_EQ(config().contexts.at("platform").token, "tdk_plat");
  EXPECT_EQ(config().current, "platform");
  // The same platform token again by the default name of its own context,
  // a first context of that name, and a replacement asked for by name.
  ASSERT_TRUE(login({"https://p.example", std::nullopt, std::nullopt}, "tdk_plat", platform));
  // The context found under the default name already holds this very token, so nothing would be
  // lost and the login passes.
  ASSERT_TRUE(login({"https://p.example", std::nullopt, std::nullopt}, "tdk_plat", platform));
  // Giving the name turns the check off, even though the context holds the tenant's token.
  ASSERT_TRUE(login({"https://x.example", "x.example", std::nullopt}, "tdk_plat", platform));
  EXPECT_EQ(config().contexts.at("x.example").token, "tdk_plat");
  // A tenant token takes its default-named context as before.
  ASSERT_TRUE(login({"https://p.example", std::nullopt, std::nullopt}, "tdk_t2",
                    R"({"display_name":"Ann","tenant":{"slug":"beta"}})"));
  // The context held tdk_plat until now. The check applies to accounts without a tenant, so a
  // tenant's login replaces it without a name being given.
  EXPECT_EQ(config().contexts.at("p.example").token, "tdk_t2");
}

TEST_F(ClientCommands, LoginAgainReplacesTheContextAndItsCaFile) {
  // The account "{}" has neither name nor tenant; the explicit name "p" lets the repeated logins
  // with new tokens through.
  ASSERT_TRUE(login({"https://x.example", "p", fs::path("certs/ca.pem")}, "tdk_1", "{}"));
  EXPECT_EQ(config().contexts.at("p").ca_cert, dir_ / "certs/ca.pem");
  // The transport has to get the same absolute path that is stored, or this login and later
  // commands would use different files.
  EXPECT_EQ(std::get<2>(made_), dir_ / "certs/ca.pem");
  ASSERT_TRUE(login({"https://y.example", "p", std::nullopt}, "tdk_2", "{}"));
  // The whole context is replaced: with no CA file given this time, the old one must not linger
  // beside the new server.
  EXPECT_EQ(config().contexts.at("p"), (Ctx{"https://y.example", "tdk_2", std::nullopt}));
  env_.overrides.ca_cert = fs::path("relative.pem");
  ASSERT_TRUE(login({"https://y.example", "p", std::nullopt}, "tdk_3", "{}"));
  // A CA file from the environment's overrides is taken as it stands, while one from the arguments
  // is joined to the working directory.
  EXPECT_EQ(config().contexts.at("p").ca_cert, fs::path("relative.pem"));
}

TEST_F(ClientCommands, ContextListAndUse) {
  // Builds the matches by hand in place of the parser: the second word becomes the subcommand, and
  // a third one its "name" value.
  const auto run = [&](std::vector<std::string> words, bool json) {
    words.insert(words.begin(), "context");
    Matches matches;
    matches.sub_name = words[1];
    matches.sub = std::make_shared<Matches>();
    if (words.size() > 2) matches.sub->values["name"] = {words[2]};
    auto client_io = io("");
    return run_context_command(matches, client_io, env_, json);
  };
  // No configuration file exists yet. Loading has to give an empty configuration, so the listing
  // shows its header alone, or an empty array as JSON.
  ASSERT_TRUE(run({"list"}, false));
  EXPECT_EQ(*out_, "CURRENT  NAME  SERVER\n");
  ASSERT_TRUE(run({"list"}, true));
  EXPECT_EQ(*out_, "[]\n");
  auto missing = run({"use", "prod"}, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "no context prod");

  Config config;
  store_context(config, "staging", Ctx{"https://s.example", "tdk_s", fs::path("/ca.pem")});
  // Stored last, so prod is the current context until "use staging" changes it.
  store_context(config, "prod", Ctx{"https://p.example", "tdk_p", std::nullopt});
  ASSERT_TRUE(save_client_config(config, env_.config_path));
  ASSERT_TRUE(run({"use", "staging"}, false));
  EXPECT_EQ(*out_, "using context staging\n");
  // Choosing the context that is already current is no error and gives the same message.
  ASSERT_TRUE(run({"use", "staging"}, false));
  EXPECT_EQ(*out_, "using context staging\n");
  ASSERT_TRUE(run({"list"}, false));
  // prod comes first although staging was stored first: the list is ordered by name. The star
  // shows that the switch was saved and read back by a separate command.
  EXPECT_EQ(*out_,
            "CURRENT  NAME     SERVER\n"
            "         prod     https://p.example\n"
            "*        staging  https://s.example\n");
  ASSERT_TRUE(run({"list"}, true));
  EXPECT_EQ(*out_,
            "[\n  {\n    \"name\": \"prod\",\n    \"server\": \"https://p.example\",\n"
            "    \"current\": false\n  },\n  {\n    \"name\": \"staging\",\n"
            "    \"server\": \"https://s.example\",\n    \"current\": true\n  }\n]\n");
  // Both contexts have tokens with this prefix, so finding it would mean that the JSON listing
  // gives them away.
  EXPECT_EQ(out_->find("tdk_"), std::string::npos);
}

}  // namespace
}  // namespace td::commands
