/*
 * Drives the HTTP client against a local fake Vault server. A test scripts the server's answer
 * with a hook, sends through a client that trusts the server's certificate, and then checks what
 * came back and what the server recorded. The tests of client creation and status texts need no
 * server.
 */
#include "td-secrets/http_client.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "td-secrets/test_support/fake_vault.hpp"

namespace td::secrets {
namespace {

using testing::FakeVault;
using testing::FakeVaultRequest;
using testing::FakeVaultResponse;

class Http : public ::testing::Test {
 protected:
  HttpClient client(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // The fake server's own CA goes in as an extra root, as TLS verification would otherwise
    // refuse its certificate.
    auto c = HttpClient::create({timeout, vault_.ca_pem()});
    if (!c) throw std::runtime_error(c.error().message);
    return std::move(*c);
  }
  FakeVault vault_;
};

TEST_F(Http, SendsMethodHeadersAndBody) {
  vault_.set_hook([](const FakeVaultRequest& r) -> std::optional<FakeVaultResponse> {
    // The blanks around the header value are there to be trimmed: the client must report plain
    // "yes".
    return FakeVaultResponse{201, "echo:" + r.body, {{"X-Answer", "  yes "}}};
  });
  auto c = client();
  HttpRequest req;
  req.method = "PUT";
  const std::string url = vault_.address() + "/v1/thing";
  req.url = url;
  req.headers = {{"X-One", "1"}, {"X-Empty", ""}};
  req.body = R"({"a":1})";
  auto r = c.send(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body.view(), R"(echo:{"a":1})");
  EXPECT_EQ(r->header("x-answer"), "yes");
  // "echo:" has 5 characters and the sent JSON 7, which gives 12.
  EXPECT_EQ(r->header("content-length"), "12");
  EXPECT_EQ(r->header("missing"), std::nullopt);
  const auto seen = vault_.requests().at(0);
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.path, "/v1/thing");
  EXPECT_EQ(seen.header("x-one"), "1");
  // libcurl drops a header written as "Name:" without a value, so an empty one has to be passed in
  // its special form to arrive at all.
  EXPECT_TRUE(seen.headers.contains("x-empty"));
  // libcurl can add "Expect: 100-continue" to uploads by itself, which costs a round trip.
  EXPECT_FALSE(seen.headers.contains("expect"));

  // The client is reused: a GET after it carries no body.
  req.method = "GET";
  // The body must be cleared by hand, since a non-empty one is sent with any method.
  req.body = {};
  auto g = c.send(req);
  ASSERT_TRUE(g);
  EXPECT_EQ(vault_.requests().at(1).method, "GET");
  EXPECT_EQ(vault_.requests().at(1).body, "");
}

TEST_F(Http, RedirectsAreNotFollowed) {
  vault_.set_hook([this](const FakeVaultRequest& r) -> std::optional<FakeVaultResponse> {
    if (r.path == "/v1/start")
      return FakeVaultResponse{302, "{}", {{"Location", vault_.address() + "/v1/elsewhere"}}};
    return FakeVaultResponse{200, "{}"};
  });
  const std::string url = vault_.address() + "/v1/start";
  auto r = client().send({.method = "GET", .url = url});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 302);
  // A single recorded request proves that the Location was not visited.
  EXPECT_EQ(vault_.requests().size(), 1u);
}

TEST_F(Http, TimeOutIsATransportFailure) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  // The hook holds the answer back until the test releases it, so the client's 300 ms run out
  // first.
  vault_.set_hook([&](const FakeVaultRequest&) -> std::optional<FakeVaultResponse> {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
    return FakeVaultResponse{200, "{}"};
  });
  const std::string url = vault_.address() + "/v1/slow";
  auto r = client(std::chrono::milliseconds(300)).send({.method = "GET", .url = url});
  {
    // Release the hook before the first assertion: a failed ASSERT leaves the test at once, and
    // the server would still be waiting on locals that are going away.
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("timed out"), std::string::npos) << r.error().message;
}

TEST(HttpClientCreate, ExtraRootsMustBePem) {
  EXPECT_TRUE(HttpClient::create({}));
  EXPECT_TRUE(HttpClient::create({std::chrono::seconds(1), std::string()}));
  EXPECT_FALSE(HttpClient::create({std::chrono::seconds(1), std::string("hello")}));
  // The PEM frame is well formed here, but its content is no certificate.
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

}  // namespace
}  // namespace td::secrets
