#include "td-api/blob/sigv4.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <map>

#include "td-core/encoding.hpp"
#include "td-core/hash.hpp"

namespace td::api::blob {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Leading and trailing blanks dropped, inner runs of blanks made one space.
std::string canonical_value(std::string_view value) {
  std::string out;
  bool blank = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

// Lower-case names to their joined values, sorted by name.
std::map<std::string, std::string> canonical_headers(
    const std::vector<std::pair<std::string, std::string>>& headers) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : headers) {
    std::string key;
    for (char c : name) key.push_back(lower(c));
    auto [it, fresh] = out.try_emplace(std::move(key), canonical_value(value));
    if (!fresh) it->second += "," + canonical_value(value);
  }
  return out;
}

std::string signed_header_names(const std::map<std::string, std::string>& headers) {
  std::string out;
  for (const auto& [name, value] : headers) {
    if (!out.empty()) out.push_back(';');
    out += name;
  }
  return out;
}

}  // namespace

std::string sigv4_encode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~' || (keep_slash && c == '/');
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string sigv4_timestamp(std::chrono::system_clock::time_point at) {
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[17];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string sigv4_query_string(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [name, value] : query)
    encoded.emplace_back(sigv4_encode(name, false), sigv4_encode(value, false));
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out.push_back('&');
    out += name;
    out.push_back('=');
    out += value;
  }
  return out;
}

std::string sigv4_canonical_request(const SigV4Request& request) {
  auto headers = canonical_headers(request.headers);
  std::string out;
  out += request.method;
  out.push_back('\n');
  out += request.canonical_uri.empty() ? std::string_view("/") : request.canonical_uri;
  out.push_back('\n');
  out += sigv4_query_string(request.query);
  out.push_back('\n');
  for (const auto& [name, value] : headers) out += fmt::format("{}:{}\n", name, value);
  out.push_back('\n');
  out += signed_header_names(headers);
  out.push_back('\n');
  out += request.payload_hash;
  return out;
}

std::string sigv4_string_to_sign(std::string_view canonical_request, std::string_view timestamp,
                                 std::string_view region, std::string_view service) {
  return fmt::format("AWS4-HMAC-SHA256\n{}\n{}/{}/{}/aws4_request\n{}", timestamp,
                     timestamp.substr(0, 8), region, service, core::sha256_hex(canonical_request));
}

std::string sigv4_authorization(const SigV4Credentials& credentials, const SigV4Request& request,
                                std::string_view timestamp, std::string_view region,
                                std::string_view service) {
  const std::string_view date = timestamp.substr(0, 8);
  auto key = core::hmac_sha256("AWS4" + credentials.secret_access_key, date);
  key = core::hmac_sha256(key, region);
  key = core::hmac_sha256(key, service);
  key = core::hmac_sha256(key, "aws4_request");
  const std::string canonical = sigv4_canonical_request(request);
  const std::string signature = core::hex_encode(
      core::hmac_sha256(key, sigv4_string_to_sign(canonical, timestamp, region, service)));
  return fmt::format(
      "AWS4-HMAC-SHA256 Credential={}/{}/{}/{}/aws4_request, SignedHeaders={}, Signature={}",
      credentials.access_key_id, date, region, service,
      signed_header_names(canonical_headers(request.headers)), signature);
}

}  // namespace td::api::blob
