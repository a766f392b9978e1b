#pragma once
// Counts failed password logins per user name and per client address in
// fixed one-minute windows and refuses further attempts while a counter is
// at its limit; also limits client registrations per address. The counts
// live in this process only and start empty.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "td-api/config/ip.hpp"

namespace td::api::auth::login {

using ThrottleClock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds THROTTLE_WINDOW{60};
inline constexpr std::uint32_t USER_FAILURE_LIMIT = 5;
inline constexpr std::uint32_t ADDRESS_FAILURE_LIMIT = 20;
inline constexpr std::uint32_t REGISTRATION_LIMIT = 10;
// Above this many entries, recording first drops the finished windows.
inline constexpr std::size_t THROTTLE_PURGE_ABOVE = 9'999;
inline constexpr std::size_t USER_KEY_CHARS = 128;

struct ThrottleVerdict {
  bool refused = false;
  std::int64_t retry_after = 0;  // whole seconds, at least 1 when refused
  friend bool operator==(const ThrottleVerdict&, const ThrottleVerdict&) = default;
};

// The user name's first 128 characters (code points; bytes that are not
// UTF-8 count one each), case and spaces kept.
std::string throttle_user_key(std::string_view username);

// IPv4 as it is, an IPv4-mapped IPv6 address as its IPv4 address, any other
// IPv6 address as its /64 network.
std::string throttle_address_key(const IpAddress& address);

class LoginThrottle {
 public:
  ThrottleVerdict check_login(std::string_view username, const std::optional<IpAddress>& address,
                              ThrottleClock::time_point now = ThrottleClock::now());
  void record_failure(std::string_view username, const std::optional<IpAddress>& address,
                      ThrottleClock::time_point now = ThrottleClock::now());
  // A success forgives the user name only; the address keeps its count.
  void clear_failures(std::string_view username);
  // Allowed registrations count, refused ones do not.
  ThrottleVerdict check_registration(const std::optional<IpAddress>& address,
                                     ThrottleClock::time_point now = ThrottleClock::now());

 private:
  struct Window {
    ThrottleClock::time_point start;
    std::uint32_t count = 0;
  };
  // Seeded per process, so that nobody can prepare keys that collide.
  struct SeededHash {
    std::uint64_t seed;
    std::size_t operator()(const std::string& key) const;
  };
  using Entries = std::unordered_map<std::string, Window, SeededHash>;
  struct Table {
    std::mutex mutex;
    Entries entries{16, SeededHash{process_seed()}};
  };
  static std::uint64_t process_seed();
  static ThrottleVerdict test(Table& table, const std::string& key, std::uint32_t limit,
                              ThrottleClock::time_point now);
  static void record(Table& table, const std::string& key, ThrottleClock::time_point now);
  static void record_locked(Entries& entries, const std::string& key,
                            ThrottleClock::time_point now);

  Table users_;
  Table addresses_;
  Table registrations_;
};

}  // namespace td::api::auth::login
