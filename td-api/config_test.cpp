/*
 * Checks how the whole configuration comes about: a TOML document, environment variables laid over
 * it, then the reading into one record that refuses unknown keys and fills in derived directories.
 * The `ConfigRoot` tests read plain texts, `ConfigLoad` goes through `load_config` with real files
 * in a scratch directory, and `EnvironmentOverrides` uses `load_with`, which needs no file.
 * Refusals are mostly compared as full text, so a new section or key in a record also changes the
 * expected messages here.
 */
#include "td-api/config.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "td-core/json_write.hpp"
#include "testing/api_config.hpp"

namespace td::api {
namespace {

using td::testing::read_config_text;
using td::testing::refusal;

// The common tail of the refusal of an unknown top-level key. It names the sections in the order
// the message lists them, so adding or moving a section means changing this text as well.
constexpr std::string_view kSections =
    "one of `server`, `database`, `auth`, `tenants`, `controllers`, `egress`, `blobs`, `secrets`, `catalog`, "
    "`elastic`, `backup`, `telemetry`, `grafana_cloud`, `notifications`";

TEST(ConfigRoot, EmptyDocumentIsAllDefaults) {
  auto c = read_config_text("");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, default_config());
  // Spelled out as literals because the comparison with `default_config()` would still pass if
  // both sides changed together.
  EXPECT_EQ(c->blobs.dir, "/var/lib/taldrin/blobs");
  EXPECT_EQ(c->catalog.cache_dir, "/var/lib/taldrin/catalog");
}

// Reading stops at the first fault, so the texts with two faults also pin which one is met first:
// `server` comes before `zzz`, and `auth` before `telemetry`, although the file has them the other
// way round.
TEST(ConfigRoot, Refusals) {
  const std::pair<std::string, std::string> cases[] = {
      // A key that is no section has no path line.
      {"sever = 1", "unknown field `sever`, expected " + std::string(kSections) + "\n"},
      {"[servers]\n", "unknown field `servers`, expected " + std::string(kSections) + "\n"},
      {"server = 5", "invalid type: integer `5`, expected struct Server\nin `server`\n"},
      // Keys are met in ascending byte order, whatever the file's order.
      {"zzz = 1\n[server]\nbogus = 1\n",
       "unknown field `bogus`, expected one of `installer_dir`, `management_listen`, `management_proxy_from`, "
       "`management_tls`, `agent_listen`, `public_url`, `agent_url`, `tls_cert`, `tls_key`, `agent_client_auth`, "
       "`agent_proxy_from`, `metrics_listen`, `installer_sha256`, `header_timeout`, `body_timeout`, `body_min_rate`, `idle_timeout`, "
       "`max_header_bytes`, `max_concurrent_streams`, `write_timeout`, `max_unsent_bytes`, `max_buffered_body_bytes`, `max_unsent_total_bytes`\nin `server`\n"},
      {"[telemetry]\nurl = 1\n[auth]\nlocal_users = 1\n",
       "invalid type: integer `1`, expected a boolean\nin `auth.local_users`\n"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(refusal(text), expected) << text;
}

// A directory that is not given is the data directory plus a fixed last part, `blobs` or
// `catalog`. Each of the two is decided on its own, so giving one does not stop the other from
// following.
TEST(ConfigRoot, DirectoriesFollowTheDataDirectoryUnlessGiven) {
  auto moved = read_config_text("[database]\ndata_dir = \"/srv/data\"\n");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->blobs.dir, "/srv/data/blobs");
  EXPECT_EQ(moved->catalog.cache_dir, "/srv/data/catalog");

  auto kept =
      read_config_text("[database]\ndata_dir = \"/srv/data/\"\n[blobs]\ndir = \"/blobs\"\n");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->blobs.dir, "/blobs");
  // The trailing slash of `/srv/data/` is not doubled in the joined path.
  EXPECT_EQ(kept->catalog.cache_dir, "/srv/data/catalog");

  // Given by position in the array form counts as given.
  auto positional = read_config_text(
      "blobs = [\"fs\", \"/b\"]\ncatalog = [\"/c\"]\n[database]\ndata_dir = \"/srv/data\"\n");
  ASSERT_TRUE(positional) << positional.error().config_text();
  EXPECT_EQ(positional->blobs.dir, "/b");
  EXPECT_EQ(positional->catalog.cache_dir, "/c");
  // The array ends after `backend`, the first position, so `dir` at the second counts as not given
  // and is derived from the data directory.
  auto short_array = read_config_text("blobs = [\"s3\"]\n[database]\ndata_dir = \"/srv/data\"\n");
  ASSERT_TRUE(short_array);
  EXPECT_EQ(short_array->blobs.backend, "s3");
  EXPECT_EQ(short_array->blobs.dir, "/srv/data/blobs");
}

// Gives each test an empty directory of its own, removed afterwards. The process id and the test
// name in its path keep tests that run at the same time apart.
class ConfigLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("td-api-config-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was killed may have left a directory of the same name, since process ids are
    // reused. Removing a path that does not exist is no error.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path write(const std::string& name, const std::string& text) {
    auto path = dir_ / name;
    // Binary mode keeps the bytes as given, which the test with invalid UTF-8 needs. The temporary
    // stream is closed at the end of the statement, so the text is in the file before the path is
    // returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(ConfigLoad, MissingFileOrNoPathGivesTheDefaults) {
  // No path at all, a missing file in an existing directory, and a file whose directory is missing
  // too must all behave alike.
  for (const auto& path :
       {std::optional<std::filesystem::path>(), std::optional(dir_ / "absent.toml"),
        std::optional(dir_ / "no-dir" / "x.toml")}) {
    auto c = load_config(path, {});
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(*c, default_config());
  }
  auto empty = load_config(write("empty.toml", ""), {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, default_config());
}

// Goes through the kinds of failure in the order a load meets them: reading the bytes, parsing the
// TOML, and fitting the document to the record. Each error carries the path of the file concerned.
TEST_F(ConfigLoad, FileFailures) {
  auto directory = load_config(dir_, {});
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), (ConfigError{ConfigError::Kind::read, dir_, "Is a directory"}));

