#include "td-core/atomic_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace td::core {
namespace {

namespace fs = std::filesystem;

TEST(WriteFileAtomically, ReplacesTheWholeFileWithExactlyTheMode) {
  const fs::path dir = fs::temp_directory_path() / ("td-atomic-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const fs::path path = dir / "nested" / "key";
  const mode_t old_mask = ::umask(0077);
  ASSERT_TRUE(write_file_atomically(path, "first", 0644));
  ASSERT_TRUE(write_file_atomically(path, "second", 0640));
  ::umask(old_mask);
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  EXPECT_EQ(text.str(), "second");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Nothing but the file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);

  // A path whose parent is a file: the step and the path say what failed.
  auto failed = write_file_atomically(path / "below", "x", 0600);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().step, "creating");
  EXPECT_EQ(failed.error().path, path);
  EXPECT_NE(failed.error().error, 0);
  fs::remove_all(dir);
}

TEST(WriteFileAtomically, AStaleTemporaryFileOfTheTargetIsRemoved) {
  const fs::path dir =
      fs::temp_directory_path() / ("td-atomic-stale-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto touch = [&](const std::string& name) { std::ofstream(dir / name) << "partial"; };
  touch("key.tmp-a1B2c3");    // left by a writer that crashed
  touch("key.tmp-a1B2");      // not a name the writer makes
  touch("other.tmp-a1B2c3");  // another target's
  touch("key.tmp-Live00");    // a writer still at work holds its lock
  const int live = ::open((dir / "key.tmp-Live00").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);

  ASSERT_TRUE(write_file_atomically(dir / "key", "whole", 0600));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"key", "key.tmp-Live00", "key.tmp-a1B2",
                                             "other.tmp-a1B2c3"}));
  std::stringstream text;
  text << std::ifstream(dir / "key").rdbuf();
  EXPECT_EQ(text.str(), "whole");

  // Once that writer is gone, the next write removes its file too.
  ::close(live);
  ASSERT_TRUE(write_file_atomically(dir / "key", "again", 0600));
  EXPECT_FALSE(fs::exists(dir / "key.tmp-Live00"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace td::core
