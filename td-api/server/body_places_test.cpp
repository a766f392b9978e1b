#include "td-api/server/body_places.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace td::api::server {
namespace {

const IpAddress kClient = IpAddress::v4({192, 0, 2, 1});

// Holders from addresses of their own, none at its share.
IpAddress client(std::uint8_t n) { return IpAddress::v4({192, 0, 2, n}); }

TEST(BodyPlaces, ANewcomerTakesTheSlowestPlaceUnlessEveryHolderKeepsUp) {
  auto places = BodyPlaces::create(2);
  auto first = places->take(client(1));
  auto second = places->take(client(2));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(places->in_use(), 2u);
  int first_told = 0, second_told = 0;
  first->on_evict([&] { ++first_told; });
  second->on_evict([&] { ++second_told; });

  // Both keep up (a body arriving far above the rate): refused.
  first->received(std::size_t{64} << 20);
  second->received(std::size_t{64} << 20);
  EXPECT_FALSE(places->take(client(3)));
  EXPECT_EQ(places->in_use(), 2u);

  // A hold that ends frees its place, and the next one takes it without
  // taking any other.
  second = nullptr;
  EXPECT_EQ(places->in_use(), 1u);
  auto third = places->take(client(4));
  ASSERT_TRUE(third);
  EXPECT_EQ(places->in_use(), 2u);
  int third_told = 0;
  third->on_evict([&] { ++third_told; });
  EXPECT_EQ(first_told, 0);
  EXPECT_EQ(second_told, 0);

  // The third holds without bytes; the first keeps up. A fourth takes the
  // third's place, never the first's.
  first->received(std::size_t{64} << 20);
  auto fourth = places->take(client(5));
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
  auto slow = places->take(kClient);
  auto newcomer = places->take(kClient);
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
    auto steady = places->take(kClient, Clock::now() - seconds(1), std::size_t{1} << 20);
    ASSERT_TRUE(steady);
    EXPECT_FALSE(places->take(kClient));
    EXPECT_FALSE(steady->evicted());
  }
  {
    // A hundred bytes in ten seconds does not.
    auto dawdler = places->take(kClient, Clock::now() - seconds(10), 100);
    ASSERT_TRUE(dawdler);
    auto newcomer = places->take(kClient, Clock::now() - seconds(1), 10);
    ASSERT_TRUE(newcomer);
    EXPECT_TRUE(dawdler->evicted());
    // The newcomer (ten bytes in a second) is slow too: the next one with
    // every byte of a large body takes its place.
    auto whole = places->take(kClient, Clock::now(), std::size_t{1} << 20);
    ASSERT_TRUE(whole);
    EXPECT_TRUE(newcomer->evicted());
  }
  EXPECT_EQ(places->in_use(), 0u);
}

}  // namespace
}  // namespace td::api::server

