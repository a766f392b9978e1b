/*
 * Checks the client's path lookup, configuration file and context resolution through the public
 * functions of config.hpp. Tests that touch files use a fixture that gives each test its own
 * directory and removes it afterwards; the others work on values in memory. Environment variables
 * come from maps made by env_of, so the variables of the process running the tests play no part.
 * Expected messages and file contents are spelled out as text, so a change of wording or layout
 * has to be made here too.
 */
#include "td-commands/config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "testing/files.hpp"

namespace td::commands {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The lambda holds its own copy of the map, so the lookup stays usable after the temporary it was
// built from is gone. A name absent from the map reads as unset, while an empty string is returned
// as a set but empty value.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The mask keeps the permission, set-id and sticky bits and drops the file type. A failed stat
// gives 0, which matches none of the modes expected below, so a missing file fails the comparison.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class ConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart and the test name keeps the tests of one
    // process apart. Removing the directory first clears what an aborted run with the same id may
    // have left.
    dir_ = fs::temp_directory_path() /
           ("td-commands-config-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes the text to c.toml and returns the message of the refusal. If the text loads after all,
  // the check here fails and the empty result also fails the caller's prefix match.
  std::string load_error(std::string_view text) {
    td::testing::spit(dir_ / "c.toml", std::string(text));
    auto config = load_client_config(dir_ / "c.toml");
    EXPECT_FALSE(config) << text;
    return config ? "" : config.error().text();
  }

  fs::path dir_;
};

TEST(ClientPaths, ConfigAndCacheLocations) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* config;
    const char* cache;
  };
  // The third case shows that TALDCTL_CONFIG is taken whole and wins over XDG_CONFIG_HOME, yet
  // leaves the cache directory alone. Without HOME the default paths come out relative, as in the
  // last two cases.
  const Case cases[] = {
      {{{"HOME", "/home/u"}}, "/home/u/.config/taldctl/config.toml", "/home/u/.cache/taldctl"},
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/x"}, {"XDG_CACHE_HOME", "/c"}},
       "/x/taldctl/config.toml",
       "/c/taldctl"},
      {{{"TALDCTL_CONFIG", "/y/c.toml"}, {"XDG_CONFIG_HOME", "/x"}}, "/y/c.toml", ".cache/taldctl"},
      {{}, ".config/taldctl/config.toml", ".cache/taldctl"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client_config_path(env_of(c.env)), fs::path(c.config));
    EXPECT_EQ(client_cache_dir(env_of(c.env)), fs::path(c.cache));
  }
}

// A server that is not valid UTF-8 counts as unset, just as an empty token does. The CA file is a
// path, so its raw bytes are kept even though they are no valid text.
TEST(ClientPaths, EmptyOrInvalidOverridesCountAsUnset) {
  const auto env = read_client_env(env_of(
      {{"TALDCTL_SERVER", "\xff"}, {"TALDCTL_TOKEN", ""}, {"TALDCTL_CA_CERT", "ca\xff.pem"}}));
  EXPECT_EQ(env.overrides.server, std::nullopt);
  EXPECT_EQ(env.overrides.token, std::nullopt);
  EXPECT_EQ(env.overrides.ca_cert, fs::path("ca\xff.pem"));
  EXPECT_EQ(env.poll_interval, std::chrono::milliseconds(2000));
}

TEST_F(ConfigFiles, MissingFileIsAnEmptyConfiguration) {
  auto config = load_client_config(dir_ / "none.toml");
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, Config{});
  // Loading must not create the file as a side effect.
  EXPECT_FALSE(fs::exists(dir_ / "none.toml"));
}

TEST_F(ConfigFiles, ReadsContextsAndIgnoresUnknownKeys) {
  td::testing::spit(dir_ / "c.toml",
                    "current = \"b\"\nother = 1\n[contexts.b]\nserver = \"https://b\"\n"
                    "token = \"tdk_b\"\nextra = true\n[contexts.a]\nserver = \"https://a\"\n"
                    "token = \"tdk_a\"\nca_cert = \"/ca.pem\"\n");
  auto config = load_client_config(dir_ / "c.toml");
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // loaded configuration.
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->current, "b");
  ASSERT_EQ(config->contexts.size(), 2u);
  // The file lists b before a, but the map orders contexts by name, so a comes first.
  EXPECT_EQ(config->contexts.begin()->first, "a");
  EXPECT_EQ(config->contexts.at("a"), (Ctx{"https://a", "tdk_a", fs::path("/ca.pem")}));
  EXPECT_EQ(config->contexts.at("b"), (Ctx{"https://b", "tdk_b", std::nullopt}));
}

