/*
 * Sends HTTP calls to outside systems through clients pinned to addresses that the egress check
 * returned. check_egress_allowed parses the URL and has OutboundClient::create check the
 * destination and build the first client; send then uses that client and, for each redirect it
 * follows, checks the new target and builds another. The deny list and options therefore live on
 * in the shared State. Internal error codes become API errors in check_egress_allowed and
 * check_outbound_response, while create and send return them as they are.
 */
#include "td-api/outbound.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "td-api/egress/destination.hpp"
#include "td-core/url.hpp"

namespace td::api {

namespace {

// Counts redirects, not requests: with the first request, one call sends at most 11.
constexpr int kMaxRedirects = 10;

// Changes only A to Z, whatever the locale; other bytes pass through. Schemes and hosts are
// compared in this form, so HTTPS and https count as the same.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Other 3xx statuses, such as 304, are ordinary answers and go back to the caller.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// An origin, used both to pin a client and to decide whether a redirect leaves the place it came
// from. Equality leaves out written_host, so Example.com and example.com are one destination.
struct Destination {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  std::string written_host;  // as the URL gives it, for messages
  friend bool operator==(const Destination& a, const Destination& b) {
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
  }
};

Result<Destination> destination_of(const boost::urls::url_view& url) {
  Destination d{lower_ascii(url.scheme()), lower_ascii(url_host(url)), url_port(url),
                url_host(url)};
  if (!url.has_authority() || d.host.empty()) return fail("url.no_host", "url has no host");
  return d;
}

// A client that reaches `d` only at the addresses the egress check gives.
Result<core::HttpClient> checked_client(const Destination& d, std::span<const IpNetwork> deny,
                                        const OutboundOptions& options) {
  // Names resolve whatever their case; a refusal names the host as given.
  auto addresses = check_egress_destination(d.written_host, d.port, deny);
  // The error keeps its code: check_egress_allowed tells "egress.denied" from other failures by
  // it.
  if (!addresses) return std::unexpected(std::move(addresses.error()));
  core::PinnedDestination pin{d.host, d.port, {}};
  for (const auto& a : *addresses) pin.addresses.push_back(a.to_string());
  core::HttpClientOptions o;
  o.timeout = options.timeout;
  o.extra_ca_pem = options.ca_pem;
  o.ca_pem_may_hold_no_certificate = options.ca_pem_may_hold_no_certificate;
  o.pinned = std::vector<core::PinnedDestination>{std::move(pin)};
  o.client_identity_pem = options.client_identity_pem;
  o.proxy = core::HttpProxy::none;  // checked addresses, reached straight
  return core::HttpClient::create(std::move(o));
}

}  // namespace

Result<core::HttpClient> pinned_http_client(std::string host, std::uint16_t port,
                                            std::span<const IpAddress> addresses,
                                            std::chrono::milliseconds timeout,
                                            std::optional<std::string> ca_pem) {
  // No egress check takes place here, and the host is pinned as written, without the lowering that
  // checked_client gets from destination_of.
  core::PinnedDestination pin{std::move(host), port, {}};
  for (const auto& a : addresses) pin.addresses.push_back(a.to_string());
  core::HttpClientOptions o;
  o.timeout = timeout;
  o.extra_ca_pem = std::move(ca_pem);
  o.pinned = std::vector<core::PinnedDestination>{std::move(pin)};
  o.proxy = core::HttpProxy::none;
  return core::HttpClient::create(std::move(o));
}

std::uint16_t url_port(const boost::urls::url_view& url) {
  if (url.has_port()) return url.port_number();
  const std::string scheme = lower_ascii(url.scheme());
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "ftp") return 21;
  return 443;  // https, wss and schemes without a known port
}

std::string url_host(const boost::urls::url_view& url) {
  std::string host = url.host_address();
  // An IPv6 literal comes without brackets already; strip any that remain.
  std::size_t start = 0, end = host.size();
  while (start < end && host[start] == '[') ++start;
  while (end > start && host[end - 1] == ']') --end;
  return host.substr(start, end - start);
}

