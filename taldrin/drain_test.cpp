// Stopping the real `taldrin serve` while clients are connected: the
// signal closes the listeners at once, ends the change-event stream with
// its last chunk, lets a request whose body is still arriving finish, closes
// idle keep-alive connections, and then the program exits 0 without
// waiting out the drain's limit; a request that never ends is given up at
// that limit, and the program exits all the same.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cctype>
#include <future>

#include "testing/api_app.hpp"
#include "testing/server_process.hpp"
#include "testing/sign_in.hpp"
#include "testing/taldrin_program.hpp"

namespace td::taldrin {
namespace {

using namespace td::testing;

// One TCP connection to 127.0.0.1 spoken to byte by byte, so that a test
// controls when each part of a request is sent.
class Socket {
 public:
  explicit Socket(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // Only keeps a server that never answers from hanging the run.
    timeval limit{.tv_sec = 120, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      connect_error_ = errno;
  }
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int connect_error() const { return connect_error_; }

  void send(std::string_view bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // What arrives until `marker` has (or the connection ended).
  std::string read_until(std::string_view marker) {
    while (received_.find(marker) == std::string::npos && read_some()) {
    }
    std::string out = std::move(received_);
    received_.clear();
    return out;
  }
  // Everything until the server closes the connection.
  std::string read_all() {
    while (read_some()) {
    }
    std::string out = std::move(received_);
    received_.clear();
    return out;
  }

 private:
  bool read_some() {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    received_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  int connect_error_ = 0;
  std::string received_;
};

const std::string kPassword(ADMIN_PASSWORD);
const std::string kLoginBody = fmt::format(R"({{"username":"root","password":"{}"}})", kPassword);

class Drain : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    db_ = std::make_unique<TestDatabase>(migrated_database());
    init_admin(*db_);
  }

  // Serves on fresh ports and signs the administrator in; the session's
  // cookie header lands in `cookie_`.
  std::unique_ptr<ServerProcess> serve() {
    management_ = free_loopback_port();
    agent_ = free_loopback_port();
    write_server_config(management_, agent_);
    auto server = std::make_unique<ServerProcess>(
        TALDRIN_BINARY, std::vector<std::string>{"--config", config_.string(), "serve"},
        std::vector<std::string>{"DATABASE_URL=" + url_of(*db_), "NO_COLOR=1", "TALDRIN_LOG=info"});
    EXPECT_TRUE(server->wait_for("agent listener")) << server->output();
    cookie_ = sign_in_admin(fmt::format("http://127.0.0.1:{}", management_)).cookie;
    return server;
  }

  // A browser's change-event stream over HTTP/1.1, open with its head read.
  std::unique_ptr<Socket> open_event_stream() {
    auto stream = std::make_unique<Socket>(management_);
    stream->send("GET /api/v1/events HTTP/1.1\r\nHost: taldrin\r\n" + cookie_ + "\r\n\r\n");
    const std::string head = stream->read_until("\r\n\r\n");
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
    EXPECT_NE(head.find("text/event-stream"), std::string::npos) << head;
    EXPECT_NE(head.find("chunked"), std::string::npos) << head;
    return stream;
  }

  // The drain ran to its end, not to its limit.
  static void expect_drained(ServerProcess& server) {
    EXPECT_EQ(server.wait(), 0) << server.output();
    const std::string out = server.output();
    EXPECT_NE(out.find("shutting down: draining requests"), std::string::npos) << out;
    EXPECT_EQ(out.find("requests still running after"), std::string::npos) << out;
    EXPECT_EQ(out.find("a listener still holds the shutdown handle"), std::string::npos) << out;
  }

  std::unique_ptr<TestDatabase> db_;
  std::uint16_t management_ = 0;
  std::uint16_t agent_ = 0;
  std::string cookie_;
};

TEST_F(Drain, ASignalClosesTheListenersEndsStreamsAndFinishesRequestsInFlight) {
  // Both signals an operator sends stop the server the same way; the
  // second run serves the state the first left.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    auto server = serve();
    auto stream = open_event_stream();

    // A sign-in whose head the server has read (it asked for the body)
    // while the body has not come yet: a request in flight.
    Socket in_flight(management_);
    in_flight.send(fmt::format(
        "POST /api/v1/auth/local/login HTTP/1.1\r\nHost: taldrin\r\n"
        "Content-Type: application/json\r\nContent-Length: {}\r\nExpect: 100-continue\r\n\r\n",
        kLoginBody.size()));
    const std::string go_on = in_flight.read_until("\r\n\r\n");
    ASSERT_TRUE(go_on.starts_with("HTTP/1.1 100")) << go_on;

    // An idle keep-alive connection after one answer.
    Socket idle(management_);
    idle.send("GET /api/v1/health/live HTTP/1.1\r\nHost: taldrin\r\n\r\n");
    ASSERT_TRUE(idle.read_until("\r\n\r\n").starts_with("HTTP/1.1 200"));

    server->signal(sig);
    ASSERT_TRUE(server->wait_for("shutting down: draining requests")) << server->output();

    // The drain ends the stream rather than waiting for it; it starts
    // once the listeners are closed, so nothing new is served after it,
    // on either listener.
    stream->read_all();
    for (auto port : {management_, agent_}) {
      Socket late(port);
      EXPECT_EQ(late.connect_error(), ECONNREFUSED) << port;
      if (late.connect_error() == 0) {
        late.send("GET /api/v1/health/live HTTP/1.1\r\nHost: taldrin\r\n\r\n");
        EXPECT_EQ(late.read_all(), "") << port;
      }
    }

    // The request in flight is answered in full, and its connection
    // closed after it.
    in_flight.send(kLoginBody);
    std::string answer = in_flight.read_all();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 204")) << answer;
    for (char& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(answer.find("\r\nset-cookie: td_session="), std::string::npos) << answer;
    EXPECT_NE(answer.find("\r\nconnection: close\r\n"), std::string::npos) << answer;

    EXPECT_EQ(idle.read_all(), "");  // closed, no answer
    expect_drained(*server);
  }
}

TEST_F(Drain, AStreamEndedByTheDrainEndsWithItsLastChunk) {
  auto server = serve();
  auto stream = open_event_stream();
  server->signal(SIGTERM);
  // A clean end its client can tell from a broken connection.
  const std::string rest = stream->read_all();
  EXPECT_TRUE(rest.ends_with("0\r\n\r\n")) << '"' << rest << '"';
  expect_drained(*server);
}

// The same stream over HTTP/2 (cleartext, as a proxy in front would speak
// it): the drain ends it too, and does not run to its limit.
TEST_F(Drain, AnHttp2StreamIsEndedByTheDrain) {
  auto server = serve();
  struct Held {
    std::promise<void> head;
    bool head_seen = false;
    std::string headers;
  } held;
  auto ended = std::async(std::launch::async, [&] {
    CURL* c = curl_easy_init();
    const std::string url = fmt::format("http://127.0.0.1:{}/api/v1/events", management_);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
    curl_slist* headers = curl_slist_append(nullptr, cookie_.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(
        c, CURLOPT_HEADERFUNCTION,
        +[](char* data, std::size_t size, std::size_t n, void* out) -> std::size_t {
          auto* h = static_cast<Held*>(out);
          h->headers.append(data, size * n);
          if (!h->head_seen && std::string_view(data, size * n) == "\r\n") {
            h->head_seen = true;
            h->head.set_value();
          }
          return size * n;
        });
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &held);
    std::string body;
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_to_string);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 120'000L);  // only against a hang
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    CURLcode code = curl_easy_perform(c);
    curl_easy_cleanup(c);
    curl_slist_free_all(headers);
    if (!held.head_seen) held.head.set_value();
    return code;
  });
  held.head.get_future().wait();
  ASSERT_TRUE(held.headers.starts_with("HTTP/2 200")) << held.headers;

