#pragma once
// The test server over TLS: HTTP/1.1 on 127.0.0.1 with a certificate from a
// throwaway CA (given to clients as `ca_pem()`), every request answered by
// the handler on a thread of its own and recorded.

#include <string>
#include <string_view>
#include <vector>

#include "testing/fake_http.hpp"

namespace td::testing {

class FakeHttpsServer {
 public:
  using Handler = FakeHttpServer::Handler;

  explicit FakeHttpsServer(Handler handler);
  ~FakeHttpsServer();
  FakeHttpsServer(const FakeHttpsServer&) = delete;
  FakeHttpsServer& operator=(const FakeHttpsServer&) = delete;

  // "https://127.0.0.1:{port}" followed by `path`.
  std::string url(std::string_view path = "") const { return server_.url(path); }
  const std::string& ca_pem() const { return ca_pem_; }
  std::vector<SeenRequest> requests() const { return server_.requests(); }
  void clear_requests() { server_.clear_requests(); }

 private:
  FakeHttpsServer(TestServerTls tls, Handler handler);

  std::string ca_pem_;
  FakeHttpServer server_;
};

}  // namespace td::testing