// Held through a pointer to const, so copies of an OutboundClient share it and send cannot change
// it. `deny` is an owned copy because create gets a span, while redirects need the list long
// after.
struct OutboundClient::State {
  std::vector<IpNetwork> deny;
  OutboundOptions options;
  core::HttpClient client;  // pinned to the checked destination
};

Result<OutboundClient> OutboundClient::create(const boost::urls::url_view& url,
                                              std::span<const IpNetwork> deny,
                                              OutboundOptions options) {
  auto destination = destination_of(url);
  if (!destination) return std::unexpected(std::move(destination.error()));
  // Must come before the State is made: this reads the options, which are moved away there.
  auto client = checked_client(*destination, deny, options);
  if (!client) return std::unexpected(std::move(client.error()));
  auto state = std::make_shared<State>(
      State{{deny.begin(), deny.end()}, std::move(options), std::move(*client)});
  return OutboundClient(std::move(state));
}

Result<core::HttpResponse> OutboundClient::send(const core::HttpRequest& request) const {
  core::HttpRequest hop = request;
  std::string url(request.url);
  std::string method(request.method);
  // Owns the client of the current redirect hop; `client` points either into the State or at this.
  std::optional<core::HttpClient> redirected;
  const core::HttpClient* client = &state_->client;
  // The time-out bounds the whole call, the redirects it follows included:
  // each hop gets what is left of it.
  const auto timeout = request.timeout.value_or(state_->options.timeout);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (int redirects = 0;; ++redirects) {
    hop.url = url;
    hop.method = method;
    // With a time-out of 10000 ms and 4000 ms spent on the first hop and the check of its target,
    // the second gets 6000. Less than one millisecond left is cut to 0 and ends the call. A
    // time-out of 0 sets no deadline here and is passed on unchanged.
    if (redirects > 0 && timeout.count() > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        return fail("http.timeout",
                    fmt::format("timed out after {} milliseconds, redirects included",
                                timeout.count()));
      hop.timeout = left;
    }
    auto answer = client->send(hop);
    if (!answer || !is_redirect(answer->status) || !state_->options.follow_redirects) return answer;
    const auto location = answer->header("location");
    if (!location) return answer;
    // A 301 or 302 to anything but GET or HEAD says the request was not
    // taken here; sent again as a GET, its answer would stand for a write
    // that never happened. The caller gets the redirect itself.
    if ((answer->status == 301 || answer->status == 302) && method != "GET" && method != "HEAD")
      return answer;
    // Reached only when the answer is one more redirect to follow, so a final answer after exactly
    // ten redirects is still returned.
    if (redirects == kMaxRedirects)
      return fail("http.redirect", fmt::format("more than {} redirects", kMaxRedirects));

    auto from = td::core::parse_uri(url);
    auto reference = td::core::parse_uri_reference(*location);
    if (!from || !reference)
      return fail("http.redirect", fmt::format("redirect to an invalid location {}", *location));
    boost::urls::url target;
    if (auto resolved = boost::urls::resolve(*from, *reference, target); !resolved)
      return fail("http.redirect", fmt::format("redirect to an invalid location {}", *location));
    target.remove_fragment();
    // Has to be tested by itself, since url_port would give an ftp target 21 and an unknown scheme
    // 443 instead of failing.
    const std::string scheme = lower_ascii(target.scheme());
    if (scheme != "http" && scheme != "https")
      return fail("http.redirect", fmt::format("redirect to a {} URL", scheme));
    auto next = destination_of(target);
    if (!next) return fail("http.redirect", "redirect to a URL without host");
    auto previous = destination_of(*from);
    // Done even when the target is on the same host, so its name is looked up and judged again for
    // each hop. A refusal keeps its own error code.
    auto checked = checked_client(*next, state_->deny, state_->options);
    if (!checked) return std::unexpected(std::move(checked.error()));
    // This destroys the previous hop's client, which `client` may still point to, so the pointer
    // is set again before anything uses it.
    redirected.emplace(std::move(*checked));
    client = &*redirected;

    // A step from http to https on the same host also counts as another origin. The headers stay
    // gone for the later hops, even if one leads back to the first origin.
    if (!previous || *previous != *next) hop.headers.clear();
    // HEAD stays HEAD. A 307 or 308 skips this and repeats the method and body.
    if (answer->status == 303 && method != "HEAD") {
      method = "GET";
      hop.body = {};
    }
    // Set last, because `from` was parsed from the old text and is read above.
    url = std::string(target.buffer());
  }
}