TEST_F(ConfigFiles, RefusalsNameThePathAndTheCause) {
  const std::string reading = "reading " + (dir_ / "c.toml").string() + ": ";
  // Each pair is a file text and the start of the cause expected after the "reading" prefix. An
  // empty cause checks the prefix alone: the duplicate key and the missing value must be refused,
  // whatever the parser says about them.
  const std::pair<const char*, const char*> cases[] = {
      {"[contexts.a]\nserver = \"https://a\"\n", "missing field `token`"},
      {"[contexts.a]\ntoken = \"t\"\n", "missing field `server`"},
      {"current = 5\n", "invalid type: integer `5`, expected a string"},
      {"[contexts]\na = \"x\"\n", "invalid type: string \"x\", expected struct Ctx"},
      {"[contexts.a]\nserver = \"s\"\ntoken = true\n",
       "invalid type: boolean `true`, expected a string"},
      {"[contexts.a]\nserver = \"s\"\ntoken = \"t\"\nca_cert = 1\n",
       "invalid type: integer `1`, expected path string"},
      {"current = \"a\"\ncurrent = \"b\"\n", ""},
      {"current = \n", ""},
  };
  for (const auto& [text, cause] : cases) {
    const auto error = load_error(text);
    EXPECT_THAT(error, StartsWith(reading + cause)) << text;
  }
}

TEST_F(ConfigFiles, UnreadableFileIsAnError) {
  // A directory in the file's place exists but cannot be read as a file, so it must be an error
  // and not pass for a missing, empty configuration. The second file fails because its text is not
  // valid UTF-8.
  fs::create_directories(dir_ / "c.toml");
  auto config = load_client_config(dir_ / "c.toml");
  ASSERT_FALSE(config);
  EXPECT_THAT(config.error().text(), StartsWith("reading " + (dir_ / "c.toml").string() + ": "));
  td::testing::spit(dir_ / "bad.toml", "current = \"\xff\"\n");
  EXPECT_FALSE(load_client_config(dir_ / "bad.toml"));
}

TEST_F(ConfigFiles, SaveWritesOwnerOnlyFileAtomicallyInNameOrder) {
  const fs::path path = dir_ / "new" / "taldctl" / "config.toml";
  Config config;
  // Stored out of order on purpose: a goes in last and so becomes current, while the file must
  // list the contexts as a, b, "prod eu". The space in that name forces a quoted key and the
  // quotes in its token force escapes.
  store_context(config, "b", Ctx{"https://b", "tdk_b", std::nullopt});
  store_context(config, "prod eu", Ctx{"https://p", "tdk_\"q\"", fs::path("/etc/ca.pem")});
  store_context(config, "a", Ctx{"https://a", "tdk_a", std::nullopt});
  // With the umask cleared, the modes checked below can only come from the save itself. The old
  // mask is put back before the first assertion, since a failing ASSERT leaves the function at
  // once.
  const mode_t old = ::umask(0);
  auto saved = save_client_config(config, path);
  ::umask(old);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  EXPECT_EQ(td::testing::slurp(path),
            "current = \"a\"\n\n[contexts.a]\nserver = \"https://a\"\ntoken = \"tdk_a\"\n\n"
            "[contexts.b]\nserver = \"https://b\"\ntoken = \"tdk_b\"\n\n"
            "[contexts.\"prod eu\"]\nserver = \"https://p\"\ntoken = \"tdk_\\\"q\\\"\"\n"
            "ca_cert = \"/etc/ca.pem\"\n");
  auto back = load_client_config(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, config);
}

TEST_F(ConfigFiles, SaveLeavesTheModeOfAnExistingDirectory) {
  fs::create_directories(dir_ / "shared");
  // Sets the mode explicitly, because the one given by create_directories depends on the umask.
  fs::permissions(dir_ / "shared", fs::perms(0755));
  ASSERT_TRUE(save_client_config(Config{}, dir_ / "shared" / "config.toml"));
  EXPECT_EQ(mode_of(dir_ / "shared"), 0755u);
  // A configuration without a current name or contexts is written as an empty file.
  EXPECT_EQ(td::testing::slurp(dir_ / "shared" / "config.toml"), "");
}

