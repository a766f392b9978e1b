#include "td-api/server/body_spool.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "testing/files.hpp"

namespace td::api::server {
namespace {

namespace fs = std::filesystem;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename());
  return out;
}

// A server's spool folder is its own: claiming one removes the folders that
// no running server holds (one left by a crash) with their files, keeps
// those still held and whatever else the directory has, and the folder goes
// with its last holder.
TEST(SpoolFolder, AClaimRemovesAbandonedFoldersAndKeepsHeldOnes) {
  td::testing::TempDir tmp("td-spool-folder-");
  const fs::path parent = tmp.path();
  fs::create_directories(parent / "taldrin-uploads-crashed");
  std::ofstream(parent / "taldrin-uploads-crashed" / "td-upload-1") << "half a bundle";
  std::ofstream(parent / "td-upload-loose") << "not a folder of ours";
  fs::create_directories(parent / "other");

  auto held = SpoolFolder::claim(parent);
  ASSERT_TRUE(held) << held.error().message;
  EXPECT_EQ((*held)->path().parent_path(), parent);
  EXPECT_TRUE((*held)->path().filename().string().starts_with("taldrin-uploads-"));
  auto spool = BodySpool::open((*held)->path());
  spool->write("bytes");
  spool->finish();
  EXPECT_FALSE(spool->failure());
  const std::set<std::string> after_first{(*held)->path().filename(), "td-upload-loose", "other"};
  EXPECT_EQ(names_in(parent), after_first);

  // A second server's claim leaves the first one's folder and spool alone.
  std::optional<std::string> second_name;
  {
    auto second = SpoolFolder::claim(parent);
    ASSERT_TRUE(second) << second.error().message;
    second_name = (*second)->path().filename();
    EXPECT_TRUE(fs::exists(spool->path()));
    EXPECT_EQ(names_in(parent).size(), 4u);
  }
  EXPECT_EQ(names_in(parent), after_first);
  spool.reset();
  held->reset();
  EXPECT_EQ(names_in(parent), (std::set<std::string>{"td-upload-loose", "other"}));
}

TEST(SpoolFolder, AClaimInADirectoryThatCannotHoldOneFails) {
  td::testing::TempDir tmp("td-spool-folder-");
  auto claimed = SpoolFolder::claim(tmp.path() / "missing");
  ASSERT_FALSE(claimed);
  EXPECT_NE(claimed.error().message.find("creating a spool folder in"), std::string::npos)
      << claimed.error().message;
}

}  // namespace
}  // namespace td::api::server
