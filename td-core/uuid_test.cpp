/*
 * Checks the text forms of Uuid and the promises of its two generators. The text tests feed
 * accepted and refused spellings to the strict reader and to the one that takes any form. The
 * generator tests look at the version and variant bits, then make many ids to check order,
 * uniqueness and spread, since a single id can't show those.
 */
#include "td-core/uuid.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <unordered_set>
#include <vector>

namespace td::core {
namespace {

constexpr std::string_view kText = "0190a6e2-7b3c-7def-8a12-3456789abcde";

TEST(Uuid, TextFormRoundTripsInLowerCase) {
  auto id = Uuid::parse(kText);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->bytes[0], 0x01);
  EXPECT_EQ(id->bytes[15], 0xde);
  EXPECT_EQ(id->to_string(), kText);
  auto upper = Uuid::parse("0190A6E2-7B3C-7DEF-8A12-3456789ABCDE");
  ASSERT_TRUE(upper);
  EXPECT_EQ(*upper, *id);
  EXPECT_EQ(upper->to_string(), kText);
}

TEST(Uuid, ParseTakesOnlyTheHyphenatedForm) {
  // The entry with a leading space is 36 characters long, so it passes the length check and fails
  // because its hyphens are one place off. The one ending in "g" fails only when its digits are
  // read.
  for (std::string_view bad : {
           "",
           "0190a6e27b3c7def8a123456789abcde",
           "{0190a6e2-7b3c-7def-8a12-3456789abcde}",
           "urn:uuid:0190a6e2-7b3c-7def-8a12-3456789abcde",
           "0190a6e2-7b3c-7def-8a12-3456789abcd",
           "0190a6e2-7b3c-7def-8a12-3456789abcdef",
           "0190a6e2-7b3c-7def-8a1-23456789abcde",
           "0190a6e2-7b3c-7def-8a12-3456789abcdg",
           " 0190a6e2-7b3c-7def-8a12-3456789abcd",
           "0190a6e2+7b3c-7def-8a12-3456789abcde",
       }) {
    EXPECT_FALSE(Uuid::parse(bad)) << bad;
  }
}

TEST(Uuid, AnyFormReaderTakesTheFourStandardForms) {
  const Uuid want = *Uuid::parse(kText);
  for (std::string_view good : {
           "0190a6e2-7b3c-7def-8a12-3456789abcde",
           "0190A6E27B3C7DEF8A123456789ABCDE",
           "{0190a6e2-7b3c-7def-8a12-3456789abcde}",
           "urn:uuid:0190a6e2-7b3c-7def-8a12-3456789abcde",
           "URN:UUID:0190A6E2-7B3C-7DEF-8A12-3456789ABCDE",
       }) {
    EXPECT_EQ(parse_uuid_any_form(good), want) << good;
  }
  // Each of these already fails on its length: 34, 41, 37, 41, 33 and 37 characters, where the
  // accepted forms have 32, 36, 38 or 45.
  for (std::string_view bad : {
           "{0190a6e27b3c7def8a123456789abcde}",
           "urn:uuid:0190a6e27b3c7def8a123456789abcde",
           "{0190a6e2-7b3c-7def-8a12-3456789abcde",
           "uuid:0190a6e2-7b3c-7def-8a12-3456789abcde",
           "12345678901234567890123456789012x",
           " 0190a6e2-7b3c-7def-8a12-3456789abcde",
       }) {
    EXPECT_FALSE(parse_uuid_any_form(bad)) << bad;
  }
  // 32 decimal digits are a UUID in the simple form, not a number.
  EXPECT_TRUE(parse_uuid_any_form("12345678901234567890123456789012"));
}

TEST(Uuid, NilIsAllZero) {
  EXPECT_EQ(Uuid{}.to_string(), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(Uuid::parse("00000000-0000-0000-0000-000000000000"), Uuid{});
}

TEST(UuidV7, CarriesVersionVariantAndTheCurrentMillisecond) {
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  Uuid id = Uuid::v7();
  auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  EXPECT_EQ(id.bytes[6] >> 4, 7);
  // The variant is the top two bits, binary 10, so the byte lies between 0x80 and 0xbf.
  EXPECT_EQ(id.bytes[8] >> 6, 2);
  long long ms = 0;
  // The first six bytes hold the time with the highest byte first, which is also what makes the
  // ids sort by time.
  for (int i = 0; i < 6; ++i) ms = (ms << 8) | id.bytes[i];
  // A burst earlier in the process may have borrowed a millisecond or two.
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after + 2);
  EXPECT_EQ(Uuid::parse(id.to_string()), id);
}

TEST(UuidV7, IsStrictlyIncreasingWithinOneThreadAndDistinctAcrossThreads) {
  Uuid prev = Uuid::v7();
  for (int i = 0; i < 100'000; ++i) {
    Uuid next = Uuid::v7();
    ASSERT_LT(prev, next) << prev.to_string() << " " << next.to_string();
    // The text form sorts the same way as the bytes.
    ASSERT_LT(prev.to_string(), next.to_string());
    prev = next;
  }

  constexpr int kThreads = 8, kEach = 5'000;
  // The outer vector has its full size before a thread starts, and each thread appends to its own
  // list, so no lock is needed.
  std::vector<std::vector<Uuid>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(Uuid::v7());
    });
  }
  for (auto& th : threads) th.join();
  std::unordered_set<Uuid> all;
  for (const auto& list : made) {
    // Order is checked within each thread's list; across threads the test asks only that the
    // 40,000 ids differ.
    for (std::size_t i = 1; i < list.size(); ++i) ASSERT_LT(list[i - 1], list[i]);
    all.insert(list.begin(), list.end());
  }
  EXPECT_EQ(all.size(), std::size_t{kThreads * kEach});
}

// A version 4 id is random through and through: nothing of it follows the
// clock, so ids made one after another share no leading bytes.
TEST(UuidV4, CarriesVersionAndVariantAndIsRandomThroughout) {
  std::unordered_set<Uuid> all;
  std::set<std::uint8_t> leading;
  for (int i = 0; i < 1000; ++i) {
    Uuid id = Uuid::v4();
    ASSERT_EQ(id.bytes[6] >> 4, 4) << id.to_string();
    ASSERT_EQ(id.bytes[8] >> 6, 2) << id.to_string();
    // Two hyphens and twelve digits come before the version digit, which puts it at index 14.
    EXPECT_EQ(id.to_string()[14], '4');
    all.insert(id);
    leading.insert(id.bytes[0]);
  }
  EXPECT_EQ(all.size(), 1000u);
  // A time-ordered id keeps its first byte for years; 1000 random ones
  // take nearly all 256 values.
  EXPECT_GT(leading.size(), 200u);
}

}  // namespace
}  // namespace td::core