  // The byte E9 opens a three-byte sequence in UTF-8, but a quote follows it, so the text is
  // invalid. This is reported as a failed read, not as a syntax error.
  auto bytes = write("latin1.toml", "[server]\npublic_url = \"caf\xe9\"\n");
  auto latin1 = load_config(bytes, {});
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error(),
            (ConfigError{ConfigError::Kind::read, bytes, "stream did not contain valid UTF-8"}));

  auto bad = write("bad.toml", "[server]\nmanagement_tls = \n");
  auto syntax = load_config(bad, {});
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().kind, ConfigError::Kind::syntax);
  EXPECT_EQ(syntax.error().file, bad);
  // `management_tls = ` is 17 characters long, so the missing value is noticed at column 18, where
  // the line ends.
  EXPECT_TRUE(syntax.error().message.ends_with(" at line 2 column 18")) << syntax.error().message;

  // Deep nesting is refused before the TOML library recurses into it.
  auto deep = load_config(
      write("deep.toml", "v = " + std::string(100000, '[') + std::string(100000, ']') + "\n"), {});
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, ConfigError::Kind::syntax);
  // Compared whole: unlike the syntax error above, this refusal has no line and column.
  EXPECT_EQ(deep.error().message, "nesting deeper than 256");

  auto path = write("unknown.toml", "[secrets]\nkeyfile = \"/k\"\n");
  auto invalid = load_config(path, {});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(
      invalid.error(),
      (ConfigError{ConfigError::Kind::invalid, path,
                   "unknown field `keyfile`, expected one of `key_file`, `transit`, `token_paths`\nin `secrets`\n"}));
}

// What a load with `env` over `file_text` gives: "loaded" and the checks'
// view, or the refusal.
std::expected<Config, std::string> load_with(std::string_view file_text, Environment env) {
  // The overrides must be in the document before `finish_config` reads it. That way they pass the
  // same checks as keys from the file, and the derived directories see the final `data_dir`.
  auto document = toml::parse(file_text);
  apply_environment_overrides(document, env);
  auto c = finish_config(document);
  if (!c) return std::unexpected(c.error().config_text());
  return *c;
}

