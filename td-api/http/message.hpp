#pragma once
// The API frame's own request and answer: what handlers see of HTTP,
// whichever protocol version carried it. Neither Beast nor Asio is
// included here, so handler code compiles fast.

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "td-api/config/ip.hpp"

namespace td::api::http {

class BodyStream;  // td-api/http/body_stream.hpp

// Header fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // The first value of that name.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  void add(std::string name, std::string value);
  // Replaces every field of that name by one.
  void set(std::string_view name, std::string value);
  void remove(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

bool header_name_equal(std::string_view a, std::string_view b);

// Values that layers and in-process callers attach to a request for the
// steps after them (an authenticated context, a mark that the MCP endpoint
// made the call), at most one of each type. Never filled from what the
// client sent.
class Extensions {
 public:
  // Replaces a value of the same type.
  template <class T>
  void insert(T value) {
    if (T* held = get<T>()) {
      *held = std::move(value);
    } else {
      items_.emplace_back(std::move(value));
    }
  }
  template <class T>
  T* get() {
    for (auto& item : items_)
      if (T* held = std::any_cast<T>(&item)) return held;
    return nullptr;
  }
  template <class T>
  const T* get() const {
    for (const auto& item : items_)
      if (const T* held = std::any_cast<T>(&item)) return held;
    return nullptr;
  }
  template <class T>
  bool contains() const {
    return get<T>() != nullptr;
  }
  // Removes the value and hands it over.
  template <class T>
  std::optional<T> take() {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (T* held = std::any_cast<T>(&*it)) {
        std::optional<T> out(std::move(*held));
        items_.erase(it);
        return out;
      }
    }
    return std::nullopt;
  }

 private:
  std::vector<std::any> items_;
};

// The client's socket address: the TCP peer, or the source that a trusted
// proxy's PROXY header named.
struct PeerAddress {
  IpAddress ip;
  std::uint16_t port = 0;

  // "192.0.2.1:443", "[2001:db8::1]:443"
  std::string to_string() const;
  friend bool operator==(const PeerAddress&, const PeerAddress&) = default;
};

// Certificates a TLS client presented, DER, end-entity first. Not
// validated by the transport: agent authentication judges them.
using ClientCertChain = std::vector<std::string>;

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // path and query as sent
  std::string path;    // the target before '?'
  std::string query;   // after '?', without it; empty when none
  Headers headers;
  std::string body;
  int http_version = 11;  // 11 or 20

  std::optional<PeerAddress> peer;
  std::shared_ptr<const ClientCertChain> client_certs;  // null when none

  // Filled by the router: the matched path template (the `route` of logs
  // and metrics, never the raw path) and its parameters, percent-decoded.
  std::string route;
  std::vector<std::pair<std::string, std::string>> path_params;

  // A refusal by the listener (413: body over the limit) or the router
  // (404; 405 with its Allow list) instead of a handler's answer. It still
  // passes the router's layers, so that they can observe and dress it.
  int refused = 0;
  std::string allow;

  // Filled by the request-id layer; empty outside it.
  std::string request_id;

  Extensions extensions;

  std::optional<std::string_view> path_param(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body is what the stream yields (sent without a length,
  // as it comes) and `body` is ignored.
  std::shared_ptr<BodyStream> stream;
  // A stream's length when it is known before it is read: the answer
  // declares it (Content-Length) instead of coming in chunks, and a stream
  // that ends short of it, or yields more, cuts the answer (the
  // connection closes, an HTTP/2 stream is reset): the client never takes
  // a body cut short for a whole one.
  std::optional<std::uint64_t> stream_length;
  // A plain-text refusal that is the answer as it is: the layers that turn
  // plain errors into problem documents leave it alone.
  bool plain_by_design = false;
};

Response text_response(int status, std::string body,
                       std::string_view content_type = "text/plain; charset=utf-8");
Response json_response(int status, std::string json_text);

}  // namespace td::api::http
