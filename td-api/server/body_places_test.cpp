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

  // A hold that ends frees its place.
  second = nullptr;
  EXPECT_EQ(places->in_use(), 1u);
  auto third = places->take();
  auto fourth = places->take();
  ASSERT_TRUE(third && fourth);
  EXPECT_EQ(places->in_use(), 2u);
  EXPECT_EQ(first_told, 0);

  // Now the fourth and third hold without bytes; first keeps up. A fifth
  // takes the place of one of the slow two, never the first's.
  int third_told = 0, fourth_told = 0;
  third->on_evict([&] { ++third_told; });
  fourth->on_evict([&] { ++fourth_told; });
  first->received(std::size_t{64} << 20);
  auto fifth = places->take();
  ASSERT_TRUE(fifth);
  EXPECT_EQ(third_told + fourth_told, 1);
  EXPECT_EQ(first_told, 0);
  EXPECT_EQ(places->in_use(), 2u);
  // An evicted hold frees no place when it ends; the others do.
  auto& evicted = third_told == 1 ? third : fourth;
  EXPECT_TRUE(evicted->evicted());
  evicted = nullptr;
  EXPECT_EQ(places->in_use(), 2u);
  fifth = nullptr;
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

}  // namespace
}  // namespace td::api::server
