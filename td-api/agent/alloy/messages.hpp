#pragma once
// The messages of Alloy's remote-configuration service in their binary
// form: one decoder per request message, written against the field
// scanner of td-alloy (never a schema-driven reader), and the one encoder
// the service needs. Unknown fields are skipped unexamined; a malformed
// field anywhere fails the whole message with the reader's text.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/result.hpp"

namespace td::api::agent::alloy {

enum class RemoteConfigState { unset, applied, applying, failed };

struct RemoteConfigStatus {
  RemoteConfigState status = RemoteConfigState::unset;
  std::string error_message;
  friend bool operator==(const RemoteConfigStatus&, const RemoteConfigStatus&) = default;
};

// Keys in byte order; the later entry of a key wins.
using CollectorAttributes = std::map<std::string, std::string, std::less<>>;

// The attribute's value, or none.
std::optional<std::string> collector_attribute(const CollectorAttributes& attributes,
                                               std::string_view key);

struct GetConfigRequest {
  std::string id;
  std::string hash;
  CollectorAttributes attributes;
  std::optional<RemoteConfigStatus> remote_config_status;
  // The loaded files' bodies, concatenated; present and empty differs
  // from absent.
  std::optional<std::string> effective_config;
};

struct RegisterCollectorRequest {
  std::string id;
  std::string name;
  CollectorAttributes attributes;
};

td::Result<GetConfigRequest, std::string> decode_get_config_request(std::string_view body);
td::Result<RegisterCollectorRequest, std::string> decode_register_collector_request(
    std::string_view body);
// The id: the first field 1 only.
td::Result<std::string, std::string> decode_unregister_collector_request(std::string_view body);

// Empty values and a false flag are left out: all three empty is a
// zero-byte body.
std::string encode_get_config_response(std::string_view content, std::string_view hash,
                                       bool not_modified);

// One series of a Prometheus remote-write 1.0 request.
struct RemoteWriteSample {
  double value = 0;            // 0 when absent or not a fixed64
  std::int64_t timestamp = 0;  // milliseconds; 0 when absent or not a varint
};

struct RemoteWriteSeries {
  std::map<std::string, std::string> labels;  // by name; a repeated name keeps its last value
  std::vector<RemoteWriteSample> samples;     // in input order
};

// The body is a raw snappy block (declared size at most 16 MiB) holding a
// WriteRequest; the series come in input order.
td::Result<std::vector<RemoteWriteSeries>, std::string> decode_remote_write_request(
    std::string_view body);

}  // namespace td::api::agent::alloy
