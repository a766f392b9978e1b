#pragma once
// The one stand-in HTTP(S) server under the tests' fakes: HTTP/1.1 on
// 127.0.0.1, plain or over TLS with a certificate from the test PKI, every
// connection served on a thread of its own, one request per connection,
// each request recorded and answered by the handler, whole or in chunks.
// The destructor stops accepting and waits for the connections in hand.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
  std::string body;                            // chunked bodies decoded
  // The common name of the client's certificate, when the server asks for
  // one and it verifies.
  std::string client_name;
};

struct Answer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, the answer goes out with chunked transfer coding, each of
  // these written and flushed on its own (`body` is not sent); a cut-off
  // answer closes the connection without the final chunk.
  std::optional<std::vector<std::string>> chunks;
  bool cut_off = false;
  // With chunks: after them nothing more is sent, and the connection is
  // kept until the client closes it (counted in `closed_by_clients`) or
  // the server stops: a peer that has gone silent.
  bool held_open = false;
};

// The server's certificate and key, as PEM texts.
struct ServerIdentity {
  std::string cert_pem;
  std::string key_pem;
};

struct ServerOptions {
  // Serve TLS with this identity; plain HTTP without it.
  std::optional<ServerIdentity> tls;
  // Sent when an answer names no content type; none when empty.
  std::string default_content_type;
};

// A throwaway CA named `ca_name` and a server identity it issued for
// `server_name` (and 127.0.0.1, localhost).
struct TestServerTls {
  std::string ca_pem;
  ServerIdentity identity;
};
TestServerTls issue_server_tls(const std::string& ca_name, const std::string& server_name);

// `text` with its %XX escapes decoded (a request's path segments).
std::string percent_decode(std::string_view text);

class FakeHttpServer {
 public:
  using Handler = std::function<Answer(const SeenRequest&)>;

  FakeHttpServer();
  explicit FakeHttpServer(ServerOptions options, Handler handler = nullptr);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // "http://127.0.0.1:{port}" (or "https://…") followed by `path`.
  std::string url(std::string_view path = "") const;
  unsigned short port() const { return port_; }
  void set_handler(Handler handler);
  // Answers these in turn, then repeats the last one.
  void set_answers(std::vector<Answer> answers);
  std::vector<SeenRequest> requests() const;
  void clear_requests();
  // Connections held open (Answer::held_open) that their client closed.
  std::size_t closed_by_clients() const;
  // Waits until `count` such connections were closed by their clients.
  void wait_for_closed_by_clients(std::size_t count) const;
  // Asks TLS clients for a certificate and names those that `ca_pem`
  // issued in `SeenRequest::client_name`; others are still served.
  void request_client_certificates(const std::string& ca_pem);
  // While true, every connection is closed unanswered, as a peer that
  // cannot be reached.
  void set_refusing(bool refusing) { refusing_ = refusing; }

 private:
  struct Impl;
  void serve();
  void handle(int fd);

  ServerOptions options_;
  std::unique_ptr<Impl> impl_;
  int listen_fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> refusing_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  Handler handler_;
  std::vector<std::thread> workers_;
  std::vector<SeenRequest> requests_;
  std::size_t closed_by_clients_ = 0;
  mutable std::condition_variable closed_;
};

}  // namespace td::testing
