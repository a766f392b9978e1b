/*
 * Checks the loading of the configuration at two levels. Most tests call the loader directly, with
 * a file written to a scratch directory and an environment passed in, and look at the settings or
 * at the failure with its cause. The last one starts the built server program and reads its exit
 * status and output, which shows that the same failures reach the user. Both levels share one
 * fixture for the files.
 */
#include "taldrin/config.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "testing/result_matchers.hpp"
#include "testing/run_program.hpp"

namespace td::taldrin {
namespace {

namespace fs = std::filesystem;
using td::testing::IsErrWith;

// Gives each test an empty directory of its own and removes it afterwards. No test writes
// `absent.toml`, so that name can stand for a missing file.
class ConfigLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests apart when several processes run them at once.
    dir_ = fs::temp_directory_path() /
           ("taldrin-config-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a run that was cut short may have left a directory of the same
    // name; its files must not be read as this test's.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& text) {
    auto path = dir_ / name;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a test loads it. Writing the same name again replaces the content.
    std::ofstream(path) << text;
    return path;
  }
  fs::path dir_;
};

// Equality with the defaults also needs the default state paths to be absolute or empty: the
// loader resolves relative ones after reading, and the result would then differ.
TEST_F(ConfigLoad, MissingOrBlankFileGivesTheDefaults) {
  EXPECT_EQ(load_config(dir_ / "absent.toml", {}), td::api::default_config());
  EXPECT_EQ(load_config(write("empty.toml", ""), {}), td::api::default_config());
  EXPECT_EQ(load_config(write("blank.toml", " \n\t\n# nothing set\n"), {}),
            td::api::default_config());
}

TEST_F(ConfigLoad, SettingsAndOverridesAreRead) {
  auto path =
      write("t.toml", "[server]\nmanagement_tls = false\n[database]\ndata_dir = \"/srv/td\"\n");
  auto config = load_config(path, {{"TALDRIN_CONTROLLERS_WORKERS", "8"}});
  // The report is built only when the assertion fails; a loaded configuration holds no error to
  // read.
  ASSERT_TRUE(config) << error_report(config.error());
  EXPECT_FALSE(config->server.management_tls);
  EXPECT_EQ(config->controllers.workers, 8u);
  // Not set in the file: it follows from the data directory, "/srv/td" plus "blobs".
  EXPECT_EQ(config->blobs.dir, "/srv/td/blobs");
}

// The system calls stop at a NUL byte: such a path would act on another
// file (once, /tmp itself), so it is refused wherever it comes from.
TEST_F(ConfigLoad, PathsWithANulByteAreRefused) {
  struct Case {
    std::string file;
    td::api::Environment env;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"[database]\ndata_dir = \"/tmp/\\u0000x\"\n", {}, "database.data_dir"},
      {"", {{"TALDRIN_DATABASE_DATA_DIR", "\"/tmp/\\u0000x\""}}, "database.data_dir"},
      {"[secrets]\nkey_file = \"/etc/\\u0000k\"\n", {}, "secrets.key_file"},
      {"[backup]\ndir = \"/srv/\\u0000b\"\n", {}, "backup.dir"},
  };
  for (const auto& c : cases) {
    const auto path = write("nul.toml", c.file);
    auto config = load_config(path, c.env);
    ASSERT_FALSE(config) << c.key;
    // The file exists in each row, empty in the one where the variable is at fault, so the message
    // names it there too.
    EXPECT_EQ(config.error().message, "invalid configuration in " + path.string()) << c.key;
    ASSERT_EQ(config.error().causes.size(), 1u) << c.key;
    EXPECT_EQ(config.error().causes[0],
              "a path cannot hold a NUL byte: remove it from the path\nin `" + c.key + "`")
        << c.key;
  }
}

// Relative paths mean the working directory at start, once: the programs
// the server runs work elsewhere.
TEST_F(ConfigLoad, RelativeStatePathsAreResolvedAtLoad) {
  // None of the paths has to exist, as they are resolved by their text alone. With /a/b as working
  // directory, "state/./db" becomes /a/b/state/db and "../backups" becomes /a/backups.
  auto config = load_config(
      write("rel.toml",
            "[database]\ndata_dir = \"state/./db\"\n[secrets]\nkey_file = \"keys/secret.key\"\n"
            "[backup]\ndir = \"../backups\"\n"),
      {});
  ASSERT_TRUE(config) << error_report(config.error());
  const fs::path cwd = fs::current_path();
  EXPECT_EQ(config->database.data_dir, cwd / "state/db");
  EXPECT_EQ(config->secrets.key_file, cwd / "keys/secret.key");
  EXPECT_EQ(config->backup.dir, (cwd / "../backups").lexically_normal());
  // Neither directory is set in the file; both follow the data directory and must come out
  // absolute as well.
  EXPECT_EQ(config->blobs.dir, cwd / "state/db/blobs");
  EXPECT_EQ(config->catalog.cache_dir, cwd / "state/db/catalog");
}

