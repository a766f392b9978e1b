#include "td-core/http_client.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace td::core {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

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

// A plain-HTTP server on 127.0.0.1 that answers each request through a
// handler, one connection at a time, and records what it received.
class FakeServer {
 public:
  using Handler = std::function<Answer(const SeenRequest&)>;

  FakeServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeServer() {
    boost::system::error_code ignored;
    stopping_ = true;
    // Wake the blocking accept with a connection of our own.
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) +
           std::string(path);
  }
  void set_handler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (true) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (stopping_) return;
      if (ec) continue;
      boost::beast::flat_buffer buffer;
      http::request<http::string_body> req;
      http::read(socket, buffer, req, ec);
      if (ec) continue;
      SeenRequest seen{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
      for (const auto& field : req) {
        std::string name(field.name_string());
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        seen.headers[name] = std::string(field.value());
      }
      Handler handler;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(seen);
        handler = handler_;
      }
      Answer answer = handler ? handler(seen) : Answer{};
      http::response<http::string_body> res(static_cast<http::status>(answer.status), 11);
      for (const auto& [name, value] : answer.headers) res.insert(name, value);
      res.body() = answer.body;
      res.keep_alive(false);
      res.prepare_payload();
      http::write(socket, res, ec);
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  Handler handler_;
  std::vector<SeenRequest> requests_;
};

HttpClient client(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto c = HttpClient::create({timeout, std::nullopt});
  if (!c) throw std::runtime_error(c.error().message);
  return std::move(*c);
}

TEST(HttpClient, SendsMethodHeadersAndBody) {
  FakeServer server;
  server.set_handler([](const SeenRequest& r) {
    return Answer{201, "echo:" + r.body, {{"X-Answer", "  yes "}}};
  });
  auto c = client();
  HttpRequest req;
  req.method = "PUT";
  const std::string url = server.url("/v1/thing?x=1");
  req.url = url;
  req.headers = {{"X-One", "1"}, {"X-Empty", ""}};
  req.body = R"({"a":1})";
  auto r = c.send(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body.view(), R"(echo:{"a":1})");
  EXPECT_EQ(r->header("x-answer"), "yes");
  EXPECT_EQ(r->header("content-length"), "12");
  EXPECT_EQ(r->header("missing"), std::nullopt);
  const auto seen = server.requests().at(0);
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.target, "/v1/thing?x=1");
  EXPECT_EQ(seen.headers.at("x-one"), "1");
  EXPECT_TRUE(seen.headers.contains("x-empty"));
  EXPECT_FALSE(seen.headers.contains("expect"));

  // The client is reused: a GET after it carries no body, a POST without
  // a body still sends one (empty).
  req.method = "GET";
  req.body = {};
  ASSERT_TRUE(c.send(req));
  req.method = "POST";
  ASSERT_TRUE(c.send(req));
  const auto all = server.requests();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].method, "GET");
  EXPECT_EQ(all[1].body, "");
  EXPECT_FALSE(all[1].headers.contains("content-length"));
  EXPECT_EQ(all[2].method, "POST");
  EXPECT_EQ(all[2].headers.at("content-length"), "0");
}

TEST(HttpClient, RedirectsAreNotFollowed) {
  FakeServer server;
  const std::string elsewhere = server.url("/v1/elsewhere");
  server.set_handler([&](const SeenRequest& r) {
    if (r.target == "/v1/start") return Answer{302, "{}", {{"Location", elsewhere}}};
    return Answer{200, "{}"};
  });
  const std::string url = server.url("/v1/start");
  auto r = client().send({.method = "GET", .url = url});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, TimeOutIsATransportFailure) {
  FakeServer server;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  server.set_handler([&](const SeenRequest&) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
    return Answer{200, "{}"};
  });
  const std::string url = server.url("/v1/slow");
  auto r = client(std::chrono::milliseconds(300)).send({.method = "GET", .url = url});
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("timed out"), std::string::npos) << r.error().message;
}

TEST(HttpClient, RefusedConnectionIsATransportFailure) {
  std::string url;
  {
    FakeServer server;
    url = server.url("/x");
  }  // closed: nothing listens on the port any more
  auto r = client().send({.method = "GET", .url = url});
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message.empty());
}

TEST(HttpClient, OnlyHttpAndHttps) {
  auto r = client().send({.method = "GET", .url = "file:///etc/passwd"});
  ASSERT_FALSE(r);
}

TEST(HttpClientCreate, ExtraRootsMustBePem) {
  EXPECT_TRUE(HttpClient::create({}));
  EXPECT_TRUE(HttpClient::create({std::chrono::seconds(1), std::string()}));
  EXPECT_FALSE(HttpClient::create({std::chrono::seconds(1), std::string("hello")}));
  EXPECT_FALSE(HttpClient::create(
      {std::chrono::seconds(1),
       std::string("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")}));
}

TEST(HttpStatusText, StandardPhrases) {
  EXPECT_EQ(http_status_text(403), "403 Forbidden");
  EXPECT_EQ(http_status_text(500), "500 Internal Server Error");
  EXPECT_EQ(http_status_text(503), "503 Service Unavailable");
  EXPECT_EQ(http_status_text(299), "299");
}

TEST(WipedText, CopiesMovesAndWipes) {
  WipedText a("secret");
  WipedText b = a;
  EXPECT_EQ(b.view(), "secret");
  WipedText c = std::move(a);
  EXPECT_EQ(c.view(), "secret");
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from is wiped
  c.append("!");
  EXPECT_EQ(c.view(), "secret!");
  c.wipe();
  EXPECT_TRUE(c.empty());
}

}  // namespace
}  // namespace td::core
