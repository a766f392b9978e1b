#include "td-core/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testing/fake_http.hpp"
#include "testing/fake_proxy.hpp"
#include "testing/test_pki.hpp"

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

  // A caller may take text without a certificate as a bundle of no roots;
  // a certificate that does not read stays refused.
  const auto lenient = [](std::string pem) {
    HttpClientOptions o;
    o.extra_ca_pem = std::move(pem);
    o.ca_pem_may_hold_no_certificate = true;
    return HttpClient::create(std::move(o));
  };
  testing::TestCa ca("roots CA");
  EXPECT_TRUE(lenient("hello"));
  EXPECT_TRUE(lenient(ca.issue("leaf").key));
  EXPECT_TRUE(lenient(ca.issue("leaf").key + ca.cert_pem()));
  auto broken = lenient("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, "http.ca_pem");
}

// A bundle that does not read names the certificate and what is wrong with
// it, whether or not the caller takes text without certificates.
TEST(HttpClientCreate, UnreadableCertificateSaysWhatIsWrong) {
  testing::TestCa ca("roots CA");
  const std::string good = ca.cert_pem();
  const auto body_start = good.find('\n') + 1;
  const auto end_line = good.find("-----END");
  const std::string body = good.substr(body_start, end_line - body_start);
  const std::string begin = "-----BEGIN CERTIFICATE-----\n";
  const std::string end = "-----END CERTIFICATE-----\n";
  const std::string half = body.substr(0, (body.size() / 2) / 65 * 65);
  struct Case {
    const char* name;
    std::string pem;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"not PEM", "hello", "no PEM certificate found in the CA bundle"},
      {"truncated", begin + half + end,
       "certificate 1 does not read: its bytes are not a whole certificate, cut short or damaged "
       "(asn1 encoding routines: too long)"},
      {"truncated after a good one", good + begin + half + end,
       "certificate 2 does not read: its bytes are not a whole certificate, cut short or damaged "
       "(asn1 encoding routines: too long)"},
      {"no END line", begin + half,
       "certificate 1 is cut short: it has no matching END line (PEM routines: bad end line)"},
      {"not base64", begin + "!!!!" + body.substr(4) + end,
       "certificate 1 is damaged: its lines are not base64 (PEM routines: bad base64 decode)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool lenient : {false, true}) {
      HttpClientOptions o;
      o.extra_ca_pem = c.pem;
      o.ca_pem_may_hold_no_certificate = lenient;
      auto r = HttpClient::create(std::move(o));
      if (lenient && std::string_view(c.name) == "not PEM") {
        EXPECT_TRUE(r);
        continue;
      }
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, "http.ca_pem");
      EXPECT_EQ(r.error().message, c.expected);
    }
  }
}

TEST(HttpClient, PinnedClientReachesANameOnlyAtItsAddresses) {
  FakeServer server;
  server.set_answers({Answer{200, "pinned"}});
  const auto port = static_cast<std::uint16_t>(std::stoi(server.url().substr(17)));
  auto c = HttpClient::create(
      {.pinned = std::vector<PinnedDestination>{{"Svc.Invalid", port, {"127.0.0.1"}}}});
  ASSERT_TRUE(c) << c.error().message;

  // The name never reaches a resolver (.invalid never resolves), and the
  // host is matched without regard to case.
  const std::string named = fmt::format("http://svc.invalid:{}/a", port);
  auto r = c->send({.url = named});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body.view(), "pinned");
  EXPECT_EQ(server.requests().at(0).headers.at("host"), fmt::format("svc.invalid:{}", port));

  struct Case {
    const char* name;
    std::string url;
  };
  const Case refused[] = {
      {"another port", fmt::format("http://svc.invalid:{}/a", port + 1)},
      {"another name", server.url("/a")},
      {"default port", "http://svc.invalid/a"},
      {"not a URL", "svc.invalid"},
  };
  for (const auto& k : refused) {
    SCOPED_TRACE(k.name);
    auto no = c->send({.url = k.url});
    ASSERT_FALSE(no);
    EXPECT_EQ(no.error().code, "http.unpinned");
  }
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, PinnedClientNeverConnectsToAnAddressOutsideItsPins) {
  FakeServer server;
  const auto port = static_cast<std::uint16_t>(std::stoi(server.url().substr(17)));
  // The URL names the literal 127.0.0.1, but the destination is pinned to
  // another address: the socket to 127.0.0.1 is refused.
  auto c = HttpClient::create(
      {.pinned = std::vector<PinnedDestination>{{"127.0.0.1", port, {"127.0.0.2"}}}});
  ASSERT_TRUE(c);
  const std::string url = server.url("/x");
  auto r = c->send({.url = url});
  ASSERT_FALSE(r);
  EXPECT_TRUE(server.requests().empty());

  auto empty =
      HttpClient::create({.pinned = std::vector<PinnedDestination>{{"127.0.0.1", port, {}}}});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->send({.url = url}));
  EXPECT_TRUE(server.requests().empty());
}

