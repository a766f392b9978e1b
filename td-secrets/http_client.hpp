#pragma once
// Outbound HTTP(S) over libcurl: one request at a time per call, safe to
// share between threads, connections kept and reused. Redirects are never
// followed (a 3xx comes back as it is). Header lines and bodies it copies
// are wiped when released, so callers may send secrets through it.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "td-core/result.hpp"
#include "td-secrets/secure_memory.hpp"

namespace td::secrets {

struct HttpClientOptions {
  // Whole request, from sending to the end of the answer.
  std::chrono::milliseconds timeout{10'000};
  // PEM certificates trusted in addition to the system's roots.
  std::optional<std::string> extra_ca_pem;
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
  std::optional<std::chrono::milliseconds> timeout;  // the client's by default
};

struct HttpResponse {
  int status = 0;
  // Names as the server sent them, in order.
  std::vector<std::pair<std::string, std::string>> headers;
  SecretText body;

  // The first header of that name (case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
};

class HttpClient {
 public:
  // Fails with the TLS library's text when extra_ca_pem is not a PEM bundle.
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

}  // namespace td::secrets
