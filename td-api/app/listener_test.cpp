// The HTTP core in process on 127.0.0.1: HTTP/1.1, h2c and h2 over TLS,
// PROXY headers, client certificates, certificate reload, cancellation
// and draining, spoken to by libcurl and raw sockets.

#include "td-api/server/listener.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "td-api/http/body_stream.hpp"
#include "td-api/mgmt/system/routes.hpp"
#include "td-api/server/body_memory.hpp"
#include "td-api/server/body_spool.hpp"
#include "td-api/server/layers.hpp"
#include "td-api/server/time_limit.hpp"
#include "td-core/encoding.hpp"
#include "td-core/hash.hpp"
#include "td-core/uuid.hpp"
#include "testing/files.hpp"
#include "testing/log_capture.hpp"
#include "testing/raw_http.hpp"
#include "testing/test_pki.hpp"

namespace td::api::server {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace h2 = td::testing::h2;
using td::testing::RawClient;

// ---------------------------------------------------------------- client side

struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  long http_version = 0;
  std::string body;
  std::string headers;
};

struct ClientOptions {
  enum class Version { h1, h2c, h2tls } version = Version::h1;
  std::string method = "GET";
  std::string ca_pem;
  std::string client_cert_pem;
  std::string client_key_pem;
  long timeout_ms = 20'000;
  // The client goes away as soon as the body holds this text.
  std::string leave_after;
  // Sent as the request's body, whatever the method.
  std::optional<std::string> body;
};

size_t append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct Leaving {
  std::string* body;
  const std::string* after;
};

size_t append_until(char* data, size_t size, size_t n, void* out) {
  auto* leaving = static_cast<Leaving*>(out);
  leaving->body->append(data, size * n);
  return leaving->body->find(*leaving->after) == std::string::npos ? size * n : 0;
}

Reply fetch(const std::string& url, const ClientOptions& o = {}) {
  Reply r;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, o.method.c_str());
  if (o.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  Leaving leaving{&r.body, &o.leave_after};
  if (o.leave_after.empty()) {
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  } else {
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_until);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &leaving);
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, append);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  if (o.body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, o.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(o.body->size()));
  }
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, o.timeout_ms);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION,
                   o.version == ClientOptions::Version::h1    ? CURL_HTTP_VERSION_1_1
                   : o.version == ClientOptions::Version::h2c ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE
                                                              : CURL_HTTP_VERSION_2TLS);
  curl_blob ca{const_cast<char*>(o.ca_pem.data()), o.ca_pem.size(), CURL_BLOB_COPY};
  if (!o.ca_pem.empty()) curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
  curl_blob cert{const_cast<char*>(o.client_cert_pem.data()), o.client_cert_pem.size(),
                 CURL_BLOB_COPY};
  curl_blob key{const_cast<char*>(o.client_key_pem.data()), o.client_key_pem.size(),
                CURL_BLOB_COPY};
  if (!o.client_cert_pem.empty()) {
    curl_easy_setopt(c, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(c, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(c, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(c, CURLOPT_SSLKEYTYPE, "PEM");
  }
  r.code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &r.http_version);
  curl_easy_cleanup(c);
  return r;
}

std::string proxy_v2_ipv4(std::array<std::uint8_t, 4> source, std::uint16_t port) {
  std::string h = "\r\n\r\n";
  h.push_back('\0');
  h += "\r\nQUIT\n";
  h.push_back('\x21');
  h.push_back('\x11');
  h.push_back('\0');
  h.push_back('\x0c');
  for (auto b : source) h.push_back(static_cast<char>(b));
  h += std::string("\x0a\x00\x00\x01", 4);
  h.push_back(static_cast<char>(port >> 8));
  h.push_back(static_cast<char>(port & 0xFF));
  h += std::string("\x01\xbb", 2);
  return h;
}


// ---------------------------------------------------------------- server side

// What the test handlers share with the test body.
struct Probe {
  std::promise<void> slow_entered;
  std::promise<bool> wait_cancelled;
  // The slow handler's timer; the handler's frame owns it, so that it ends
  // with the server's io_context rather than with the probe.
  std::weak_ptr<asio::steady_timer> gate;
  std::promise<void> stream_dropped;
  // How many answers /made/big has made.
  std::atomic<int> answers_made{0};
};

// A body of pieces, each produced after a wait; `endless` then waits for
// ever. Tells the probe when it is dropped.
class PiecesStream final : public http::BodyStream {
 public:
  PiecesStream(std::vector<std::string> pieces, bool endless, std::shared_ptr<Probe> probe)
      : pieces_(std::move(pieces)), endless_(endless), probe_(std::move(probe)) {}
  ~PiecesStream() override {
    if (endless_) probe_->stream_dropped.set_value();
  }
  asio::awaitable<std::optional<std::string>> next() override {
    const bool last = next_ == pieces_.size();
    asio::steady_timer t(
        co_await asio::this_coro::executor,
        endless_ && last ? std::chrono::milliseconds(3'600'000) : std::chrono::milliseconds(1));
    co_await t.async_wait(asio::use_awaitable);
    if (last) co_return std::nullopt;
    co_return pieces_[next_++];
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
  bool endless_;
  std::shared_ptr<Probe> probe_;
};

http::Router test_router(const std::shared_ptr<Probe>& probe) {
  auto info = std::make_shared<mgmt::system::SystemInfo>();
  info->version = "9.9.9";
  info->commit = "abc";
  http::Router r = mgmt::system::system_routes(info);
  http::Operation op{.id = "echo", .tags = {"test"}};
  r.route("GET", "/echo/{name}", op, [](http::Request& req) -> asio::awaitable<http::Response> {
    std::string certs = req.client_certs ? std::to_string(req.client_certs->size()) : "0";
    co_return http::text_response(
        200, "peer=" + (req.peer ? req.peer->to_string() : "-") + " route=" + req.route +
                 " name=" + std::string(req.path_param("name").value_or("")) + " certs=" + certs +
                 " v=" + std::to_string(req.http_version));
  });
  r.route("POST", "/echo/{name}", op, [](http::Request& req) -> asio::awaitable<http::Response> {
    co_return http::text_response(200, "got " + std::to_string(req.body.size()));
  });
  // An answer of the size the query gives in KiB, at once or a moment
  // later.
  r.route("GET", "/big", op, [](http::Request& req) -> asio::awaitable<http::Response> {
    co_return http::text_response(200, std::string(std::stoul(req.query) << 10, 'b'));
  });
  // Made a moment after it starts, as most answers are, so that requests
  // that come together are all being made at once.
  r.route("GET", "/made/big", op, [probe](http::Request& req) -> asio::awaitable<http::Response> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    ++probe->answers_made;
    co_return http::text_response(200, std::string(std::stoul(req.query) << 10, 'b'));
  });
  r.route("GET", "/later/big", op, [](http::Request& req) -> asio::awaitable<http::Response> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
    co_return http::text_response(200, std::string(std::stoul(req.query) << 10, 'b'));
  });
  r.route("GET", "/slow", op, [probe](http::Request&) -> asio::awaitable<http::Response> {
    auto gate = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                     std::chrono::hours(1));
    probe->gate = gate;
    probe->slow_entered.set_value();
    co_await gate->async_wait(asio::as_tuple(asio::use_awaitable));
    co_return http::text_response(200, "slow done");
  });
  r.route("GET", "/stream", op, [probe](http::Request&) -> asio::awaitable<http::Response> {
    http::Response response;
    response.headers.set("content-type", "text/event-stream");
    response.stream =
        std::make_shared<PiecesStream>(std::vector<std::string>{"one ", "", "two"}, false, probe);
    co_return response;
  });
  // The stream of /stream, declared to be as long as the path says.
  r.route("GET", "/sized/{length}", op,
          [probe](http::Request& req) -> asio::awaitable<http::Response> {
            http::Response response;
            response.stream = std::make_shared<PiecesStream>(
                std::vector<std::string>{"one ", "", "two"}, false, probe);
            response.stream_length = std::stoull(std::string(req.path_param("length").value()));
            co_return response;
          });
  r.route("GET", "/large", op, [probe](http::Request&) -> asio::awaitable<http::Response> {
    http::Response response;
    response.stream = std::make_shared<PiecesStream>(
        std::vector<std::string>(8, std::string(1024 * 1024, 'x')), false, probe);
    response.stream_length = 8 * 1024 * 1024;
    co_return response;
  });
  r.route("GET", "/endless", op, [probe](http::Request&) -> asio::awaitable<http::Response> {
    http::Response response;
    response.headers.set("content-type", "text/event-stream");
    response.stream =
        std::make_shared<PiecesStream>(std::vector<std::string>{"first"}, true, probe);
    co_return response;
  });
  r.route("GET", "/wait", op, [probe](http::Request&) -> asio::awaitable<http::Response> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    probe->slow_entered.set_value();
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    probe->wait_cancelled.set_value(ec == asio::error::operation_aborted);
    co_return http::text_response(200, "waited");
  });
  return r;
}

