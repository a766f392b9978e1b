#pragma once
// Files for tests: a per-test temporary directory, and whole-file reads and
// writes.

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace td::testing {

// A fresh directory named after `prefix`, the process and the running test;
// removed with everything in it at the end.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix) {
    path_ = std::filesystem::temp_directory_path() /
            (std::string(prefix) + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes `bytes` to `path` (creating its directory) with mode `perms`.
inline void spit(const std::filesystem::path& path, std::string_view bytes,
                 std::filesystem::perms perms = std::filesystem::perms(0644)) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  std::filesystem::permissions(path, perms);
}

}  // namespace td::testing
