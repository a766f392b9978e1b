// The client as an operator uses it, against the real `taldrin serve`:
// the administrator signs in with the local account and makes an API
// token, taldctl logs in with it (and with a platform token), keeps and
// switches contexts, calls the API with table and JSON output, prints the
// server's problem answers, and follows an operation to its end.

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "taldctl/http_transport.hpp"
#include "td-commands/wait.hpp"
#include "td-core/hash.hpp"
#include "testing/api_app.hpp"
#include "testing/capture_stream.hpp"
#include "testing/fake_http.hpp"
#include "testing/fake_proxy.hpp"
#include "testing/server_process.hpp"
#include "testing/sign_in.hpp"
#include "testing/taldctl_program.hpp"
#include "testing/taldrin_program.hpp"
#include "testing/test_pki.hpp"

namespace td::taldctl {
namespace {

using namespace td::testing;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

class Client : public ClientProgramTest {
 protected:
  // A token of the administrator `init` made that acts on the platform.
  static void add_platform_token(const TestDatabase& db, std::string_view text) {
    auto pool = pool_on(db);
    auto tx = td::store::begin_platform_tx(pool);
    ASSERT_TRUE(tx);
    const auto digest = core::sha256(text);
    ASSERT_TRUE(
        tx->execute("INSERT INTO api_token (id, tenant_id, name, token_prefix, token_hash, "
                    "user_id) SELECT gen_random_uuid(), NULL, 'ops', 'tdk_plat', $1, id "
                    "FROM app_user WHERE subject = 'root'",
                    td::store::Bytes(digest.begin(), digest.end())));
    ASSERT_TRUE(tx->commit());
  }
};

TEST_F(Client, LogsInKeepsContextsCallsTheApiAndFollowsAnOperation) {
  // The administrator signs in with the local account and makes a token.
  ASSERT_NO_FATAL_FAILURE(serve_with_admin_token());
  const auto& db = *db_;
  const std::string& server_url = server_url_;
  const std::string& token = token_;
  auto& server = *server_;

  // A platform token, as an installation's operator would hold one.
  const std::string platform_token = "tdk_platformtokenforthecommandlineclient";
  add_platform_token(db, platform_token);

  // Login: the token comes from standard input; no prompt on a pipe.
  auto in = taldctl({"login", "--server", server_url + "/"}, " " + token + " \n");
  ASSERT_EQ(in.status, 0) << in.err;
  EXPECT_THAT(in.out, MatchesRegex("logged in to " + server_url +
                                   " as .* in tenant acme; context "
                                   "127\\.0\\.0\\.1\n"));
  EXPECT_EQ(in.err, "warning: " + server_url +
                        " is not an https:// URL: the API token is sent unencrypted\n");
  EXPECT_EQ(file_mode(dir_ / "cli" / "config.toml"), 0600u);
  EXPECT_EQ(file_mode(dir_ / "cli"), 0700u);

  auto wrong = taldctl({"login", "--server", server_url, "--name", "bad"}, "tdk_wrong\n");
  EXPECT_EQ(wrong.status, 1);
  EXPECT_THAT(wrong.err, HasSubstr("\nerror: " + server_url + " did not accept the token: 401 "));

  // An address whose path the server does not serve: the status and the
  // address that answered, not the page it answered with.
  auto elsewhere =
      taldctl({"login", "--server", server_url + "/console", "--name", "elsewhere"}, token + "\n");
  EXPECT_EQ(elsewhere.status, 1);
  const std::string not_accepted = "\nerror: " + server_url + "/console did not accept the token: ";
  ASSERT_THAT(elsewhere.err, HasSubstr(not_accepted));
  const std::string line = elsewhere.err.substr(elsewhere.err.find(not_accepted) + 1);
  EXPECT_THAT(line, HasSubstr(" from " + server_url + "/console/api/v1/me"));
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  EXPECT_THAT(elsewhere.err, ::testing::Not(HasSubstr("<")));

  // A server that is not there: no word about the token, the file as it was.
  const std::string tenant_config = slurp(dir_ / "cli" / "config.toml");
  const std::string nowhere = fmt::format("http://127.0.0.1:{}", free_loopback_port());
  auto unreachable = taldctl({"login", "--server", nowhere, "--name", "gone"}, token + "\n");
  EXPECT_EQ(unreachable.status, 1);
  EXPECT_THAT(unreachable.err, HasSubstr("\nerror: could not reach " + nowhere + ": "));
  EXPECT_THAT(unreachable.err, ::testing::Not(HasSubstr("did not accept")));
  EXPECT_EQ(slurp(dir_ / "cli" / "config.toml"), tenant_config);

  // The platform token by the default name would take the tenant's
  // context: refused, the file as it was.
  auto unnamed = taldctl({"login", "--server", server_url}, platform_token + "\n");
  EXPECT_EQ(unnamed.status, 1);
  EXPECT_THAT(unnamed.err,
              HasSubstr("\nerror: this is a platform token, and the context 127.0.0.1 holds "
                        "another API token; to keep that context, log in with a name of its own: "
                        "taldctl login --server " +
                        server_url + " --name platform (or give --name 127.0.0.1 to replace it)\n"));
  EXPECT_EQ(slurp(dir_ / "cli" / "config.toml"), tenant_config);

  auto ops = taldctl({"login", "--server", server_url, "--name", "ops"}, platform_token + "\n");
  ASSERT_EQ(ops.status, 0) << ops.err;
  EXPECT_THAT(ops.out, HasSubstr("; context ops\n"));
  // Tenant work with it: the server's refusal, and what it means here.
  auto not_tenant = taldctl({"tenant", "show"});
  EXPECT_EQ(not_tenant.status, 1);
  EXPECT_EQ(not_tenant.err,
            "error: 403 the session is not bound to a tenant; choose one (auth.no_tenant)\n"
            "this context's API token is a platform token, for taldctl platform commands only; "
            "for tenant work switch to a tenant's context (taldctl context list shows them, "
            "taldctl context use NAME switches), or log in with a tenant's API token\n");

  // Contexts: both kept, the last login current; switching back.
  auto list = taldctl({"context", "list"});
  EXPECT_EQ(list.out, fmt::format("CURRENT  NAME       SERVER\n"
                                  "         127.0.0.1  {0}\n"
                                  "*        ops        {0}\n",
                                  server_url));
  EXPECT_EQ(taldctl({"context", "use", "127.0.0.1"}).out, "using context 127.0.0.1\n");
  auto missing = taldctl({"context", "use", "prod"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "error: no context prod\n");
  auto json_list = taldctl({"context", "list", "-o", "json"});
  EXPECT_THAT(json_list.out, HasSubstr("\"name\": \"127.0.0.1\",\n    \"server\": \"" + server_url +
                                       "\",\n    \"current\": true\n"));

  // An API call, as detail lines and as JSON.
  auto tenant = taldctl({"tenant", "show"});
  ASSERT_EQ(tenant.status, 0) << tenant.err;
  EXPECT_THAT(tenant.out, ::testing::ContainsRegex("^tenant: +acme \\(acme\\)\nstate: +active\n"
                                                   "agents: +0 / [0-9]+\n"));
  auto tenant_json = taldctl({"tenant", "show", "--output", "json"});
  ASSERT_EQ(tenant_json.status, 0) << tenant_json.err;
  EXPECT_EQ(boost::json::parse(tenant_json.out).at("slug"), "acme");

  // The server's refusal of a tenant token for platform work.
  auto refused = taldctl({"-o", "json", "platform", "tenant", "list"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, MatchesRegex("error: 403 .*\n"));
  EXPECT_EQ(boost::json::parse(refused.out).at("status"), 403);

  // A table through the platform context, chosen for one command.
  auto tenants = taldctl({"platform", "tenant", "list", "--context", "ops"});
  ASSERT_EQ(tenants.status, 0) << tenants.err;
  EXPECT_THAT(tenants.out, MatchesRegex("SLUG +NAME +STATE +ID +CREATED\n"
                                        "acme +.* +active +[0-9a-f-]{36} +[0-9T:-]{19}Z\n"));
  auto unknown = taldctl({"--context", "ops", "platform", "tenant", "show", "nosuch"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "error: no tenant nosuch\n");

  // Deleting a tenant starts an operation; follow it to its end.
  auto deleting =
      taldctl({"--context", "ops", "-o", "json", "platform", "tenant", "delete", "acme"});
  ASSERT_EQ(deleting.status, 0) << deleting.err;
  const auto started = boost::json::parse(deleting.out);
  EXPECT_EQ(started.at("kind"), "tenant.delete");

  auto client = build_api_client(server_url, platform_token, std::nullopt);
  ASSERT_TRUE(client);
  commands::CommandContext ctx;
  ctx.transport = *client;
  auto progress = std::make_shared<std::string>();
  ctx.output = std::make_unique<td::testing::CaptureStream>(std::make_shared<std::string>());
  ctx.error = std::make_unique<td::testing::CaptureStream>(progress);
  ctx.poll_interval = std::chrono::milliseconds(200);
  int polls = 0;
  const auto real = commands::real_sleeper();
  ctx.sleep = [&](std::chrono::milliseconds pause) {
    // Only keeps a broken server from hanging the run.
    if (++polls > 1500) throw std::runtime_error("the operation never ended");
    real(pause);
  };
  auto done = commands::wait_for_operation(ctx, started);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->at("state"), "succeeded") << boost::json::serialize(*done);
  EXPECT_THAT(*progress, StartsWith("tenant.delete "));

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0) << server.output();
}

// An address whose web server answers every path 200 with a page: login
// keeps no context, and commands pointed at it fail instead of printing
// empty results.
TEST_F(Client, AWebPageThatAnswersIsNoApi) {
  const std::string page = "<!doctype html><html><body><h1>It works!</h1></body></html>";
  FakeHttpServer web({}, [&](const SeenRequest&) {
    return Answer{200, page, {{"Content-Type", "text/html; charset=utf-8"}}};
  });
  const std::string server = web.url();
  const auto not_json = [&](std::string_view method, std::string_view path) {
    return fmt::format("{} {}{} answered 200 OK with content type text/html; charset=utf-8, not JSON",
                       method, server, path);
  };

  auto in = taldctl({"login", "--server", server}, "tdk_anytokenatall\n");
  EXPECT_EQ(in.status, 1) << in.out;
  EXPECT_EQ(in.out, "");
  EXPECT_THAT(in.err, HasSubstr("\nerror: " + server + " does not serve the API: " +
                                not_json("GET", "/api/v1/me") + "\n"));
  EXPECT_FALSE(fs::exists(dir_ / "cli" / "config.toml"));

  const std::vector<std::string> env = {"TALDCTL_SERVER=" + server, "TALDCTL_TOKEN=tdk_anytoken"};
  spit(dir_ / "connection.json", R"({"name":"grafana","kind":"grafana","config":{}})");
  auto created = taldctl({"connection", "create", (dir_ / "connection.json").string()}, "", env);
  EXPECT_EQ(created.status, 1) << created.out;
  EXPECT_EQ(created.out, "");
  EXPECT_EQ(created.err, "error: " + not_json("POST", "/api/v1/connections") + "\n");
  auto listed = taldctl({"connection", "list"}, "", env);
  EXPECT_EQ(listed.status, 1) << listed.out;
  EXPECT_EQ(listed.out, "");
  EXPECT_THAT(listed.err, StartsWith("error: GET " + server + "/api/v1/connections"));
  EXPECT_THAT(listed.err, HasSubstr(" answered 200 OK with content type text/html"));
}

// With a proxy named for every scheme and no host exempt, the server on
// loopback (127.0.0.1, localhost) is reached directly, as by the usual
// clients; a server elsewhere is asked through the proxy, and the proxy's
// own refusal names the proxy instead of passing for the server's answer.
TEST_F(Client, LoopbackGoesStraightAndAProxysRefusalNamesTheProxy) {
  ASSERT_NO_FATAL_FAILURE(serve_with_admin_token());
  FakeProxyEnvironment proxy;
  const std::vector<std::string> proxied = {"http_proxy=" + proxy.url(),
                                            "https_proxy=" + proxy.url(),
                                            "all_proxy=" + proxy.url(), "no_proxy="};
  auto in = taldctl({"login", "--server", server_url_}, token_ + "\n", proxied);
  ASSERT_EQ(in.status, 0) << in.err;
  auto listed = taldctl({"connection", "list"}, "", proxied);
  EXPECT_EQ(listed.status, 0) << listed.err;
  std::string by_name = server_url_;
  by_name.replace(by_name.find("127.0.0.1"), 9, "localhost");
  auto named = taldctl({"login", "--server", by_name, "--name", "local"}, token_ + "\n", proxied);
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_TRUE(proxy.asked().empty()) << proxy.asked().front();

  const std::string far = "http://taldrin.test:8443";
  const std::string refused =
      "the proxy " + proxy.url() + " that http_proxy names answered 502 Bad Gateway, not the server";
  auto login = taldctl({"login", "--server", far, "--name", "far"}, token_ + "\n", proxied);
  EXPECT_EQ(login.status, 1);
  EXPECT_THAT(login.err, HasSubstr("\nerror: could not reach " + far + ": GET " + far +
                                   "/api/v1/me: " + refused + "\n"));
  EXPECT_THAT(login.err, ::testing::Not(HasSubstr("did not accept")));
  std::vector<std::string> env = proxied;
  env.push_back("TALDCTL_SERVER=" + far);
  env.push_back("TALDCTL_TOKEN=" + token_);
  auto far_list = taldctl({"connection", "list"}, "", env);
  EXPECT_EQ(far_list.status, 1);
  EXPECT_EQ(far_list.err, "error: GET " + far + "/api/v1/connections: " + refused + "\n");
  const auto asked = proxy.asked();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), "GET " + far + "/api/v1/me");
}

TEST_F(Client, TrustsAPrivateCaOnlyWhenGivenOne) {
  auto db = migrated_database();
  TestCa ca("client test CA");
  const Pem leaf = ca.issue(LeafOptions{.name = "td.test"});
  spit(dir_ / "tls" / "cert.pem", leaf.cert);
  spit(dir_ / "tls" / "key.pem", leaf.key);
  spit(dir_ / "ca.pem", ca.cert_pem());
  const auto port = free_loopback_port();
  const std::string server_url = fmt::format("https://127.0.0.1:{}", port);
  write_server_config(
      port, free_loopback_port(), server_url,
      fmt::format("tls_cert = \"{}\"\ntls_key = \"{}\"\n", (dir_ / "tls" / "cert.pem").string(),
                  (dir_ / "tls" / "key.pem").string()));
  init_admin(db);
  const std::string token = "tdk_platformtokenoverprivatetls";
  add_platform_token(db, token);
  ServerProcess server(TALDRIN_BINARY, {"--config", config_.string(), "serve"},
                       {"DATABASE_URL=" + url_of(db), "NO_COLOR=1", "TALDRIN_LOG=info"});
  ASSERT_TRUE(server.wait_for("agent listener")) << server.output();

  auto untrusted = taldctl({"login", "--server", server_url}, token + "\n");
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_THAT(untrusted.err, StartsWith("error: cannot reach " + server_url + " over TLS: "));
  EXPECT_THAT(untrusted.err,
              ::testing::EndsWith("\nIf the server uses a private CA, pass it with --ca-cert FILE "
                                  "(or TALDCTL_CA_CERT).\n"));
  EXPECT_FALSE(fs::exists(dir_ / "cli" / "config.toml"));

  auto trusted = taldctl({"login", "--server", server_url, "--ca-cert", (dir_ / "ca.pem").string()},
                         token + "\n");
  ASSERT_EQ(trusted.status, 0) << trusted.err;
  // Named by its display name: every break-glass administrator is "Administrator".
  EXPECT_EQ(trusted.out,
            "logged in to " + server_url + " as Administrator on the platform; context 127.0.0.1\n");
  EXPECT_THAT(slurp(dir_ / "cli" / "config.toml"),
              HasSubstr("ca_cert = \"" + (dir_ / "ca.pem").string() + "\"\n"));

  // Later commands trust the context's CA file.
  auto tenants = taldctl({"platform", "tenant", "list", "-o", "json"});
  ASSERT_EQ(tenants.status, 0) << tenants.err;
  EXPECT_EQ(boost::json::parse(tenants.out).at("items").as_array().size(), 1u);

  // The CA file from the environment is kept as it was given.
  auto from_env = taldctl({"login", "--server", server_url, "--name", "env"}, token + "\n",
                          {"TALDCTL_CA_CERT=" + (dir_ / "ca.pem").string()});
  ASSERT_EQ(from_env.status, 0) << from_env.err;

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0) << server.output();
}

}  // namespace
}  // namespace td::taldctl
