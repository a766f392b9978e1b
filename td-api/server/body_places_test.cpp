#include "td-api/server/body_places.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace td::api::server {
namespace {

TEST(BodyPlaces, ANewcomerTakesTheSlowestPlaceUnlessEveryHolderKeepsUp) {
  auto places = BodyPlaces::create(2);
  auto first = places->take();
  auto second = places->take();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(places->in_use(), 2u);
  int first_told = 0, second_told = 0;
  first->on_evict([&] { ++first_told; });
  second->on_evict([&] { ++second_told; });

  // Both keep up (a body arriving far above the rate): refused.
  first->received(std::size_t{64} << 20);
  second->received(std::size_t{64} << 20);
  EXPECT_FALSE(places->take());
  EXPECT_EQ(places->in_use(), 2u);

  // A hold that ends frees its place, and the next one takes it without
  // taking any other.
  second = nullptr;
  EXPECT_EQ(places->in_use(), 1u);
  auto third = places->take();
  ASSERT_TRUE(third);
  EXPECT_EQ(places->in_use(), 2u);
  int third_told = 0;
  third->on_evict([&] { ++third_told; });
  EXPECT_EQ(first_told, 0);
  EXPECT_EQ(second_told, 0);

  // The third holds without bytes; the first keeps up. A fourth takes the
  // third's place, never the first's.
  first->received(std::size_t{64} << 20);
  auto fourth = places->take();
  ASSERT_TRUE(fourth);
  EXPECT_EQ(third_told, 1);
  EXPECT_TRUE(third->evicted());
  EXPECT_EQ(first_told, 0);
  EXPECT_FALSE(first->evicted());
  EXPECT_EQ(places->in_use(), 2u);
  // An evicted hold frees no place when it ends; the others do.
  third = nullptr;
  EXPECT_EQ(places->in_use(), 2u);
  fourth = nullptr;
  EXPECT_EQ(places->in_use(), 1u);
}

TEST(BodyPlaces, AHoldEvictedBeforeItsCallbackIsSetIsToldAtOnce) {
  auto places = BodyPlaces::create(1);
  auto slow = places->take();
  auto newcomer = places->take();
  ASSERT_TRUE(newcomer);
  int told = 0;
  slow->on_evict([&] { ++told; });
  EXPECT_EQ(told, 1);
  EXPECT_EQ(places->in_use(), 1u);
}

// A body takes its place only once it has been arriving for a while: its
// rate counts from the end of its head, with the bytes that came before.
TEST(BodyPlaces, AHolderIsMeasuredFromItsHeadWithWhatArrivedBeforeItsPlace) {
  using Clock = BodyPlaces::Clock;
  using std::chrono::seconds;
  auto places = BodyPlaces::create(1);
  {
    // A mebibyte in a second keeps up: the newcomer is refused.
    auto steady = places->take(Clock::now() - seconds(1), std::size_t{1} << 20);
    ASSERT_TRUE(steady);
    EXPECT_FALSE(places->take());
    EXPECT_FALSE(steady->evicted());
  }
  {
    // A hundred bytes in ten seconds does not.
    auto dawdler = places->take(Clock::now() - seconds(10), 100);
    ASSERT_TRUE(dawdler);
    auto newcomer = places->take(Clock::now() - seconds(1), 10);
    ASSERT_TRUE(newcomer);
    EXPECT_TRUE(dawdler->evicted());
    // The newcomer (ten bytes in a second) is slow too: the next one with
    // every byte of a large body takes its place.
    auto whole = places->take(Clock::now(), std::size_t{1} << 20);
    ASSERT_TRUE(whole);
    EXPECT_TRUE(newcomer->evicted());
  }
  EXPECT_EQ(places->in_use(), 0u);
}

}  // namespace
}  // namespace td::api::server
