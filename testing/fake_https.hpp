#pragma once
// A stand-in HTTPS server for tests: HTTP/1.1 over TLS on 127.0.0.1 with a
// certificate from a throwaway CA (given to clients as `ca_pem()`), every
// request answered by the handler on a thread of its own and recorded.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/fake_http.hpp"

namespace td::testing {

class FakeHttpsServer {
 public:
  using Handler = std::function<Answer(const SeenRequest&)>;

  explicit FakeHttpsServer(Handler handler);
  ~FakeHttpsServer();
  FakeHttpsServer(const FakeHttpsServer&) = delete;
  FakeHttpsServer& operator=(const FakeHttpsServer&) = delete;

  // "https://127.0.0.1:{port}" followed by `path`.
  std::string url(std::string_view path = "") const;
  const std::string& ca_pem() const { return ca_pem_; }
  std::vector<SeenRequest> requests() const;
  void clear_requests();

 private:
  void serve();
  void handle(int fd);

  Handler handler_;
  std::string ca_pem_;
  void* ssl_ctx_ = nullptr;
  int listen_fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<SeenRequest> requests_;
};

}  // namespace td::testing
