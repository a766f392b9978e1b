/*
 * Turns raw bytes into field records or a decompressed block, and appends length-delimited fields
 * to a caller's string. Reading runs on one cursor, pos, which the message scanner and the snappy
 * decoder hand to read_proto_varint by reference and move on themselves past payloads.
 * decode_proto_string_pair runs the scanner over a nested message and passes the fields it picks
 * to proto_field_string. A failure returns an error text in place of a partial result. Scanned
 * byte fields are views, so the input must outlive them.
 */
#include "td-alloy/proto.hpp"

#include <fmt/format.h>

#include "td-core/unicode.hpp"

namespace td::alloy {
namespace {

// Callers first check that n bytes remain at pos, because operator[] on a string_view does not.
// The step through unsigned char keeps a byte such as 0xD4 from sign-extending over the higher
// bits.
std::uint64_t little_endian(std::string_view bytes, std::size_t pos, std::size_t n) {
  std::uint64_t out = 0;
  for (std::size_t i = 0; i < n; ++i)
    out |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[pos + i])) << (8 * i);
  return out;
}

// Emits seven bits at a time, lowest first, with 0x80 set on each byte but the last: 300 becomes
// 0xAC 0x02. Zero still yields one byte.
void write_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

}  // namespace

// On an error pos stays past the bytes already read, so callers give up instead of reading on from
// it.
td::Result<std::uint64_t, std::string> read_proto_varint(std::string_view bytes, std::size_t& pos) {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < 10; ++i) {
    if (pos >= bytes.size()) return std::unexpected(std::string("truncated varint"));
    const auto byte = static_cast<unsigned char>(bytes[pos++]);
    // Nine bytes have filled bits 0 to 62, so the tenth has room for bit 63 alone; its other
    // payload bits are dropped.
    if (i == 9) {
      if (byte & 0x80) return std::unexpected(std::string("varint too long"));
      return value | (static_cast<std::uint64_t>(byte & 1) << 63);
    }
    value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  return value;  // not reached: the tenth byte always returns
}

ProtoResult decode_collector_proto_message(std::string_view bytes) {
  std::vector<ProtoField> out;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    auto key = read_proto_varint(bytes, pos);
    if (!key) return std::unexpected(std::move(key.error()));
    ProtoField field;
    // A key holds the number above three bits of wire type: 0x12 is field 2, type 2. The cast
    // drops number bits past 32.
    field.number = static_cast<std::uint32_t>(*key >> 3);
    const unsigned wire = static_cast<unsigned>(*key & 7);
    switch (wire) {
      case 0: {
        auto value = read_proto_varint(bytes, pos);
        if (!value) return std::unexpected(std::move(value.error()));
        field.kind = ProtoWireKind::Varint;
        field.value = *value;
        break;
      }
      case 1:
        // pos never passes bytes.size(), so this subtraction cannot wrap.
        if (bytes.size() - pos < 8) return std::unexpected(std::string("truncated fixed64"));
        field.kind = ProtoWireKind::Fixed64;
        field.value = little_endian(bytes, pos, 8);
        pos += 8;
        break;
      case 5:
        if (bytes.size() - pos < 4) return std::unexpected(std::string("truncated fixed32"));
        field.kind = ProtoWireKind::Fixed32;
        field.value = little_endian(bytes, pos, 4);
        pos += 4;
        break;
      case 2: {
        auto length = read_proto_varint(bytes, pos);
        if (!length) return std::unexpected(std::move(length.error()));
        // Runs before the sum below, which could otherwise wrap to a small number and pass the
        // bounds test.
        if (*length > SIZE_MAX - pos) return std::unexpected(std::string("length overflow"));
        if (pos + *length > bytes.size()) return std::unexpected(std::string("truncated field"));
        field.kind = ProtoWireKind::Bytes;
        field.bytes = bytes.substr(pos, *length);
        pos += *length;
        break;
      }
      default: return std::unexpected(fmt::format("wire type {}", wire));
    }
    out.push_back(field);
  }
  return out;
}

td::Result<std::string, std::string> proto_field_string(const ProtoField& field) {
  if (field.kind != ProtoWireKind::Bytes) return std::unexpected(std::string("expected a string"));
  if (!core::is_valid_utf8(field.bytes)) return std::unexpected(std::string("string is not UTF-8"));
  return std::string(field.bytes);
}