// With a proxy named for every scheme and no host exempt (127.0.0.1
// included), only a client that takes the environment's proxy goes
// through it; the others, pinned ones too, reach the peer themselves.
TEST(HttpClient, OnlyAClientThatTakesTheEnvironmentsProxyUsesIt) {
  td::testing::FakeProxyEnvironment proxy;
  FakeServer plain;
  plain.set_answers({Answer{200, "direct"}});
  const auto tls = td::testing::issue_server_tls("proxy-test-ca", "peer.test");
  FakeServer secure(td::testing::ServerOptions{.tls = tls.identity});
  secure.set_answers({Answer{200, "direct"}});
  const auto port = static_cast<std::uint16_t>(plain.port());

  auto none = HttpClient::create({.extra_ca_pem = tls.ca_pem});
  auto pinned = HttpClient::create(
      {.pinned = std::vector<PinnedDestination>{{"127.0.0.1", port, {"127.0.0.1"}}}});
  auto environment =
      HttpClient::create({.extra_ca_pem = tls.ca_pem, .proxy = HttpProxy::environment});
  ASSERT_TRUE(none && pinned && environment);

  for (const auto* c : {&*none, &*pinned}) {
    auto r = c->send({.url = plain.url("/a")});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.view(), "direct");
  }
  auto over_tls = none->send({.url = secure.url("/b")});
  ASSERT_TRUE(over_tls) << over_tls.error().message;
  EXPECT_EQ(over_tls->body.view(), "direct");
  EXPECT_EQ(plain.requests().size(), 2u);
  EXPECT_EQ(secure.requests().size(), 1u);
  EXPECT_TRUE(proxy.asked().empty());

  // The environment's proxy: asked for the plain URL, and for a tunnel to
  // the TLS peer, which it refuses.
  auto through = environment->send({.url = plain.url("/c")});
  ASSERT_TRUE(through) << through.error().message;
  EXPECT_EQ(through->status, 502);
  EXPECT_FALSE(environment->send({.url = secure.url("/d")}));
  EXPECT_EQ(proxy.asked(),
            (std::vector<std::string>{"GET " + plain.url("/c"),
                                      fmt::format("CONNECT 127.0.0.1:{}", secure.port())}));
  EXPECT_EQ(plain.requests().size(), 2u);
  EXPECT_EQ(secure.requests().size(), 1u);

  auto pinned_proxy = HttpClient::create(
      {.pinned = std::vector<PinnedDestination>{{"127.0.0.1", port, {"127.0.0.1"}}},
       .proxy = HttpProxy::environment});
  ASSERT_FALSE(pinned_proxy);
  EXPECT_EQ(pinned_proxy.error().code, "http.proxy");
  EXPECT_EQ(pinned_proxy.error().message, "a pinned client uses no proxy");
}

