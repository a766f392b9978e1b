/*
 * Keeps fixed-window counters in three tables: failed logins by user name, failed logins by
 * address, and registrations by address. Names and addresses are first reduced to keys, so that
 * variants of one client share a counter. check_login only reads, so the login code has to report
 * the outcome afterwards through record_failure or clear_failures; check_registration tests and
 * counts in one step. Each table has its own mutex, and the time is passed in.
 */
#include "td-api/auth/login/throttle.hpp"

#include <algorithm>
#include <iterator>
#include <span>

#include "td-secrets/aead.hpp"

namespace td::api::auth::login {

namespace {

// Length of the UTF-8 sequence a lead byte starts; 1 for a byte that starts
// none, so that any input is cut somewhere.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  // 0xc0 and 0xc1 could only begin overlong encodings, and bytes from 0xf5 up would pass U+10FFFF,
  // so they count as single bytes, as stray continuation bytes do.
  if (lead >= 0xc2 && lead <= 0xdf) return 2;
  if (lead >= 0xe0 && lead <= 0xef) return 3;
  if (lead >= 0xf0 && lead <= 0xf4) return 4;
  return 1;
}

// The cast drops fractions: after 59.4 s the remaining 0.6 s becomes 0 and is raised to 1. Callers
// pass an elapsed time shorter than the window.
std::int64_t seconds_to_wait(ThrottleClock::duration elapsed) {
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(THROTTLE_WINDOW - elapsed);
  return std::max<std::int64_t>(left.count(), 1);
}

}  // namespace

// Steps through whole characters, so the cut never splits a valid one. At four bytes each, a key
// stays within 512 bytes however long the submitted name is.
std::string throttle_user_key(std::string_view username) {
  std::size_t at = 0;
  for (std::size_t chars = 0; chars < USER_KEY_CHARS && at < username.size(); ++chars) {
    std::size_t len = sequence_length(static_cast<unsigned char>(username[at]));
    // A lead byte without its continuation bytes counts alone.
    for (std::size_t i = 1; i < len; ++i) {
      // For 0xc3 followed by 'x', the masked second byte is 0x40, not 0x80, so 0xc3 counts as one
      // character and 'x' as the next.
      if (at + i >= username.size() ||
          (static_cast<unsigned char>(username[at + i]) & 0xc0) != 0x80) {
        len = 1;
        break;
      }
    }
    at += len;
  }
  return std::string(username.substr(0, at));
}

std::string throttle_address_key(const IpAddress& address) {
  if (address.family == IpFamily::v4) return address.to_string();
  const auto& b = address.bytes;
  const bool mapped = std::all_of(b.begin(), b.begin() + 10, [](auto x) { return x == 0; }) &&
                      b[10] == 0xff && b[11] == 0xff;
  if (mapped) return IpAddress::v4({b[12], b[13], b[14], b[15]}).to_string();
  // Keeps the first eight bytes and zeroes the rest. A single client commonly holds a whole /64,
  // and could otherwise get a fresh count by changing address.
  std::array<std::uint8_t, 16> network{};
  std::copy(b.begin(), b.begin() + 8, network.begin());
  return IpAddress::v6(network).to_string() + "/64";
}

ThrottleVerdict LoginThrottle::test(Table& table, const std::string& key, std::uint32_t limit,
                                    ThrottleClock::time_point now) {
  std::lock_guard lock(table.mutex);
  auto it = table.entries.find(key);
  if (it == table.entries.end()) return {};
  const auto elapsed = now - it->second.start;
  // A finished window passes but stays in the table until it is restarted or purged.
  if (elapsed >= THROTTLE_WINDOW || it->second.count < limit) return {};
  return {true, seconds_to_wait(elapsed)};
}

std::uint64_t LoginThrottle::process_seed() {
  // Initialized once, also under concurrent first calls, so all tables hash with the same seed.
  static const std::uint64_t seed = [] {
    std::uint64_t value = 0;
    secrets::random_bytes(std::span(reinterpret_cast<std::uint8_t*>(&value), sizeof value));
    return value;
  }();
  return seed;
}

std::size_t LoginThrottle::SeededHash::operator()(const std::string& key) const {
  // FNV-1a from a random basis, finished with a 64-bit mixer.
  std::uint64_t h = seed ^ 0xcbf29ce484222325ULL;
  // Read as unsigned char, since a negative char would be sign-extended and flip the high bits of
  // h.
  for (unsigned char c : key) h = (h ^ c) * 0x100000001b3ULL;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return static_cast<std::size_t>(h);
}

// The caller must hold the mutex of the table that owns these entries.
void LoginThrottle::record_locked(Entries& entries, const std::string& key,
                                  ThrottleClock::time_point now) {
  // Only finished windows go, so a table full of live ones may grow past the threshold.
  if (entries.size() > THROTTLE_PURGE_ABOVE) {
    std::erase_if(entries,
                  [&](const auto& entry) { return now - entry.second.start >= THROTTLE_WINDOW; });
  }
  // An existing entry is left as it is; a new one starts at 0 and is raised to 1 just below. Later
  // failures do not move the start, so the window does not slide.
  auto [it, inserted] = entries.try_emplace(key, Window{now, 0});
  Window& window = it->second;
  if (now - window.start < THROTTLE_WINDOW) {
    ++window.count;
  } else {
    window = Window{now, 1};
  }
}

void LoginThrottle::record(Table& table, const std::string& key, ThrottleClock::time_point now) {
  std::lock_guard lock(table.mutex);
  record_locked(table.entries, key, now);
}

ThrottleVerdict LoginThrottle::check_login(std::string_view username,
                                           const std::optional<IpAddress>& address,
                                           ThrottleClock::time_point now) {
  ThrottleVerdict verdict = test(users_, throttle_user_key(username), USER_FAILURE_LIMIT, now);
  if (address) {
    // Tested even when the name is already refused, so that the longer of the two waits is
    // returned.
    const ThrottleVerdict by_address =
        test(addresses_, throttle_address_key(*address), ADDRESS_FAILURE_LIMIT, now);
    if (by_address.refused) {
      verdict.refused = true;
      verdict.retry_after = std::max(verdict.retry_after, by_address.retry_after);
    }
  }
  return verdict;
}

void LoginThrottle::record_failure(std::string_view username,
                                   const std::optional<IpAddress>& address,
                                   ThrottleClock::time_point now) {
  record(users_, throttle_user_key(username), now);
  if (address) record(addresses_, throttle_address_key(*address), now);
}

void LoginThrottle::clear_failures(std::string_view username) {
  std::lock_guard lock(users_.mutex);
  users_.entries.erase(throttle_user_key(username));
}

ThrottleVerdict LoginThrottle::check_registration(const std::optional<IpAddress>& address,
                                                  ThrottleClock::time_point now) {
  if (!address) return {};
  const std::string key = throttle_address_key(*address);
  // Test and count under one lock, so that concurrent registrations cannot
  // all slip past a full window.
  std::lock_guard lock(registrations_.mutex);
  auto it = registrations_.entries.find(key);
  if (it != registrations_.entries.end()) {
    const auto elapsed = now - it->second.start;
    if (elapsed < THROTTLE_WINDOW && it->second.count >= REGISTRATION_LIMIT)
      return {true, seconds_to_wait(elapsed)};
  }
  // The mutex is already held here; record would lock it a second time.
  record_locked(registrations_.entries, key, now);
  return {};
}

}  // namespace td::api::auth::login
