#pragma once
// Request signing for S3-compatible stores (AWS Signature Version 4,
// header form): the canonical request, the string to sign and the
// Authorization value, each exposed so that tests can compare them with
// published examples.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace td::api::blob {

struct SigV4Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
};

struct SigV4Request {
  std::string_view method;
  // The path exactly as sent: already percent-encoded, never normalised.
  std::string_view canonical_uri;
  // Names and values as they are, not encoded; sorted when signing.
  std::vector<std::pair<std::string, std::string>> query;
  // Every header to sign, host and x-amz-date among them. Repeated names
  // are joined in order.
  std::vector<std::pair<std::string, std::string>> headers;
  // Lower-case hex SHA-256 of the body (or "UNSIGNED-PAYLOAD").
  std::string_view payload_hash;
};

// Percent-encodes everything but A-Z a-z 0-9 - . _ ~ (and "/" when
// `keep_slash`), upper-case hex.
std::string sigv4_encode(std::string_view text, bool keep_slash);

// "20150830T123600Z"
std::string sigv4_timestamp(std::chrono::system_clock::time_point at);

// The query as sent and as signed: encoded pairs sorted by name, then value.
std::string sigv4_query_string(const std::vector<std::pair<std::string, std::string>>& query);

std::string sigv4_canonical_request(const SigV4Request& request);

// `timestamp` in the form of sigv4_timestamp; the date scope is its first
// eight characters.
std::string sigv4_string_to_sign(std::string_view canonical_request, std::string_view timestamp,
                                 std::string_view region, std::string_view service);

// "AWS4-HMAC-SHA256 Credential=…/date/region/service/aws4_request,
// SignedHeaders=…, Signature=…"
std::string sigv4_authorization(const SigV4Credentials& credentials, const SigV4Request& request,
                                std::string_view timestamp, std::string_view region,
                                std::string_view service);

}  // namespace td::api::blob