// The proxy a client that spares loopback takes, by the environment: the
// scheme's variable, else all_proxy; no_proxy names, domains, addresses
// and networks; loopback never.
TEST(EnvironmentProxy, TheSchemesVariableNoProxyAndLoopback) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    const char* url;
    const char* proxy;  // null: none
    const char* variable;
  };
  const char* p = "http://proxy.corp:3128";
  const Case cases[] = {
      {"http's own variable", {{"http_proxy", p}}, "http://td.example:8443/x", p, "http_proxy"},
      {"HTTP_PROXY is not read", {{"HTTP_PROXY", p}}, "http://td.example/", nullptr, ""},
      {"https in capitals", {{"HTTPS_PROXY", p}}, "https://td.example/", p, "HTTPS_PROXY"},
      {"all_proxy when the scheme has none", {{"ALL_PROXY", p}}, "https://td.example/", p,
       "ALL_PROXY"},
      {"an empty variable is none", {{"http_proxy", ""}, {"all_proxy", p}}, "http://td.example/",
       nullptr, ""},
      {"127.0.0.1", {{"http_proxy", p}}, "http://127.0.0.1:8443/", nullptr, ""},
      {"127.8.9.10", {{"http_proxy", p}}, "http://127.8.9.10/", nullptr, ""},
      {"::1", {{"https_proxy", p}}, "https://[::1]:8443/", nullptr, ""},
      {"localhost in capitals", {{"http_proxy", p}}, "http://LocalHost:8443/", nullptr, ""},
      {"localhost with a trailing dot", {{"http_proxy", p}}, "http://localhost.:8443/", nullptr, ""},
      {"128.0.0.1 is no loopback", {{"http_proxy", p}}, "http://128.0.0.1/", p, "http_proxy"},
      // Every form the URL reader takes for a loopback address.
      {"127.0.0.1 as one number", {{"http_proxy", p}}, "http://2130706433:8443/", nullptr, ""},
      {"127.0.0.1 in hexadecimal and octal", {{"http_proxy", p}}, "http://0x7f.0.0.01/", nullptr,
       ""},
      {"127.1", {{"http_proxy", p}}, "http://127.1/", nullptr, ""},
      {"127.0.0.1 mapped into IPv6", {{"http_proxy", p}}, "http://[::ffff:127.0.0.1]:8443/",
       nullptr, ""},
      {"::1 written out", {{"https_proxy", p}}, "https://[0:0:0:0:0:0:0:1]/", nullptr, ""},
      {"localhost percent-encoded", {{"http_proxy", p}}, "http://local%68ost/", nullptr, ""},
      {"10.0.0.1 mapped into IPv6 is no loopback", {{"http_proxy", p}},
       "http://[::ffff:10.0.0.1]/", p, "http_proxy"},
      {"a number that is no loopback", {{"http_proxy", p}}, "http://167772161/", p, "http_proxy"},
      {"no_proxy names the address a number stands for",
       {{"http_proxy", p}, {"no_proxy", "10.0.0.1"}}, "http://167772161/", nullptr, ""},
      {"a name like localhost", {{"http_proxy", p}}, "http://localhost.example/", p, "http_proxy"},
      {"no_proxy names the host", {{"http_proxy", p}, {"no_proxy", "other, td.example"}},
       "http://td.example/", nullptr, ""},
      {"no_proxy covers subdomains", {{"http_proxy", p}, {"NO_PROXY", ".example"}},
       "http://td.example/", nullptr, ""},
      {"no_proxy is no suffix match", {{"http_proxy", p}, {"no_proxy", "example"}},
       "http://tdexample/", p, "http_proxy"},
      {"no_proxy network", {{"http_proxy", p}, {"no_proxy", "10.0.0.0/8"}}, "http://10.2.3.4/",
       nullptr, ""},
      {"outside the network", {{"http_proxy", p}, {"no_proxy", "10.0.0.0/8"}},
       "http://11.2.3.4/", p, "http_proxy"},
      {"no_proxy star", {{"https_proxy", p}, {"no_proxy", "*"}}, "https://td.example/", nullptr,
       ""},
  };
  const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                         "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* n : names) {
    const char* v = std::getenv(n);
    saved.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* n : names) ::unsetenv(n);
    for (const auto& [n, v] : c.env) ::setenv(n, v, 1);
    const auto proxy = environment_proxy_for(c.url);
    if (c.proxy == nullptr) {
      EXPECT_FALSE(proxy) << proxy->url;
    } else {
      ASSERT_TRUE(proxy);
      EXPECT_EQ(proxy->url, c.proxy);
      EXPECT_EQ(proxy->variable, c.variable);
    }
  }
  for (const auto& [n, v] : saved) {
    if (v)
      ::setenv(n.c_str(), v->c_str(), 1);
    else
      ::unsetenv(n.c_str());
  }
  EXPECT_EQ((EnvironmentProxy{"http://user:secret@proxy.corp:3128", "http_proxy"}.shown()),
            "http://proxy.corp:3128");
}

