#include "td-core/uuid.hpp"

#include <chrono>
#include <cstring>
#include <mutex>
#include <random>

#include <openssl/rand.h>

namespace td::core {
namespace {

void random_fill(void* out, std::size_t n) {
  if (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) == 1) return;
  // The OpenSSL generator failed to seed; the OS source still gives
  // unpredictable ids.
  std::random_device rd;
  auto* p = static_cast<unsigned char*>(out);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(rd());
}

// Random bytes from a per-thread block that is refilled whole, so that
// making an id neither calls the generator (and its lock) each time nor
// does so while holding the id lock.
void pooled_random(void* out, std::size_t n) {
  struct Block {
    unsigned char bytes[512];
    std::size_t used = sizeof bytes;
  };
  thread_local Block block;
  if (block.used + n > sizeof block.bytes) {
    random_fill(block.bytes, sizeof block.bytes);
    block.used = 0;
  }
  std::memcpy(out, block.bytes + block.used, n);
  block.used += n;
}

// The 74 random bits of a v7 id, held as the 12 bits after the version
// nibble and the 62 bits after the variant. Within one millisecond the next id
// adds a random step to the previous value (so ids stay unguessable and
// strictly increasing); when the value would overflow, the id borrows the
// next millisecond.
struct V7State {
  std::mutex mu;
  std::uint64_t last_ms = 0;
  std::uint64_t rand_a = 0;  // 12 bits
  std::uint64_t rand_b = 0;  // 62 bits
};

constexpr std::uint64_t kRandAMask = (1ULL << 12) - 1;
constexpr std::uint64_t kRandBMask = (1ULL << 62) - 1;

void reseed(V7State& s, const std::uint64_t (&r)[2]) {
  // The top bit of rand_a stays clear, leaving room for many increments in
  // one millisecond before the value overflows.
  s.rand_a = r[0] & (kRandAMask >> 1);
  s.rand_b = r[1] & kRandBMask;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads exactly 32 hex digits (hyphens already removed).
std::optional<Uuid> from_hex32(std::string_view hex) {
  if (hex.size() != 32) return std::nullopt;
  Uuid id;
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = hex_value(hex[2 * i]);
    int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return id;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

Uuid Uuid::v7() {
  static V7State state;
  auto now_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());

  // Drawn before the lock: a fresh seed and a step, whichever is needed.
  std::uint64_t seed[2];
  std::uint32_t step;
  pooled_random(seed, sizeof seed);
  pooled_random(&step, sizeof step);

  std::uint64_t ms, rand_a, rand_b;
  {
    std::lock_guard lock(state.mu);
    if (now_ms > state.last_ms) {
      state.last_ms = now_ms;
      reseed(state, seed);
    } else {
      std::uint64_t b = state.rand_b + (static_cast<std::uint64_t>(step) | 1);
      std::uint64_t a = state.rand_a + (b >> 62);
      b &= kRandBMask;
      if (a > kRandAMask) {
        ++state.last_ms;  // the counter space of this millisecond is used up
        reseed(state, seed);
      } else {
        state.rand_a = a;
        state.rand_b = b;
      }
    }
    ms = state.last_ms;
    rand_a = state.rand_a;
    rand_b = state.rand_b;
  }

  Uuid id;
  for (int i = 0; i < 6; ++i) id.bytes[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
  id.bytes[6] = static_cast<std::uint8_t>(0x70 | (rand_a >> 8));
  id.bytes[7] = static_cast<std::uint8_t>(rand_a);
  id.bytes[8] = static_cast<std::uint8_t>(0x80 | (rand_b >> 56));
  for (int i = 9; i < 16; ++i) id.bytes[i] = static_cast<std::uint8_t>(rand_b >> (8 * (15 - i)));
  return id;
}

Uuid Uuid::v4() {
  Uuid id;
  pooled_random(id.bytes.data(), id.bytes.size());
  id.bytes[6] = static_cast<std::uint8_t>(0x40 | (id.bytes[6] & 0x0f));
  id.bytes[8] = static_cast<std::uint8_t>(0x80 | (id.bytes[8] & 0x3f));
  return id;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string hex;
  hex.reserve(32);
  for (std::size_t i = 0; i < 36; ++i) {
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place != (text[i] == '-')) return std::nullopt;
    if (!hyphen_place) hex += text[i];
  }
  return from_hex32(hex);
}

std::string Uuid::to_string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

std::optional<Uuid> parse_uuid_any_form(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() == 32) return from_hex32(text);
  if (text.size() == 36) return Uuid::parse(text);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    return Uuid::parse(text.substr(1, 36));
  }
  if (text.size() == kUrn.size() + 36 && iequals_ascii(text.substr(0, kUrn.size()), kUrn)) {
    return Uuid::parse(text.substr(kUrn.size()));
  }
  return std::nullopt;
}

}  // namespace td::core
