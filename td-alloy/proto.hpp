#pragma once
// The wire format of the messages Alloy agents exchange with the server:
// a scanner that splits one protocol buffer message into its fields, a few
// readers and a writer of field values, and the decoder of one raw snappy
// block (remote-write bodies). Input is untrusted: every length and offset
// is checked, and a failure names what was wrong.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "td-core/result.hpp"

namespace td::alloy {

enum class ProtoWireKind { Varint, Bytes, Fixed64, Fixed32 };

struct ProtoField {
  std::uint32_t number = 0;
  ProtoWireKind kind = ProtoWireKind::Varint;
  std::uint64_t value = 0;  // Varint, Fixed64, Fixed32
  std::string_view bytes;   // Bytes: borrowed from the scanned input
  friend bool operator==(const ProtoField&, const ProtoField&) = default;
};

using ProtoResult = td::Result<std::vector<ProtoField>, std::string>;

// Every field occurrence in order; the first error ends the scan.
ProtoResult decode_collector_proto_message(std::string_view bytes);

// Reads the varint at `pos` and moves `pos` past it.
td::Result<std::uint64_t, std::string> read_proto_varint(std::string_view bytes, std::size_t& pos);

td::Result<std::string, std::string> proto_field_string(const ProtoField& field);

// The last field 1 and the last field 2 of a nested message, as texts
// (empty when absent): map entries, remote-write labels.
td::Result<std::pair<std::string, std::string>, std::string> decode_proto_string_pair(
    std::string_view bytes);

// One length-delimited field; nothing for empty bytes.
void write_proto_bytes_field(std::string& out, std::uint32_t number, std::string_view bytes);

inline constexpr std::size_t kSnappyMaxDecoded = 16 * 1024 * 1024;

td::Result<std::string, std::string> decode_snappy_block(std::string_view bytes);

}  // namespace td::alloy