namespace td::api::server {
namespace {

// One address that keeps up with every body it sends holds an eighth of
// the places; further bodies of it are refused (or take the place of its
// own slowest), while other addresses still find theirs.
TEST(BodyPlaces, OneAddressHoldsAnEighthOfThePlaces) {
  using Clock = BodyPlaces::Clock;
  const IpAddress flooder = IpAddress::v4({198, 51, 100, 7});
  const IpAddress agent =
      IpAddress::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  // A mebibyte in a second: far above the rate that keeps a place.
  const auto keeping_up = [](const std::shared_ptr<BodyPlaces>& places, const IpAddress& from) {
    return places->take(from, Clock::now() - std::chrono::seconds(1), std::size_t{1} << 20);
  };
  for (std::size_t count : {std::size_t{64}, std::size_t{256}, std::size_t{4}}) {
    SCOPED_TRACE(count);
    auto places = BodyPlaces::create(count);
    const std::size_t share = std::max<std::size_t>(count / 8, 1);
    std::vector<std::shared_ptr<BodyHold>> held;
    for (std::size_t i = 0; i < count; ++i) {
      if (auto hold = keeping_up(places, flooder)) held.push_back(std::move(hold));
    }
    EXPECT_EQ(held.size(), share);
    EXPECT_EQ(places->in_use(), share);
    for (const auto& h : held) EXPECT_FALSE(h->evicted());

    // Everyone else shares the rest, each address up to its share.
    std::vector<std::shared_ptr<BodyHold>> others;
    for (std::size_t i = 0; i < count - share; ++i) {
      const IpAddress from = IpAddress::v4({203, 0, 113, static_cast<std::uint8_t>(i / share)});
      others.push_back(keeping_up(places, from));
      ASSERT_TRUE(others.back()) << i;
    }
    EXPECT_EQ(places->in_use(), count);
    others.pop_back();
    EXPECT_TRUE(keeping_up(places, agent));

    // A place is free, but the flooder holds its share: its next body
    // competes with its own holders only, which keep up.
    EXPECT_FALSE(places->take(flooder, Clock::now() - std::chrono::seconds(10), 0));
    // One of its bodies ends; a dawdler of its takes that place, and
    // gives it up to the flooder's next body, never one of another
    // address's.
    held.pop_back();
    auto dawdler = places->take(flooder, Clock::now() - std::chrono::seconds(10), 0);
    ASSERT_TRUE(dawdler);
    auto next = keeping_up(places, flooder);
    ASSERT_TRUE(next);
    EXPECT_TRUE(dawdler->evicted());
    for (const auto& o : others) EXPECT_FALSE(o->evicted());
  }
}

// A host is handed a whole IPv6 /64 and may send from any address in it:
// the /64 is one client, which holds its share however many addresses it
// uses. IPv4 addresses count one by one, also written as IPv4-mapped IPv6.
TEST(BodyPlaces, AnIpv6ClientIsItsSlash64) {
  using Clock = BodyPlaces::Clock;
  const auto keeping_up = [](const std::shared_ptr<BodyPlaces>& places, const IpAddress& from) {
    return places->take(from, Clock::now() - std::chrono::seconds(1), std::size_t{1} << 20);
  };
  const auto v6 = [](std::uint8_t subnet, std::uint8_t host_high, std::uint8_t host_low) {
    return IpAddress::v6(
        {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, subnet, host_high, 0, 0, 0, 0, 0, 0, host_low});
  };
  const auto mapped = [](std::uint8_t last) {
    return IpAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, last});
  };
  auto places = BodyPlaces::create(64);  // a share of 8
  std::vector<std::shared_ptr<BodyHold>> held;
  for (std::uint8_t host = 1; host <= 64; ++host)
    if (auto hold = keeping_up(places, v6(1, host, host))) held.push_back(std::move(hold));
  EXPECT_EQ(held.size(), 8u);
  EXPECT_EQ(places->in_use(), 8u);
  // Every address of that /64 is at its share; the next /64 is not.
  EXPECT_FALSE(keeping_up(places, v6(1, 0xfe, 0xff)));
  auto neighbour = keeping_up(places, v6(2, 1, 1));
  EXPECT_TRUE(neighbour);
  // A dawdler anywhere in the /64 gives its place to a newcomer of it.
  held.pop_back();
  auto dawdler = places->take(v6(1, 0x80, 3), Clock::now() - std::chrono::seconds(10), 0);
  ASSERT_TRUE(dawdler);
  EXPECT_TRUE(keeping_up(places, v6(1, 0x81, 4)));
  EXPECT_TRUE(dawdler->evicted());

  // Mapped IPv4 addresses stay apart, each with a share of its own, and
  // the same as the plain address.
  std::vector<std::shared_ptr<BodyHold>> mapped_held;
  for (std::uint8_t last = 1; last <= 12; ++last) {
    auto hold = keeping_up(places, mapped(last));
    EXPECT_TRUE(hold) << int(last);
    mapped_held.push_back(std::move(hold));
  }
  for (int i = 1; i < 8; ++i) {
    mapped_held.push_back(keeping_up(places, mapped(1)));
    EXPECT_TRUE(mapped_held.back()) << i;
  }
  EXPECT_FALSE(keeping_up(places, IpAddress::v4({192, 0, 2, 1})));
  EXPECT_TRUE(keeping_up(places, IpAddress::v4({192, 0, 2, 200})));
}

}  // namespace
}  // namespace td::api::server
