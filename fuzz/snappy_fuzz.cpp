// The raw snappy block decoder of remote-write bodies, checked against the
// reference library: both accept the same blocks (within the size limit)
// and decode them to the same bytes. The decoded length that opens a block
// is read as any varint, also when written in more bytes than it needs,
// which the reference refuses: the reference is given the block with that
// length written in its shortest form.

#include <cstddef>
#include <cstdint>
#include <string>

#include <snappy.h>

#include "fuzz/fuzz_input.hpp"
#include "td-alloy/proto.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bytes = td::fuzz::as_text(data, size);
  auto ours = td::alloy::decode_snappy_block(bytes);
  std::size_t pos = 0;
  auto declared = td::alloy::read_proto_varint(bytes, pos);
  if (!declared || *declared > td::alloy::kSnappyMaxDecoded) {
    if (ours) td::fuzz::property_failed("a block without a length in bounds decoded");
    return 0;
  }
  std::string shortest;
  for (std::uint64_t v = *declared; ; v >>= 7) {
    if (v < 0x80) {
      shortest += static_cast<char>(v);
      break;
    }
    shortest += static_cast<char>((v & 0x7F) | 0x80);
  }
  shortest.append(bytes.substr(pos));
  std::size_t length = 0;
  if (!snappy::GetUncompressedLength(shortest.data(), shortest.size(), &length) ||
      length != *declared)
    td::fuzz::property_failed("the reference reads another length");
  std::string reference;
  bool valid = snappy::Uncompress(shortest.data(), shortest.size(), &reference);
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