class TestServer {
 public:
  explicit TestServer(ListenerOptions options, http::Router router)
      : work_(io_.get_executor()), strand_(asio::make_strand(io_)) {
    auto listener = Listener::bind(io_.get_executor(), "127.0.0.1:0");
    if (!listener) throw std::runtime_error(listener.error().message);
    port_ = listener->port();
    shutdown_ = ShutdownHandle::create();
    options.shutdown = shutdown_;
    options.router = std::make_shared<const http::Router>(std::move(router));
    asio::co_spawn(strand_, run_accept_loop(std::move(*listener), std::move(options)),
                   asio::bind_cancellation_slot(
                       stop_.slot(), [this](std::exception_ptr) { loop_done_.set_value(); }));
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~TestServer() {
    stop_accepting();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  std::string url(std::string_view path, bool tls = false) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
           std::string(path);
  }
  std::uint16_t port() const { return port_; }
  const std::shared_ptr<ShutdownHandle>& shutdown() const { return shutdown_; }
  asio::io_context& io() { return io_; }

  void stop_accepting() {
    if (stopped_) return;
    stopped_ = true;
    asio::post(strand_, [this] { stop_.emit(asio::cancellation_type::terminal); });
    loop_done_.get_future().wait();
  }
  std::future<bool> drain(std::chrono::seconds limit) {
    return asio::co_spawn(io_, shutdown_->drain(limit), asio::use_future);
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::cancellation_signal stop_;
  std::promise<void> loop_done_;
  bool stopped_ = false;
  std::shared_ptr<ShutdownHandle> shutdown_;
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

ListenerOptions plain() { return {}; }

// Names the caller its head's x-caller field gives, of the tenant its
// x-tenant field gives (none without it); without x-caller, nobody.
CallerNaming name_by_header() {
  return [](http::Request& head) -> asio::awaitable<void> {
    if (const auto caller = head.headers.get("x-caller"))
      head.extensions.insert(
          BodyCaller{std::string(*caller), std::string(head.headers.get("x-tenant").value_or(""))});
    co_return;
  };
}

// ---------------------------------------------------------------- tests

TEST(Listener, BindRefusesAnAddressWithoutAPortOrAHostWithoutAnAddress) {
  asio::io_context io;
  struct Case {
    const char* address;
    const char* message;
  };
  for (const Case& c : {Case{"nohost.invalid:18843",
                             "binding nohost.invalid:18843: could not resolve to any address"},
                        Case{"127.0.0.1", "binding 127.0.0.1: a port is needed (host:port)"}}) {
    auto bound = Listener::bind(io.get_executor(), c.address);
    ASSERT_FALSE(bound) << c.address;
    EXPECT_EQ(bound.error().message, c.message);
  }
}

TEST(Listener, ServesHttp11AndH2cWithTheSameRouter) {
  auto probe = std::make_shared<Probe>();
  TestServer server(plain(), test_router(probe));
  using V = ClientOptions::Version;
  for (V version : {V::h1, V::h2c}) {
    SCOPED_TRACE(version == V::h1 ? "HTTP/1.1" : "h2c");
    ClientOptions o;
    o.version = version;
    long expected_version = version == V::h1 ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2_0;
    std::string v = version == V::h1 ? "11" : "20";

    Reply live = fetch(server.url("/api/v1/health/live"), o);
    ASSERT_EQ(live.code, CURLE_OK);
    EXPECT_EQ(live.status, 200);
    EXPECT_EQ(live.body, "");
    EXPECT_EQ(live.http_version, expected_version);

    Reply version_info = fetch(server.url("/api/v1/version"), o);
    EXPECT_EQ(version_info.status, 200);
    EXPECT_EQ(
        version_info.body,
        R"({"version":"9.9.9","commit":"abc","postgres":null,"database_mode":"external",)"
        R"("modules":["telegraf","elastic-agent","taldrin-agent","vector","logstash","alloy"]})");
    EXPECT_NE(version_info.headers.find("content-type: application/json"), std::string::npos)
        << version_info.headers;

    Reply echo = fetch(server.url("/echo/a%20b?x=1"), o);
    EXPECT_EQ(echo.body.substr(echo.body.find(" route=")),
              " route=/echo/{name} name=a b certs=0 v=" + v);
    EXPECT_TRUE(echo.body.starts_with("peer=127.0.0.1:")) << echo.body;

    EXPECT_EQ(fetch(server.url("/nothing/here"), o).status, 404);
    o.method = "DELETE";
    Reply not_allowed = fetch(server.url("/echo/x"), o);
    EXPECT_EQ(not_allowed.status, 405);
    EXPECT_NE(not_allowed.headers.find("allow: GET,HEAD,POST"), std::string::npos)
        << not_allowed.headers;
    o.method = "HEAD";
    Reply head = fetch(server.url("/api/v1/version"), o);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
  }
}

// Requests of both protocols, several at once on the pool's threads, each
// with a wait inside its handler and under the time limit: what the handler
// logs is in its own request's span.
TEST(Listener, WhatAHandlerLogsIsInItsRequestsSpan) {
  testing::LogCapture log(log::Level::Info, /*show_spans=*/true);
  MetricsRegistry registry;
  http::Router router;
  router.route("GET", "/logged/{name}", {.id = "logged", .tags = {"test"}},
               [](http::Request& req) -> asio::awaitable<http::Response> {
                 auto executor = co_await asio::this_coro::executor;
                 asio::steady_timer t(executor, std::chrono::milliseconds(5));
                 co_await t.async_wait(asio::use_awaitable);
                 co_await asio::post(executor, asio::use_awaitable);
                 log::Logger("td_api").info("handled", {{"name", req.path_param("name").value()}});
                 co_return http::text_response(200, "ok");
               });
  router.layer(observe_request(std::make_shared<RouteMetrics>(registry)));
  router.layer(time_limit_layer(std::chrono::seconds(10)));
  TestServer server(plain(), std::move(router));
  using V = ClientOptions::Version;
  for (V version : {V::h1, V::h2c}) {
    SCOPED_TRACE(version == V::h1 ? "HTTP/1.1" : "h2c");
    const std::string tag = version == V::h1 ? "h1-" : "h2-";
    std::vector<std::future<Reply>> replies;
    for (int i = 0; i < 6; ++i) {
      replies.push_back(std::async(std::launch::async, [&server, version, tag, i] {
        ClientOptions o;
        o.version = version;
        return fetch(server.url("/logged/" + tag + std::to_string(i)), o);
      }));
    }
    std::map<std::string, std::string> ids;  // name → request id
    for (int i = 0; i < 6; ++i) {
      Reply reply = replies[i].get();
      ASSERT_EQ(reply.status, 200);
      const std::size_t at = reply.headers.find("x-request-id: ");
      ASSERT_NE(at, std::string::npos) << reply.headers;
      const std::size_t end = reply.headers.find('\r', at);
      ids[tag + std::to_string(i)] = reply.headers.substr(at + 14, end - at - 14);
    }
    const auto lines = log.lines_starting("info handled name=" + tag);
    ASSERT_EQ(lines.size(), 6u);
    for (const std::string& line : lines) {
      const std::string name = line.substr(18, tag.size() + 1);
      ASSERT_EQ(ids.count(name), 1u) << line;
      EXPECT_TRUE(line.ends_with(" [request request_id=" + ids[name] +
                                 " method=GET route=/logged/{name}]"))
          << line;
    }
  }
}

TEST(Listener, BodiesOverTheLimitAreRefusedBeforeTheHandler) {
  auto probe = std::make_shared<Probe>();
  ListenerOptions options;
  options.body_limit = 1000;
  TestServer server(std::move(options), test_router(probe));
  for (auto version : {ClientOptions::Version::h1, ClientOptions::Version::h2c}) {
    for (std::size_t size : {1000u, 1001u}) {
      CURL* c = curl_easy_init();
      std::string body(size, 'x'), out;
      std::string url = server.url("/echo/x");
      curl_easy_setopt(c, CURLOPT_URL, url.c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append);
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
      curl_easy_setopt(c, CURLOPT_HTTP_VERSION,
                       version == ClientOptions::Version::h1 ? CURL_HTTP_VERSION_1_1
                                                             : CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
      ASSERT_EQ(curl_easy_perform(c), CURLE_OK);
      long status = 0;
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
      curl_easy_cleanup(c);
      EXPECT_EQ(status, size == 1000 ? 200 : 413) << size;
      if (size == 1000) {
        EXPECT_EQ(out, "got 1000");
      }
    }
  }
}

// A body over the limit, sent whole without waiting for an interim
// answer (no Expect), as most clients send it: the 413 is answered at
// once, and the connection reads and drops the rest for a while before it
// closes, so that the client, still writing, reads the answer instead of
// a reset.
TEST(Listener, AClientStillSendingABodyOverTheLimitReadsIts413) {
  auto probe = std::make_shared<Probe>();
  ListenerOptions options;
  options.body_limit = std::size_t{1} << 20;
  TestServer server(std::move(options), test_router(probe));
  for (std::size_t mib : {2u, 17u}) {
    SCOPED_TRACE(mib);
    RawClient client(server.port());
    const std::size_t size = mib << 20;
    client.send("POST /echo/x HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) +
                "\r\n\r\n");
    const std::string piece(std::size_t{1} << 20, 'x');
    for (std::size_t sent = 0; sent < size; sent += piece.size())
      if (::send(client.fd(), piece.data(), piece.size(), MSG_NOSIGNAL) < 0) break;
    bool closed = false;
    const std::string answer = client.read_for(std::chrono::seconds(10), closed);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer.substr(0, 200);
  }
}

// Requests sent together in one write over HTTP/1.1 (bodies whole with
// their heads, a request without a body, a chunked body) and a body whose
// second half comes later: each handler gets its own body, in order.
TEST(Listener, PipelinedRequestsEachGetTheirOwnBody) {
  auto probe = std::make_shared<Probe>();
  TestServer server(plain(), test_router(probe));
  RawClient client(server.port());
  const auto post = [](std::string_view name, std::size_t size) {
    return "POST /echo/" + std::string(name) + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
           std::to_string(size) + "\r\n\r\n" + std::string(size, 'x');
  };
  client.send(post("a", 3) + post("b", 1500) + "GET /echo/c HTTP/1.1\r\nHost: x\r\n\r\n" +
              "POST /echo/d HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
              "2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n" +
              post("e", 0));
  const std::string answers = client.read_until("got 0");
  std::size_t at = 0;
  for (std::string_view expected : {"got 3", "got 1500", "name=c", "got 5", "got 0"}) {
    const auto found = answers.find(expected, at);
    ASSERT_NE(found, std::string::npos) << expected << " in " << answers;
    at = found;
  }
  client.send("POST /echo/f HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345");
  client.send("67890");
  EXPECT_NE(client.read_until("got 10").find("got 10"), std::string::npos);
}

// A head whose body the server cannot delimit, or whose Host is missing or
// doubled, is answered (400; 501 for a coding the server does not know)
// and the connection closed: the bytes after it, here a whole request of
// their own, are never served as the next request. A sound head on the
// same listener is served as before.
TEST(Listener, RequestsWhoseFramingOrHostCannotBeTrustedAreRefusedAndTheConnectionClosed) {
  auto probe = std::make_shared<Probe>();
  TestServer server(plain(), test_router(probe));
  const std::string smuggled = "GET /echo/smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const auto post = [&](std::string_view fields) {
    return "POST /echo/x HTTP/1.1\r\n" + std::string(fields) + "\r\n" + smuggled;
  };
  const auto length = "Content-Length: " + std::to_string(smuggled.size()) + "\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    int status;
    std::string detail;
  };
  const std::string not_chunked = "Transfer-Encoding does not end in chunked";
  const std::string unknown = "the server takes no transfer coding but chunked";
  const std::vector<Case> cases{
      {"identity", post("Host: x\r\nTransfer-Encoding: identity\r\n"), 400, not_chunked},
      {"gzip", post("Host: x\r\nTransfer-Encoding: gzip\r\n"), 400, not_chunked},
      {"deflate", post("Host: x\r\nTransfer-Encoding: deflate\r\n"), 400, not_chunked},
      {"chunked, identity", post("Host: x\r\nTransfer-Encoding: chunked, identity\r\n"), 400,
       not_chunked},
      {"gzip, identity", post("Host: x\r\nTransfer-Encoding: gzip, identity\r\n"), 400,
       not_chunked},
      {"gzip with a length", post("Host: x\r\nTransfer-Encoding: gzip\r\n" + length), 400,
       not_chunked},
      {"chunked in two fields, then gzip",
       post("Host: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked, gzip\r\n"), 400,
       not_chunked},
      {"chunked twice", post("Host: x\r\nTransfer-Encoding: chunked, chunked\r\n"), 400,
       not_chunked},
      {"chunked quoted", post("Host: x\r\nTransfer-Encoding: \"chunked\"\r\n"), 400,
       "Transfer-Encoding does not read"},
      {"an unknown coding", post("Host: x\r\nTransfer-Encoding: x-smuggle\r\n"), 501, unknown},
      {"gzip, then chunked", post("Host: x\r\nTransfer-Encoding: gzip, chunked\r\n"), 501,
       unknown},
      {"HTTP/1.0 with chunked",
       "POST /echo/x HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled, 400,
       "an HTTP/1.0 request has no Transfer-Encoding"},
      {"no Host", "GET /echo/x HTTP/1.1\r\n\r\n" + smuggled, 400,
       "an HTTP/1.1 request needs a Host field"},
      {"two Hosts", "GET /echo/x HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n" + smuggled, 400,
       "a request has at most one Host field"},
      {"two Hosts on HTTP/1.0", "GET /echo/x HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n", 400,
       "a request has at most one Host field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    client.send(c.bytes);
    bool closed = false;
    const std::string answer = client.read_for(std::chrono::seconds(10), closed);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.status))) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    // Nothing after the refusal: the smuggled request was not served.
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.detail)) << answer;
    EXPECT_EQ(answer.find("smuggled"), std::string::npos) << answer;
  }

  // Sound heads: chunked alone (in any case), an HTTP/1.0 request without
  // Host, an empty Host.
  for (std::string_view sound :
       {"POST /echo/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
        "POST /echo/x HTTP/1.0\r\nContent-Length: 2\r\n\r\nab",
        "POST /echo/x HTTP/1.1\r\nHost:\r\nContent-Length: 2\r\n\r\nab"}) {
    SCOPED_TRACE(sound);
    RawClient client(server.port());
    client.send(sound);
    const std::string answer = client.read_until("got 2");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_TRUE(answer.ends_with("got 2")) << answer;
  }
}

// What a request holds before or after its body (the head, a chunk line,
// the trailer section) keeps to max_header_bytes, each counted in the
// bytes sent; what passes it, or what the parser cannot hold (one field
// longer than its container takes, with a larger limit), is answered 400
// with what it passed and the connection closed, however the bytes
// arrive. Nothing one connection sends ends the process: the listener
// serves the next connection as before.
TEST(Listener, TheHeadChunkLinesAndTrailersOfARequestKeepToTheHeaderLimit) {
  auto probe = std::make_shared<Probe>();
  TestServer server(plain(), test_router(probe));
  ListenerOptions roomy = plain();
  roomy.limits.max_header_bytes = std::size_t{1} << 20;
  TestServer large(roomy, test_router(probe));
  const auto chunked = [](std::string_view path, std::string_view after_last) {
    return "POST " + std::string(path) +
           " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"a\"}\r\n0\r\n" +
           std::string(after_last) + "\r\n";
  };
  const auto fields = [](std::size_t count, std::size_t value) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
      out += "X-T" + std::to_string(i) + ": " + std::string(value, 'a') + "\r\n";
    return out;
  };
  // Field lines that, with the blank line that `chunked` puts after them,
  // make a trailer section of `size` bytes.
  const auto trailer_of = [](std::size_t size) {
    std::string out;
    const std::size_t want = size - 2;
    for (std::size_t i = 0; out.size() < want; ++i) {
      const std::string name = "X-T" + std::to_string(i) + ": ";
      const std::size_t left = want - out.size() - name.size() - 2;
      out += name + std::string(left > 200 ? 100 : left, 'a') + "\r\n";
    }
    return out;
  };
  const auto head = [](std::size_t value) {
    return "POST /echo/x HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nX-H: " +
           std::string(value, 'h') + "\r\n\r\nab";
  };
  struct Case {
    std::string name;
    TestServer* server;
    std::string bytes;
    std::string answer;  // the start of the answer
    std::string detail = {};  // the end of a refusal
  };
  const std::string head_refused = "the request head is larger than the server takes (65536 bytes)";
  const std::string trailer_refused =
      "the trailer section is larger than the server takes (65536 bytes)";
  const std::string line_refused = "a chunk line is larger than the server takes (65536 bytes)";
  const std::string field_refused =
      "a header field's name or value is longer than the server takes (65533 bytes)";
  // The echo's answer, or a refusal and the connection closed after it.
  const auto answer_of = [](RawClient& client, std::string_view expected) {
    if (expected == "HTTP/1.1 200") return client.read_until("\r\n\r\ngot ");
    bool closed = false;
    std::string answer = client.read_for(std::chrono::seconds(10), closed);
    EXPECT_TRUE(closed);
    return answer;
  };
  // The head's fixed part: "POST /echo/x HTTP/1.1" and the fields around
  // X-H, 60 bytes with their line ends and the blank line.
  const std::size_t head_fixed = 60;
  const std::vector<Case> cases{
      {"a 64 KiB trailer field", &server,
       chunked("/api/v1/version", "X-T: " + std::string(65536, 'a') + "\r\n"), "HTTP/1.1 400",
       trailer_refused},
      {"20,000 small trailer fields", &server, chunked("/echo/x", fields(20000, 100)),
       "HTTP/1.1 400", trailer_refused},
      {"trailers within the limit", &server, chunked("/echo/x", trailer_of(65535)), "HTTP/1.1 200"},
      {"trailers at the limit", &server, chunked("/echo/x", trailer_of(65536)), "HTTP/1.1 200"},
      {"trailers just past the limit", &server, chunked("/echo/x", trailer_of(65537)),
       "HTTP/1.1 400", trailer_refused},
      {"a chunk line at the limit", &server,
       "POST /echo/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;e=" +
           std::string(65530, 'e') + "\r\nabcde\r\n0\r\n\r\n",
       "HTTP/1.1 200"},
      {"a chunk extension past the limit", &server,
       "POST /echo/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;e=" +
           std::string(70000, 'e') + "\r\nabcde\r\n0\r\n\r\n",
       "HTTP/1.1 400", line_refused},
      {"a head at the limit", &server, head(65536 - head_fixed), "HTTP/1.1 200"},
      {"a head past the limit", &server, head(65536 - head_fixed + 1), "HTTP/1.1 400",
       head_refused},
      {"a head field longer than a field may be", &large, head(70000), "HTTP/1.1 400",
       field_refused},
      {"a trailer field longer than a field may be", &large,
       chunked("/echo/x", "X-T: " + std::string(70000, 'a') + "\r\n"), "HTTP/1.1 400",
       field_refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(c.server->port());
    client.send(c.bytes);
    const std::string answer = answer_of(client, c.answer);
    EXPECT_TRUE(answer.starts_with(c.answer)) << answer.substr(0, 200);
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.detail) || c.detail.empty()) << answer;
    // The listener goes on serving.
    EXPECT_EQ(fetch(c.server->url("/api/v1/health/live")).status, 200);
  }

  // The trailer section's judgement does not depend on how it arrives:
  // whole in one write after the rest of the request, or a byte at a time.
  const std::string start =
      "POST /echo/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"a\"}"
      "\r\n0\r\n";
  for (const auto& [size, expected] : std::vector<std::pair<std::size_t, std::string>>{
           {65535, "HTTP/1.1 200"}, {65536, "HTTP/1.1 200"}, {65537, "HTTP/1.1 400"}}) {
    const std::string section = trailer_of(size) + "\r\n";
    for (const bool bytewise : {false, true}) {
      SCOPED_TRACE(std::to_string(size) + (bytewise ? " bytes, a byte at a time" : " bytes at once"));
      RawClient client(server.port());
      client.send(start);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (bytewise) {
        for (char byte : section) client.send(std::string_view(&byte, 1));
      } else {
        client.send(section);
      }
      const std::string answer = answer_of(client, expected);
      EXPECT_TRUE(answer.starts_with(expected)) << answer.substr(0, 200);
    }
  }
}

