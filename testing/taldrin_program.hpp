#pragma once
// For the server program's tests: runs the built program (TALDRIN_BINARY,
// defined by the test target) with a configuration file in a per-test
// directory, and reads the database it worked on in the platform scope.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "td-store/pg/db.hpp"
#include "testing/files.hpp"
#include "testing/first_pass.hpp"
#include "testing/pg_fixture.hpp"
#include "testing/run_program.hpp"
#include "testing/served_document.hpp"
#include "testing/server_process.hpp"

namespace td::testing {

namespace fs = std::filesystem;

inline unsigned file_mode(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline std::string url_of(const td::testing::TestDatabase& db) {
  return fmt::format("postgresql://td_app@/{}?host={}/sock", db.name, td::testing::cluster_dir());
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A command's standard output off a terminal with each JSON line (a log
// line, or one of the command's own lines in that form) read as its
// fields.message; other lines as they are.
inline std::string json_line_messages(const std::string& out) {
  std::string text;
  for (const auto& line : lines_of(out)) {
    boost::system::error_code error;
    const auto value = boost::json::parse(line, error);
    const boost::json::value* message = nullptr;
    if (!error && value.is_object())
      if (const auto* fields = value.as_object().if_contains("fields"); fields && fields->is_object())
        message = fields->as_object().if_contains("message");
    text += message && message->is_string() ? std::string(message->as_string()) : line;
    text += '\n';
  }
  return text;
}

inline td::store::StorePool pool_on(const td::testing::TestDatabase& db) {
  auto pool = td::store::connect_pool(url_of(db), std::nullopt, 1u);
  EXPECT_TRUE(pool) << pool.error().message;
  return std::move(*pool);
}

// From now on the answers from the listeners of a served program on these
// ports are checked against the API document.
inline void check_served_listeners(unsigned management, unsigned agent) {
  if (management == agent) {
    check_answers_from(static_cast<std::uint16_t>(management), ServedListener::both);
    return;
  }
  check_answers_from(static_cast<std::uint16_t>(management), ServedListener::management);
  check_answers_from(static_cast<std::uint16_t>(agent), ServedListener::agent);
}

// The administrator `ProgramTest::init_admin` makes.
inline constexpr std::string_view ADMIN_NAME = "root";
inline constexpr std::string_view ADMIN_PASSWORD = "correct horse battery staple";

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("taldrin-keys-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    config_ = dir_ / "taldrin.toml";
    key_file_ = dir_ / "keys" / "secret.key";
    write_config("");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The configuration: the key file and state directory under the test's
  // directory, then `extra` TOML.
  void write_config(std::string_view extra) {
    spit(config_, fmt::format("[database]\ndata_dir = \"{}\"\n[secrets]\nkey_file = \"{}\"\n{}",
                              (dir_ / "state").string(), key_file_.string(), extra));
  }

  // Runs the built program with only the given environment (and PATH);
  // logging is off so standard output holds the command's own lines.
  RunResult run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), {"--config", config_.string()});
    env.push_back("NO_COLOR=1");
    env.push_back("TALDRIN_LOG=off");
    return run_program(dir_, TALDRIN_BINARY, std::move(args), std::move(env));
  }

  RunResult run_on(const td::testing::TestDatabase& db, std::vector<std::string> args,
                   std::vector<std::string> env = {}) {
    env.push_back("DATABASE_URL=" + url_of(db));
    return run(std::move(args), std::move(env));
  }

  // Configures the two listeners on loopback (`public_url` defaults to the
  // management listener over plain HTTP), then `extra` TOML.
  // The answers from both listeners are checked against the API document
  // (testing/served_document.hpp).
  void write_server_config(unsigned management, unsigned agent, std::string public_url = {},
                           std::string_view extra = {}) {
    check_served_listeners(management, agent);
    if (public_url.empty()) public_url = fmt::format("http://127.0.0.1:{}", management);
    write_config(fmt::format(
        "[server]\nmanagement_listen = \"127.0.0.1:{}\"\nagent_listen = \"127.0.0.1:{}\"\n"
        "public_url = \"{}\"\n{}",
        management, agent, public_url, extra));
  }

  // `init` with tenant "acme" and the administrator ADMIN_NAME, whose
  // password ADMIN_PASSWORD is in admin.txt under the test's directory.
  void init_admin(const td::testing::TestDatabase& db) {
    spit(dir_ / "admin.txt", std::string(ADMIN_PASSWORD) + "\n");
    auto done = run_on(db, {"init", "--tenant", "acme", "--admin", std::string(ADMIN_NAME),
                            "--admin-password-file", (dir_ / "admin.txt").string()});
    ASSERT_EQ(done.status, 0) << done.out << done.err;
  }

  // `taldrin serve` (server_) on `db` after `init_admin`, its listeners on
  // loopback (the agent one on a free port unless given) and `extra` TOML
  // configured; returns once the agent listener is up. A failure is fatal:
  // call it as ASSERT_NO_FATAL_FAILURE(serve(db, management)).
  void serve(const td::testing::TestDatabase& db, std::uint16_t management, std::uint16_t agent = 0,
             std::string_view extra = {}) {
    write_server_config(management, agent == 0 ? free_loopback_port() : agent, {}, extra);
    init_admin(db);
    if (HasFatalFailure()) return;
    std::optional<td::store::StorePool> pool;
    core::Uuid marker;
    if (await_first_pass_) {
      pool.emplace(pool_on(db));
      marker = add_first_pass_marker(*pool);
    }
    std::vector<std::string> env{"DATABASE_URL=" + url_of(db), "NO_COLOR=1", "TALDRIN_LOG=info"};
    env.insert(env.end(), serve_env_.begin(), serve_env_.end());
    server_ = std::make_unique<ServerProcess>(
        TALDRIN_BINARY, std::vector<std::string>{"--config", config_.string(), "serve"},
        std::move(env));
    ASSERT_TRUE(server_->wait_for("agent listener")) << server_->output();
    if (pool) {
      ASSERT_NO_FATAL_FAILURE(wait_for_first_pass(*pool, marker, *server_));
    }
  }

  // Set before serve() by tests that run connections by hand and count
  // what they did: serve() then returns only after the controller's first
  // pass of tenant jobs (testing/first_pass.hpp).
  bool await_first_pass_ = false;
  // More of the server's environment ("NAME=value"), set before serve().
  std::vector<std::string> serve_env_;

  fs::path dir_;
  fs::path config_;
  fs::path key_file_;
  std::unique_ptr<ServerProcess> server_;  // started by serve()
};

// One value of a query in the platform scope, as text ("" for none).
inline std::string platform_value(const td::store::StorePool& pool, std::string_view sql) {
  auto tx = td::store::begin_platform_tx(pool);
  EXPECT_TRUE(tx) << tx.error().message;
  auto rows = tx->query(sql);
  EXPECT_TRUE(rows) << rows.error().message << "\n" << sql;
  if (!rows || rows->empty()) return "";
  auto v = (*rows)[0].get<std::optional<std::string>>(0);
  EXPECT_TRUE(v) << v.error().message << "\n" << sql;
  return v && *v ? **v : "";
}

}  // namespace td::testing
