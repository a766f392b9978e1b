#include "td-api/agent/alloy/messages.hpp"

#include "td-alloy/proto.hpp"

namespace td::api::agent::alloy {

namespace {

using td::alloy::ProtoField;
using td::alloy::ProtoWireKind;
using Fail = std::unexpected<std::string>;

td::Result<std::vector<ProtoField>, std::string> split(std::string_view bytes) {
  return td::alloy::decode_collector_proto_message(bytes);
}

td::Result<std::string_view, std::string> message_bytes(const ProtoField& field) {
  if (field.kind != ProtoWireKind::Bytes) return Fail("expected a message");
  return field.bytes;
}

td::Result<void, std::string> read_attribute(const ProtoField& field, CollectorAttributes& into) {
  auto bytes = message_bytes(field);
  if (!bytes) return Fail(std::move(bytes.error()));
  auto pair = td::alloy::decode_proto_string_pair(*bytes);
  if (!pair) return Fail(std::move(pair.error()));
  into.insert_or_assign(std::move(pair->first), std::move(pair->second));
  return {};
}

td::Result<RemoteConfigStatus, std::string> read_status(const ProtoField& field) {
  auto bytes = message_bytes(field);
  if (!bytes) return Fail(std::move(bytes.error()));
  auto fields = split(*bytes);
  if (!fields) return Fail(std::move(fields.error()));
  RemoteConfigStatus out;
  for (const auto& inner : *fields) {
    if (inner.number == 1 && inner.kind == ProtoWireKind::Varint) {
      switch (inner.value) {
        case 1: out.status = RemoteConfigState::applied; break;
        case 2: out.status = RemoteConfigState::applying; break;
        case 3: out.status = RemoteConfigState::failed; break;
        default: out.status = RemoteConfigState::unset; break;
      }
    } else if (inner.number == 2) {
      auto text = td::alloy::proto_field_string(inner);
      if (!text) return Fail(std::move(text.error()));
      out.error_message = std::move(*text);
    }
  }
  return out;
}

// EffectiveConfig → ConfigMap (field 1) → files entries (field 1) →
// ConfigFile (field 2) → body (field 1).
td::Result<std::string, std::string> read_effective_config(const ProtoField& field) {
  auto bytes = message_bytes(field);
  if (!bytes) return Fail(std::move(bytes.error()));
  auto maps = split(*bytes);
  if (!maps) return Fail(std::move(maps.error()));
  std::string out;
  for (const auto& map : *maps) {
    if (map.number != 1) continue;
    auto map_bytes = message_bytes(map);
    if (!map_bytes) return Fail(std::move(map_bytes.error()));
    auto entries = split(*map_bytes);
    if (!entries) return Fail(std::move(entries.error()));
    for (const auto& entry : *entries) {
      if (entry.number != 1) continue;
      auto entry_bytes = message_bytes(entry);
      if (!entry_bytes) return Fail(std::move(entry_bytes.error()));
      auto files = split(*entry_bytes);
      if (!files) return Fail(std::move(files.error()));
      for (const auto& file : *files) {
        if (file.number != 2) continue;
        auto file_bytes = message_bytes(file);
        if (!file_bytes) return Fail(std::move(file_bytes.error()));
        auto parts = split(*file_bytes);
        if (!parts) return Fail(std::move(parts.error()));
        for (const auto& part : *parts) {
          if (part.number != 1) continue;
          auto body = message_bytes(part);
          if (!body) return Fail(std::move(body.error()));
          out.append(*body);
        }
      }
    }
  }
  return out;
}

// Field 4 entries go in after all of field 2's, so they win on a key.
void merge_attributes(CollectorAttributes& into, CollectorAttributes& later) {
  for (auto& [key, value] : later) into.insert_or_assign(key, std::move(value));
}

}  // namespace

td::Result<GetConfigRequest, std::string> decode_get_config_request(std::string_view body) {
  auto fields = split(body);
  if (!fields) return Fail(std::move(fields.error()));
  GetConfigRequest out;
  CollectorAttributes later;
  for (const auto& field : *fields) {
    switch (field.number) {
      case 1:
      case 3: {
        auto text = td::alloy::proto_field_string(field);
        if (!text) return Fail(std::move(text.error()));
        (field.number == 1 ? out.id : out.hash) = std::move(*text);
        break;
      }
      case 2:
      case 4:
        if (auto read = read_attribute(field, field.number == 2 ? out.attributes : later); !read)
          return Fail(std::move(read.error()));
        break;
      case 5: {
        auto status = read_status(field);
        if (!status) return Fail(std::move(status.error()));
        out.remote_config_status = std::move(*status);
        break;
      }
      case 6: {
        auto config = read_effective_config(field);
        if (!config) return Fail(std::move(config.error()));
        out.effective_config = std::move(*config);
        break;
      }
      default: break;
    }
  }
  merge_attributes(out.attributes, later);
  return out;
}

td::Result<RegisterCollectorRequest, std::string> decode_register_collector_request(
    std::string_view body) {
  auto fields = split(body);
  if (!fields) return Fail(std::move(fields.error()));
  RegisterCollectorRequest out;
  CollectorAttributes later;
  for (const auto& field : *fields) {
    switch (field.number) {
      case 1:
      case 3: {
        auto text = td::alloy::proto_field_string(field);
        if (!text) return Fail(std::move(text.error()));
        (field.number == 1 ? out.id : out.name) = std::move(*text);
        break;
      }
      case 2:
      case 4:
        if (auto read = read_attribute(field, field.number == 2 ? out.attributes : later); !read)
          return Fail(std::move(read.error()));
        break;
      default: break;
    }
  }
  merge_attributes(out.attributes, later);
  return out;
}

td::Result<std::string, std::string> decode_unregister_collector_request(std::string_view body) {
  auto fields = split(body);
  if (!fields) return Fail(std::move(fields.error()));
  for (const auto& field : *fields)
    if (field.number == 1) return td::alloy::proto_field_string(field);
  return std::string();
}

std::string encode_get_config_response(std::string_view content, std::string_view hash,
                                       bool not_modified) {
  std::string out;
  td::alloy::write_proto_bytes_field(out, 1, content);
  td::alloy::write_proto_bytes_field(out, 2, hash);
  if (not_modified) out += "\x18\x01";
  return out;
}

}  // namespace td::api::agent::alloy