// A chunked body whose last chunk and trailer section arrive a few bytes
// at a time is read as any other.
TEST(Listener, ALastChunkThatArrivesInPiecesIsRead) {
  auto probe = std::make_shared<Probe>();
  TestServer server(plain(), test_router(probe));
  RawClient client(server.port());
  client.send("POST /echo/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n");
  for (std::string_view piece : {"X", "-", "T: t\r", "\n", "\r", "\n"}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    client.send(piece);
  }
  const std::string answer = client.read_until("got 0");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_EQ(fetch(server.url("/api/v1/health/live")).status, 200);
}

// Trailer fields are never taken for header fields: the handler sees the
// head's fields alone.
TEST(Listener, TrailerFieldsAreNotHeaderFields) {
  auto probe = std::make_shared<Probe>();
  http::Router router = test_router(probe);
  http::Operation op{.id = "fields", .tags = {"test"}};
  router.route("POST", "/fields", op, [](http::Request& req) -> asio::awaitable<http::Response> {
    co_return http::text_response(200, std::string(req.headers.get("x-late").value_or("none")));
  });
  TestServer server(plain(), std::move(router));
  RawClient client(server.port());
  client.send(
      "POST /fields HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "2\r\nab\r\n0\r\nX-Late: trailer\r\n\r\n");
  const std::string answer = client.read_until("none");
  EXPECT_TRUE(answer.ends_with("\r\n\r\nnone")) << answer;
}

TEST(Listener, ProxyHeaderFromTrustedNetworkSetsPeerAndIsRefusedFromOthers) {
  const std::string request = "GET /echo/p HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  auto header = proxy_v2_ipv4({203, 0, 113, 7}, 4242);
  {
    auto probe = std::make_shared<Probe>();
    ListenerOptions options;
    options.trusted_proxies = {*IpNetwork::parse("127.0.0.0/8")};
    auto refused = std::make_shared<std::promise<std::string>>();
    auto said = std::make_shared<std::atomic<bool>>(false);
    options.events = [refused, said](EventLevel, std::string_view message,
                                     std::initializer_list<EventField> fields) {
      if (message == "PROXY header" && !said->exchange(true))
        refused->set_value(std::string(fields.begin()->value));
    };
    TestServer server(std::move(options), test_router(probe));

    RawClient with_header(server.port());
    with_header.send(header + request);
    std::string answer = with_header.read_all();
    EXPECT_NE(answer.find("peer=203.0.113.7:4242 route=/echo/{name}"), std::string::npos) << answer;

    // A trusted peer may also speak HTTP directly.
    RawClient direct(server.port());
    direct.send(request);
    answer = direct.read_all();
    EXPECT_NE(answer.find("peer=127.0.0.1:"), std::string::npos) << answer;

    // A header that ends inside its address block: the connection is closed.
    RawClient cut(server.port());
    cut.send(header.substr(0, 16 + 5));
    cut.close();
    EXPECT_EQ(refused->get_future().get(), "End of file");

    // A bad version closes the connection without an answer.
    std::string bad = header;
    bad[12] = '\x11';
    RawClient bad_version(server.port());
    bad_version.send(bad + request);
    EXPECT_EQ(bad_version.read_all(), "");
  }
  {
    auto probe = std::make_shared<Probe>();
    ListenerOptions options;
    options.trusted_proxies = {*IpNetwork::parse("10.0.0.0/8"), *IpNetwork::parse("::/0")};
    TestServer server(std::move(options), test_router(probe));
    RawClient untrusted(server.port());
    untrusted.send(header + request);
    std::string answer = untrusted.read_all();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
    EXPECT_EQ(answer.find("peer="), std::string::npos) << answer;
  }
}

class TlsListener : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("td-listener-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    cert_ = (dir_ / "cert.pem").string();
    key_ = (dir_ / "key.pem").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  void install(const testing::Pem& pem, long mtime) {
    for (auto [path, text] : {std::pair{cert_, pem.cert}, std::pair{key_, pem.key}}) {
      std::ofstream(path, std::ios::trunc) << text;
      timespec times[2] = {{mtime, 0}, {mtime, 0}};
      ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
  }

  fs::path dir_;
  std::string cert_, key_;
  testing::TestCa ca_{"listener test CA"};
};

TEST_F(TlsListener, NegotiatesH2OrHttp11AndPassesClientCertificates) {
  install(ca_.issue("127.0.0.1"), 1000);
  auto store = CertStore::load(cert_, key_);
  ASSERT_TRUE(store) << store.error().message;
  auto client = testing::TestCa::self_signed("agent-1");

  for (auto mode : {AgentClientAuth::request, AgentClientAuth::require, AgentClientAuth::none}) {
    SCOPED_TRACE(static_cast<int>(mode));
    auto probe = std::make_shared<Probe>();
    ListenerOptions options;
    options.tls = *agent_tls_config(*store, mode);
    TestServer server(std::move(options), test_router(probe));

    ClientOptions o;
    o.version = ClientOptions::Version::h2tls;
    o.ca_pem = ca_.cert_pem();
    o.client_cert_pem = client.cert;
    o.client_key_pem = client.key;
    Reply with_cert = fetch(server.url("/echo/c", true), o);
    ASSERT_EQ(with_cert.code, CURLE_OK) << curl_easy_strerror(with_cert.code);
    EXPECT_EQ(with_cert.http_version, CURL_HTTP_VERSION_2_0);
    EXPECT_TRUE(
        with_cert.body.ends_with(mode == AgentClientAuth::none ? "certs=0 v=20" : "certs=1 v=20"))
        << with_cert.body;

    ClientOptions bare;
    bare.version = ClientOptions::Version::h1;
    bare.ca_pem = ca_.cert_pem();
    Reply without = fetch(server.url("/echo/c", true), bare);
    if (mode == AgentClientAuth::require) {
      EXPECT_NE(without.code, CURLE_OK);
    } else {
      ASSERT_EQ(without.code, CURLE_OK) << curl_easy_strerror(without.code);
      EXPECT_EQ(without.http_version, CURL_HTTP_VERSION_1_1);
      EXPECT_TRUE(without.body.ends_with("certs=0 v=11")) << without.body;
    }
  }
}

TEST_F(TlsListener, APROXYHeaderPrecedesTheClientHello) {
  install(ca_.issue("127.0.0.1"), 1000);
  auto store = CertStore::load(cert_, key_);
  ASSERT_TRUE(store);
  auto probe = std::make_shared<Probe>();
  ListenerOptions options;
  options.tls = *agent_tls_config(*store, AgentClientAuth::request);
  options.trusted_proxies = {*IpNetwork::parse("127.0.0.1/32")};
  std::promise<std::string> handshake_error;
  std::atomic<bool> told{false};
  options.events = [&](EventLevel, std::string_view message,
                       std::initializer_list<EventField> fields) {
    if (message == "TLS handshake failed" && !told.exchange(true))
      handshake_error.set_value(fields.begin()->value);
  };
  TestServer server(std::move(options), test_router(probe));

  RawClient client(server.port());
  client.send(proxy_v2_ipv4({198, 51, 100, 20}, 5000));
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, client.fd());
  ASSERT_EQ(SSL_connect(ssl), 1);
  std::string request = "GET /echo/t HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  SSL_write(ssl, request.data(), static_cast<int>(request.size()));
  std::string answer;
  char buf[4096];
  int n;
  while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) answer.append(buf, static_cast<std::size_t>(n));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  EXPECT_NE(answer.find("peer=198.51.100.20:5000 route=/echo/{name}"), std::string::npos) << answer;

  // The address in the handshake event is the PROXY source.
  RawClient garbage(server.port());
  garbage.send(proxy_v2_ipv4({198, 51, 100, 21}, 6000) + "not a ClientHello");
  EXPECT_EQ(handshake_error.get_future().get(), "198.51.100.21:6000");
}

TEST_F(TlsListener, AReplacedCertificateIsServedWithoutARestart) {
  install(ca_.issue("127.0.0.1"), 1000);
  auto store = CertStore::load(cert_, key_);
  ASSERT_TRUE(store);
  auto probe = std::make_shared<Probe>();
  ListenerOptions options;
  options.tls = *management_tls_config(*store);
  TestServer server(std::move(options), test_router(probe));

  testing::TestCa next_ca("next CA");
  ClientOptions old_trust, new_trust;
  old_trust.ca_pem = ca_.cert_pem();
  new_trust.ca_pem = next_ca.cert_pem();
  EXPECT_EQ(fetch(server.url("/api/v1/health/live", true), old_trust).status, 200);
  EXPECT_NE(fetch(server.url("/api/v1/health/live", true), new_trust).code, CURLE_OK);

  // The reload task notices the new files and says so.
  std::promise<void> reloaded;
  std::atomic<bool> once{false};
  EventSink sink = [&](EventLevel, std::string_view message, std::initializer_list<EventField>) {
    if (message == "server certificate reloaded" && !once.exchange(true)) reloaded.set_value();
  };
  install(next_ca.issue("127.0.0.1"), 2000);
  // The reload task runs on a strand of its own, is cancelled on it, and has
  // ended before its cancellation signal goes out of scope.
  auto reload_strand = asio::make_strand(server.io());
  asio::cancellation_signal stop_reload;
  std::promise<void> reload_ended;
  asio::co_spawn(reload_strand, run_certificate_reload(*store, std::chrono::milliseconds(20), sink),
                 asio::bind_cancellation_slot(
                     stop_reload.slot(), [&](std::exception_ptr) { reload_ended.set_value(); }));
  reloaded.get_future().wait();

  Reply after = fetch(server.url("/api/v1/health/live", true), new_trust);
  EXPECT_EQ(after.code, CURLE_OK) << curl_easy_strerror(after.code);
  EXPECT_EQ(after.status, 200);
  EXPECT_NE(fetch(server.url("/api/v1/health/live", true), old_trust).code, CURLE_OK);
  asio::post(reload_strand, [&] { stop_reload.emit(asio::cancellation_type::terminal); });
  reload_ended.get_future().wait();
}

TEST(Listener, AnInFlightRequestFinishesDuringTheDrainAndIdleConnectionsClose) {
  using V = ClientOptions::Version;
  for (V version : {V::h1, V::h2c}) {
    SCOPED_TRACE(version == V::h1 ? "HTTP/1.1" : "h2c");
    auto probe = std::make_shared<Probe>();
    TestServer server(plain(), test_router(probe));

    // An idle keep-alive connection, one request answered.
    RawClient idle(server.port());
    idle.send("GET /api/v1/health/live HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(idle.read_until("\r\n\r\n").starts_with("HTTP/1.1 200"));

    ClientOptions o;
    o.version = version;
    auto slow = std::async(std::launch::async, [&] { return fetch(server.url("/slow"), o); });
    probe->slow_entered.get_future().wait();

    server.stop_accepting();
    EXPECT_EQ(server.shutdown().use_count(), 1);  // the loop let go of the handle
    EXPECT_FALSE(RawClient(server.port()).connected());

    auto drained = server.drain(std::chrono::seconds(60));
    EXPECT_EQ(idle.read_all(), "");  // closed by the drain, no answer
    asio::post(server.io(), [gate = probe->gate] {
      if (auto g = gate.lock()) g->cancel();
    });

    Reply reply = slow.get();
    EXPECT_EQ(reply.code, CURLE_OK);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "slow done");
    EXPECT_TRUE(drained.get());
    EXPECT_EQ(server.shutdown()->open_connections(), 0u);
  }
}

