#include "td-api/server/body_memory.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/files.hpp"

namespace td::api::server {
namespace {

namespace fs = std::filesystem;

std::size_t files_in(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) n += entry.is_regular_file();
  return n;
}

// Bodies grow in memory while the budget has room for what their text
// takes (its capacity, grown by doubling); the one that finds
// none moves what it has to a spill file and gives its room back, and the
// next finds room again. A spilled body comes back whole, counted while
// its request holds it; a dropped one gives everything back.
TEST(BodyMemory, BodiesPastTheBudgetSpillAndComeBackWhole) {
  td::testing::TempDir tmp("td-body-memory-");
  auto memory = BodyMemory::create(100, tmp.path());
  HeldBody first, second, third;
  for (auto* body : {&first, &second, &third}) body->attach(memory);
  first.write(std::string(60, 'a'));
  second.write(std::string(30, 'b'));
  EXPECT_EQ(memory->held(), 90u);
  second.write(std::string(30, 'c'));  // 120: no room
  EXPECT_TRUE(second.spilled());
  EXPECT_FALSE(first.spilled());
  EXPECT_EQ(memory->held(), 60u);
  EXPECT_EQ(files_in(tmp.path()), 1u);
  third.write(std::string(40, 'd'));
  EXPECT_FALSE(third.spilled());
  EXPECT_EQ(memory->held(), 100u);

  std::shared_ptr<BodyBytes> counted;
  auto back = second.take(counted);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, std::string(30, 'b') + std::string(30, 'c'));
  EXPECT_EQ(files_in(tmp.path()), 0u);
  ASSERT_TRUE(counted);
  EXPECT_EQ(memory->held(), 160u);  // read back for its handler: counted, past the budget
  HeldBody late;
  late.attach(memory);
  late.write(std::string(20, 'x'));
  EXPECT_TRUE(late.spilled());
  counted.reset();
  EXPECT_EQ(memory->held(), 100u);

  std::shared_ptr<BodyBytes> kept;
  auto whole = first.take(kept);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, std::string(60, 'a'));
  EXPECT_EQ(memory->held(), 100u);
  kept.reset();
  third.drop();
  late.drop();
  EXPECT_EQ(memory->held(), 0u);
  EXPECT_EQ(files_in(tmp.path()), 0u);
}

// Without a budget a body stays in memory, however large; with a budget
// but no folder to spill to, it stays there too and is counted.
TEST(BodyMemory, WithoutAFolderABodyStaysInMemory) {
  HeldBody free;
  free.write(std::string(1000, 'a'));
  EXPECT_FALSE(free.spilled());
  std::shared_ptr<BodyBytes> none;
  EXPECT_EQ(free.take(none)->size(), 1000u);
  EXPECT_FALSE(none);

  auto memory = BodyMemory::create(10, fs::path("/nonexistent/for/spills"));
  HeldBody body;
  body.attach(memory);
  body.write(std::string(30, 'a'));
  EXPECT_FALSE(body.spilled());
  EXPECT_EQ(memory->held(), 30u);
}

}  // namespace
}  // namespace td::api::server