// A client that spares loopback reaches 127.0.0.1 itself whatever the
// environment says, and its answers through the proxy say so.
TEST(HttpClient, AClientThatSparesLoopbackGoesStraightToIt) {
  td::testing::FakeProxyEnvironment proxy;
  FakeServer plain;
  plain.set_answers({Answer{200, "direct"}});
  auto client = HttpClient::create({.proxy = HttpProxy::environment_except_loopback});
  ASSERT_TRUE(client);
  auto straight = client->send({.url = plain.url("/a")});
  ASSERT_TRUE(straight) << straight.error().message;
  EXPECT_EQ(straight->body.view(), "direct");
  EXPECT_FALSE(straight->proxy);
  EXPECT_TRUE(proxy.asked().empty());

  auto through = client->send({.url = "http://taldrin.test:8443/b"});
  ASSERT_TRUE(through) << through.error().message;
  EXPECT_EQ(through->status, 502);
  ASSERT_TRUE(through->proxy);
  EXPECT_EQ(through->proxy->url, proxy.url());
  EXPECT_EQ(through->proxy->variable, "http_proxy");
  // A tunnel the proxy refuses: the failure names it.
  auto tunnel = client->send({.url = "https://taldrin.test:8443/c"});
  ASSERT_FALSE(tunnel);
  EXPECT_NE(tunnel.error().message.find("(through the proxy " + proxy.url() +
                                        " that https_proxy names)"),
            std::string::npos)
      << tunnel.error().message;
  EXPECT_EQ(proxy.asked(), (std::vector<std::string>{"GET http://taldrin.test:8443/b",
                                                     "CONNECT taldrin.test:8443"}));
}

TEST(HttpClient, BodyLimitCountsEveryByte) {
  FakeServer server;
  server.set_answers({Answer{200, std::string(100'000, 'x')}});
  const std::string url = server.url("/big");
  auto c = client();
  struct Case {
    std::size_t limit;
    bool fits;
  };
  for (const auto& k : {Case{100'000, true}, Case{99'999, false}, Case{10, false}}) {
    SCOPED_TRACE(k.limit);
    auto r = c.send({.url = url, .max_body = k.limit});
    if (k.fits) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->body.size(), 100'000u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, "http.body_too_large");
      EXPECT_EQ(r.error().message, fmt::format("body larger than {} bytes", k.limit));
    }
  }
}

TEST(HttpClientCreate, ClientIdentityNeedsACertificateAndItsKey) {
  testing::TestCa ca("identity CA");
  const auto one = ca.issue("agent-1");
  const auto two = ca.issue("agent-2", 3);
  auto with = [](std::string pem) {
    HttpClientOptions o;
    o.client_identity_pem = WipedText(pem);
    return HttpClient::create(std::move(o));
  };
  EXPECT_TRUE(with(one.cert + one.key));
  EXPECT_TRUE(with(one.key + one.cert + ca.cert_pem()));
  for (const auto& bad : {one.cert, one.key, std::string("hello"), one.cert + two.key}) {
    auto r = with(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "http.client_identity");
    EXPECT_FALSE(r.error().message.empty());
  }
  auto roots = HttpClient::create({std::chrono::seconds(1), std::string("hello")});
  ASSERT_FALSE(roots);
  EXPECT_EQ(roots.error().code, "http.ca_pem");
}

// A server that answers one request with a head and then the given bytes,
// each after its pause: what a provider that thinks between its events
// sends.
class DrippingServer {
 public:
  explicit DrippingServer(std::vector<std::pair<std::chrono::milliseconds, char>> drips)
      : drips_(std::move(drips)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 1);
    thread_ = std::thread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buffer[4096];
      (void)::recv(c, buffer, sizeof buffer, 0);
      const std::string head =
          fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                      drips_.size());
      (void)::send(c, head.data(), head.size(), MSG_NOSIGNAL);
      for (const auto& [pause, byte] : drips_) {
        std::this_thread::sleep_for(pause);
        if (::send(c, &byte, 1, MSG_NOSIGNAL) != 1) break;
      }
      ::close(c);
    });
  }
  ~DrippingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/stream", port_); }

 private:
  std::vector<std::pair<std::chrono::milliseconds, char>> drips_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// The idle limit is the longest wait for the next bytes: bytes that come