TEST_F(ConfigFiles, FailedSaveKeepsTheOldFile) {
  const fs::path path = dir_ / "config.toml";
  td::testing::spit(path, "current = \"old\"\n");
  Config config;
  // The CA path is not valid UTF-8 and so cannot be written as TOML text. The save must fail with
  // the old file still whole, which the last check confirms.
  store_context(config, "x", Ctx{"https://x", "tdk_x", fs::path("ca\xff.pem")});
  auto saved = save_client_config(config, path);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(td::testing::slurp(path), "current = \"old\"\n");
}

TEST(Contexts, StoringReplacesTheWholeContextAndMakesItCurrent) {
  Config config;
  store_context(config, "p", Ctx{"https://old", "tdk_old", fs::path("/ca.pem")});
  store_context(config, "q", Ctx{"https://q", "tdk_q", std::nullopt});
  // The second store of p has no CA file, and the old /ca.pem must not survive it: contexts are
  // replaced, not merged. It also takes current back from q.
  store_context(config, "p", Ctx{"https://new", "tdk_new", std::nullopt});
  EXPECT_EQ(config.current, "p");
  EXPECT_EQ(config.contexts.size(), 2u);
  EXPECT_EQ(config.contexts.at("p"), (Ctx{"https://new", "tdk_new", std::nullopt}));
}

TEST(Contexts, ResolutionOrder) {
  Config config;
  config.contexts["a"] = Ctx{"https://a", "tdk_a", fs::path("/a.pem")};
  config.contexts["b"] = Ctx{"https://b", "tdk_b", std::nullopt};
  config.current = "a";
  struct Case {
    const char* name;
    std::optional<std::string> chosen;
    ContextOverrides env;
    std::optional<std::string> server;
    std::optional<std::string> token;
    std::optional<fs::path> ca;
  };
  // Each value is resolved by itself: the environment wins, then the chosen context, then the
  // current one. In EnvServerChosenToken the server comes from the environment while the token
  // still comes from b.
  const Case cases[] = {
      {"Current", std::nullopt, {}, "https://a", "tdk_a", fs::path("/a.pem")},
      {"Chosen", "b", {}, "https://b", "tdk_b", std::nullopt},
      {"EnvServerChosenToken",
       "b",
       {"https://env", std::nullopt, std::nullopt},
       "https://env",
       "tdk_b",
       std::nullopt},
      {"EnvBoth",
       std::nullopt,
       {"https://env", "tdk_env", fs::path("/env.pem")},
       "https://env",
       "tdk_env",
       fs::path("/env.pem")},
  };
  for (const auto& c : cases) {
    auto got = resolve_server_and_token(config, c.chosen, c.env);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->server, c.server) << c.name;
    EXPECT_EQ(got->token, c.token) << c.name;
    EXPECT_EQ(resolve_ca_cert(config, c.chosen, c.env), c.ca) << c.name;
  }
}

TEST(Contexts, MissingContexts) {
  Config config;
  config.current = "gone";
  const ContextOverrides env{"https://env", "tdk_env", std::nullopt};
  // A current context that was removed is no context, and no error.
  auto quiet = resolve_server_and_token(config, std::nullopt, {});
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->server, std::nullopt);
  EXPECT_EQ(quiet->token, std::nullopt);
  auto from_env = resolve_server_and_token(config, std::nullopt, env);
  ASSERT_TRUE(from_env);
  EXPECT_EQ(from_env->server, "https://env");
  // A chosen name must exist, whatever the environment supplies.
  auto chosen = resolve_server_and_token(config, std::string("prod"), env);
  // The environment supplies both values here, yet the unknown name is still refused.
  // resolve_ca_cert has no error to return, so for the same name it just yields nothing.
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error().text(), "no context prod");
  EXPECT_EQ(resolve_ca_cert(config, std::string("prod"), {}), std::nullopt);
}

TEST(Contexts, DefaultNameIsTheServersHost) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://acme.example.com:8443/tenant/x", "acme.example.com"},
      {"http://127.0.0.1:9000", "127.0.0.1"},
      {"https://[::1]:8443", "[::1]"},
      {"https://", "https://"},
      {"not a url", "not a url"},
  };
  for (const auto& [server, name] : cases) EXPECT_EQ(default_context_name(server), name) << server;
}

}  // namespace
}  // namespace td::commands
