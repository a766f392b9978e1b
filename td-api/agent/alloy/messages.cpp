#include "td-api/agent/alloy/messages.hpp"

#include <bit>
#include <functional>
#include <initializer_list>

#include "td-alloy/proto.hpp"

namespace td::api::agent::alloy {

namespace {

using td::alloy::ProtoField;
using td::alloy::ProtoWireKind;
using Fail = std::unexpected<std::string>;
using FieldResult = td::Result<void, std::string>;

// What one field number of a message means. The decoders are tables of
// these: the message is split whole first (a malformed field anywhere
// fails it), then each field with a rule is read in input order; other
// numbers are skipped without a look at their value.
struct FieldRule {
  std::uint32_t number;
  std::function<FieldResult(const ProtoField&)> read;
};

FieldResult read_fields(std::string_view bytes, std::initializer_list<FieldRule> rules) {
  auto fields = td::alloy::decode_collector_proto_message(bytes);
  if (!fields) return Fail(std::move(fields.error()));
  for (const auto& field : *fields)
    for (const auto& rule : rules)
      if (rule.number == field.number) {
        if (auto read = rule.read(field); !read) return read;
        break;
      }
  return {};
}

td::Result<std::string_view, std::string> message_bytes(const ProtoField& field) {
  if (field.kind != ProtoWireKind::Bytes) return Fail("expected a message");
  return field.bytes;
}

// A nested message, split only now that its field is read.
FieldResult read_message(const ProtoField& field, std::initializer_list<FieldRule> rules) {
  auto bytes = message_bytes(field);
  if (!bytes) return Fail(std::move(bytes.error()));
  return read_fields(*bytes, rules);
}

// A string field; the last occurrence wins.
FieldRule string_rule(std::uint32_t number, std::string& into) {
  return {number, [&into](const ProtoField& field) -> FieldResult {
            auto text = td::alloy::proto_field_string(field);
            if (!text) return Fail(std::move(text.error()));
            into = std::move(*text);
            return {};
          }};
}

// A bytes field, appended: every occurrence counts.
FieldRule append_rule(std::uint32_t number, std::string& into) {
  return {number, [&into](const ProtoField& field) -> FieldResult {
            auto bytes = message_bytes(field);
            if (!bytes) return Fail(std::move(bytes.error()));
            into.append(*bytes);
            return {};
          }};
}

// A map entry or label (field 1 key, field 2 value); a later key replaces.
template <class Map>
FieldRule entry_rule(std::uint32_t number, Map& into) {
  return {number, [&into](const ProtoField& field) -> FieldResult {
            auto bytes = message_bytes(field);
            if (!bytes) return Fail(std::move(bytes.error()));
            auto pair = td::alloy::decode_proto_string_pair(*bytes);
            if (!pair) return Fail(std::move(pair.error()));
            into.insert_or_assign(std::move(pair->first), std::move(pair->second));
            return {};
          }};
}

RemoteConfigState state_of(std::uint64_t value) {
  switch (value) {
    case 1: return RemoteConfigState::applied;
    case 2: return RemoteConfigState::applying;
    case 3: return RemoteConfigState::failed;
    default: return RemoteConfigState::unset;
  }
}

// A later occurrence replaces the earlier record whole.
FieldRule status_rule(std::uint32_t number, std::optional<RemoteConfigStatus>& into) {
  return {number, [&into](const ProtoField& field) -> FieldResult {
            RemoteConfigStatus status;
            auto read = read_message(field, {{1,
                                              [&status](const ProtoField& inner) -> FieldResult {
                                                // Another wire type is ignored, not refused.
                                                if (inner.kind == ProtoWireKind::Varint)
                                                  status.status = state_of(inner.value);
                                                return {};
                                              }},
                                             string_rule(2, status.error_message)});
            if (!read) return read;
            into = std::move(status);
            return {};
          }};
}

// EffectiveConfig → ConfigMap (field 1) → files entries (field 1) →
// ConfigFile (field 2) → body (field 1), all bodies concatenated; a later
// occurrence replaces the earlier one whole.
FieldRule effective_config_rule(std::uint32_t number, std::optional<std::string>& into) {
  return {number, [&into](const ProtoField& field) -> FieldResult {
            std::string bodies;
            auto file = [&bodies](const ProtoField& f) {
              return read_message(f, {append_rule(1, bodies)});
            };
            auto entry = [&file](const ProtoField& f) { return read_message(f, {{2, file}}); };
            auto map = [&entry](const ProtoField& f) { return read_message(f, {{1, entry}}); };
            auto read = read_message(field, {{1, map}});
            if (!read) return read;
            into = std::move(bodies);
            return {};
          }};
}

// Field 4 entries go in after all of field 2's, so they win on a key.
void merge_attributes(CollectorAttributes& into, CollectorAttributes& later) {
  for (auto& [key, value] : later) into.insert_or_assign(key, std::move(value));
}

// Sample { double value = 1; int64 timestamp = 2; }: other wire types are
// ignored and leave 0.
FieldResult read_sample(const ProtoField& field, std::vector<RemoteWriteSample>& into) {
  RemoteWriteSample sample;
  auto read = read_message(field, {{1,
                                    [&sample](const ProtoField& f) -> FieldResult {
                                      if (f.kind == ProtoWireKind::Fixed64)
                                        sample.value = std::bit_cast<double>(f.value);
                                      return {};
                                    }},
                                   {2, [&sample](const ProtoField& f) -> FieldResult {
                                      if (f.kind == ProtoWireKind::Varint)
                                        sample.timestamp = static_cast<std::int64_t>(f.value);
                                      return {};
                                    }}});
  if (!read) return read;
  into.push_back(sample);
  return {};
}

// TimeSeries { repeated Label labels = 1; repeated Sample samples = 2; }
FieldResult read_series(const ProtoField& field, std::vector<RemoteWriteSeries>& into) {
  RemoteWriteSeries series;
  auto read = read_message(
      field, {entry_rule(1, series.labels),
              {2, [&series](const ProtoField& f) { return read_sample(f, series.samples); }}});
  if (!read) return read;
  into.push_back(std::move(series));
  return {};
}

}  // namespace

std::optional<std::string> collector_attribute(const CollectorAttributes& attributes,
                                               std::string_view key) {
  auto found = attributes.find(key);
  if (found == attributes.end()) return std::nullopt;
  return found->second;
}

td::Result<GetConfigRequest, std::string> decode_get_config_request(std::string_view body) {
  GetConfigRequest out;
  CollectorAttributes later;
  auto read = read_fields(
      body, {string_rule(1, out.id), entry_rule(2, out.attributes), string_rule(3, out.hash),
             entry_rule(4, later), status_rule(5, out.remote_config_status),
             effective_config_rule(6, out.effective_config)});
  if (!read) return Fail(std::move(read.error()));
  merge_attributes(out.attributes, later);
  return out;
}

td::Result<RegisterCollectorRequest, std::string> decode_register_collector_request(
    std::string_view body) {
  RegisterCollectorRequest out;
  CollectorAttributes later;
  auto read = read_fields(body, {string_rule(1, out.id), entry_rule(2, out.attributes),
                                 string_rule(3, out.name), entry_rule(4, later)});
  if (!read) return Fail(std::move(read.error()));
  merge_attributes(out.attributes, later);
  return out;
}

td::Result<std::string, std::string> decode_unregister_collector_request(std::string_view body) {
  // Only the first field 1 counts: no table, the walk stops there.
  auto fields = td::alloy::decode_collector_proto_message(body);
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

td::Result<std::vector<RemoteWriteSeries>, std::string> decode_remote_write_request(
    std::string_view body) {
  auto request = td::alloy::decode_snappy_block(body);
  if (!request) return Fail(std::move(request.error()));
  std::vector<RemoteWriteSeries> out;
  auto read = read_fields(
      *request, {{1, [&out](const ProtoField& field) { return read_series(field, out); }}});
  if (!read) return Fail(std::move(read.error()));
  return out;
}

}  // namespace td::api::agent::alloy