TEST_F(ConfigLoad, FailuresNameTheFileAndCarryTheReason) {
  // A directory in place of the file exists but cannot be read as one, so it is a read failure and
  // does not fall back to the defaults.
  auto directory = load_config(dir_, {});
  EXPECT_THAT(directory, IsErrWith(Failure("reading " + dir_.string(), {"Is a directory"})));

  auto bad = write("bad.toml", "[server]\nmanagement_tls = \n");
  auto syntax = load_config(bad, {});
  EXPECT_THAT(
      syntax,
      IsErrWith(Failure(
          "parsing " + bad.string(),
          {"Error while parsing key-value pair: expected value, saw '\\n' at line 2 column 18"})));

  auto unknown = write("unknown.toml", "[secrets]\nkeyfile = \"/k\"\n");
  auto invalid = load_config(unknown, {});
  EXPECT_THAT(invalid,
              IsErrWith(Failure(
                  "invalid configuration in " + unknown.string(),
                  {"unknown field `keyfile`, expected one of `key_file`, `transit`, `token_paths`\nin `secrets`"})));

  // Without a file only the environment can be at fault.
  auto env = load_config(dir_ / "absent.toml", {{"TALDRIN_BACKUP_KEEP", "-1"}});
  ASSERT_FALSE(env);
  EXPECT_EQ(
      error_report(env.error()),
      "Error: invalid configuration\n\nCaused by:\n    invalid value: integer `-1`, expected u32\n"
      "    in `backup.keep`\n");
}

using td::testing::RunResult;

// Adds runs of the real program to the scratch directory, for what the loader alone cannot show:
// the exit status and which stream gets the report.
class ConfigBinary : public ConfigLoad {
 protected:
  // Runs the built server program with only the given environment.
  RunResult run(std::vector<std::string> args, std::vector<std::string> env) {
    return td::testing::run_program(dir_, TALDRIN_BINARY, std::move(args), std::move(env));
  }
};

// A bad configuration ends the program with status 1, unlike a wrong command line, which gives 2.
// Three subcommands are tried, one for each kind of fault: an unknown field, a bad variable and a
// syntax error.
TEST_F(ConfigBinary, BadConfigurationIsReportedBeforeAnythingElse) {
  auto path = write("taldrin.toml", "[server]\nlisten = \"0.0.0.0:443\"\n");
  auto from_file = run({"serve", "--config", path.string()}, {});
  EXPECT_EQ(from_file.status, 1);
  EXPECT_EQ(from_file.out, "");
  EXPECT_EQ(
      from_file.err,
      "Error: invalid configuration in " + path.string() +
          "\n\nCaused by:\n"
          "    unknown field `listen`, expected one of `installer_dir`, `management_listen`, "
          "`management_proxy_from`, `management_tls`, `agent_listen`, `public_url`, `agent_url`, `tls_cert`, "
          "`tls_key`, `agent_client_auth`, `agent_proxy_from`, `metrics_listen`, `installer_sha256`, `header_timeout`, "
          "`body_timeout`, `body_min_rate`, `idle_timeout`, `max_header_bytes`, `max_concurrent_streams`, "
          "`write_timeout`, `max_unsent_bytes`, `max_buffered_body_bytes`, `max_unsent_total_bytes`\n"
          "    in `server`\n");

  // The file is absent, so the message names none. `yes` is not a TOML boolean and is reported as
  // a string of the wrong type.
  auto from_env = run({"db", "status", "--config", (dir_ / "absent.toml").string()},
                      {"TALDRIN_SERVER_MANAGEMENT_TLS=yes"});
  EXPECT_EQ(from_env.status, 1);
  EXPECT_EQ(from_env.out, "");
  EXPECT_EQ(from_env.err,
            "Error: invalid configuration\n\nCaused by:\n"
            "    invalid type: string \"yes\", expected a boolean\n"
            "    in `server.management_tls`\n");

  auto syntax = write("syntax.toml", "[server\n");
  auto parsed = run({"init", "-c", syntax.string()}, {});
  EXPECT_EQ(parsed.status, 1);
  EXPECT_EQ(parsed.out, "");
  EXPECT_TRUE(parsed.err.starts_with("Error: parsing " + syntax.string() + "\n\nCaused by:\n    "))
      << parsed.err;
  // Only the start and the position are compared, which leaves the parser's own wording free.
  // "[server" has 7 characters, so the line ends at column 8.
  EXPECT_TRUE(parsed.err.ends_with(" at line 1 column 8\n")) << parsed.err;
}

}  // namespace
}  // namespace td::taldrin
