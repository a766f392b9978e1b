#pragma once
// Outbound HTTP(S) over libcurl, the one client of the programs' outbound
// calls: one request at a time per call, safe to share between threads,
// connections kept and reused. Redirects are never followed (a 3xx comes
// back as it is). Header lines and bodies it copies are wiped when
// released, so callers may send and receive secrets through it.
//
// Every client says whether it may go through a proxy: none at all (the
// default), or the one the process environment names. A client may be
// pinned: it then reaches only the destinations it was given, each only at
// the addresses given with it, without resolving names or using a proxy,
// so a name cannot resolve differently between the caller's check of it
// and the connection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "td-core/result.hpp"

namespace td::core {

// Overwrites `size` bytes at `data` with zeros in a way the compiler keeps.
void wipe_memory(void* data, std::size_t size) noexcept;

// An allocator that zeros memory before releasing it, so the buffers a
// growing string leaves behind hold no copy of a secret either.
template <class T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe_memory(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }

  template <class U>
  friend bool operator==(const WipingAllocator&, const WipingAllocator<U>&) noexcept {
    return true;
  }
};

// Text that may hold a secret (a token, a request or answer body): zeroed
// when released, moved from or overwritten.
class WipedText {
 public:
  using String = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

  WipedText() = default;
  explicit WipedText(std::string_view text) : text_(text) {}
  WipedText(const WipedText& other) : text_(other.text_) {}
  WipedText(WipedText&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  WipedText& operator=(const WipedText& other) {
    if (this != &other) {
      wipe();
      text_ = other.text_;
    }
    return *this;
  }
  WipedText& operator=(WipedText&& other) noexcept {
    if (this != &other) {
      wipe();
      text_ = std::move(other.text_);
      other.wipe();
    }
    return *this;
  }
  ~WipedText() { wipe(); }

  std::string_view view() const { return text_; }
  const char* c_str() const { return text_.c_str(); }
  std::size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  String& str() { return text_; }

  WipedText& append(std::string_view text) {
    text_.append(text);
    return *this;
  }

  // Zeros the whole buffer, the short-string space inside the object too.
  void wipe() noexcept {
    wipe_memory(text_.data(), text_.capacity());
    text_.clear();
  }

 private:
  String text_;
};

// A host and port a pinned client may reach, and the only addresses
// (IPv4 or IPv6 text, no brackets) at which it reaches them.
struct PinnedDestination {
  std::string host;  // as the URL names it; IPv6 literals without brackets
  std::uint16_t port = 0;
  std::vector<std::string> addresses;
};

// Whether a client's requests may go through a proxy.
enum class HttpProxy {
  // Never: straight to the URL's host, whatever the environment says.
  none,
  // The proxy the process environment names for the URL's scheme:
  // `https_proxy` or `HTTPS_PROXY` for https, `http_proxy` (lower case
  // only) for http, else `all_proxy` or `ALL_PROXY`; none for a host that
  // `no_proxy` or `NO_PROXY` lists, and none when no variable is set.
  environment,
  // The same, except that a loopback host (`is_loopback_host` of the host
  // as the URL reader reads it) is always reached directly, as the usual
  // clients do; the answers of
  // such a client name the proxy they came through (HttpResponse::proxy).
  environment_except_loopback,
};

// The proxy that the environment names for a URL, as
// HttpProxy::environment_except_loopback takes it: its URL and the
// variable that names it.
struct EnvironmentProxy {
  std::string url;
  std::string variable;
  // The URL without its user name and password, to show.
  std::string shown() const;
};
std::optional<EnvironmentProxy> environment_proxy_for(std::string_view url);

// Whether a URL's host is a loopback one, as the URL reader reads it
// (WebUrlHost::loopback): `localhost` (any case, a trailing dot allowed),
// 127.0.0.0/8 in every number form, ::1 and ::ffff:127.0.0.0/104; an IPv6
// address with or without its brackets.
bool is_loopback_host(std::string_view host);

struct HttpClientOptions {
  // Whole request, from sending to the end of the answer.
  std::chrono::milliseconds timeout{10'000};
  // PEM certificates trusted in addition to the system's roots.
  std::optional<std::string> extra_ca_pem;
  // Off: an extra_ca_pem that holds text but no certificate is refused as
  // no bundle ("no PEM certificate found in the CA bundle"). On: it adds
  // no trusted root and is no error. A certificate that does not read is
  // refused either way.
  bool ca_pem_may_hold_no_certificate = false;
  // Set: the only destinations of the client (see above); a request to
  // another host or port fails before any connection.
  std::optional<std::vector<PinnedDestination>> pinned;
  // PEM holding the certificate chain (leaf first) and its private key,
  // presented as the client's TLS identity.
  std::optional<WipedText> client_identity_pem;
  // A pinned client takes none: asking it for the environment's proxy is
  // refused (code "http.proxy").
  HttpProxy proxy = HttpProxy::none;
};

struct HttpHeaderRef {
  std::string_view name;
  std::string_view value;
};

struct HttpRequest {
  std::string_view method = "GET";
  std::string_view url;
  std::vector<HttpHeaderRef> headers;
  // Sent when not empty, or always for POST, PUT and PATCH.
  std::string_view body;
  std::optional<std::chrono::milliseconds> timeout;  // the client's by default; 0: none
  // Connecting, and the longest wait for the next bytes of the answer.
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> idle_timeout;
  // Set: the answer's body goes here as it arrives, with the status,
  // instead of into the response; returning false ends the transfer (the
  // request then fails).
  std::function<bool(int status, std::string_view chunk)> on_body;
  // Set: called once the final answer's head is in (never for an interim
  // 1xx), before any of its body is read; returning false ends the
  // transfer there, and the answer comes back with its status and headers
  // and without a body.
  std::function<bool(int status)> on_head;
  // Set: asked while the transfer runs (as bytes move, and about once a
  // second while none do); once it answers true the transfer ends and the
  // request fails with the code "http.cancelled".
  std::function<bool()> cancelled;
  // Set: reading stops, and the request fails with the code
  // "http.body_too_large", once the answer's body holds more bytes.
  std::optional<std::size_t> max_body;
  // Set: an answer whose head declares a longer body (Content-Length)
  // fails the same way before any of its body is read.
  std::optional<std::size_t> max_declared_body;
};

struct HttpResponse {
  int status = 0;
  // Names as the server sent them, in order.
  std::vector<std::pair<std::string, std::string>> headers;
  WipedText body;

  // The proxy the answer came through (a client of
  // HttpProxy::environment_except_loopback); none when it came straight.
  std::optional<EnvironmentProxy> proxy;

  // The first header of that name (case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
};

class HttpClient {
 public:
  // Fails when extra_ca_pem is not a PEM bundle (code "http.ca_pem"): "no
  // PEM certificate found in the CA bundle", or a text that numbers the
  // certificate that does not read and says why ("certificate 2 does not
  // read: its bytes are not a whole certificate, cut short or damaged
  // (asn1 encoding routines: too long)"), or when the client identity lacks a certificate
  // or its key, or the key does not match (code "http.client_identity"),
  // or when a pinned client is asked to use the environment's proxy
  // (code "http.proxy": "a pinned client uses no proxy").
  static Result<HttpClient> create(HttpClientOptions options);

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // Transport failures (connection, TLS, time-out) are errors; any HTTP
  // status is an answer.
  Result<HttpResponse> send(const HttpRequest& request) const;

  struct State;  // shared by the copies of a moved client

 private:
  explicit HttpClient(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// "403 Forbidden": the status and its standard reason phrase (the number
// alone for a status without one).
std::string http_status_text(int status);

}  // namespace td::core
