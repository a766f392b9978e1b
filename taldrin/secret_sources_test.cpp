// Secret-source connections on the real `taldrin serve` against loopback
// stand-ins of Vault and CyberArk: the settings the checks refuse, each
// login, a Secret sourced through a merged change set and filled by the
// run the merge queues, rotated and unchanged values, paths outside the
// owner's prefixes, refused logins, a store that is gone and one the
// egress policy forbids.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "td-spec/file/read.hpp"
#include "td-store/spec.hpp"
#include "testing/fake_cyberark.hpp"
#include "testing/fake_vault.hpp"
#include "testing/files.hpp"
#include "testing/served_connection_runs.hpp"
#include "testing/served_fleet.hpp"
#include "testing/sign_in.hpp"
#include "testing/spec_revision.hpp"
#include "testing/store_pool.hpp"
#include "testing/taldrin_program.hpp"

namespace td::taldrin {
namespace {

using namespace td::testing;
namespace json = boost::json;

// Writes the TOML of a Secret owned by team admins, whose value a connection reads from `path`.
// The strings go in unescaped, so callers pass text without quotes or backslashes. Without a `key`
// the line is left out altogether, as the CyberArk Secrets need.
std::string sourced_secret(std::string_view name, std::string_view connection,
                           std::string_view path, std::optional<std::string_view> key,
                           std::string_view extra = {}) {
  std::string source = fmt::format("connection = \"{}\"\npath = \"{}\"\n", connection, path);
  if (key) source += fmt::format("key = \"{}\"\n", *key);
  // `grant = {{}}` is fmt's escape for an empty inline table. `extra` must stand before the
  // [spec.source] header, because a TOML key after that header would belong to the source table.
  // It carries its own newline, as in "constraints = { maxLength = 4 }\n".
  return fmt::format(
      "apiVersion = \"v1\"\nkind = \"Secret\"\n\n[metadata]\nname = \"{}\"\nowner = \"admins\"\n\n"
      "[spec]\ngrant = {{}}\n{}\n[spec.source]\n{}",
      name, extra, source);
}

// "<status> <code> <detail>" of a problem answer, or "<status>".
std::string problem(const HttpReply& reply) {
  // Parsing with an error code keeps a body that is not JSON from throwing; such an answer comes
  // back as the bare status, for example "201".
  boost::system::error_code ec;
  auto body = json::parse(reply.body, ec);
  if (ec || !body.is_object() || !body.as_object().contains("code"))
    return std::to_string(reply.status);
  // `at` throws when the member is missing, so an answer with a code must carry a detail too. A
  // detail that is no string leaves "<status> <code> " with the trailing space.
  const auto& detail = body.at("detail");
  return fmt::format("{} {} {}", reply.status, std::string_view(body.at("code").as_string()),
                     detail.is_string() ? std::string_view(detail.as_string()) : "");
}

// The served program with a token file the configuration allows and, by
// default, outbound calls to the loopback allowed.
class SecretSourcesServed : public ProgramTest {
 protected:
  // SetUp asks this while it writes the configuration. The call comes from SetUp and not from a
  // constructor, so a derived fixture's override takes effect.
  virtual bool loopback_allowed() const { return true; }

