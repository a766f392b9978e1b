#pragma once
// A stand-in HTTP server for tests: plain HTTP/1.1 on 127.0.0.1, one
// connection at a time, each request answered by a handler and recorded.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace td::testing {

struct SeenRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct Answer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

class FakeHttpServer {
 public:
  using Handler = std::function<Answer(const SeenRequest&)>;

  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // "http://127.0.0.1:{port}" followed by `path`.
  std::string url(std::string_view path = "") const;
  void set_handler(Handler handler);
  // Answers these in turn, then repeats the last one.
  void set_answers(std::vector<Answer> answers);
  std::vector<SeenRequest> requests() const;

 private:
  struct Impl;
  void serve();

  std::unique_ptr<Impl> impl_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  Handler handler_;
  std::vector<SeenRequest> requests_;
};

}  // namespace td::testing