  server->signal(SIGTERM);
  const CURLcode code = ended.get();
  EXPECT_EQ(code, CURLE_OK) << curl_easy_strerror(code);
  expect_drained(*server);
}

// A request that never ends (its statement waits for a lock the test
// holds for as long as the server lives) does not keep the server up: the
// drain gives up on it, and the process ends after the rest of the stop.
TEST_F(Drain, ARequestThatNeverEndsDoesNotKeepAStoppingServerUp) {
  auto server = serve();
  auto pool = pool_on(*db_);
  auto holder = store::begin_platform_tx(pool);
  ASSERT_TRUE(holder) << holder.error().message;
  ASSERT_TRUE(holder->execute("LOCK TABLE change_set IN ACCESS EXCLUSIVE MODE"));

  Socket stuck(management_);
  stuck.send("GET /api/v1/change-sets HTTP/1.1\r\nHost: taldrin\r\n" + cookie_ + "\r\n\r\n");
  // Its statement waits for the lock.
  auto observer = pool_on(*db_);
  while (platform_value(observer,
                        "SELECT count(*)::text FROM pg_stat_activity WHERE datname = "
                        "current_database() AND wait_event_type = 'Lock'") == "0") {
  }

  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(), 0) << server->output();
  const std::string out = server->output();
  EXPECT_NE(out.find("requests still running after 30s; closing them"), std::string::npos) << out;
  EXPECT_NE(out.find("stopped with requests still running"), std::string::npos) << out;
  EXPECT_EQ(stuck.read_all(), "");
  holder->rollback();
}

}  // namespace
}  // namespace td::taldrin