  // Leaves a signed-in administrator on a running server. The order matters: the configuration and
  // the tenant must exist before the server starts, and the marker must be stored before it too,
  // since the last step waits for the server's first pass over it.
  void SetUp() override {
    ProgramTest::SetUp();
    token_file_ = (dir_ / "sa-token").string();
    // The newline is deliberate: the Kubernetes login test checks that the token is sent without
    // it.
    spit(token_file_, "k8s-service-account-jwt\n");
    db_ = std::make_unique<TestDatabase>(migrated_database());
    management_ = free_loopback_port();
    check_answers_from(management_, ServedListener::management);
    spit(config_,
         fmt::format("[database]\ndata_dir = \"{}\"\n[secrets]\nkey_file = \"{}\"\n"
                     "token_paths = [\"{}\"]\n[server]\nmanagement_listen = \"127.0.0.1:{}\"\n"
                     "agent_listen = \"127.0.0.1:{}\"\npublic_url = \"http://127.0.0.1:{}\"\n"
                     "agent_url = \"http://127.0.0.1:{}/\"\n{}",
                     (dir_ / "state").string(), key_file_.string(), token_file_, management_,
                     free_loopback_port(), management_, free_loopback_port(),
                     loopback_allowed() ? "[egress]\ndeny = []\nown_networks = false\n" : ""));
    spit(dir_ / "admin.txt", std::string(ADMIN_PASSWORD) + "\n");
    // Creates the tenant "acme" and the administrator; the query for the tenant's id and the
    // sign-in below both depend on it.
    auto init = run_on(*db_, {"init", "--tenant", "acme", "--admin", std::string(ADMIN_NAME),
                              "--admin-password-file", (dir_ / "admin.txt").string()});
    ASSERT_EQ(init.status, 0) << init.out << init.err;
    pool_.emplace(open_store_pool(*db_));
    // Platform scope, because the tenant's id is what is being looked up; `write_spec` and the
    // role binding need it later.
    auto tenant = store::transact(*pool_, store::TxScope::platform(), [&](store::Tx& tx) {
      return tx.query_value<core::Uuid>("SELECT id FROM tenant WHERE slug = 'acme'");
    });
    ASSERT_TRUE(tenant) << tenant.error().message;
    tenant_ = *tenant;
    const core::Uuid marker = add_first_pass_marker(*pool_);
    server_ = std::make_unique<ServerProcess>(
        TALDRIN_BINARY, std::vector<std::string>{"--config", config_.string(), "serve"},
        std::vector<std::string>{"DATABASE_URL=" + url_of(*db_), "NO_COLOR=1", "TALDRIN_LOG=info"});
    // Signing in has to wait for this log line, or the session could be opened before the server
    // listens.
    ASSERT_TRUE(server_->wait_for("agent listener")) << server_->output();
    admin_.emplace(management_);
    ASSERT_TRUE(admin_->ok());
    // Runs the test counts are only those it asks for.
    ASSERT_NO_FATAL_FAILURE(wait_for_first_pass(*pool_, marker, *server_));
  }

  HttpReply ask(std::string method, std::string_view path, std::string body = {}) const {
    return admin_->ask(std::move(method), path, std::move(body));
  }

  // Settings that fit a Secret of `sourced_secret`: the owner admins may read below "apps". Each
  // call returns a fresh object, so a test can change or erase members without touching another
  // connection's settings.
  json::object vault_settings(const FakeVault& vault, json::object auth) const {
    return json::object{
        {"url", vault.address()},
        {"namespace", "team-a"},
        {"ca_pem", vault.ca_pem()},
        {"auth", std::move(auth)},
        {"prefixes", json::array{json::object{{"team", "admins"}, {"prefix", "apps"}}}}};
  }

  // Returns the whole reply, so that refusals can be examined as well. Without a credential the
  // member is left out of the body rather than sent as null.
  HttpReply create(std::string_view name, std::string_view kind, const json::object& config,
                   std::optional<std::string> credential = std::nullopt) const {
    json::object body{{"name", name}, {"kind", kind}, {"config", config}};
    if (credential) body["credential"] = *credential;
    return ask("POST", "/api/v1/connections", json::serialize(body));
  }

  // Uses EXPECT and an empty id on failure, because gtest's ASSERT macros only work in functions
  // that return void. A caller that cannot go on checks for the empty id itself.
  std::string create_id(std::string_view name, std::string_view kind, const json::object& config,
                        std::optional<std::string> credential = std::nullopt) {
    auto made = create(name, kind, config, std::move(credential));
    EXPECT_EQ(made.status, 201) << made.body;
    if (made.status != 201) return {};
    return std::string(json::parse(made.body).at("id").as_string());
  }

  json::array runs(const std::string& id) const { return testing::connection_runs(*admin_, id); }

  // The newest run once there are more than `before`.
  json::value wait_for_run(const std::string& id, std::size_t before) const {
    // `before` is the number of runs already known, 0 for a new connection. An empty list becomes
    // a JSON null, since `front()` of an empty array is undefined; callers can test `is_null`.
    auto got = testing::await_connection_runs(*admin_, id, before);
    return got.empty() ? json::value() : got.front();
  }

  // Runs the connection now and waits for the run it stores.
  json::value run(const std::string& id) {
    // On a missing run the server's output is reported here first; the null returned then makes
    // `state_of` or `results` throw, which ends the test.
    auto got = testing::run_connection_now(*admin_, id);
    EXPECT_FALSE(got.empty()) << server_->output();
    return got.empty() ? json::value() : got.front();
  }