td::Result<std::pair<std::string, std::string>, std::string> decode_proto_string_pair(
    std::string_view bytes) {
  auto fields = decode_collector_proto_message(bytes);
  if (!fields) return std::unexpected(std::move(fields.error()));
  // The last occurrence of a field wins; only it is read as a text.
  const ProtoField* last[2] = {nullptr, nullptr};
  // The pointers refer into fields, which is not changed after this loop, so they stay valid.
  for (const auto& f : *fields)
    if (f.number == 1 || f.number == 2) last[f.number - 1] = &f;
  std::pair<std::string, std::string> out;
  for (int i = 0; i < 2; ++i) {
    if (last[i] == nullptr) continue;
    auto text = proto_field_string(*last[i]);
    if (!text) return std::unexpected(std::move(text.error()));
    (i == 0 ? out.first : out.second) = std::move(*text);
  }
  return out;
}

void write_proto_bytes_field(std::string& out, std::uint32_t number, std::string_view bytes) {
  if (bytes.empty()) return;
  // Widened to 64 bits before the shift so that the top bits of a large number survive; 2 is the
  // length-delimited wire type.
  write_varint(out, (static_cast<std::uint64_t>(number) << 3) | 2);
  write_varint(out, bytes.size());
  out.append(bytes);
}

td::Result<std::string, std::string> decode_snappy_block(std::string_view bytes) {
  // The decoded length that opens the block is a varint as any other, of
  // up to ten bytes, however many more than it needs it is written in.
  std::size_t pos = 0;
  auto declared = read_proto_varint(bytes, pos);
  if (!declared) return std::unexpected(std::move(declared.error()));
  // Tested before reserve, so a few input bytes cannot ask for a huge allocation.
  if (*declared > kSnappyMaxDecoded)
    return std::unexpected(fmt::format("decoded size {} exceeds {}", *declared, kSnappyMaxDecoded));
  const std::size_t size = *declared;
  std::string out;
  out.reserve(size);
  const std::string truncated = "truncated snappy block";
  while (pos < bytes.size()) {
    const auto tag = static_cast<unsigned char>(bytes[pos++]);
    std::size_t length = 0;
    std::size_t offset = 0;
    switch (tag & 3) {
      case 0: {
        length = (tag >> 2) + 1;
        // The upper six bits hold the length less one up to 59; 60 to 63 mean that one to four
        // length bytes follow, which also store the length less one.
        if ((tag >> 2) >= 60) {
          const std::size_t n = (tag >> 2) - 59;
          if (bytes.size() - pos < n) return std::unexpected(truncated);
          length = static_cast<std::size_t>(little_endian(bytes, pos, n)) + 1;
          pos += n;
        }
        if (bytes.size() - pos < length) return std::unexpected(truncated);
        // Not held to the declared size here: literals come from the input,
        // which bounds them, and an overlong one fails the length check.
        out.append(bytes.substr(pos, length));
        pos += length;
        // A literal has no offset, so it must skip the copy check below, which refuses offset 0.
        continue;
      }
      case 1:
        if (bytes.size() - pos < 1) return std::unexpected(truncated);
        length = ((tag >> 2) & 7) + 4;
        // Three tag bits sit above the next byte: tag 0x31 followed by 1 gives length 8 and offset
        // 257.
        offset = (static_cast<std::size_t>(tag >> 5) << 8) | static_cast<unsigned char>(bytes[pos]);
        pos += 1;
        break;
      case 2:
        if (bytes.size() - pos < 2) return std::unexpected(truncated);
        length = (tag >> 2) + 1;
        offset = static_cast<std::size_t>(little_endian(bytes, pos, 2));
        pos += 2;
        break;
      default:
        if (bytes.size() - pos < 4) return std::unexpected(truncated);
        length = (tag >> 2) + 1;
        offset = static_cast<std::size_t>(little_endian(bytes, pos, 4));
        pos += 4;
        break;
    }
    // The min keeps the subtraction from wrapping when literals have already run past size.
    if (offset == 0 || offset > out.size() || length > size - std::min(size, out.size()))
      return std::unexpected(std::string("invalid snappy copy"));
    // An overlapping copy repeats the last `offset` bytes: append them in
    // chunks that double as the repeated run grows. The checks above keep
    // the output within its reservation, so `out` never moves meanwhile.
    const std::size_t from = out.size() - offset;
    // With one byte written, offset 1 and length 9, the chunks are 1, 2, 4 and 2 bytes.
    for (std::size_t left = length; left > 0;) {
      const std::size_t chunk = std::min(left, out.size() - from);
      out.append(out, from, chunk);
      left -= chunk;
    }
  }
  if (out.size() != size) return std::unexpected(std::string("snappy length mismatch"));
  return out;
}

}  // namespace td::alloy
