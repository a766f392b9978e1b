// The raw snappy block decoder of remote-write bodies, checked against the
// reference library: both accept the same blocks (within the size limit)
// and decode them to the same bytes.

#include <cstddef>
#include <cstdint>
#include <string>

#include <snappy.h>

#include "fuzz/fuzz_input.hpp"
#include "td-alloy/proto.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bytes = td::fuzz::as_text(data, size);
  auto ours = td::alloy::decode_snappy_block(bytes);
  std::size_t length = 0;
  if (!snappy::GetUncompressedLength(bytes.data(), bytes.size(), &length) ||
      length > td::alloy::kSnappyMaxDecoded) {
    if (ours) td::fuzz::property_failed("a block the reference refuses (or too large) decoded");
    return 0;
  }
  std::string reference;
  bool valid = snappy::Uncompress(bytes.data(), bytes.size(), &reference);
  // The reference reads a literal's four-byte length in 32 bits, so a
  // length of 2^32 wraps to an empty literal there; the decoder here
  // refuses it as the truncated block it is.
  const bool wrapped_literal = bytes.find("\xFC\xFF\xFF\xFF\xFF") != std::string_view::npos;
  if (ours && !valid) td::fuzz::property_failed("a block the reference refuses decoded");
  if (valid && !ours && !wrapped_literal) td::fuzz::property_failed("a valid block refused");
  if (valid && ours && *ours != reference)
    td::fuzz::property_failed("the decoders give different bytes");
  return 0;
}