// One wait serves every phase of a kept connection: after requests
// answered within their times, a head that stops halfway is still answered
// 408 after the header time (not the idle time), and a connection left
// idle still closes after the idle time.
TEST(Listener, EachPhaseOfAKeptConnectionKeepsToItsOwnTime) {
  auto probe = std::make_shared<Probe>();
  const auto answered = [](RawClient& client, std::string_view name) {
    client.send("GET /echo/" + std::string(name) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    return client.read_until("v=11");
  };
  {
    ListenerOptions options = plain();
    options.limits.header_timeout = std::chrono::milliseconds(300);
    options.limits.idle_timeout = std::chrono::seconds(60);
    TestServer server(options, test_router(probe));
    RawClient client(server.port());
    for (std::string_view name : {"a", "b", "c"})
      EXPECT_TRUE(answered(client, name).starts_with("HTTP/1.1 200")) << name;
    // Past the first head's time: the wait fired while the connection was
    // idle, and waits for the idle time now.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(answered(client, "d").starts_with("HTTP/1.1 200"));
    const auto started = std::chrono::steady_clock::now();
    client.send("GET /echo/e HTTP/1.1\r\nHo");
    EXPECT_TRUE(client.read_all().starts_with("HTTP/1.1 408"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  }
  {
    ListenerOptions options = plain();
    options.limits.header_timeout = std::chrono::milliseconds(100);
    options.limits.idle_timeout = std::chrono::milliseconds(400);
    TestServer server(options, test_router(probe));
    RawClient client(server.port());
    EXPECT_TRUE(answered(client, "a").starts_with("HTTP/1.1 200"));
    EXPECT_TRUE(answered(client, "b").starts_with("HTTP/1.1 200"));
    EXPECT_EQ(client.read_all(), "");  // closed, no answer
  }
}

// The time limit over HTTP/1.1 is kept by the connection: a handler past
// it is cancelled and answered 504 without a body, and the connection goes
// on with its next request as if nothing had been cancelled.
TEST(Listener, AHandlerPastItsTimeIs504AndTheConnectionGoesOn) {
  auto probe = std::make_shared<Probe>();
  http::Router router = test_router(probe);
  router.layer(time_limit_layer(std::chrono::milliseconds(200)));
  TestServer server(plain(), std::move(router));
  RawClient client(server.port());
  client.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string late = client.read_until("\r\n\r\n");
  EXPECT_TRUE(late.starts_with("HTTP/1.1 504")) << late;
  EXPECT_NE(late.find("Content-Length: 0"), std::string::npos) << late;
  EXPECT_TRUE(probe->wait_cancelled.get_future().get());
  for (std::string_view name : {"a", "b"}) {
    client.send("GET /echo/" + std::string(name) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(client.read_until("v=11").starts_with("HTTP/1.1 200")) << name;
  }
}

TEST(Listener, ARequestIsCancelledWhenItsClientGoesAway) {
  {
    auto probe = std::make_shared<Probe>();
    TestServer server(plain(), test_router(probe));
    RawClient client(server.port());
    client.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
    probe->slow_entered.get_future().wait();
    client.close();
    EXPECT_TRUE(probe->wait_cancelled.get_future().get());
  }
  {
    // HTTP/2: the client gives up (its own time-out) and the stream's
    // handler is cancelled.
    auto probe = std::make_shared<Probe>();
    TestServer server(plain(), test_router(probe));
    ClientOptions o;
    o.version = ClientOptions::Version::h2c;
    o.timeout_ms = 300;
    Reply r = fetch(server.url("/wait"), o);
    EXPECT_EQ(r.code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_TRUE(probe->wait_cancelled.get_future().get());
  }
}

TEST(Listener, StreamedBodiesArriveAsProducedAndEndWithTheirClient) {
  using V = ClientOptions::Version;
  for (V version : {V::h1, V::h2c}) {
    SCOPED_TRACE(version == V::h1 ? "HTTP/1.1" : "h2c");
    auto probe = std::make_shared<Probe>();
    TestServer server(plain(), test_router(probe));
    ClientOptions o;
    o.version = version;
    Reply whole = fetch(server.url("/stream"), o);
    EXPECT_EQ(whole.code, CURLE_OK);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, "one two");
    EXPECT_EQ(whole.headers.find("content-length"), std::string::npos) << whole.headers;
    // A stream of known length carries it, and is cut when it misses it.
    Reply sized = fetch(server.url("/sized/7"), o);
    EXPECT_EQ(sized.code, CURLE_OK);
    EXPECT_EQ(sized.body, "one two");
    std::string head = sized.headers;
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(head.find("content-length: 7\r\n"), std::string::npos) << sized.headers;
    // Short of its length, or past it: the client sees the answer broken
    // off, never a whole one.
    Reply short_one = fetch(server.url("/sized/9"), o);
    EXPECT_NE(short_one.code, CURLE_OK);
    EXPECT_EQ(short_one.body, "one two");
    Reply long_one = fetch(server.url("/sized/5"), o);
    EXPECT_NE(long_one.code, CURLE_OK);
    EXPECT_EQ(long_one.body, "one ");
    // Pieces larger than what a stream holds unsent still all arrive.
    Reply large = fetch(server.url("/large"), o);
    EXPECT_EQ(large.code, CURLE_OK);
    EXPECT_EQ(large.body, std::string(8 * 1024 * 1024, 'x'));
    o.method = "HEAD";
    EXPECT_EQ(fetch(server.url("/stream"), o).body, "");
  }
  {
    // The client leaves while the stream waits for its next piece.
    auto probe = std::make_shared<Probe>();
    TestServer server(plain(), test_router(probe));
    RawClient client(server.port());
    client.send("GET /endless HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(client.read_until("first").find("first"), std::string::npos);
    client.close();
    EXPECT_EQ(probe->stream_dropped.get_future().wait_for(std::chrono::seconds(30)),
              std::future_status::ready);
  }
  {
    auto probe = std::make_shared<Probe>();
    TestServer server(plain(), test_router(probe));
    ClientOptions o;
    o.version = ClientOptions::Version::h2c;
    o.leave_after = "first";
    Reply r = fetch(server.url("/endless"), o);
    EXPECT_EQ(r.code, CURLE_WRITE_ERROR);
    EXPECT_EQ(r.body, "first");
    EXPECT_EQ(probe->stream_dropped.get_future().wait_for(std::chrono::seconds(30)),
              std::future_status::ready);
  }
}

// Until `done` holds, looked at every few milliseconds; false when
// `limit` passes first.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Answers the client never takes: pipelined HTTP/1.1 requests whose
// answers are never read, an HTTP/2 client that reads nothing, and one
// that keeps every stream's window shut. The first two connections are
// closed once the socket has taken nothing for the write time; the third's
// streams are reset then, after which it idles out. A drain then finds no
// connection left: nothing of theirs is held any more.
TEST(Listener, AnswersNeverReadEndTheirStreamsOrConnections) {
  struct Case {
    std::string name;
    std::string bytes;
    bool reads_frames;
  };
  std::string pipelined;
  for (int i = 0; i < 32; ++i) pipelined += "GET /big?1024 HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::uint32_t widest = 0x7FFFFFFF;
  const std::vector<Case> cases{
      {"HTTP/1.1, pipelined, nothing read", pipelined, false},
      {"HTTP/2, nothing read",
       h2::preface(widest) + h2::window_update(0, widest - 65535) +
           h2::request(1, "GET", "/big?32768", true),
       false},
      {"HTTP/2, windows shut",
       h2::preface(0) + h2::request(1, "GET", "/big?256", true) +
           h2::request(3, "GET", "/big?256", true),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto probe = std::make_shared<Probe>();
    ListenerOptions options = plain();
    options.limits.write_timeout = std::chrono::milliseconds(300);
    options.limits.idle_timeout = std::chrono::milliseconds(300);
    TestServer server(options, test_router(probe));
    RawClient client(server.port(), 4096);
    client.send(c.bytes);
    ASSERT_TRUE(wait_until([&] { return server.shutdown()->open_connections() == 1; }));
    if (c.reads_frames) {
      bool closed = false;
      std::string bytes = client.read_for(std::chrono::seconds(10), closed);
      EXPECT_TRUE(closed);
      std::map<std::uint32_t, std::uint32_t> resets;
      bool goaway = false;
      for (const auto& f : h2::take_frames(bytes)) {
        if (f.type == h2::RST_STREAM) resets[f.stream] = f.error();
        goaway = goaway || f.type == h2::GOAWAY;
      }
      EXPECT_EQ(resets, (std::map<std::uint32_t, std::uint32_t>{{1, h2::CANCEL}, {3, h2::CANCEL}}));
      EXPECT_TRUE(goaway);
    }
    EXPECT_TRUE(server.drain(std::chrono::seconds(10)).get());
    EXPECT_EQ(server.shutdown()->open_connections(), 0u);
  }
}

// What an HTTP/2 client on a raw socket takes: it answers each DATA
// frame with window updates for its stream and the connection (when
// `reading`), opens the window of each answer whose head comes (when
// `opening`), and keeps the bodies, ends and resets of its streams.
struct H2Reader {
  RawClient& client;
  bool reading = false;
  std::uint32_t opening = 0;
  std::string bytes;
  std::map<std::uint32_t, std::size_t> received;
  std::set<std::uint32_t> heads, ended;
  // Each answer's status, when its head gives it as an indexed field (200,
  // 404, ...); 0 for the others (503).
  std::map<std::uint32_t, int> status;
  std::map<std::uint32_t, std::uint32_t> resets;
  std::optional<std::uint32_t> goaway;
  bool closed = false;

  // Reads until `done` holds (true) or the connection closes or a bounded
  // wait passes (false).
  bool until(const std::function<bool()>& done,
             std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (closed || std::chrono::steady_clock::now() >= end) return false;
      bytes += client.read_for(std::chrono::milliseconds(50), closed);
      std::string out;
      for (const auto& f : h2::take_frames(bytes)) {
        if (f.type == h2::HEADERS) {
          if (!heads.contains(f.stream)) status[f.stream] = h2::indexed_status(f.payload);
          heads.insert(f.stream);
          if (opening > 0) out += h2::window_update(f.stream, opening);
        }
        if (f.type == h2::DATA) {
          received[f.stream] += f.payload.size();
          if (reading && !f.payload.empty())
            out += h2::window_update(f.stream, static_cast<std::uint32_t>(f.payload.size())) +
                   h2::window_update(0, static_cast<std::uint32_t>(f.payload.size()));
        }
        if ((f.type == h2::DATA || f.type == h2::HEADERS) && (f.flags & h2::END_STREAM) != 0)
          ended.insert(f.stream);
        if (f.type == h2::RST_STREAM) resets[f.stream] = f.error();
        if (f.type == h2::GOAWAY) goaway = f.error();
      }
      if (!out.empty()) client.send(out);
    }
    return true;
  }
};

// A client that reads every byte, but no faster than its windows let the
// answers come, gets every answer whole however many it asks for at once:
// answers past the connection's bound of unsent bytes wait, and none is
// reset.
TEST(Listener, AnHttp2ClientThatReadsSlowlyGetsEveryAnswer) {
  auto probe = std::make_shared<Probe>();
  ListenerOptions options = plain();
  options.limits.max_unsent_bytes = 256 << 10;
  TestServer server(options, test_router(probe));
  RawClient client(server.port());
  std::string out = h2::preface(65535);
  for (std::uint32_t id = 1; id <= 15; id += 2) out += h2::request(id, "GET", "/big?256", true);
  client.send(out);
  H2Reader reader{.client = client, .reading = true};
  EXPECT_TRUE(reader.until([&] { return reader.ended.size() + reader.resets.size() == 8; }));
  EXPECT_TRUE(reader.resets.empty());
  EXPECT_FALSE(reader.goaway) << *reader.goaway;
  EXPECT_FALSE(reader.closed);
  for (std::uint32_t id = 1; id <= 15; id += 2) {
    EXPECT_EQ(reader.received[id], std::size_t{256} << 10) << id;
    EXPECT_EQ(reader.ended.count(id), 1u) << id;
  }
}

// A client that keeps every window shut has about the connection's bound
// of answers made for it, not one for every request it sends: the others
// wait, neither made nor reset, and are made as the client takes answers.
TEST(Listener, AnHttp2ConnectionMakesNoMoreAnswersThanItsBoundHoldsForAClientThatTakesNone) {
  auto probe = std::make_shared<Probe>();
  ListenerOptions options = plain();
  options.limits.max_unsent_bytes = 512 << 10;
  options.limits.write_timeout = std::chrono::seconds(60);
  TestServer server(options, test_router(probe));
  RawClient client(server.port());
  std::string out = h2::preface(0);
  for (std::uint32_t id = 1; id <= 79; id += 2) out += h2::request(id, "GET", "/made/big?64", true);
  client.send(out);

  // Answers are made until they hold the bound (eight of them), at most
  // sixteen at once (a small answer being made counts as a sixteenth of
  // the bound); then no more are made.
  H2Reader reader{.client = client};
  const auto made = [&] { return static_cast<std::size_t>(probe->answers_made.load()); };
  ASSERT_TRUE(reader.until([&] { return made() >= 8 && reader.heads.size() == made(); }))
      << reader.heads.size() << " heads, " << made() << " made";
  const std::size_t held = made();
  EXPECT_FALSE(reader.until([&] { return made() > held || !reader.resets.empty(); },
                            std::chrono::milliseconds(300)));
  EXPECT_LE(made(), 16u);
  EXPECT_EQ(reader.heads.size(), made());

  // Taken, they make room for the rest, which all come whole.
  client.send(h2::window_update(0, 40 * (64 << 10)));
  for (std::uint32_t id : reader.heads) client.send(h2::window_update(id, 64 << 10));
  reader.opening = 64 << 10;
  EXPECT_TRUE(reader.until([&] { return reader.ended.size() + reader.resets.size() == 40; }));
  EXPECT_TRUE(reader.resets.empty());
  for (std::uint32_t id = 1; id <= 79; id += 2) EXPECT_EQ(reader.received[id], 64u << 10) << id;
  EXPECT_EQ(probe->answers_made.load(), 40);
}

// However large the answers a client that takes none asks for, its
// connection holds about its bound: an answer being made counts as what
// its route's answers have been (half the bound for a route not yet
// answered), so answers of 464 KiB under a bound of 1 MiB are made two at
// a time, not sixteen. The listener's own count of the answer bytes held
// says so; taken, the rest come whole, as before.
TEST(Listener, AnHttp2ConnectionHoldsAboutItsBoundWhateverTheSizeOfItsAnswers) {
  auto probe = std::make_shared<Probe>();
  constexpr std::size_t kBound = 1 << 20;
  constexpr std::size_t kAnswer = 464 << 10;
  ListenerOptions options = plain();
  options.limits.max_unsent_bytes = kBound;
  options.limits.write_timeout = std::chrono::seconds(60);
  auto answers = std::make_shared<AnswerMemory>();
  options.answers = answers;
  TestServer server(options, test_router(probe));
  const auto made = [&] { return static_cast<std::size_t>(probe->answers_made.load()); };

  // Two connections, one after the other: the second finds the route's
  // size known.
  std::size_t before = 0;
  for (int connection = 0; connection < 2; ++connection) {
    SCOPED_TRACE(connection);
    RawClient client(server.port());
    std::string out = h2::preface(0);
    for (std::uint32_t id = 1; id <= 79; id += 2)
      out += h2::request(id, "GET", "/made/big?464", true);
    client.send(out);
    H2Reader reader{.client = client};
    ASSERT_TRUE(reader.until([&] { return made() > before && reader.heads.size() == made() - before; }));
    EXPECT_FALSE(reader.until([&] { return made() - before > 2 || !reader.resets.empty(); },
                              std::chrono::milliseconds(300)));
    EXPECT_LE(made() - before, 2u);
    EXPECT_LE(answers->unsent(), kBound);
    EXPECT_EQ(answers->unsent(), (made() - before) * kAnswer);

    client.send(h2::window_update(0, 40 * kAnswer));
    for (std::uint32_t id : reader.heads) client.send(h2::window_update(id, kAnswer));
    reader.opening = kAnswer;
    EXPECT_TRUE(reader.until([&] { return reader.ended.size() + reader.resets.size() == 40; }));
    EXPECT_TRUE(reader.resets.empty());
    for (std::uint32_t id = 1; id <= 79; id += 2) EXPECT_EQ(reader.received[id], kAnswer) << id;
    EXPECT_EQ(made() - before, 40u);
    before = made();
  }
  EXPECT_TRUE(wait_until([&] { return answers->unsent() == 0; }));
}

// What all HTTP/2 connections hold of answers their clients do not take,
// with the answers being made, has one bound however many connections
// there are: connections that read nothing, one after another, each ask
// for an answer of 300 KiB (past each connection's own bound of 64 KiB);
// answers are made while the bound of all of them (1 MiB) has room for
// one more of the route's size, and the rest are refused before they are
// made (each still answered). Once those connections are gone, answers are
// made again.
TEST(Listener, ConnectionsThatTakeNothingHoldNoMoreThanTheBoundOfAllTheirAnswers) {
  auto probe = std::make_shared<Probe>();
  constexpr std::size_t kTotal = 1 << 20;
  constexpr std::size_t kAnswer = 300 << 10;
  ListenerOptions options = plain();
  options.limits.max_unsent_bytes = 64 << 10;
  options.limits.write_timeout = std::chrono::seconds(60);
  // Each connection a caller of its own: no share holds them back.
  options.name_caller = name_by_header();
  auto answers = std::make_shared<AnswerMemory>(kTotal);
  options.answers = answers;
  TestServer server(options, test_router(probe));
  const auto made = [&] { return static_cast<std::size_t>(probe->answers_made.load()); };

  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    auto& client = *clients.emplace_back(std::make_unique<RawClient>(server.port()));
    client.send(h2::preface(0) + h2::request(1, "GET", "/made/big?300", true,
                                             {{"x-caller", std::to_string(i)}}));
    H2Reader reader{.client = client};
    EXPECT_TRUE(reader.until([&] { return reader.heads.contains(1); }));
    EXPECT_LE(answers->unsent() + answers->making(), kTotal);
  }
  // The first three fit (the first one alone, while its size was not yet
  // known): 900 KiB.
  EXPECT_EQ(made(), kTotal / kAnswer);
  EXPECT_GE(answers->unsent(), made() * kAnswer);
  EXPECT_LE(answers->unsent(), kTotal);

  // An answer within a connection's own bound is made all the same: that
  // bound holds it.
  {
    RawClient small(server.port());
    small.send(h2::preface(65535) + h2::request(1, "GET", "/big?1", true));
    H2Reader reader{.client = small};
    ASSERT_TRUE(reader.until([&] { return reader.ended.contains(1); }));
    EXPECT_EQ(reader.received[1], std::size_t{1} << 10);
  }

  clients.clear();
  EXPECT_TRUE(wait_until([&] { return answers->unsent() == 0; }));
  RawClient again(server.port());
  again.send(h2::preface(0) + h2::request(1, "GET", "/made/big?300", true));
  H2Reader reader{.client = again};
  EXPECT_TRUE(reader.until([&] { return reader.heads.contains(1); }));
  EXPECT_EQ(made(), kTotal / kAnswer + 1);
}

// The first answers of a route, all being made before any of them tells
// how large the route's answers are, keep to the bound of all connections
// too: ten connections that take nothing (each a caller of its own) ask
// for an answer of 300 KiB of a route that has not answered yet, and all
// ten are being made at once; once made, the three that the bound (1 MiB)
// has room for are held, and the other requests are refused (503) instead
// of their answers held.
TEST(Listener, TheFirstAnswersOfARouteKeepToTheBoundOfAllConnections) {
  auto probe = std::make_shared<Probe>();
  constexpr std::size_t kTotal = 1 << 20;
  constexpr std::size_t kAnswer = 300 << 10;
  constexpr int kConnections = 10;
  auto open = std::make_shared<std::atomic<bool>>(false);
  auto entered = std::make_shared<std::atomic<int>>(0);
  http::Router routes = test_router(probe);
  routes.route("GET", "/gated", {.id = "gated", .tags = {"test"}},
               [open, entered](http::Request&) -> asio::awaitable<http::Response> {
                 ++*entered;
                 asio::steady_timer t(co_await asio::this_coro::executor);
                 while (!open->load()) {
                   t.expires_after(std::chrono::milliseconds(2));
                   co_await t.async_wait(asio::use_awaitable);
                 }
                 co_return http::text_response(200, std::string(kAnswer, 'g'));
               });
  ListenerOptions options = plain();
  options.limits.max_unsent_bytes = 64 << 10;
  options.limits.write_timeout = std::chrono::seconds(60);
  options.name_caller = name_by_header();
  auto answers = std::make_shared<AnswerMemory>(kTotal);
  options.answers = answers;
  TestServer server(options, std::move(routes));

  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kConnections; ++i) {
    auto& client = *clients.emplace_back(std::make_unique<RawClient>(server.port()));
    client.send(h2::preface(0) +
                h2::request(1, "GET", "/gated", true, {{"x-caller", std::to_string(i)}}));
  }
  ASSERT_TRUE(wait_until([&] { return entered->load() == kConnections; }));
  EXPECT_LE(answers->unsent() + answers->making(), kTotal);
  open->store(true);

  int held = 0, refused = 0;
  for (auto& client : clients) {
    H2Reader reader{.client = *client};
    ASSERT_TRUE(reader.until([&] { return reader.heads.contains(1); }));
    (reader.status[1] == 200 ? held : refused) += 1;
  }
  // Two at least: the answers still being made when the second is made
  // hold 32 KiB each (half the connection's bound), so the third may find
  // no room.
  EXPECT_GE(held, 2);
  EXPECT_LE(held, static_cast<int>(kTotal / kAnswer));
  EXPECT_EQ(refused, kConnections - held);
  EXPECT_LE(answers->unsent() + answers->making(), kTotal);
  EXPECT_GE(answers->unsent(), held * kAnswer);
}

// What connections that take nothing hold is shared out by tenant, then
// caller: one tenant's callers, on connections that read nothing, ask for
// answers of 300 KiB until they hold their tenant's share of the bound of
// all connections (half of 1 MiB), past which theirs are refused; another
// tenant's answer of the same route is then made at once, and so is one
// for a client that names no caller (a share of its own).
TEST(Listener, OneTenantsConnectionsThatTakeNothingLeaveAnotherTenantsAnswerMade) {
  auto probe = std::make_shared<Probe>();
  constexpr std::size_t kTotal = 1 << 20;
  constexpr std::size_t kAnswer = 300 << 10;
  ListenerOptions options = plain();
  options.limits.max_unsent_bytes = 64 << 10;
  options.limits.write_timeout = std::chrono::seconds(60);
  options.name_caller = name_by_header();
  auto answers = std::make_shared<AnswerMemory>(kTotal);
  options.answers = answers;
  TestServer server(options, test_router(probe));
  const auto ask = [&](RawClient& client, std::uint32_t window,
                       std::vector<std::pair<std::string, std::string>> fields) {
    client.send(h2::preface(window) + h2::request(1, "GET", "/made/big?300", true, fields));
    H2Reader reader{.client = client};
    EXPECT_TRUE(reader.until([&] { return reader.heads.contains(1); }));
    return reader.status[1];
  };

  std::vector<std::unique_ptr<RawClient>> heavy;
  std::vector<int> statuses;
  for (int i = 0; i < 4; ++i) {
    auto& client = *heavy.emplace_back(std::make_unique<RawClient>(server.port()));
    statuses.push_back(
        ask(client, 0, {{"x-caller", i % 2 == 0 ? "viewer" : "admin"}, {"x-tenant", "acme"}}));
  }
  // The first alone; the others would pass the tenant's share.
  EXPECT_EQ(statuses, (std::vector<int>{200, 0, 0, 0}));
  // (Its refusals, a few bytes each, are its own too.)
  EXPECT_GE(answers->held_by_tenant("acme"), kAnswer);
  EXPECT_LE(answers->held_by_tenant("acme"), answers->share());

  RawClient other(server.port());
  EXPECT_EQ(ask(other, 0, {{"x-caller", "beta-admin"}, {"x-tenant", "beta"}}), 200);
  RawClient scraper(server.port());
  EXPECT_EQ(ask(scraper, 0, {}), 200);
  EXPECT_LE(answers->unsent() + answers->making(), kTotal);
  EXPECT_EQ(answers->held_by_tenant("beta"), kAnswer);
  EXPECT_EQ(answers->held_by("client 127.0.0.1"), kAnswer);
}

// A route whose admission judges the head first: a request it refuses is
// answered by the handler at once with its body unread and nothing
// spooled, however large the body it announces; HTTP/1.1 then closes the
// connection, HTTP/2 resets the stream after its answer while the
// connection's other streams go on. One it lets in is spooled as before.
TEST(Listener, ARequestRefusedByItsHeadCheckIsAnsweredWithItsBodyUnread) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("td-head-check-" + core::Uuid::v7().to_string());
  std::filesystem::create_directories(dir);
  const auto spooled_files = [&] {
    return std::distance(std::filesystem::directory_iterator(dir),
                         std::filesystem::directory_iterator());
  };
  auto probe = std::make_shared<Probe>();
  http::Router routes = test_router(probe);
  routes.route("POST", "/checked", {.id = "checked", .tags = {"test"}},
               [](http::Request& r) -> asio::awaitable<http::Response> {
                 if (r.extensions.get<UnreadBody>())
                   co_return http::text_response(403, "unread " + std::to_string(r.body.size()));
                 const auto* spooled = r.extensions.get<SpooledBody>();
                 co_return http::text_response(
                     200, "spooled " + std::to_string(spooled ? spooled->spool->size() : 0));
               });
  ListenerOptions options = plain();
  options.body_policy = [dir](std::string_view, std::string_view path) {
    BodyAdmission admission{.limit = std::size_t{1} << 30};
    if (path != "/checked") return admission;
    admission.spool_dir = dir;
    admission.admit_head = [](http::Request& head) -> asio::awaitable<bool> {
      co_return head.headers.contains("x-let-in");
    };
    return admission;
  };
  TestServer server(options, std::move(routes));

  // HTTP/1.1: a gibibyte announced by its length or in chunks, a few bytes sent.
  for (const char* framing : {"Content-Length: 1073741824", "Transfer-Encoding: chunked"}) {
    SCOPED_TRACE(framing);
    RawClient client(server.port());
    client.send(fmt::format("POST /checked HTTP/1.1\r\nHost: x\r\n{}\r\n\r\n", framing));
    client.send(std::string_view(framing).starts_with("Content") ? "abc" : "3\r\nabc\r\n");
    const std::string answer = client.read_all();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with("unread 0")) << answer;
    EXPECT_EQ(spooled_files(), 0);
  }
  {
    RawClient client(server.port());
    client.send("POST /checked HTTP/1.1\r\nHost: x\r\nX-Let-In: 1\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_TRUE(client.read_until("spooled 5").ends_with("spooled 5"));
  }

  // HTTP/2: the refused stream's DATA waits unread on its window while
  // another stream of the connection is answered.
  RawClient client(server.port());
  client.send(h2::preface(65535) + h2::request(1, "POST", "/checked", false) +
              h2::frame(h2::DATA, 0, 1, "abc") + h2::request(3, "GET", "/echo/other", true) +
              h2::request(5, "POST", "/checked", false, {{"x-let-in", "1"}}) +
              h2::frame(h2::DATA, h2::END_STREAM, 5, "hello"));
  std::string bytes;
  std::map<std::uint32_t, std::string> bodies;
  std::map<std::uint32_t, std::uint32_t> resets;
  bool closed = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!closed && (resets.count(1) == 0 || bodies[3].empty() || bodies[5].empty()) &&
         std::chrono::steady_clock::now() < end) {
    bytes += client.read_for(std::chrono::milliseconds(100), closed);
    for (const auto& f : h2::take_frames(bytes)) {
      if (f.type == h2::DATA) bodies[f.stream] += f.payload;
      if (f.type == h2::RST_STREAM) resets[f.stream] = f.error();
      EXPECT_FALSE(f.type == h2::WINDOW_UPDATE && f.stream == 1);
    }
  }
  EXPECT_EQ(bodies[1], "unread 0");
  ASSERT_EQ(resets.count(1), 1u);
  EXPECT_EQ(resets[1], 0u);  // NO_ERROR
  EXPECT_NE(bodies[3].find("route=/echo/{name}"), std::string::npos) << bodies[3];
  EXPECT_EQ(bodies[5], "spooled 5");
  EXPECT_EQ(resets.count(5), 0u);
  EXPECT_EQ(spooled_files(), 0);
  std::filesystem::remove_all(dir);
}

// Frames that carry nothing draw on one allowance per connection: empty
// DATA frames, DATA frames of padding alone, resets, PRIORITY, frames of
// unknown types, and window updates that answer no DATA sent (a window
// opened a byte at a time earns the server nothing to send: the answer
// waits for a wider one). Past it the connection ends with GOAWAY
// ENHANCE_YOUR_CALM; below it a request is answered, and a client that
// answers every DATA frame with updates of its windows is no flood.
TEST(Listener, Http2FramesWithoutPayloadEndTheConnectionPastTheirAllowance) {
  const auto repeat = [](const std::string& bytes, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += bytes;
    return out;
  };
  std::string resets;
  for (std::uint32_t id = 1; id <= 1199; id += 2)
    resets += h2::request(id, "POST", "/echo/x", false) +
              h2::frame(h2::RST_STREAM, 0, id, std::string("\0\0\0\x08", 4));
  struct Case {
    std::string name;
    std::string bytes;
    bool flood;
  };
  const std::string open = h2::request(1, "POST", "/echo/x", false);
  const std::vector<Case> cases{
      {"empty DATA", open + repeat(h2::frame(h2::DATA, 0, 1), 1100), true},
      {"padding alone",
       open + repeat(h2::frame(h2::DATA, h2::PADDED, 1, std::string("\x04\0\0\0\0", 5)), 1100),
       true},
      {"resets and empty DATA",
       resets + h2::request(1201, "POST", "/echo/x", false) +
           repeat(h2::frame(h2::DATA, 0, 1201), 600),
       true},
      {"WINDOW_UPDATE +1 on the connection", open + repeat(h2::window_update(0, 1), 1100), true},
      {"WINDOW_UPDATE +1 on a stream", open + repeat(h2::window_update(1, 1), 1100), true},
      {"PRIORITY",
       open + repeat(h2::frame(0x2, 0, 1, std::string("\0\0\0\0\x0f", 5)), 1100), true},
      {"unknown types",
       open + repeat(h2::frame(0xfa, 0, 0, "x") + h2::frame(0x0a, 0, 0), 550), true},
      {"PING acknowledgements the server never asked for",
       open + repeat(h2::frame(0x6, 0x1, 0, std::string(8, '\0')), 1100), true},
      {"an answer's window opened a byte at a time",
       h2::request(1, "GET", "/big?64", true) + repeat(h2::window_update(1, 1), 1100), true},
      {"below the allowance",
       open + repeat(h2::frame(h2::DATA, 0, 1), 300) + repeat(h2::window_update(0, 1), 300) +
           repeat(h2::frame(0x2, 0, 1, std::string("\0\0\0\0\x0f", 5)), 300) +
           h2::frame(h2::DATA, h2::END_STREAM, 1),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto probe = std::make_shared<Probe>();
    TestServer server(plain(), test_router(probe));
    RawClient client(server.port());
    // Windows shut, so that the answer of a GET waits on its window.
    client.send(h2::preface(0) + h2::window_update(0, 1 << 20) + c.bytes);
    bool closed = false;
    std::string bytes;
    std::optional<std::uint32_t> goaway;
    bool answered = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!closed && !goaway && !(answered && !c.flood) &&
           std::chrono::steady_clock::now() < end) {
      bytes += client.read_for(std::chrono::milliseconds(100), closed);
      for (const auto& f : h2::take_frames(bytes)) {
        if (f.type == h2::GOAWAY) goaway = f.error();
        answered = answered || (f.type == h2::HEADERS && f.stream == 1);
      }
    }
    if (c.flood) {
      EXPECT_EQ(goaway, h2::ENHANCE_YOUR_CALM);
      client.read_for(std::chrono::seconds(10), closed);
      EXPECT_TRUE(closed);
    } else {
      EXPECT_TRUE(answered);
      EXPECT_FALSE(goaway);
    }
  }

  // Some 1,100 window updates, each answering a DATA frame of a 9 MiB
  // answer: the answer comes whole.
  auto probe = std::make_shared<Probe>();
  TestServer server(plain(), test_router(probe));
  RawClient client(server.port());
  client.send(h2::preface(65535) + h2::request(1, "GET", "/big?9000", true));
  H2Reader reader{.client = client, .reading = true};
  EXPECT_TRUE(reader.until([&] { return reader.ended.count(1) == 1; }));
  EXPECT_EQ(reader.received[1], std::size_t{9000} << 10);
  EXPECT_FALSE(reader.goaway);
}

// A request on a stream id lower than one the client already opened ends
// the connection with GOAWAY PROTOCOL_ERROR; trailers of an open stream,
// and a HEADERS frame that crossed the server's reset of its stream, do
// not; HEADERS sent on and on to a reset stream carry no work, and end it
// past their allowance (GOAWAY ENHANCE_YOUR_CALM).
TEST(Listener, AnHttp2RequestOnAStreamIdAlreadyPassedEndsTheConnection) {
  auto probe = std::make_shared<Probe>();
  ListenerOptions options = plain();
  // Room for a request's own head, not for one with a 120-byte field too.
  options.limits.max_header_bytes = 300;
  TestServer server(options, test_router(probe));
  const std::string big(120, 'v');
  const auto trailers = [](std::uint32_t stream) { return h2::trailers(stream, {{"x-trail", "t"}}); };
  // Each step's bytes, then what ends it: an answer's end, a reset or a
  // GOAWAY.
  struct Step {
    std::string bytes;
    std::function<bool(const H2Reader&)> done;
  };
  const auto ended = [](std::uint32_t id) {
    return [id](const H2Reader& r) { return r.ended.count(id) == 1; };
  };
  const auto reset = [](std::uint32_t id) {
    return [id](const H2Reader& r) { return r.resets.count(id) == 1; };
  };
  const auto gone = [](const H2Reader& r) { return r.goaway.has_value(); };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::optional<std::uint32_t> goaway;
  };
  const std::vector<Case> cases{
      {"a lower id never used",
       {{h2::request(5, "GET", "/echo/five", true), ended(5)},
        {h2::request(3, "GET", "/echo/three", true), gone}},
       h2::PROTOCOL_ERROR},
      {"a lower id used and closed",
       {{h2::request(1, "GET", "/echo/one", true) + h2::request(3, "GET", "/echo/three", true),
         [](const H2Reader& r) { return r.ended.size() == 2; }},
        {h2::request(1, "GET", "/echo/again", true), gone}},
       h2::PROTOCOL_ERROR},
      {"trailers of an open stream",
       {{h2::request(1, "POST", "/echo/one", false) + h2::request(3, "GET", "/echo/three", true),
         ended(3)},
        {trailers(1), ended(1)}},
       std::nullopt},
      {"trailers that crossed the server's reset",
       {{h2::request(1, "POST", "/echo/one", false, {{"x-big", big}}), reset(1)},
        {trailers(1) + h2::request(3, "GET", "/echo/three", true), ended(3)}},
       std::nullopt},
      {"HEADERS sent on and on to a stream the server reset",
       {{h2::request(1, "POST", "/echo/one", false, {{"x-big", big}}), reset(1)},
        {[&] {
           std::string again;
           for (int i = 0; i < 1100; ++i) again += trailers(1);
           return again;
         }(),
         gone}},
       h2::ENHANCE_YOUR_CALM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    client.send(h2::preface(65535));
    H2Reader reader{.client = client};
    for (const auto& step : c.steps) {
      client.send(step.bytes);
      ASSERT_TRUE(reader.until([&] { return step.done(reader) || reader.goaway; }));
    }
    EXPECT_EQ(reader.goaway, c.goaway);
  }
}

// The same over HTTP/2: the fields of a stream's trailing HEADERS frame
// never join the request's, whether the head has the field or not, so a
// credential or a CSRF token sent as a trailer counts for nothing. A head
// or a trailer section past the header bound (the header list's size:
// each field's name and value and 32) is answered 400, as on HTTP/1.1,
// and never reset with REFUSED_STREAM, which would tell the client to send
// it again; the connection goes on.
TEST(Listener, Http2TrailerFieldsAreNotHeaderFieldsAndKeepToTheHeaderBound) {
  auto probe = std::make_shared<Probe>();
  http::Router router = test_router(probe);
  http::Operation op{.id = "fields", .tags = {"test"}};
  router.route("POST", "/fields", op, [](http::Request& req) -> asio::awaitable<http::Response> {
    std::string seen;
    for (std::string_view name : {"authorization", "x-csrf-token"}) {
      seen += std::string(name) + "=";
      for (auto v : req.headers.get_all(name)) seen += std::string(v) + ";";
      seen += " ";
    }
    co_return http::text_response(200, seen);
  });
  ListenerOptions options = plain();
  options.limits.max_header_bytes = 300;
  TestServer server(options, std::move(router));
  using Fields = std::vector<std::pair<std::string, std::string>>;
  const Fields late{{"authorization", "Bearer trailer"}, {"x-csrf-token", "trailer"}};
  const std::string big(120, 'v');
  const std::string head_refused = "the request head is larger than the server takes (300 bytes)";
  const std::string trailer_refused =
      "the trailer section is larger than the server takes (300 bytes)";
  // The head's pseudo-fields (:method POST, :scheme http, :path /fields,
  // :authority x) come to 173 of the bound; one trailer field of a name of
  // 3 bytes and a value of 265 is the whole bound.
  struct Case {
    std::string name;
    Fields head;
    Fields trailer;
    std::string body;
    int status = 200;
    bool ends_with_head = false;
  };
  const std::vector<Case> cases{
      {"the head without the fields", {}, late, "authorization= x-csrf-token= "},
      {"the head with the fields",
       {{"authorization", "Bearer head"}, {"x-csrf-token", "head"}},
       late,
       "authorization=Bearer head; x-csrf-token=head; "},
      {"a trailer section at the bound",
       {},
       {{"x-a", std::string(265, 't')}},
       "authorization= x-csrf-token= "},
      {"a trailer section just past the bound",
       {},
       {{"x-a", std::string(266, 't')}},
       trailer_refused,
       400},
      {"a trailer section far past the bound",
       {},
       {{"x-a", big}, {"x-b", big}, {"x-c", big}},
       trailer_refused,
       400},
      {"a head at the bound",
       {{"x-a", std::string(300 - 173 - 32 - 3, 'h')}},
       {},
       "authorization= x-csrf-token= "},
      {"a head just past the bound",
       {{"x-a", std::string(300 - 173 - 32 - 3 + 1, 'h')}},
       {},
       head_refused,
       400},
      {"a head past the bound, then its body",
       {{"x-a", big}, {"x-b", big}, {"x-c", big}},
       late,
       head_refused,
       400},
      {"a head past the bound that ends its stream",
       {{"x-a", big}, {"x-b", big}},
       {},
       head_refused,
       400,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    std::string out = h2::preface(65535);
    if (c.ends_with_head) {
      out += h2::request(1, "POST", "/fields", true, c.head);
    } else {
      out += h2::request(1, "POST", "/fields", false, c.head) + h2::frame(h2::DATA, 0, 1, "ab");
      out +=
          c.trailer.empty() ? h2::frame(h2::DATA, h2::END_STREAM, 1) : h2::trailers(1, c.trailer);
    }
    client.send(out);
    H2Reader reader{.client = client};
    std::string body;
    std::string bytes;
    bool closed = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool done = false;
    int status = 0;
    std::optional<std::uint32_t> reset;
    while (!done && !closed && std::chrono::steady_clock::now() < end) {
      bytes += client.read_for(std::chrono::milliseconds(50), closed);
      for (const auto& f : h2::take_frames(bytes)) {
        if (f.stream != 1) continue;
        if (f.type == h2::HEADERS) status = h2::indexed_status(f.payload);
        if (f.type == h2::DATA) body += f.payload;
        if (f.type == h2::RST_STREAM) reset = f.error();
        done = done || f.type == h2::RST_STREAM ||
               ((f.type == h2::DATA || f.type == h2::HEADERS) && (f.flags & h2::END_STREAM));
      }
    }
    ASSERT_TRUE(done);
    // A head refused before its body came may have its stream reset after
    // the answer, with NO_ERROR: the client sends no more of it.
    EXPECT_FALSE(reset && *reset != h2::NO_ERROR) << *reset;
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(body, c.body);
    // The connection serves its next stream.
    client.send(h2::request(3, "GET", "/echo/three", true));
    EXPECT_TRUE(reader.until([&] { return reader.ended.count(3) == 1; }));
    EXPECT_FALSE(reader.goaway);
  }
}

// A head past the bound is answered before its body is read. A client that
// ends its stream after the answer (it was still sending) has it closed
// without a reset, which some clients would take for a failure; one that
// goes on sending is told to stop, with NO_ERROR, after the answer.
TEST(Listener, AnHttp2StreamAnsweredEarlyIsResetOnlyWhenItsClientGoesOnSending) {
  auto probe = std::make_shared<Probe>();
  http::Router router = test_router(probe);
  http::Operation op{.id = "fields", .tags = {"test"}};
  router.route("POST", "/fields", op, [](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::text_response(200, "served");
  });
  ListenerOptions options = plain();
  options.limits.max_header_bytes = 300;
  TestServer server(options, std::move(router));
  const std::vector<std::pair<std::string, std::string>> big{{"x-a", std::string(400, 'v')}};
  for (const bool ends_after_answer : {true, false}) {
    SCOPED_TRACE(ends_after_answer ? "the client ends its stream after the answer"
                                   : "the client never ends its stream");
    RawClient client(server.port());
    client.send(h2::preface(65535) + h2::request(1, "POST", "/fields", false, big) +
                h2::frame(h2::DATA, 0, 1, "ab"));
    H2Reader reader{.client = client};
    ASSERT_TRUE(reader.until([&] { return reader.ended.count(1) == 1; }));
    // The answer came whole, before any reset.
    EXPECT_EQ(reader.resets.count(1), 0u);
    if (ends_after_answer) {
      client.send(h2::frame(h2::DATA, h2::END_STREAM, 1, "cd"));
      EXPECT_FALSE(reader.until([&] { return reader.resets.count(1) == 1; },
                                std::chrono::milliseconds(2500)));
    } else {
      ASSERT_TRUE(reader.until([&] { return reader.resets.count(1) == 1; }));
      EXPECT_EQ(reader.resets[1], h2::NO_ERROR);
    }
    // The connection serves its next stream either way.
    client.send(h2::request(3, "POST", "/fields", true));
    EXPECT_TRUE(reader.until([&] { return reader.ended.count(3) == 1; }));
    EXPECT_EQ(reader.resets.count(3), 0u);
    EXPECT_FALSE(reader.goaway);
  }
}

// One field whose name or value takes more than 64 KiB in the header
// block is more than the connection's header decoder takes: the
// connection ends with GOAWAY (COMPRESSION_ERROR), whatever the bound,
// and a field just within that is judged by the bound.
TEST(Listener, AnHttp2FieldPastTheHeaderDecodersLimitEndsTheConnection) {
  auto probe = std::make_shared<Probe>();
  ListenerOptions options = plain();
  options.limits.max_header_bytes = std::size_t{1} << 20;
  TestServer server(options, test_router(probe));
  for (const auto& [size, ends] :
       std::vector<std::pair<std::size_t, bool>>{{65536, false}, {65537, true}}) {
    SCOPED_TRACE(size);
    RawClient client(server.port());
    client.send(
        h2::preface(65535) +
        h2::head_frames(h2::request(1, "GET", "/echo/x", true, {{"x-a", std::string(size, 'v')}})));
    H2Reader reader{.client = client};
    EXPECT_TRUE(reader.until([&] { return reader.ended.count(1) == 1 || reader.goaway; }));
    if (ends) {
      EXPECT_EQ(reader.goaway, h2::COMPRESSION_ERROR);
      EXPECT_EQ(reader.ended.count(1), 0u);
    } else {
      EXPECT_FALSE(reader.goaway);
      EXPECT_EQ(reader.ended.count(1), 1u);
    }
  }
}

// The bodies the listeners hold in memory keep to one budget across their
// connections, whatever the protocol: bodies still arriving past it go on
// in spill files, and each reaches its handler whole once complete; when
// they are done nothing stays held, in memory or on disk.
TEST(Listener, BodiesInMemoryKeepToTheServersBudgetAndTheRestSpill) {
  td::testing::TempDir tmp("listener-spill-");
  constexpr std::size_t kBudget = 100 << 10;
  constexpr std::size_t kSent = 60 << 10;  // of kSent + 1
  auto memory = BodyMemory::create(kBudget, tmp.path());
  http::Router router = test_router(std::make_shared<Probe>());
  http::Operation op{.id = "digest", .tags = {"test"}};
  router.route("POST", "/digest", op, [](http::Request& req) -> asio::awaitable<http::Response> {
    co_return http::text_response(200, std::to_string(req.body.size()) + " " +
                                           core::hex_encode(core::sha256(req.body)));
  });
  ListenerOptions options = plain();
  options.limits.body_memory = memory;
  TestServer server(options, std::move(router));
  const auto body_of = [&](int i) {
    std::string body(kSent + 1, '\0');
    for (std::size_t k = 0; k < body.size(); ++k) body[k] = static_cast<char>('a' + (k * 7 + i) % 26);
    return body;
  };
  // Spill files come and go while the listener runs: one gone between the
  // listing and its size counts nothing.
  const auto spilled = [&] {
    std::size_t bytes = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(tmp.path(), ec), end; !ec && it != end;
         it.increment(ec)) {
      std::error_code size_ec;
      const auto size = it->is_regular_file(size_ec) ? it->file_size(size_ec) : 0;
      if (!size_ec) bytes += size;
    }
    return bytes;
  };
  constexpr int kEach = 3;
  std::vector<std::unique_ptr<RawClient>> h1, h2c;
  for (int i = 0; i < kEach; ++i) {
    const std::string body = body_of(i);
    auto& c = h1.emplace_back(std::make_unique<RawClient>(server.port()));
    c->send("POST /digest HTTP/1.1\r\nHost: x\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, kSent));
  }
  for (int i = kEach; i < 2 * kEach; ++i) {
    const std::string body = body_of(i);
    auto& c = h2c.emplace_back(std::make_unique<RawClient>(server.port()));
    std::string out = h2::preface(65535) + h2::request(1, "POST", "/digest", false);
    for (std::size_t at = 0; at < kSent; at += 16384)
      out += h2::frame(h2::DATA, 0, 1, std::string_view(body).substr(at, std::min<std::size_t>(16384, kSent - at)));
    c->send(out);
  }
  // Every byte sent is held, in memory or in a spill file; memory keeps to
  // the budget. (Memory is counted as the texts' capacity, which may pass
  // the bytes they hold, so the two may add up to more than was sent; the
  // files never hold more.)
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (memory->held() + spilled() < 2 * kEach * kSent && std::chrono::steady_clock::now() < end) {
    EXPECT_LE(memory->held(), kBudget);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(memory->held() + spilled(), 2 * kEach * kSent);
  EXPECT_LE(spilled(), 2 * kEach * kSent);
  EXPECT_LE(memory->held(), kBudget);
  EXPECT_GT(spilled(), 0u);
  // The last byte of each: every handler gets its whole body.
  for (int i = 0; i < 2 * kEach; ++i) {
    SCOPED_TRACE(i);
    const std::string body = body_of(i);
    const std::string expected =
        std::to_string(body.size()) + " " + core::hex_encode(core::sha256(body));
    if (i < kEach) {
      h1[i]->send(body.substr(kSent));
      const std::string answer = h1[i]->read_until(expected);
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 200);
      EXPECT_TRUE(answer.ends_with(expected)) << answer.substr(0, 200);
    } else {
      auto& c = *h2c[i - kEach];
      c.send(h2::frame(h2::DATA, h2::END_STREAM, 1, body.substr(kSent)));
      std::string got, bytes;
      bool closed = false;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (got.size() < expected.size() && !closed && std::chrono::steady_clock::now() < until) {
        bytes += c.read_for(std::chrono::milliseconds(50), closed);
        for (const auto& f : h2::take_frames(bytes))
          if (f.type == h2::DATA && f.stream == 1) got += f.payload;
      }
      EXPECT_EQ(got, expected);
    }
  }
  h1.clear();
  h2c.clear();
  const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((memory->held() > 0 || spilled() > 0) && std::chrono::steady_clock::now() < gone)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(memory->held(), 0u);
  EXPECT_EQ(spilled(), 0u);
}

// A gate a test handler waits at until the test opens it.
struct Gate {
  std::mutex mutex;
  std::vector<std::weak_ptr<asio::steady_timer>> waiting;
  void open() {
    std::lock_guard lock(mutex);
    for (auto& w : waiting)
      if (auto timer = w.lock()) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    waiting.clear();
  }
};

// An answer whose first piece goes at once and whose end waits at a gate:
// its request, and the body that came with it, live until then.
class GatedStream final : public http::BodyStream {
 public:
  GatedStream(std::string first, std::shared_ptr<Gate> gate)
      : first_(std::move(first)), gate_(std::move(gate)) {}
  asio::awaitable<std::optional<std::string>> next() override {
    if (!first_.empty()) co_return std::exchange(first_, std::string());
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                      std::chrono::hours(1));
    {
      std::lock_guard lock(gate_->mutex);
      gate_->waiting.push_back(timer);
    }
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    co_return std::nullopt;
  }

 private:
  std::string first_;
  std::shared_ptr<Gate> gate_;
};

http::Router held_body_router(const std::shared_ptr<Gate>& gate,
                              const std::shared_ptr<BodyMemory>& memory) {
  http::Router router;
  http::Operation takes{.id = "takes", .tags = {"test"}};
  takes.request_body = openapi::RequestBody{};
  takes.request_body->content.set("text/plain", openapi::Content{});
  const http::Operation none{.id = "none", .tags = {"test"}};
  // What the handler got, and what the budget held while it ran.
  const auto seen = [memory](http::Request& req) {
    return fmt::format("body {} {} held {}", req.body.size(),
                       core::hex_encode(core::sha256(req.body)), memory->held());
  };
  router.route("POST", "/digest", takes,
               [seen](http::Request& req) -> asio::awaitable<http::Response> {
                 co_return http::text_response(200, seen(req));
               });
  router.route("POST", "/ignored", none,
               [seen](http::Request& req) -> asio::awaitable<http::Response> {
                 co_return http::text_response(200, seen(req));
               });
  router.route("GET", "/seen", none, [seen](http::Request& req) -> asio::awaitable<http::Response> {
    co_return http::text_response(200, seen(req));
  });
  // Event streams: the request lives until the gate opens.
  for (const auto& [method, op] : {std::pair{"POST", takes}, std::pair{"GET", none}}) {
    router.route(method, "/held", op,
                 [gate, seen](http::Request& req) -> asio::awaitable<http::Response> {
                   http::Response response;
                   response.headers.set("content-type", "text/event-stream");
                   response.stream = std::make_shared<GatedStream>(seen(req) + "\n", gate);
                   co_return response;
                 });
  }
  return router;
}

// A request whose whole body is sent at once, over HTTP/1.1 or over h2c
// (raw frames, bodies within the first stream window), and the answer's
// body as it comes.
class BodyClient {
 public:
  // From `source` (host order), when given.
  BodyClient(std::uint16_t port, bool h2, std::uint32_t source = 0)
      : client_(port, 0, source), h2_(h2) {}
  void send(std::string_view method, std::string_view path, const std::string& body) {
    if (!h2_) {
      client_.send(fmt::format("{} {} HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", method,
                               path, body.size()) +
                   body);
      return;
    }
    std::string out = h2::preface(65535) + h2::request(1, method, path, body.empty());
    for (std::size_t at = 0; at < body.size(); at += 16384) {
      const std::size_t n = std::min<std::size_t>(16384, body.size() - at);
      out += h2::frame(h2::DATA, at + n == body.size() ? h2::END_STREAM : 0, 1,
                       std::string_view(body).substr(at, n));
    }
    client_.send(out);
  }
  // The answer's body (HTTP/1.1: the whole answer) once it holds `marker`,
  // or what came within `limit`.
  std::string read_until(std::string_view marker,
                         std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    bool closed = false;
    while (got_.find(marker) == std::string::npos && !closed &&
           std::chrono::steady_clock::now() < end) {
      std::string bytes = client_.read_for(std::chrono::milliseconds(50), closed);
      if (!h2_) {
        got_ += bytes;
        continue;
      }
      raw_ += bytes;
      for (const auto& f : h2::take_frames(raw_))
        if (f.type == h2::DATA && f.stream == 1) got_ += f.payload;
    }
    return got_;
  }
  void close() { client_.close(); }

 private:
  RawClient client_;
  bool h2_;
  std::string raw_;
  std::string got_;
};

std::string patterned(std::size_t size, int seed) {
  std::string body(size, '\0');
  for (std::size_t k = 0; k < size; ++k) body[k] = static_cast<char>('a' + (k * 7 + seed) % 26);
  return body;
}

// A listener in front of held_body_router whose bodies in memory share a
// budget that holds one body of kBody, not two.
struct HeldBodyServer {
  static constexpr std::size_t kBudget = 100 << 10;
  static constexpr std::size_t kBody = 60 << 10;
  explicit HeldBodyServer(std::chrono::seconds body_timeout)
      : server(options(memory, body_timeout), held_body_router(gate, memory)) {}
  static ListenerOptions options(const std::shared_ptr<BodyMemory>& memory,
                                 std::chrono::seconds body_timeout) {
    ListenerOptions o = plain();
    o.limits.body_memory = memory;
    o.limits.body_timeout = body_timeout;
    return o;
  }
  td::testing::TempDir tmp{"listener-held-"};
  std::shared_ptr<BodyMemory> memory = BodyMemory::create(kBudget, tmp.path());
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  TestServer server;
};

std::string digest_of(const std::string& body) {
  return fmt::format("body {} {}", body.size(), core::hex_encode(core::sha256(body)));
}

// The room a body takes in memory stays taken while its request lives (an
// answer that streams until the client leaves), so that what requests
// hold keeps to the budget however long they last. A complete body that
// had to spill waits for that room before it is read back, and is
// answered once a request holding room ends; one for which no room comes
// within the body time is refused, 503 with the reason.
TEST(Listener, HeldBodiesKeepTheirRoomWhileTheirRequestsLiveAndReadBacksWaitForIt) {
  for (const bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "h2c" : "HTTP/1.1");
    HeldBodyServer held_bodies(std::chrono::seconds(1));
    constexpr std::size_t kBudget = HeldBodyServer::kBudget;
    constexpr std::size_t kBody = HeldBodyServer::kBody;
    const auto& memory = held_bodies.memory;
    const auto& gate = held_bodies.gate;
    TestServer& server = held_bodies.server;

    // The first holds its body's room for as long as its stream lasts.
    const std::string held = patterned(kBody, 1);
    BodyClient holder(server.port(), h2);
    holder.send("POST", "/held", held);
    EXPECT_NE(holder.read_until(digest_of(held)).find(digest_of(held)), std::string::npos);
    EXPECT_GE(memory->held(), kBody);

    // The next finds no room: it spills, and waits for room once complete.
    const std::string waiting = patterned(kBody, 2);
    BodyClient waiter(server.port(), h2);
    waiter.send("POST", "/digest", waiting);
    EXPECT_TRUE(wait_until([&] { return memory->waiting() == 1; }));
    EXPECT_LE(memory->held(), kBudget);
    // The stream ends: its request gives its room back, and the waiting
    // body is read back and handled.
    gate->open();
    const std::string answer = waiter.read_until(digest_of(waiting));
    EXPECT_NE(answer.find(digest_of(waiting)), std::string::npos) << answer.substr(0, 300);
    holder.close();
    EXPECT_TRUE(wait_until([&] { return memory->held() == 0; }));

    // No room within the body time: refused, with the reason.
    BodyClient holder2(server.port(), h2);
    holder2.send("POST", "/held", held);
    EXPECT_NE(holder2.read_until(digest_of(held)).find(digest_of(held)), std::string::npos);
    BodyClient refused(server.port(), h2);
    refused.send("POST", "/digest", waiting);
    const std::string busy = refused.read_until("try again later");
    if (!h2) {
      EXPECT_TRUE(busy.starts_with("HTTP/1.1 503")) << busy.substr(0, 300);
    }
    EXPECT_NE(busy.find("too many request bodies are held in memory"), std::string::npos)
        << busy.substr(0, 300);
    EXPECT_LE(memory->held(), kBudget);
    gate->open();
    holder2.close();
    EXPECT_TRUE(wait_until([&] { return memory->held() == 0; }));
    EXPECT_EQ(memory->waiting(), 0u);
  }
}