// slowly but each within it keep the call going; one wait past it ends it.
TEST(HttpClient, TheIdleLimitIsTheLongestWaitForTheNextBytes) {
  using std::chrono::milliseconds;
  {
    DrippingServer slow({{milliseconds(1400), 'a'}, {milliseconds(1400), 'b'},
                         {milliseconds(1400), 'c'}, {milliseconds(1400), 'd'}});
    const std::string url = slow.url();
    auto r = client().send({.url = url, .idle_timeout = milliseconds(2000)});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body.view(), "abcd");
  }
  {
    DrippingServer stalled({{milliseconds(200), 'a'}, {milliseconds(3500), 'b'}});
    const std::string url = stalled.url();
    auto r = client().send({.url = url, .idle_timeout = milliseconds(1500)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "http.idle_timeout");
    EXPECT_EQ(r.error().message, "no bytes for 1500 ms");
  }
}

// A request whose caller no longer wants it ends though the peer sends
// nothing: the question is asked while no bytes move too.
TEST(HttpClient, ACancelledRequestEndsThoughThePeerIsSilent) {
  FakeServer server;
  server.set_handler([](const SeenRequest&) {
    Answer silent;
    silent.chunks = std::vector<std::string>{};
    silent.held_open = true;
    return silent;
  });
  std::atomic<bool> cancelled{false};
  std::thread caller_goes([&] {
    while (server.requests().empty()) std::this_thread::yield();
    cancelled = true;
  });
  const std::string url = server.url("/x");
  auto r = client().send(
      {.url = url, .timeout = std::chrono::milliseconds(0), .cancelled = [&] { return cancelled.load(); }});
  caller_goes.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "http.cancelled");
  EXPECT_EQ(r.error().message, "the request was cancelled");
  // The connection is closed, not left to the peer.
  server.wait_for_closed_by_clients(1);
}

// A header line break would start a field of the value's choosing.
TEST(HttpClient, AHeaderHoldingALineBreakIsNotSent) {
  FakeServer server;
  server.set_handler([](const SeenRequest&) { return Answer{200, "ok"}; });
  const std::string url = server.url("/x");
  for (const std::string& value : {std::string("t\r\nX-Injected: 1"), std::string("t\nX: 1"),
                                  std::string("t\0u", 3)}) {
    auto r = client().send({.url = url, .headers = {{"Authorization", value}}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "http.header");
    EXPECT_EQ(r.error().message, "header \"Authorization\" holds a line break or NUL");
  }
  EXPECT_TRUE(server.requests().empty());
  auto fine = client().send({.url = url, .headers = {{"Authorization", "Bearer t"}}});
  ASSERT_TRUE(fine) << fine.error().message;
}

TEST(HttpStatusText, StandardPhrases) {
  EXPECT_EQ(http_status_text(403), "403 Forbidden");
  EXPECT_EQ(http_status_text(500), "500 Internal Server Error");
  EXPECT_EQ(http_status_text(503), "503 Service Unavailable");
  // Every registered status has its phrase, the rarely seen ones too.
  EXPECT_EQ(http_status_text(305), "305 Use Proxy");
  EXPECT_EQ(http_status_text(207), "207 Multi-Status");
  EXPECT_EQ(http_status_text(226), "226 IM Used");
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