namespace {

ApiError unavailable(std::string detail) {
  return make_validation_error_with_detail("connection.unavailable", std::move(detail), {});
}

}  // namespace

Result<CheckedOutbound, ApiError> check_egress_allowed(
    std::span<const IpNetwork> deny, std::string_view url, std::chrono::milliseconds timeout,
    std::optional<std::string> ca_pem, std::optional<core::WipedText> client_identity_pem) {
  // Options not named here keep their defaults: redirects are followed, and a ca_pem without a
  // certificate is not let through.
  OutboundOptions options;
  options.timeout = timeout;
  options.ca_pem = std::move(ca_pem);
  options.client_identity_pem = std::move(client_identity_pem);
  return check_egress_allowed(deny, url, std::move(options));
}

Result<CheckedOutbound, ApiError> check_egress_allowed(std::span<const IpNetwork> deny,
                                                       std::string_view url,
                                                       OutboundOptions options) {
  auto parsed = td::core::parse_uri(url);
  if (!parsed) return std::unexpected(unavailable("url: " + parsed.error().message()));
  auto client = OutboundClient::create(*parsed, deny, std::move(options));
  if (!client) {
    auto& e = client.error();
    // A refusal by policy keeps its own code, so callers can tell it from a system that cannot be
    // reached. The cases below differ only in the text of the detail.
    if (e.code == "egress.denied")
      return std::unexpected(make_validation_error_with_detail("egress.denied", e.message, {}));
    if (e.code == "url.no_host") return std::unexpected(unavailable("url has no host"));
    if (e.code == "http.ca_pem") return std::unexpected(unavailable("ca_pem: " + e.message));
    if (e.code == "http.client_identity")
      return std::unexpected(unavailable("client certificate: " + e.message));
    return std::unexpected(unavailable(e.message));
  }
  // The url is copied into an owning object, so the result does not depend on the caller's text.
  return CheckedOutbound{std::move(*client), boost::urls::url(*parsed)};
}

boost::urls::url outbound_endpoint_url(const boost::urls::url_view& base,
                                       std::span<const std::string_view> texts) {
  boost::urls::url out(base);
  auto segments = out.segments();
  // Without this, the base path /api/ would give /api//v1.
  if (!segments.empty() && segments.back().empty()) segments.pop_back();
  for (std::string_view text : texts) {
    while (!text.empty()) {
      const auto slash = text.find('/');
      const std::string_view piece = text.substr(0, slash);
      text = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
      if (piece.empty() || piece == "." || piece == "..") continue;
      // Takes plain text and encodes it: "a b" becomes a%20b, and an already encoded "a%20b" would
      // become a%2520b.
      segments.push_back(piece);
    }
  }
  return out;
}

Result<core::HttpResponse, ApiError> check_outbound_response(Result<core::HttpResponse> outcome,
                                                             std::string_view label) {
  if (!outcome)
    return std::unexpected(unavailable(fmt::format("{}: {}", label, outcome.error().message)));
  // A redirect that send handed back unfollowed, such as a 302 to a POST, falls outside this range
  // and becomes an error too.
  if (outcome->status >= 200 && outcome->status <= 299) return std::move(*outcome);
  return std::unexpected(
      unavailable(fmt::format("{}: {}", label, core::http_status_text(outcome->status))));
}

}  // namespace td::api