// A loopback address of its own, for a client the budget counts apart.
constexpr std::uint32_t loopback(std::uint8_t last) {
  return (std::uint32_t{127} << 24) | std::uint32_t{last};
}

// One client's complete bodies waiting for room in memory hold up only
// that client's: another's small body that fits is answered at once, while
// the first client's stay waiting behind its own held body; once that ends,
// they come in turn.
TEST(Listener, OneClientsBodiesWaitingForRoomDoNotHoldUpAnothersThatFit) {
  for (const bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "h2c" : "HTTP/1.1");
    HeldBodyServer held_bodies(std::chrono::seconds(60));
    constexpr std::size_t kBody = HeldBodyServer::kBody;
    const auto& memory = held_bodies.memory;
    const auto& gate = held_bodies.gate;
    TestServer& server = held_bodies.server;

    // The first client holds one body's room while its stream lasts, and
    // three more of its bodies wait for room.
    const std::string held = patterned(kBody, 1);
    BodyClient holder(server.port(), h2, loopback(2));
    holder.send("POST", "/held", held);
    ASSERT_NE(holder.read_until(digest_of(held)).find(digest_of(held)), std::string::npos);
    std::vector<std::unique_ptr<BodyClient>> waiting;
    for (int i = 0; i < 3; ++i) {
      waiting.push_back(std::make_unique<BodyClient>(server.port(), h2, loopback(2)));
      waiting.back()->send("POST", "/digest", patterned(kBody, 10 + i));
    }
    ASSERT_TRUE(wait_until([&] { return memory->waiting() == 3; }));

    // Another client's small body fits the room left: answered at once.
    const std::string small = patterned(10 << 10, 3);
    BodyClient other(server.port(), h2, loopback(3));
    other.send("POST", "/digest", small);
    const std::string answer = other.read_until(digest_of(small), std::chrono::seconds(10));
    EXPECT_NE(answer.find(digest_of(small)), std::string::npos) << answer.substr(0, 300);
    EXPECT_EQ(memory->waiting(), 3u);

    // The held body's request ends: the waiting bodies come, each whole.
    gate->open();
    for (int i = 0; i < 3; ++i) {
      const std::string body = patterned(kBody, 10 + i);
      const std::string got = waiting[i]->read_until(digest_of(body));
      EXPECT_NE(got.find(digest_of(body)), std::string::npos) << i << " " << got.substr(0, 300);
    }
    holder.close();
    EXPECT_TRUE(wait_until([&] { return memory->held() == 0; }));
    EXPECT_EQ(memory->waiting(), 0u);
  }
}