TEST(EnvironmentOverrides, ValuesAreTomlWhereTheyCanBe) {
  auto c = load_with("[server]\nmanagement_tls = true\n",
                     {{"TALDRIN_SERVER_MANAGEMENT_LISTEN", "0.0.0.0:9443"},
                      {"TALDRIN_SERVER_MANAGEMENT_TLS", "false"},
                      {"TALDRIN_DATABASE_POOL_SIZE", "50"},
                      {"TALDRIN_AUTH_ADMIN_GROUP", "\"123\""},
                      {"TALDRIN_BACKUP_SCHEDULE", ""},
                      {"TALDRIN_SERVER_MANAGEMENT_PROXY_FROM", "[\"10.0.0.0/8\"]"},
                      {"TALDRIN_TENANTS_DEFAULT_LIMITS", "{ agents = 5 }"},
                      {"TALDRIN_SERVER_PUBLIC_URL", "1979-05-27T07:32:00Z"},
                      {"TALDRIN_CONTROLLERS_WORKERS", "0x10"},
                      {"TALDRIN_SERVER_INSTALLER_SHA256", "{ amd64 = \"ab12\" }"}});
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->server.management_listen, "0.0.0.0:9443");
  EXPECT_FALSE(c->server.management_tls);
  EXPECT_EQ(c->database.pool_size, 50u);
  // The quotes are TOML syntax and are gone from the result. They are what makes a text of digits
  // possible here.
  EXPECT_EQ(c->auth.admin_group, "123");
  EXPECT_EQ(c->backup.schedule, "");
  ASSERT_EQ(c->server.management_proxy_from.size(), 1u);
  EXPECT_EQ(c->server.management_proxy_from[0].to_string(), "10.0.0.0/8");
  EXPECT_EQ(core::to_json_text(c->tenants.default_limits), R"({"agents":5})");
  // This reads as a TOML date-time, yet it reaches the text key unchanged.
  EXPECT_EQ(c->server.public_url, "1979-05-27T07:32:00Z");
  // Hexadecimal is a TOML integer form: 0x10 is 16.
  EXPECT_EQ(c->controllers.workers, 16u);
  EXPECT_EQ(c->server.installer_sha256.amd64, "ab12");

  // Digits without quotes are an integer, which a text key refuses.
  EXPECT_EQ(load_with("", {{"TALDRIN_AUTH_ADMIN_GROUP", "123"}}).error(),
            "invalid type: integer `123`, expected a string\nin `auth.admin_group`\n");
}

// Names such as `TALDRIN_SERVER_PORT_8443_TCP` have the form Kubernetes sets in a pod for a
// service called `taldrin-server`. Taken as keys of `server`, they would be refused as unknown
// fields and the load would fail, so they have to be passed over.
TEST(EnvironmentOverrides, WhichVariablesCount) {
  // None of these names a configuration key.
  auto ignored = load_with("", {{"taldrin_server_public_url", "x"},
                                {"TALDRIN_ELASTIC_UPGRADE_PGP_KEY", "/k"},
                                {"TALDRIN_SERVER_PORT", "tcp://10.0.0.1:8443"},
                                {"TALDRIN_SERVER_SERVICE_HOST", "10.0.0.1"},
                                {"TALDRIN_SERVER_SERVICE_PORT", "8443"},
                                {"TALDRIN_SERVER_SERVICE_PORT_HTTPS", "8443"},
                                {"TALDRIN_SERVER_PORT_8443_TCP", "tcp://10.0.0.1:8443"},
                                {"TALDRIN_SERVER_PORT_8443_TCP_PROTO", "tcp"},
                                {"TALDRIN_SERVER_PORT_8443_UDP_ADDR", "10.0.0.1"},
                                {"TALDRIN_SERVER_PORT__SCTP_PORT", "1"},
                                {"TALDRIN_CONFIG", "/etc/x.toml"},
                                {"TALDRIN_LOG", "debug"},
                                {"TALDRIN_SECRET_KEY", "k1:abc"},
                                {"TALDRIN_S3_ACCESS_KEY_ID", "AKIA"},
                                {"TALDRIN_S3_SECRET_ACCESS_KEY", "s"},
                                {"TALDRIN_INIT_ADMIN_PASSWORD_FILE", "/p"},
                                {"TALDRIN_CONNECTOR_URL", "http://c"},
                                {"TALDRIN_BLOBS_DIR", "/b\xff"},  // not UTF-8
                                {"OTHER_SERVER_PUBLIC_URL", "x"}});
  ASSERT_TRUE(ignored) << ignored.error();
  // Equality with the complete defaults shows that none of the variables left a trace, not just
  // that the load succeeded.
  EXPECT_EQ(*ignored, default_config());

  // Near misses become keys, and the record refuses them.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"TALDRIN_SERVER_PORTS", "unknown field `ports`"},
      {"TALDRIN_SERVER_PORT_8443_TCP_HOST", "unknown field `port_8443_tcp_host`"},
      {"TALDRIN_SERVER_PORT_X_TCP", "unknown field `port_x_tcp`"},
      {"TALDRIN_SERVER_SERVICE_HOSTS", "unknown field `service_hosts`"},
      {"TALDRIN_SECRETS_TRANSIT_ADDRESS",
       "unknown field `transit_address`, expected one of `key_file`, `transit`, `token_paths`\nin `secrets`\n"},
  };
  for (const auto& [name, message] : refused) {
    // The value does not matter, since the name alone is refused. Only the section is split off
    // the name: `TRANSIT_ADDRESS` stays the single key `transit_address` and does not reach
    // `address` inside `transit`.
    auto r = load_with("", {{std::string(name), "1"}});
    ASSERT_FALSE(r) << name;
    // Compares the beginning only, so that most rows need not repeat the long list of `server`
    // keys.
    EXPECT_TRUE(r.error().starts_with(message)) << name << ": " << r.error();
  }
}

