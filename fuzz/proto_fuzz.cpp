// The protocol buffer field scanner of agent messages, nested messages
// down to a few levels as the readers of the messages go.
//
// Property: a length-delimited field written again scans back to the same
// single field.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.hpp"
#include "td-alloy/proto.hpp"

namespace {

void scan(std::string_view bytes, int depth) {
  auto fields = td::alloy::decode_collector_proto_message(bytes);
  if (!fields) return;
  for (const auto& field : *fields) {
    (void)td::alloy::proto_field_string(field);
    if (field.kind != td::alloy::ProtoWireKind::Bytes) continue;
    if (!field.bytes.empty()) {
      std::string written;
      td::alloy::write_proto_bytes_field(written, field.number, field.bytes);
      auto again = td::alloy::decode_collector_proto_message(written);
      if (!again || again->size() != 1 || (*again)[0] != field) {
        td::fuzz::property_failed("a written bytes field scans differently");
      }
    }
    (void)td::alloy::decode_proto_string_pair(field.bytes);
    if (depth < 4) scan(field.bytes, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bytes = td::fuzz::as_text(data, size);
  std::size_t pos = 0;
  (void)td::alloy::read_proto_varint(bytes, pos);
  if (pos > bytes.size()) td::fuzz::property_failed("a varint read past the input");
  scan(bytes, 0);
  return 0;
}