// An HTTP/2 client that sends whole bodies on streams whose window it never
// opens: their answers are made and cannot move (their HEADERS go, their
// DATA waits for the write time). What such a client holds of the budget
// of bodies in memory is nothing once its requests are answered, so that
// another client's body is taken at once, not after the write time.
TEST(Listener, AnsweredRequestsHoldNoBodyWhileTheirAnswersCannotMove) {
  td::testing::TempDir tmp("listener-answered-");
  // Three of kBody's texts, not four.
  constexpr std::size_t kBudget = 200 << 10;
  constexpr std::size_t kBody = 60 << 10;
  auto memory = BodyMemory::create(kBudget, tmp.path());
  auto gate = std::make_shared<Gate>();
  ListenerOptions options = plain();
  options.limits.body_memory = memory;
  options.limits.body_timeout = std::chrono::seconds(2);
  options.limits.write_timeout = std::chrono::seconds(60);
  TestServer server(options, held_body_router(gate, memory));

  // Four connections of one client, each with one whole body on a stream
  // the client opens no window for.
  std::vector<std::unique_ptr<RawClient>> shut;
  for (int i = 0; i < 4; ++i) {
    auto& c = shut.emplace_back(std::make_unique<RawClient>(server.port(), 0, loopback(2)));
    const std::string body = patterned(kBody, 20 + i);
    std::string out = h2::preface(0) + h2::request(1, "POST", "/digest", false);
    for (std::size_t at = 0; at < body.size(); at += 16384) {
      const std::size_t n = std::min<std::size_t>(16384, body.size() - at);
      out += h2::frame(h2::DATA, at + n == body.size() ? h2::END_STREAM : 0, 1,
                       std::string_view(body).substr(at, n));
    }
    c->send(out);
  }
  // Each is answered: its HEADERS come, its DATA cannot.
  for (auto& c : shut) {
    std::string bytes;
    bool answered = false, data = false, closed = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!answered && !closed && std::chrono::steady_clock::now() < until) {
      bytes += c->read_for(std::chrono::milliseconds(50), closed);
      for (const auto& f : h2::take_frames(bytes)) {
        answered = answered || (f.type == h2::HEADERS && f.stream == 1);
        data = data || (f.type == h2::DATA && f.stream == 1);
      }
    }
    EXPECT_TRUE(answered);
    EXPECT_FALSE(data);
  }
  // Their answers wait for the write time; their bodies hold nothing.
  EXPECT_TRUE(wait_until([&] { return memory->held() == 0; })) << memory->held();

  // Another client's body is taken at once and answered.
  const std::string other = patterned(kBody, 3);
  BodyClient client(server.port(), true, loopback(3));
  client.send("POST", "/digest", other);
  const std::string answer = client.read_until(digest_of(other), std::chrono::seconds(10));
  EXPECT_NE(answer.find(digest_of(other)), std::string::npos) << answer.substr(0, 300);
  EXPECT_EQ(answer.find("try again later"), std::string::npos) << answer.substr(0, 300);
  shut.clear();
}

