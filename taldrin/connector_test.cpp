// `taldrin connector enroll` as an init container runs it: the built binary
// against a stand-in connector.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/fake_http.hpp"
#include "testing/run_program.hpp"

namespace td::taldrin {
namespace {

namespace fs = std::filesystem;
using td::testing::FakeHttpServer;

using td::testing::RunResult;

class ConnectorEnroll : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("taldrin-connector-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The names can repeat once a process id is reused. An old bootstrap.toml left here would
    // break the refusal test, which expects no such file.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    token_ = (dir_ / "token").string();
    out_ = (dir_ / "bootstrap.toml").string();
    // The trailing newline is part of the test: the request body checked below holds the token
    // without it.
    std::ofstream(token_) << "pod-token\n";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A file that cannot be opened reads as an empty string, so it shows up as a content mismatch in
  // the caller.
  static std::string slurp(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Runs the binary with only the given environment.
  RunResult run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    return td::testing::run_program(dir_, TALDRIN_BINARY, std::move(args), std::move(env));
  }

  fs::path dir_;
  std::string token_;
  std::string out_;
  FakeHttpServer connector_;
};

TEST_F(ConnectorEnroll, WritesTheBootstrapAndPrintsOneLine) {
  connector_.set_answers({{200, R"({"bootstrap":"[api]\nenabled = true\n","instance_id":"v-1"})"}});
  // The connector's URL from the environment alone.
  auto result = run({"connector", "enroll", "--token-file", token_, "--out", out_},
                    {"TALDRIN_CONNECTOR_URL=" + connector_.url("/")});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "enrolled as instance v-1\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(slurp(out_), "[api]\nenabled = true\n");
  struct stat st {};
  ASSERT_EQ(::stat(out_.c_str(), &st), 0);
  // The mask drops the file type and keeps setuid, setgid and sticky beside the permissions, so
  // the mode must be exactly owner read and write.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const auto seen = connector_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/enroll");
  EXPECT_EQ(seen[0].body, R"({"token":"pod-token"})");
}

TEST_F(ConnectorEnroll, RefusalIsReportedAndExitsOne) {
  connector_.set_answers({{403, R"({"error":"unknown service account"})"}});
  auto result = run({"connector", "enroll", "--connector-url", connector_.url(), "--token-file",
                     token_, "--out", out_});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Error: the connector refused this pod: unknown service account\n");
  // A refusal must not leave even an empty file behind.
  EXPECT_FALSE(fs::exists(out_));
  // The token never shows up in the output.
  EXPECT_EQ(result.err.find("pod-token"), std::string::npos);
}

}  // namespace
}  // namespace td::taldrin
