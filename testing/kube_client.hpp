/*
 * Gives each test a fresh service-account directory, a fake API server and a client built from
 * both. SetUp writes the files and the environment map first, because the client is created from
 * them; TearDown removes the directory. Two helpers search captured log lines.
 */
#pragma once
// For the connector's tests: a stand-in API server and the connector's
// client of it, with the service-account files in a directory of the
// test's own.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>

#include "td-connector/kube.hpp"
#include "testing/fake_kube.hpp"
#include "testing/log_capture.hpp"

namespace td::connector {

// Whether a captured line holds `text`.
inline bool logged(const testing::LogCapture& logs, std::string_view text) {
  for (const auto& line : logs.lines())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// Counts lines, not occurrences: a line that holds `text` twice adds one.
inline std::size_t count_logged(const testing::LogCapture& logs, std::string_view text) {
  std::size_t n = 0;
  for (const auto& line : logs.lines())
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

class KubeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run in parallel out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("td-connector-sa-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    kube_.write_service_account(dir_.string(), "obs");
    env_ = {{"KUBERNETES_SERVICE_HOST", "127.0.0.1"},
            {"KUBERNETES_SERVICE_PORT", std::to_string(kube_.port())}};
    auto made = KubeClient::from_directory(lookup(), dir_.string());
    ASSERT_TRUE(made) << error_text(made.error());
    client_ = *made;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  EnvLookup lookup() const {
    // The lambda holds its own copy of the map, so it stays valid after the fixture is gone and
    // does not see later changes to env_.
    return [env = env_](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
  }

  std::filesystem::path dir_;
  std::map<std::string, std::string> env_;
  testing::FakeKube kube_;
  std::shared_ptr<const KubeClient> client_;
};

}  // namespace td::connector
