/*
 * Tests the login throttle and its two key functions. Each throttle test builds its own
 * LoginThrottle and passes explicit times as offsets from a fixed T0, so windows run out without
 * sleeping and no counts carry over between tests. The cases sit on the edges: one below a limit
 * and at it, the last fraction of a window and its exact end, and the last character or network
 * byte that still belongs to a key.
 */
#include "td-api/auth/login/throttle.hpp"

#include <gtest/gtest.h>

#include <string>

namespace td::api::auth::login {
namespace {

using namespace std::chrono_literals;

IpAddress ip(std::string_view text) {
  auto parsed = IpAddress::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return *parsed;
}

// Only differences between time points matter to the throttle, so any fixed start would do.
const ThrottleClock::time_point T0 = ThrottleClock::time_point{} + 1000h;

TEST(LoginThrottle, FiveFailuresRefuseTheSixthUntilTheWindowEnds) {
  LoginThrottle throttle;
  for (int i = 0; i < 4; ++i) {
    // The count goes from 1 to 4, below the limit of 5. The checks in between add nothing, or the
    // later ones would be refused.
    throttle.record_failure("alice", std::nullopt, T0 + std::chrono::seconds(i));
    EXPECT_FALSE(throttle.check_login("alice", std::nullopt, T0 + 10s).refused);
  }
  // The fifth failure reaches the limit. The window still starts at T0, not at this failure, so
  // the waits below are counted from T0.
  throttle.record_failure("alice", std::nullopt, T0 + 5s);

  struct Case {
    ThrottleClock::duration at;
    ThrottleVerdict expected;
  };
  // All cases are asked after the five failures. At 1 s, 59 s remain; at 59.4 s the 0.6 s left is
  // cut to 0 and raised to 1. At 60 s the window is over.
  const Case cases[] = {
      {1s, {true, 59}},         {30s, {true, 30}},
      {59s + 400ms, {true, 1}},  // a fraction left still waits a whole second
      {60s, {false, 0}},         // the window is measured from the first failure
      {90s, {false, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(throttle.check_login("alice", std::nullopt, T0 + c.at), c.expected)
        << std::chrono::duration_cast<std::chrono::milliseconds>(c.at).count();
  }
  // Other names and a refused check count nothing.
  EXPECT_FALSE(throttle.check_login("Alice", std::nullopt, T0 + 6s).refused);
  EXPECT_FALSE(throttle.check_login("alice ", std::nullopt, T0 + 6s).refused);

  // After the window a new failure starts a fresh one with count 1.
  throttle.record_failure("alice", std::nullopt, T0 + 61s);
  // The entry was restarted with count 1; had it gone on counting from 5, this check would be
  // refused.
  EXPECT_FALSE(throttle.check_login("alice", std::nullopt, T0 + 62s).refused);
}

TEST(LoginThrottle, AddressCountsAcrossUserNamesAndSurvivesSuccess) {
  LoginThrottle throttle;
  const auto address = ip("192.0.2.7");
  // Each name fails once, far from its own limit of 5, so only the address counter moves, to 19 of
  // 20.
  for (int i = 0; i < 19; ++i) throttle.record_failure("user" + std::to_string(i), address, T0);
  EXPECT_FALSE(throttle.check_login("someone", address, T0 + 1s).refused);
  throttle.record_failure("user19", address, T0);
  EXPECT_EQ(throttle.check_login("someone", address, T0 + 1s), (ThrottleVerdict{true, 59}));
  // Without an address only the name counts.
  EXPECT_FALSE(throttle.check_login("someone", std::nullopt, T0 + 1s).refused);

  // A success forgives the name, not the address.
  throttle.clear_failures("user3");
  // The name's entry is gone, so this refusal comes from the address alone.
  EXPECT_TRUE(throttle.check_login("user3", address, T0 + 1s).refused);
}

TEST(LoginThrottle, ClearRemovesTheNamesCount) {
  LoginThrottle throttle;
  for (int i = 0; i < 5; ++i) throttle.record_failure("bob", std::nullopt, T0);
  ASSERT_TRUE(throttle.check_login("bob", std::nullopt, T0).refused);
  throttle.clear_failures("bob");
  EXPECT_FALSE(throttle.check_login("bob", std::nullopt, T0).refused);
  // Four new failures stay below the limit only if the earlier five were really dropped.
  for (int i = 0; i < 4; ++i) throttle.record_failure("bob", std::nullopt, T0);
  EXPECT_FALSE(throttle.check_login("bob", std::nullopt, T0).refused);
}

TEST(LoginThrottle, WhenBothRefuseTheLongerWaitIsGiven) {
  LoginThrottle throttle;
  const auto address = ip("198.51.100.1");
  for (int i = 0; i < 20; ++i) throttle.record_failure("n" + std::to_string(i), address, T0);
  // Recorded without an address, so the address window still starts at T0. At T0 + 30 s it has 30
  // s left, while the name's window, begun at T0 + 20 s, has 50 s left; the larger wins.
  for (int i = 0; i < 5; ++i) throttle.record_failure("late", std::nullopt, T0 + 20s);
  EXPECT_EQ(throttle.check_login("late", address, T0 + 30s), (ThrottleVerdict{true, 50}));
}

TEST(ThrottleKeys, UserNamesAreCutAtTheir128thCharacter) {
  const std::string base(128, 'a');
  struct Case {
    std::string left, right;
    bool same;
  };
  // After 128 letters the x or y is the 129th character and is cut; after 127 it is the 128th and
  // is kept. The fourth pair differs only in the second byte of its last character, so a cut at
  // 128 bytes would wrongly make the two equal.
  const Case cases[] = {
      {base + "x", base + "y", true},
      {base.substr(1) + "x", base.substr(1) + "y", false},
      // Characters, not bytes: 128 two-byte letters are kept whole.
      {std::string(127, 'a') + "\xc3\xa9" + "x", std::string(127, 'a') + "\xc3\xa9" + "y", true},
      {std::string(127, 'a') + "\xc3\xa9", std::string(127, 'a') + "\xc3\xa8", false},
      {"Alice", "alice", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(throttle_user_key(c.left) == throttle_user_key(c.right), c.same)
        << c.left << " / " << c.right;
  }
  EXPECT_EQ(throttle_user_key(std::string(200, 'z')).size(), 128u);
}

TEST(ThrottleKeys, AddressesShareKeysByNetwork) {
  struct Case {
    const char* left;
    const char* right;
    bool same;
  };
  // The networks 1:2 and 1:3 differ in the eighth byte, the last one the key keeps.
  const Case cases[] = {
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true},  // one /64
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"::ffff:192.0.2.1", "192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(throttle_address_key(ip(c.left)) == throttle_address_key(ip(c.right)), c.same)
        << c.left << " / " << c.right;
  }
}

TEST(LoginThrottle, RegistrationsAreLimitedPerAddress) {
  LoginThrottle throttle;
  const auto address = ip("203.0.113.5");
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(throttle.check_registration(address, T0).refused);
  // The tenth registration filled the window, so the eleventh, 10 s in, waits the remaining 50 s.
  // At exactly 60 s a new window begins.
  EXPECT_EQ(throttle.check_registration(address, T0 + 10s), (ThrottleVerdict{true, 50}));
  EXPECT_FALSE(throttle.check_registration(address, T0 + 60s).refused);
  // No address: allowed and not counted.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(throttle.check_registration(std::nullopt, T0).refused);
}

TEST(LoginThrottle, FullTablesDropFinishedWindowsBeforeRecording) {
  LoginThrottle throttle;
  // Stores 10,001 names, above the purge threshold. Purges during this loop find nothing finished,
  // as all the windows start at T0.
  for (int i = 0; i <= 10'000; ++i)
    throttle.record_failure("u" + std::to_string(i), std::nullopt, T0);
  // The first of these finds the old windows finished and drops them before adding its own entry,
  // which then has to count to 5 as usual.
  for (int i = 0; i < 5; ++i) throttle.record_failure("fresh", std::nullopt, T0 + 61s);
  EXPECT_TRUE(throttle.check_login("fresh", std::nullopt, T0 + 62s).refused);
  EXPECT_FALSE(throttle.check_login("u1", std::nullopt, T0 + 62s).refused);
}

}  // namespace
}  // namespace td::api::auth::login