  // The next revision with these files, below the change-set workflow.
  void write_spec(const std::map<std::string, std::string>& files) {
    testing::write_spec_files(*pool_, tenant_, {files.begin(), files.end()}, "sources");
  }

  json::value secret(std::string_view name) const {
    auto read = ask("GET", "/api/v1/secrets/" + std::string(name));
    EXPECT_EQ(read.status, 200) << read.body;
    return read.status == 200 ? json::parse(read.body) : json::value();
  }

  std::string token_file_;
  // Declared before `pool_`, and so destroyed after it: the pool's connections close before the
  // database they use goes away.
  std::unique_ptr<TestDatabase> db_;
  std::optional<store::StorePool> pool_;
  std::uint16_t management_ = 0;
  core::Uuid tenant_;
  // Empty until SetUp has a listening server to sign in to; `ask` and the run helpers dereference
  // it unchecked.
  std::optional<AdminSession> admin_;
};

// "<secret> <state> <detail or -> <source_version or ->" per result.
std::vector<std::string> results(const json::value& run) {
  // The lines keep the order of the stored array, and the tests compare whole vectors, so a
  // changed order of results fails them as much as a changed state.
  std::vector<std::string> out;
  for (const auto& r : run.at("effect").at("secret_results").as_array()) {
    const auto& o = r.as_object();
    // An absent member and one that is not a string both show as "-". A Secret written from source
    // version "1" with no detail reads "db_password written - 1".
    auto text = [&](const char* key) {
      const auto* v = o.if_contains(key);
      return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string("-");
    };
    out.push_back(fmt::format("{} {} {} {}", text("secret"), text("state"), text("detail"),
                              text("source_version")));
  }
  return out;
}

std::string state_of(const json::value& run) { return std::string(run.at("state").as_string()); }

// Small JSON integers parse as signed; `to_number` converts them to unsigned and throws on a
// negative or fractional count instead of wrapping it.
std::uint64_t written(const json::value& run) {
  return run.at("effect").at("secrets_written").to_number<std::uint64_t>();
}

// Each case is a single fault in otherwise acceptable settings, and the whole problem text is
// compared, so a refusal for some other reason fails too. Two accepted connections follow, to show
// that the checks do not refuse too much.
TEST_F(SecretSourcesServed, ChecksRefuseSettingsThatCannotWork) {
  FakeVault vault;
  auto approle = [&] { return vault_settings(vault, {{"method", "approle"}, {"role_id", "r"}}); };
  struct Case {
    const char* what;
    std::string kind;
    // A function rather than a value, so that each case builds its own settings and alters only
    // the member it is about.
    std::function<json::object()> config;
    // Cases about something else pass "s" where the login needs a credential, so that a missing
    // one is not what gets refused.
    std::optional<std::string> credential;
    // In the form `problem` returns: status, code and detail.
    std::string want;
  };
  // No `jwt_service` here, so this is the API key login, which needs a credential; the JWT form in
  // the CyberArk test goes without one.
  const json::object conjur_key{{"kind", "conjur"}, {"account", "acme"}, {"login", "host/a"}};
  const Case cases[] = {
      {"approle without credential", "vault", approle, std::nullopt,
       "422 connection.credential this login needs a credential"},
      {"jwt without credential", "vault",
       [&] {
         return vault_settings(vault, {{"method", "jwt"}, {"role", "r"}});
       },
       std::nullopt, "422 connection.credential this login needs a credential"},
      {"conjur API key without credential", "cyberark",
       [&] {
         return json::object{{"url", vault.address()}, {"flavor", conjur_key}};
       },
       std::nullopt, "422 connection.credential this login needs a credential"},
      {"unknown team", "vault",
       [&] {
         auto c = approle();
         c["prefixes"] = json::array{json::object{{"team", "Ghost"}, {"prefix", "x"}}};
         return c;
       },
       "s", R"(422 connection.prefix no team "Ghost")"},
      {"empty prefix", "vault",
       [&] {
         auto c = approle();
         c["prefixes"] = json::array{json::object{{"team", "admins"}, {"prefix", ""}}};
         return c;
       },
       "s", "422 connection.prefix an empty prefix would give team admins every path"},
      {"token file not allowed", "vault",
       [&] {
         return vault_settings(
             vault, {{"method", "kubernetes"}, {"role", "r"}, {"token_path", "/etc/shadow"}});
       },
       std::nullopt,
       "422 connection.config token_path \"/etc/shadow\" is neither the service-account token "
       "nor a file the server configuration allows"},
      {"plain http", "vault",
       [&] {
         // The address is never dialled: the scheme alone is refused.
         auto c = approle();
         c["url"] = "http://127.0.0.1:1";
         return c;
       },
       "s", "422 connection.config url is https://…"},
      {"interval under a minute", "vault",
       [&] {
         auto c = approle();
         c["interval"] = "30s";
         return c;
       },
       "s", "422 connection.config interval is at least 1m"},
  };
  // Every case can reuse the name "refused" because nothing is stored. Should one be accepted,
  // `problem` gives a bare "201" and the label tells which case it was.
  for (const auto& c : cases)
    EXPECT_EQ(problem(create("refused", c.kind, c.config(), c.credential)), c.want) << c.what;

  // Logins that read a token file or present a certificate need no
  // credential; the stored settings carry their defaults.
  auto kubernetes =
      create("k8s", "vault",
             vault_settings(
                 vault, {{"method", "kubernetes"}, {"role", "r"}, {"token_path", token_file_}}));
  ASSERT_EQ(kubernetes.status, 201) << kubernetes.body;
  // `vault_settings` sent none of these three members, so the values compared are defaults filled
  // in by the server. The outer mount is where the secrets live; the one in `auth` is where the
  // login lives.
  const auto stored = json::parse(kubernetes.body).at("config");
  EXPECT_EQ(stored.at("mount"), "secret");
  EXPECT_EQ(stored.at("interval"), "5m");
  EXPECT_EQ(stored.at("auth").at("mount"), "kubernetes");
  EXPECT_EQ(create("ccp", "cyberark",
                   {{"url", vault.address()}, {"flavor", {{"kind", "ccp"}, {"app_id", "app"}}}})
                .status,
            201);
  // Counted after the accepted connections as well, so creating a connection makes no call to the
  // store. That is why later tests can create one with a wrong credential or towards a denied
  // network.
  EXPECT_EQ(vault.requests().size(), 0u) << "checks never reach the store";
}

// Follows one Secret through three runs: written by the merge, unchanged, and rotated beside
// failing neighbours. Each run builds on the versions the one before it left.
TEST_F(SecretSourcesServed, AMergedSourcedSecretIsFilledAndRotatedValuesMakeNewVersions) {
  FakeVault vault;
  vault.set_approle("role-1", "secret-id-1");
  // The values contain "LEAK" so that the end of the test can search the runs and the log for
  // them.
  vault.put_kv("secret", "apps/db", {{"password", "first-LEAK-value"}});
  // The connection comes before the merge, since the merge queues a run for the connection that
  // the Secret names.
  const std::string id = create_id(
      "vault-main", "vault", vault_settings(vault, {{"method", "approle"}, {"role_id", "role-1"}}),
      "secret-id-1");
  ASSERT_FALSE(id.empty());

  // The merge of a change set that adds the sourced Secret queues a run;
  // changing a Secret is the secret-admin's, which nobody grants to
  // themselves: the test seeds the binding.
  auto bound = store::transact(*pool_, store::TxScope::platform(), [&](store::Tx& tx) {
    return tx.execute(
        "INSERT INTO role_binding (id, tenant_id, user_id, role, scope_kind) "
        "SELECT gen_random_uuid(), $1, id, 'secret-admin', 'tenant' FROM app_user "
        "WHERE subject = 'root'",
        tenant_);
  });
  ASSERT_TRUE(bound) << bound.error().message;
  const std::string approver = seed_approver(*pool_, tenant_);
  ASSERT_NO_FATAL_FAILURE(merge_change_set(
      *admin_, *server_,
      {.number = 1,
       .title = "db password from vault",
       .path = "secrets/db.toml",
       .content = sourced_secret("db_password", "vault-main", "apps/db", "password"),
       .approver = approver,
       .validated = {}}));
  // The connection is new and has no runs, so the first one to appear is the run of the merge.
  const auto first = wait_for_run(id, 0);
  ASSERT_FALSE(first.is_null()) << server_->output();
  EXPECT_EQ(first.at("trigger"), "merge");
  EXPECT_EQ(state_of(first), "applied") << first;
  EXPECT_EQ(written(first), 1u);
  EXPECT_EQ(results(first), std::vector<std::string>{"db_password written - 1"});
  auto shown = secret("db_password");
  ASSERT_TRUE(shown.is_object());
  // Two separate numbers: `current_version` is the Secret's own count, an integer, while
  // `source_version` is the store's version, a string.
  EXPECT_EQ(shown.at("current_version"), 1);
  EXPECT_EQ(shown.at("versions").at(0).at("comment"), "synced");
  EXPECT_EQ(shown.at("versions").at(0).at("source_version"), "1");

  // Every request named the namespace; the reads carried the login's token.
  for (const auto& r : vault.requests()) {
    EXPECT_EQ(r.header("x-vault-namespace"), "team-a") << r.path;
    // Login requests contain "/auth/" in their path and are left out, because the token is what
    // they are asking for.
    if (r.path.find("/auth/") == std::string::npos) {
      EXPECT_FALSE(r.header("x-vault-token").empty()) << r.path;
    }
  }
  // One login serves the run. The metadata is read first and names the current version; the value
  // is then read at exactly that version, so a rotation between the two calls cannot mix them.
  EXPECT_EQ(vault.count("/v1/auth/approle/login"), 1u);
  EXPECT_EQ(vault.count("/v1/secret/metadata/apps/db"), 1u);
  EXPECT_EQ(vault.count("/v1/secret/data/apps/db?version=1"), 1u);

  // Nothing moved at the source: unchanged, and the value is not read.
  vault.clear_requests();
  const auto second = run(id);
  EXPECT_EQ(state_of(second), "applied");
  EXPECT_EQ(written(second), 0u);
  EXPECT_EQ(results(second), std::vector<std::string>{"db_password unchanged - 1"});
  // The count starts from the cleared list. The version in the metadata equals the stored one,
  // which is enough to skip the read of the value.
  EXPECT_EQ(vault.count("/v1/secret/data/apps/db?version=1"), 0u);

  // A rotated value becomes version 2, a path outside the prefixes is
  // refused, one the store lacks fails alone, and a value that breaks the
  // Secret's constraints is not stored.
  vault.put_kv("secret", "apps/db", {{"password", "second-LEAK-value"}});
  // Twelve characters against the `maxLength` of 4 that the Secret below sets.
  vault.put_kv("secret", "apps/long", {{"password", "far too long"}});
  // db_password is not listed but still appears in the next run: these files are added to the
  // merged ones. "apps-old/x" starts with the letters of "apps" but is another path segment, so it
  // lies outside the prefix. "Vault-Main" differs from the connection's name in case only.
  ASSERT_NO_FATAL_FAILURE(write_spec(
      {{"secrets/other.toml", sourced_secret("other", "vault-main", "apps-old/x", "password")},
       {"secrets/gone.toml", sourced_secret("gone", "vault-main", "apps/gone", "password")},
       {"secrets/long.toml", sourced_secret("long", "vault-main", "apps/long", "password",
                                            "constraints = { maxLength = 4 }\n")},
       {"secrets/elsewhere.toml",
        sourced_secret("elsewhere", "Vault-Main", "apps/db", "password")}}));
  const auto third = run(id);
  // Failed and refused Secrets do not fail the run; it is applied, with one value written.
  EXPECT_EQ(state_of(third), "applied");
  EXPECT_EQ(written(third), 1u);
  // "elsewhere" has no line, because connection names are matched by case. "long" shows source
  // version 1, since its version was known before the value was rejected; "gone" never got one and
  // shows "-".
  EXPECT_EQ(results(third),
            (std::vector<std::string>{
                "db_password written - 2", "gone failed apps/gone: 404 Not Found -",
                "long failed the value breaks the Secret's constraints: value longer than 4 "
                "characters 1",
                "other refused apps-old/x is outside the prefixes of team admins -"}));
  EXPECT_EQ(secret("db_password").at("current_version"), 2);

  // The values went only into sealed storage.
  for (const auto& r : runs(id)) EXPECT_EQ(json::serialize(r).find("LEAK"), std::string::npos);
  // "LEAK-value" is part of both the first and the rotated value, so one search covers the two.
  EXPECT_EQ(server_->output().find("LEAK-value"), std::string::npos);
  auto audit = ask("GET", "/api/v1/audit/events?action=secret.sync");
  EXPECT_EQ(audit.status, 200) << audit.body;
  EXPECT_NE(audit.body.find("\"secret.sync\""), std::string::npos) << audit.body;
}

TEST_F(SecretSourcesServed, EachVaultLoginPresentsItsCredentialOrToken) {
  FakeVault vault;
  // The arguments are the login's mount, the role and the token expected. The mount shows up in
  // the path, as in /v1/auth/k8s-auth/login.
  vault.set_role_login("jwt", "ci", "ci-jwt");
  vault.set_role_login("k8s-auth", "pod", "k8s-service-account-jwt");
  // The mount has two segments and the path holds a space and a per cent sign, to exercise how the
  // request path is encoded.
  vault.put_kv("kv/team", "apps/a b%", {{"token", "v"}});
  ASSERT_NO_FATAL_FAILURE(write_spec(
      {{"secrets/jwt.toml", sourced_secret("by_jwt", "by-jwt", "apps/a b%", "token")},
       {"secrets/k8s.toml", sourced_secret("by_k8s", "by-k8s", "apps/a b%", "token")},
       {"secrets/nokey.toml", sourced_secret("no_key", "by-k8s", "apps/a b%", std::nullopt)}}));
  auto jwt_config = vault_settings(vault, {{"method", "jwt"}, {"role", "ci"}});
  jwt_config["mount"] = "kv/team";
  // The other connection keeps its namespace; this one shows that the header disappears with the
  // setting.
  jwt_config.erase("namespace");
  auto k8s_config = vault_settings(vault, {{"method", "kubernetes"},
                                           {"role", "pod"},
                                           {"mount", "k8s-auth"},
                                           {"token_path", token_file_}});
  // This is the mount of the secrets; the "k8s-auth" given above is the mount of the login.
  k8s_config["mount"] = "kv/team";
  const std::string by_jwt = create_id("by-jwt", "vault", jwt_config, "ci-jwt");
  const std::string by_k8s = create_id("by-k8s", "vault", k8s_config);

  const auto jwt_run = run(by_jwt);
  EXPECT_EQ(state_of(jwt_run), "applied") << jwt_run;
  EXPECT_EQ(results(jwt_run), std::vector<std::string>{"by_jwt written - 1"});
  const auto k8s_run = run(by_k8s);
  EXPECT_EQ(state_of(k8s_run), "applied") << k8s_run;
  // The Secret without a key fails by itself; its neighbour on the same connection is still
  // written.
  EXPECT_EQ(results(k8s_run), (std::vector<std::string>{"by_k8s written - 1",
                                                        "no_key failed apps/a b%: a Vault source "
                                                        "needs a key -"}));
  // The token file's trailing newline is not sent; a path's space and per
  // cent sign stay inside their segment; no namespace, no header.
  bool saw_jwt_login = false;
  for (const auto& r : vault.requests()) {
    if (r.path == "/v1/auth/k8s-auth/login") {
      // Parsed values are compared, so the order of the members in the body does not matter.
      EXPECT_EQ(json::parse(r.body),
                json::parse(R"({"role":"pod","jwt":"k8s-service-account-jwt"})"));
    }
    if (r.path == "/v1/auth/jwt/login") {
      saw_jwt_login = true;
      EXPECT_EQ(r.header("x-vault-namespace"), "");
    }
  }
  // Without the flag the header check would pass unnoticed if no such login had been recorded.
  EXPECT_TRUE(saw_jwt_login);
  // The slash of the mount stays a separator while "a b%" becomes "a%20b%25". Each connection
  // reads the metadata at least once, hence 2; the bound is open because the test does not fix
  // whether the Secret without a key causes a read.
  EXPECT_GE(vault.count("/v1/kv/team/metadata/apps/a%20b%25"), 2u);
}

TEST_F(SecretSourcesServed, ARefusedLoginOrAStoreThatIsGoneFailsTheRun) {
  // Held by pointer so that the store can be shut down in the middle of the test.
  auto vault = std::make_unique<FakeVault>();
  vault->set_approle("role-1", "right");
  vault->put_kv("secret", "apps/db", {{"password", "v"}});
  ASSERT_NO_FATAL_FAILURE(
      write_spec({{"secrets/db.toml", sourced_secret("db_password", "v", "apps/db", "password")}}));
  // The wrong credential is accepted here and only comes to light at the login of a run.
  const std::string id =
      create_id("v", "vault",
                vault_settings(*vault, {{"method", "approle"}, {"role_id", "role-1"}}), "wrong");

  // A connection no Secret names still logs in and records its run.
  const std::string idle =
      create_id("idle", "vault",
                vault_settings(*vault, {{"method", "approle"}, {"role_id", "role-1"}}), "right");
  const auto nothing = run(idle);
  EXPECT_EQ(state_of(nothing), "applied") << nothing;
  EXPECT_EQ(written(nothing), 0u);
  EXPECT_TRUE(nothing.at("effect").at("secret_results").as_array().empty());
  // `id` has not run yet, so this one login is that of the idle connection.
  EXPECT_EQ(vault->count("/v1/auth/approle/login"), 1u);

  const auto refused = run(id);
  EXPECT_EQ(state_of(refused), "failed");
  EXPECT_EQ(refused.at("error"), "vault login: 400 Bad Request");
  // A failed login fails the whole run, with an error on the run and no results per Secret, unlike
  // a path that fails alone.
  EXPECT_TRUE(refused.at("effect").at("secret_results").as_array().empty());
  EXPECT_EQ(vault->count("/metadata/apps/db"), 0u);

  vault.reset();
  const auto gone = run(id);
  EXPECT_EQ(state_of(gone), "failed");
  // Only the start is compared, because the rest of the message comes from the failed connection
  // and may vary.
  EXPECT_TRUE(std::string(gone.at("error").as_string()).starts_with("vault login: ")) << gone;
  // The Secret exists from its spec file but never received a value, so its version is JSON null.
  EXPECT_EQ(secret("db_password").at("current_version"), nullptr);
}

TEST_F(SecretSourcesServed, ConjurByApiKeyAndJwtAndTheProviderByClientCertificate) {
  FakeCyberArk cyberark;
  cyberark.set_api_key("acme", "host/app-1", "api-key-1");
  cyberark.set_jwt_service("k8s", "acme", "k8s-service-account-jwt");
  cyberark.put_variable("acme", "apps/db/password", "one");
  // The second value of the same variable makes version 2, which is the source version the runs
  // below report.
  cyberark.put_variable("acme", "apps/db/password", "three");
  // Safe "apps" and object "db/pw": the path "apps/db/pw" is divided at its first slash, and the
  // object keeps the other one.
  cyberark.put_account("app", "apps", "db/pw", "ccp-value");
  // The byte 0xFF cannot occur in UTF-8.
  cyberark.put_variable("acme", "apps/bin", "not \xff text");
  // "flat" has no slash and so names a safe without an object. "bare" reads the same account as
  // "by_ccp", through a connection without a certificate.
  ASSERT_NO_FATAL_FAILURE(write_spec(
      {{"secrets/key.toml", sourced_secret("by_key", "by-key", "apps/db/password", std::nullopt)},
       {"secrets/jwt.toml", sourced_secret("by_jwt", "by-jwt", "apps/db/password", std::nullopt)},
       {"secrets/ccp.toml", sourced_secret("by_ccp", "by-ccp", "apps/db/pw", std::nullopt)},
       {"secrets/bare.toml", sourced_secret("bare", "bare-ccp", "apps/db/pw", std::nullopt)},
       {"secrets/flat.toml", sourced_secret("flat", "by-ccp", "apps", std::nullopt)},
       {"secrets/bin.toml", sourced_secret("bin", "bin-key", "apps/bin", std::nullopt)}}));
  const json::array prefixes{json::object{{"team", "admins"}, {"prefix", "apps"}}};
  auto settings = [&](json::object flavor) {
    return json::object{{"url", cyberark.address()},
                        {"flavor", std::move(flavor)},
                        {"ca_pem", cyberark.ca_pem()},
                        {"prefixes", prefixes}};
  };
  const std::string by_key = create_id(
      "by-key", "cyberark",
      settings({{"kind", "conjur"}, {"account", "acme"}, {"login", "host/app-1"}}), "api-key-1");
  const std::string by_jwt = create_id("by-jwt", "cyberark",
                                       settings({{"kind", "conjur"},
                                                 {"account", "acme"},
                                                 {"jwt_service", "k8s"},
                                                 {"token_path", token_file_}}));
  // The credential of this flavor is the client's certificate and key in PEM form, presented when
  // connecting.
  const std::string by_ccp =
      create_id("by-ccp", "cyberark", settings({{"kind", "ccp"}, {"app_id", "app"}}),
                cyberark.client_identity_pem());
  // Accepted without a certificate, since the settings are valid; the store itself answers 403
  // when the run asks for the value.
  const std::string bare =
      create_id("bare-ccp", "cyberark", settings({{"kind", "ccp"}, {"app_id", "app"}}));

  const auto key_run = run(by_key);
  EXPECT_EQ(state_of(key_run), "applied") << key_run;
  EXPECT_EQ(results(key_run), std::vector<std::string>{"by_key written - 2"});
  const auto jwt_run = run(by_jwt);
  EXPECT_EQ(results(jwt_run), std::vector<std::string>{"by_jwt written - 2"});
  // The login and the variable travel as single segments; the value is
  // read at the version the resource named.
  std::size_t logins = 0, reads = 0;
  for (const auto& r : cyberark.requests()) {
    if (r.path == "/authn/acme/host%2Fapp-1/authenticate") {
      ++logins;
      EXPECT_EQ(r.body, "api-key-1");
      EXPECT_EQ(r.header("accept-encoding"), "base64");
    }
    if (r.path == "/secrets/acme/variable/apps%2Fdb%2Fpassword?version=2") ++reads;
  }
  // The JWT connection logs in at another path, so only the API key login counts here. Both
  // connections read the variable, which gives the two reads.
  EXPECT_EQ(logins, 1u);
  EXPECT_EQ(reads, 2u);
  // Runs after the requests were counted, so that its own login does not change the totals above.
  EXPECT_EQ(results(run(by_key)), std::vector<std::string>{"by_key unchanged - 2"});

  const auto ccp_run = run(by_ccp);
  EXPECT_EQ(state_of(ccp_run), "applied") << ccp_run;
  // The provider names no version, so the last column is "-" even for the written value.
  EXPECT_EQ(results(ccp_run),
            (std::vector<std::string>{"by_ccp written - -",
                                      "flat failed apps: a CCP path is Safe/Object -"}));
  // Without a source version the value is compared: the same one again
  // writes nothing.
  EXPECT_EQ(results(run(by_ccp)),
            (std::vector<std::string>{"by_ccp unchanged - -",
                                      "flat failed apps: a CCP path is Safe/Object -"}));
  EXPECT_EQ(results(run(bare)),
            std::vector<std::string>{"bare failed apps/db/pw: 403 Forbidden -"});

  // A value is text: one that is not UTF-8 is refused, never stored.
  const std::string bin = create_id(
      "bin-key", "cyberark",
      settings({{"kind", "conjur"}, {"account", "acme"}, {"login", "host/app-1"}}), "api-key-1");
  EXPECT_EQ(results(run(bin)), std::vector<std::string>{"bin failed apps/bin: not UTF-8 text -"});
  // The refused value left no version behind.
  EXPECT_EQ(secret("bin").at("current_version"), nullptr);
}

// Same server and helpers, but the configuration has no [egress] table, so the server's default
// policy applies, and that policy denies the loopback.
class SecretSourcesBehindEgress : public SecretSourcesServed {
 protected:
  bool loopback_allowed() const override { return false; }
};

TEST_F(SecretSourcesBehindEgress, AStoreOnADeniedNetworkIsNeverContacted) {
  FakeVault vault;
  vault.set_approle("role-1", "s");
  ASSERT_NO_FATAL_FAILURE(
      write_spec({{"secrets/db.toml", sourced_secret("db_password", "v", "apps/db", "password")}}));
  // Creating the connection still succeeds, because the policy is applied when the run makes its
  // call.
  const std::string id = create_id(
      "v", "vault", vault_settings(vault, {{"method", "approle"}, {"role_id", "role-1"}}), "s");
  const auto denied = run(id);
  EXPECT_EQ(state_of(denied), "failed");
  // The error names the setting, so an administrator can tell a denied network from a store that
  // is down.
  EXPECT_NE(std::string(denied.at("error").as_string()).find("egress.deny"), std::string::npos)
      << denied;
  EXPECT_TRUE(vault.requests().empty());
}

}  // namespace
}  // namespace td::taldrin
