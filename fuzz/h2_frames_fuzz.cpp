// The frame heads of what an HTTP/2 client sends, from its preface on: the
// first byte gives the size of the pieces the bytes arrive in (1 to 256).
// Whatever the pieces, the same frames must be reported as for the bytes
// in one piece.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "td-api/server/h2_frames.hpp"

namespace {

struct Seen {
  std::uint8_t type, flags;
  std::uint32_t stream, length;
  bool empty;
  bool operator==(const Seen&) const = default;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [choice, text] = td::fuzz::split_variant(td::fuzz::as_text(data, size));
  const std::size_t piece = std::size_t{choice} + 1;
  const auto scan = [&](std::size_t step) {
    std::vector<Seen> seen;
    td::api::server::H2FrameScanner scanner;
    for (std::size_t at = 0; at < text.size(); at += step)
      scanner.feed(text.substr(at, step), [&](const td::api::server::H2FrameHead& f) {
        seen.push_back({f.type, f.flags, f.stream, f.length, f.empty_data()});
      });
    return seen;
  };
  if (scan(piece) != scan(text.size() + 1)) std::abort();
  return 0;
}
