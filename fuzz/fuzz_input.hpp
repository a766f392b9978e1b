#pragma once
// Helpers shared by the fuzz targets.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

namespace td::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The first byte picks one of the target's variants (which reader, which
// file name); the rest is the text. Seeds put the variant's byte first.
struct Variant {
  std::uint8_t choice = 0;
  std::string_view text;
};

inline Variant split_variant(std::string_view input) {
  if (input.empty()) return {};
  return {static_cast<std::uint8_t>(input.front()), input.substr(1)};
}

// The pieces of `input` between occurrences of `separator`, at most `max`
// pieces (the last one keeps any further separators).
inline std::vector<std::string_view> split_pieces(std::string_view input,
                                                  std::string_view separator, std::size_t max) {
  std::vector<std::string_view> pieces;
  while (pieces.size() + 1 < max) {
    auto at = input.find(separator);
    if (at == std::string_view::npos) break;
    pieces.push_back(input.substr(0, at));
    input.remove_prefix(at + separator.size());
  }
  pieces.push_back(input);
  return pieces;
}

// The first line (a file name, a path) and the text after it.
struct NamedText {
  std::string_view name;
  std::string_view text;
};

inline NamedText split_first_line(std::string_view input) {
  auto at = input.find('\n');
  if (at == std::string_view::npos) return {input, {}};
  return {input.substr(0, at), input.substr(at + 1)};
}

// A property that must hold for every input failed: stop like a crash, so
// the fuzzer keeps the input.
[[noreturn]] inline void property_failed(const char* what) {
  std::fprintf(stderr, "fuzz property failed: %s\n", what);
  std::abort();
}

}  // namespace td::fuzz