TEST(EnvironmentOverrides, PrecedenceAndTables) {
  // The usual database variables win over the file and the overrides, and
  // are never read as TOML.
  auto db = load_with("[database]\nurl = \"postgres://file\"\n",
                      {{"DATABASE_URL", "5"},
                       {"TALDRIN_DATABASE_URL", "\"postgres://override\""},
                       {"TALDRIN_DATABASE_DIRECT_URL", "\"postgres://direct-override\""},
                       {"DATABASE_DIRECT_URL", ""}});
  ASSERT_TRUE(db) << db.error();
  // Read as TOML, `5` would be an integer and the text key would refuse it.
  EXPECT_EQ(db->database.url, "5");
  // A variable that is set but empty still wins over the override.
  EXPECT_EQ(db->database.direct_url, "");

  // A section the file holds as something else drops the overrides.
  EXPECT_EQ(load_with("database = \"postgres://h/db\"\n",
                      {{"DATABASE_URL", "postgres://x"}, {"TALDRIN_DATABASE_POOL_SIZE", "3"}})
                .error(),
            "invalid type: string \"postgres://h/db\", expected struct Database\nin `database`\n");

  // An override replaces a whole table; the later of two spellings wins.
  auto tables = load_with(
      "[blobs.s3]\nregion = \"r\"\nbucket = \"b\"\nprefix = \"p\"\n",
      {{"TALDRIN_BLOBS_S3", "{ region = \"r2\", bucket = \"b2\" }"},
       {"TALDRIN_SECRETS_TRANSIT",
        "{ address = \"https://v\", key = \"k\", auth = { method = \"token\", token_file = \"/t\" } }"},
       {"TALDRIN_SERVER_Public_Url", "https://a"},
       {"TALDRIN_SERVER_PUBLIC_URL", "https://b"}});
  ASSERT_TRUE(tables) << tables.error();
  // The `prefix` from the file is back to empty: nothing of the replaced table is merged in.
  EXPECT_EQ(tables->blobs.s3, (S3{std::nullopt, "r2", "b2", ""}));
  ASSERT_TRUE(tables->secrets.transit);
  EXPECT_EQ(tables->secrets.transit->key, "k");
  // Both spellings fold to `public_url`, so the second entry in the list overwrites the first.
  EXPECT_EQ(tables->server.public_url, "https://b");

  // The derived directories follow the final data directory, whoever set
  // it, and never replace a directory that a file or override gave.
  auto dirs = load_with("[database]\ndata_dir = \"/file\"\n[catalog]\ncache_dir = \"/cache\"\n",
                        {{"TALDRIN_DATABASE_DATA_DIR", "/srv/data"}});
  ASSERT_TRUE(dirs);
  EXPECT_EQ(dirs->blobs.dir, "/srv/data/blobs");
  EXPECT_EQ(dirs->catalog.cache_dir, "/cache");
  auto blobs_override =
      load_with("", {{"TALDRIN_DATABASE_DATA_DIR", "/srv/data"}, {"TALDRIN_BLOBS_DIR", "/b"}});
  ASSERT_TRUE(blobs_override);
  EXPECT_EQ(blobs_override->blobs.dir, "/b");
  EXPECT_EQ(blobs_override->catalog.cache_dir, "/srv/data/catalog");
}

TEST_F(ConfigLoad, FileAndEnvironmentTogether) {
  auto path = write("t.toml", "[server]\nmanagement_listen = \"127.0.0.1:1\"\n");
  // The override joins the `server` table of the file and leaves the other keys there alone.
  auto c = load_config(path, {{"TALDRIN_SERVER_AGENT_LISTEN", "127.0.0.1:2"}});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->server.management_listen, "127.0.0.1:1");
  EXPECT_EQ(c->server.agent_listen, "127.0.0.1:2");
  // Without a file an override is refused just the same.
  auto refused = load_config(dir_ / "absent.toml", {{"TALDRIN_SERVER_LISTEN", "x"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ConfigError::Kind::invalid);
  // A path was passed, but no file was read from it, so the error must not blame one.
  EXPECT_FALSE(refused.error().file.has_value());
  EXPECT_TRUE(refused.error().message.starts_with("unknown field `listen`"))
      << refused.error().message;
}

}  // namespace
}  // namespace td::api
