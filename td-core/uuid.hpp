#pragma once
// UUIDs: time-ordered version 7 ids, random version 4 ids and their text
// forms.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace td::core {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // A new version 7 UUID: 48 bits of Unix time in milliseconds, then random
  // bits. Ids made by one process are strictly increasing, even within one
  // millisecond or when the clock steps back.
  static Uuid v7();

  // A new version 4 UUID: 122 random bits, nothing of the time.
  static Uuid v4();

  // The hyphenated 8-4-4-4-12 form; hexadecimal digits of either case.
  static std::optional<Uuid> parse(std::string_view);

  // Lower-case hyphenated, 36 characters.
  std::string to_string() const;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

// Any of the standard text forms: hyphenated, 32 hexadecimal digits, the
// hyphenated form in braces, or the hyphenated form after "urn:uuid:" (prefix
// in any case); hexadecimal digits of either case. Nothing else, no white
// space.
std::optional<Uuid> parse_uuid_any_form(std::string_view text);

}  // namespace td::core

template <>
struct std::hash<td::core::Uuid> {
  std::size_t operator()(const td::core::Uuid& id) const noexcept {
    // The tail of a v7 id is random; fold both halves so other versions spread too.
    std::uint64_t hi = 0, lo = 0;
    for (int i = 0; i < 8; ++i) hi = (hi << 8) | id.bytes[i];
    for (int i = 8; i < 16; ++i) lo = (lo << 8) | id.bytes[i];
    return static_cast<std::size_t>(hi * 0x9e3779b97f4a7c15ULL ^ lo);
  }
};
