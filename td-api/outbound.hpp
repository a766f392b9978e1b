#pragma once
// Outbound calls to systems a tenant chose (Grafana, Infoblox, secret
// sources, revocation lists): the destination passes the egress check,
// and the client then reaches only the addresses that passed. Redirects
// are followed by checking their target the same way; a refused target
// ends the call.
//
// Everything here blocks (name lookups, HTTP): run it on the blocking
// pool, never while a transaction or row lock is held.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "td-api/config/ip.hpp"
#include "td-api/error.hpp"
#include "td-core/http_client.hpp"
#include "td-core/result.hpp"

namespace td::api {

// The port of a URL: its own, else its scheme's (http 80, https 443, ws
// 80, wss 443, ftp 21), else 443.
std::uint16_t url_port(const boost::urls::url_view& url);
// The URL's host without the brackets of an IPv6 literal; empty when the
// URL has none.
std::string url_host(const boost::urls::url_view& url);

struct OutboundOptions {
  // Each request, from connecting until the answer's body is read.
  std::chrono::milliseconds timeout{10'000};
  // PEM certificates trusted in addition to the system's roots.
  std::optional<std::string> ca_pem;
  // On: a ca_pem with no certificate in it adds no root instead of being
  // refused (core::HttpClientOptions).
  bool ca_pem_may_hold_no_certificate = false;
  // PEM with the certificate chain and private key presented as the
  // client's TLS identity.
  std::optional<core::WipedText> client_identity_pem;
  // Off: a redirect is returned as the answer.
  bool follow_redirects = true;
};

// An HTTP client bound to one checked destination.
class OutboundClient {
 public:
  // Checks `url`'s destination and builds the client. Failures:
  // "egress.denied" with the check's message, "url has no host",
  // "http.ca_pem" / "http.client_identity" (the TLS library's message) and
  // the client library's other failures.
  static Result<OutboundClient> create(const boost::urls::url_view& url,
                                       std::span<const IpNetwork> deny, OutboundOptions options);

  // Sends to the checked destination (another host or port fails with
  // "http.unpinned" before connecting). A 301, 302, 303, 307 or 308 with a
  // Location is followed, at most 10 times: an http or https target only,
  // after the egress check, reached at the addresses it returned. A
  // target on another origin (scheme, host, port) gets none of the
  // request's headers, which may carry credentials. A 303 continues as GET
  // without a body; a 301 or 302 to anything but GET or HEAD is not
  // followed but returned, since its request was not taken. The time-out
  // (the request's, else the client's) bounds the whole call, redirects
  // included.
  Result<core::HttpResponse> send(const core::HttpRequest& request) const;

 private:
  struct State;
  explicit OutboundClient(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

// A client that reaches only `host`:`port`, and that only at `addresses`
// (the ones an egress check of the caller returned); it follows no
// redirect. `ca_pem`: certificates it trusts besides the system's roots.
Result<core::HttpClient> pinned_http_client(std::string host, std::uint16_t port,
                                            std::span<const IpAddress> addresses,
                                            std::chrono::milliseconds timeout,
                                            std::optional<std::string> ca_pem = std::nullopt);

struct CheckedOutbound {
  OutboundClient client;
  boost::urls::url url;
};

// Parses the URL of an outside system, applies the egress policy to its
// host and builds the client for its calls. Every failure is 422:
// "connection.unavailable" with "url: {parser message}", "url has no
// host", "ca_pem: {message}", "client certificate: {message}" or the
// client library's message; "egress.denied" with the check's message.
Result<CheckedOutbound, ApiError> check_egress_allowed(
    std::span<const IpNetwork> deny, std::string_view url, std::chrono::milliseconds timeout,
    std::optional<std::string> ca_pem = std::nullopt,
    std::optional<core::WipedText> client_identity_pem = std::nullopt);
// The same with the client's options spelt out.
Result<CheckedOutbound, ApiError> check_egress_allowed(std::span<const IpNetwork> deny,
                                                       std::string_view url,
                                                       OutboundOptions options);

// `base` with each text's non-empty "/"-separated pieces appended as path
// segments (percent-encoded); a trailing empty segment of the base is
// dropped first, and "." and ".." pieces are skipped, so a text never
// walks up the base path.
boost::urls::url outbound_endpoint_url(const boost::urls::url_view& base,
                                       std::span<const std::string_view> texts);

// The answer when its status is 200 to 299. Otherwise 422
// "connection.unavailable": "{label}: {transport error}" or "{label}: 404
// Not Found". The body is left as it came.
Result<core::HttpResponse, ApiError> check_outbound_response(Result<core::HttpResponse> outcome,
                                                             std::string_view label);

}  // namespace td::api