// One client holds at most half the budget of bodies in memory while its
// requests run (but one lone body of its own, however large): its next
// body waits for its own room, and another client's body that fits the
// rest is taken at once, over either protocol.
TEST(Listener, OneClientHoldsAtMostAShareOfTheBudgetWhileItsRequestsRun) {
  for (const bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "h2c" : "HTTP/1.1");
    HeldBodyServer held_bodies(std::chrono::seconds(2));
    constexpr std::size_t kBody = HeldBodyServer::kBody;
    constexpr std::size_t kSmall = 30 << 10;
    const auto& memory = held_bodies.memory;
    TestServer& server = held_bodies.server;
    ASSERT_LT(memory->share(), kBody);

    // A lone body past the share is held while its request runs.
    const std::string held = patterned(kBody, 1);
    BodyClient holder(server.port(), h2, loopback(2));
    holder.send("POST", "/held", held);
    ASSERT_NE(holder.read_until(digest_of(held)).find(digest_of(held)), std::string::npos);

    // The same client's next body, which the budget has room for, waits
    // for the client's own room.
    const std::string second = patterned(kSmall, 2);
    BodyClient second_client(server.port(), h2, loopback(2));
    second_client.send("POST", "/held", second);
    EXPECT_TRUE(wait_until([&] { return memory->waiting() == 1; }));

    // Another client's body is taken at once.
    const std::string other = patterned(kSmall, 3);
    BodyClient other_client(server.port(), h2, loopback(3));
    other_client.send("POST", "/digest", other);
    const std::string answer = other_client.read_until(digest_of(other), std::chrono::seconds(10));
    EXPECT_NE(answer.find(digest_of(other)), std::string::npos) << answer.substr(0, 300);
    EXPECT_LE(memory->held(), HeldBodyServer::kBudget);

    held_bodies.gate->open();
    holder.close();
    second_client.close();
    other_client.close();
    EXPECT_TRUE(wait_until([&] { return memory->held() == 0 && memory->waiting() == 0; }));
  }
}

