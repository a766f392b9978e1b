/*
 * Writes a small directory of files and runs both readers over each path, expecting equal bytes or
 * equal errors from the two. Files under /proc then cover the case where the reported size says
 * nothing about the content.
 */
#include "td-core/file_read.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace td::core {
namespace {

namespace fs = std::filesystem;

TEST(ReadWholeFile, TheBytesOfAFileAndAnErrorForWhatIsNone) {
  const fs::path dir = fs::temp_directory_path() / ("td-read-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "sub");
  // Larger than the reader's 65536-byte buffer, so it takes at least four reads: three full ones
  // give 196608 bytes and 3392 remain.
  const std::string large(200'000, 'z');
  // The explicit length 4 keeps the embedded zero byte, which would otherwise end the string after
  // "k". The unnamed stream closes at the end of the statement, so the bytes are written before
  // they are read back.
  std::ofstream(dir / "key", std::ios::binary) << std::string("k\0y\n", 4);
  std::ofstream(dir / "empty", std::ios::binary);
  std::ofstream(dir / "large", std::ios::binary) << large;
  fs::create_symlink(dir / "sub", dir / "to-sub");

  struct Case {
    fs::path path;
    std::optional<std::string> bytes;  // none: an error
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {dir / "key", std::string("k\0y\n", 4), {}},
           {dir / "empty", std::string(), {}},
           {dir / "large", large, {}},
           {dir / "sub", std::nullopt, "Is a directory"},
           {dir / "to-sub", std::nullopt, "Is a directory"},
           {dir / "missing", std::nullopt, "No such file or directory"},
           {dir / "key" / "below", std::nullopt, "Not a directory"},
       }) {
    SCOPED_TRACE(c.path.string());
    auto read = read_whole_file(c.path);
    // The reader of secrets gives the same bytes and the same errors.
    auto secret = read_whole_secret_file(c.path);
    if (c.bytes) {
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(*read, *c.bytes);
      ASSERT_TRUE(secret) << secret.error().message();
      EXPECT_EQ(secret->view(), *c.bytes);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(), c.error);
      ASSERT_FALSE(secret);
      // Compares whole error codes, value and category, not just the message text.
      EXPECT_EQ(secret.error(), read.error());
    }
  }
  // A file whose size the system gives as 0 is read to its end.
  auto status = read_whole_file("/proc/self/status");
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_NE(status->find("Pid:"), std::string::npos);
  auto secret_status = read_whole_secret_file("/proc/self/status");
  ASSERT_TRUE(secret_status) << secret_status.error().message();
  EXPECT_NE(secret_status->view().find("Pid:"), std::string::npos);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace td::core
