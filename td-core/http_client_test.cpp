#include "td-core/http_client.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "testing/fake_http.hpp"

namespace td::core {
namespace {

using FakeServer = td::testing::FakeHttpServer;
using td::testing::Answer;
using td::testing::SeenRequest;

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