// A body larger than the whole budget of bodies in memory could never be
// held, however long it waited: it is refused as too large (413, naming
// the key that sets the budget), over either protocol, with its length
// declared or not, and logged once; a client does not retry it. The
// budget stays empty.
TEST(Listener, ABodyLargerThanTheWholeBudgetIsRefusedAsTooLarge) {
  td::testing::TempDir tmp("listener-over-budget-");
  constexpr std::size_t kBudget = 32 << 10;
  auto memory = BodyMemory::create(kBudget, tmp.path());
  std::mutex mutex;
  std::vector<std::string> warned;
  ListenerOptions options = plain();
  options.limits.body_memory = memory;
  options.events = [&](EventLevel level, std::string_view message,
                       std::initializer_list<EventField>) {
    std::lock_guard lock(mutex);
    if (level == EventLevel::warn) warned.emplace_back(message);
  };
  TestServer server(options, held_body_router(std::make_shared<Gate>(), memory));
  const std::string detail =
      "the request body is larger than max_buffered_body_bytes (32768 bytes), the most the "
      "server holds of request bodies in memory";
  const std::string body = patterned(48 << 10, 5);
  struct Case {
    std::string name;
    bool h2;
    std::string raw;  // HTTP/1.1 bytes; empty: BodyClient's request
  };
  std::string chunked = "POST /digest HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += 8192)
    chunked += fmt::format("{:x}\r\n{}\r\n", 8192, body.substr(at, 8192));
  chunked += "0\r\n\r\n";
  const std::vector<Case> cases{
      {"HTTP/1.1, declared length", false, ""},
      {"HTTP/1.1, chunked", false, chunked},
      {"h2c", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex);
      warned.clear();
    }
    BodyClient client(server.port(), c.h2);
    std::string answer;
    if (c.raw.empty()) {
      client.send("POST", "/digest", body);
      answer = client.read_until(detail);
    } else {
      RawClient raw(server.port());
      raw.send(c.raw);
      answer = raw.read_until(detail);
    }
    if (!c.h2) {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer.substr(0, 300);
    }
    EXPECT_NE(answer.find(detail), std::string::npos) << answer.substr(0, 300);
    EXPECT_TRUE(wait_until([&] {
      std::lock_guard lock(mutex);
      return !warned.empty();
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(std::ranges::count(warned, "request body larger than max_buffered_body_bytes"), 1)
        << warned.size();
  }
  EXPECT_EQ(memory->held(), 0u);
  EXPECT_EQ(memory->waiting(), 0u);
}

// A body sent to a route that takes none (a GET, a HEAD, a write whose
// description names no body, a path no route has) is read under the limit
// and dropped as it arrives: its handler sees none and the budget holds
// none of it, also while an event stream lives; empty bodies, declared or
// chunked, are requests like any other. A route that takes a body gets it
// whole.
TEST(Listener, ABodyThatItsRouteDoesNotTakeIsDroppedAsItArrives) {
  td::testing::TempDir tmp("listener-dropped-");
  auto memory = BodyMemory::create(std::size_t{64} << 20, tmp.path());
  auto gate = std::make_shared<Gate>();
  ListenerOptions options = plain();
  options.limits.body_memory = memory;
  options.body_policy = discard_bodies_routes_do_not_take(
      std::make_shared<const http::Router>(held_body_router(gate, memory)), {}, options.body_limit);
  TestServer server(options, held_body_router(gate, memory));
  const std::string body = patterned(std::size_t{1} << 20, 3);
  const std::string empty_digest = digest_of("") + " held 0";

  using V = ClientOptions::Version;
  for (V version : {V::h1, V::h2c}) {
    SCOPED_TRACE(version == V::h1 ? "HTTP/1.1" : "h2c");
    ClientOptions o;
    o.version = version;
    o.body = body;
    for (const char* path : {"/seen", "/ignored"}) {
      SCOPED_TRACE(path);
      o.method = path == std::string_view("/seen") ? "GET" : "POST";
      const Reply dropped = fetch(server.url(path), o);
      EXPECT_EQ(dropped.status, 200);
      EXPECT_EQ(dropped.body, empty_digest);
    }
    o.method = "POST";
    const Reply kept = fetch(server.url("/digest"), o);
    EXPECT_EQ(kept.status, 200);
    EXPECT_TRUE(kept.body.starts_with(digest_of(body))) << kept.body.substr(0, 200);
    o.method = "PUT";
    EXPECT_EQ(fetch(server.url("/nowhere"), o).status, 404);
    o.method = "GET";
    o.body.reset();
    EXPECT_EQ(fetch(server.url("/seen"), o).body, empty_digest);
  }
  // Empty bodies as HTTP/1.1 clients send them, a chunked one with bytes,
  // and a HEAD with a body.
  for (const std::string request :
       {"GET /seen HTTP/1.1\r\nContent-Length: 0\r\n",
        "GET /seen HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n",
        "GET /seen HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n",
        "HEAD /seen HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd"}) {
    SCOPED_TRACE(request);
    RawClient client(server.port());
    const auto head_end = request.find("\r\n") + 2;
    client.send(request.substr(0, head_end) + "Host: x\r\nConnection: close\r\n" +
                request.substr(head_end) + (request.starts_with("HEAD") ? "" : "\r\n"));
    const std::string answer = client.read_all();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    if (!request.starts_with("HEAD")) {
      EXPECT_TRUE(answer.ends_with(empty_digest)) << answer;
    }
  }
  // Event streams with bodies hold none of them while they last.
  std::vector<std::unique_ptr<BodyClient>> streams;
  for (const bool h2 : {false, true, false, true}) {
    auto& c = streams.emplace_back(std::make_unique<BodyClient>(server.port(), h2));
    c->send("GET", "/held", h2 ? body.substr(0, 60 << 10) : body);
    EXPECT_NE(c->read_until(empty_digest).find(empty_digest), std::string::npos);
  }
  EXPECT_TRUE(wait_until([&] { return memory->held() == 0; }));
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(tmp.path()))
    files += entry.is_regular_file();
  EXPECT_EQ(files, 0u);
  gate->open();
}

// An HTTP/2 header block that the decoder cannot read ends its connection
// (GOAWAY COMPRESSION_ERROR), and only that one.
TEST(Listener, AnHttp2HeaderBlockThatDoesNotDecodeEndsItsConnectionAlone) {
  auto probe = std::make_shared<Probe>();
  TestServer server(plain(), test_router(probe));
  for (const std::string& block :
       {std::string("\x80", 1), std::string("\xff\xff\xff\xff\xff\xff\x7f", 7),
        std::string("\x3f\xe1\xff\xff\xff\x0f", 6), std::string("\x00\x7f", 2)}) {
    RawClient client(server.port());
    client.send(h2::preface(65535) +
                h2::frame(h2::HEADERS, h2::END_HEADERS | h2::END_STREAM, 1, block));
    H2Reader reader{.client = client};
    ASSERT_TRUE(reader.until([&] { return reader.goaway.has_value(); }));
    EXPECT_EQ(reader.goaway, 0x9u);  // COMPRESSION_ERROR
    EXPECT_EQ(fetch(server.url("/api/v1/health/live")).status, 200);
  }
}

// The places for bodies read before their caller is known are shared out
// by client address, the PROXY source where the peer is a trusted proxy:
// one address whose body keeps up holds its share (one of eight places),
// its next body is refused although places are free, and another
// address's body finds its place.
TEST(Listener, BodyPlacesAreSharedOutByTheProxySourceAddress) {
  auto places = BodyPlaces::create(8);
  auto probe = std::make_shared<Probe>();
  ListenerOptions options = plain();
  options.trusted_proxies = {*IpNetwork::parse("127.0.0.0/8")};
  options.body_policy = [places](std::string_view, std::string_view) {
    return admit_counted(places, std::size_t{64} << 20);
  };
  TestServer server(options, test_router(probe));
  const auto head = [](std::size_t length) {
    return "POST /echo/x HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
  };
  // The first body from 198.51.100.7 keeps up for as long as the test runs.
  RawClient steady(server.port());
  steady.send(proxy_v2_ipv4({198, 51, 100, 7}, 1000) + head(std::size_t{64} << 20));
  std::atomic<bool> stop{false};
  std::thread pump([&] {
    const std::string chunk(16 << 10, 'x');
    while (!stop) {
      steady.send(chunk);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  EXPECT_TRUE(wait_until([&] { return places->in_use() == 1; }));

  RawClient second(server.port());
  second.send(proxy_v2_ipv4({198, 51, 100, 7}, 1001) + head(std::size_t{64} << 20) +
              std::string(80 << 10, 'x'));
  bool closed = false;
  const std::string refused = second.read_for(std::chrono::seconds(10), closed);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503")) << refused;

  RawClient other(server.port());
  other.send(proxy_v2_ipv4({203, 0, 113, 9}, 1002) + head(80 << 10) + std::string(70 << 10, 'y'));
  EXPECT_TRUE(wait_until([&] { return places->in_use() == 2; }));
  other.send(std::string(10 << 10, 'y'));
  const std::string read = other.read_for(std::chrono::seconds(10), closed);
  EXPECT_TRUE(read.starts_with("HTTP/1.1 200")) << read;
  EXPECT_TRUE(read.ends_with("got 81920")) << read;
  stop = true;
  pump.join();
}

TEST(Shutdown, ConnectionsClosingOnOtherThreadsNeverCountAsOwnersOfTheHandle) {
  // serve drains only as the handle's sole owner; connections that close
  // while serve checks that must not look like a listener still holding it.
  auto handle = ShutdownHandle::create();
  constexpr int kClosers = 4, kEach = 20000;
  std::vector<std::vector<ShutdownHandle::Watch>> watches(kClosers);
  for (auto& some : watches)
    for (int i = 0; i < kEach; ++i) some.push_back(handle->watch([] {}));
  EXPECT_EQ(handle->open_connections(), std::size_t{kClosers * kEach});
  std::atomic<int> running{kClosers};
  std::vector<std::thread> closers;
  for (auto& some : watches) {
    closers.emplace_back([&some, &running] {
      for (auto& w : some) w = ShutdownHandle::Watch{};
      --running;
    });
  }
  long long seen_max = 0;
  while (running > 0) seen_max = std::max<long long>(seen_max, handle.use_count());
  for (auto& t : closers) t.join();
  EXPECT_EQ(seen_max, 1);
  EXPECT_EQ(handle->open_connections(), 0u);
}

TEST(Listener, BindingABusyPortFailsWithTheAddress) {
  asio::io_context io;
  auto first = Listener::bind(io.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(first) << first.error().message;
  std::string address = "127.0.0.1:" + std::to_string(first->port());
  auto second = Listener::bind(io.get_executor(), address);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "binding " + address + ": Address already in use");
  auto no_port = Listener::bind(io.get_executor(), "localhost");
  ASSERT_FALSE(no_port);
  EXPECT_EQ(no_port.error().message, "binding localhost: a port is needed (host:port)");
}

}  // namespace
}  // namespace td::api::server
