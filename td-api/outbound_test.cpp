#include "td-api/outbound.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/url/parse.hpp>

#include "td-api/config/egress.hpp"
#include "testing/fake_http.hpp"
#include "testing/fake_proxy.hpp"
#include "testing/test_pki.hpp"

namespace td::api {
namespace {

using td::testing::Answer;
using td::testing::FakeHttpServer;
using td::testing::SeenRequest;
using ::testing::StartsWith;

// Tests reach the stand-in servers on 127.0.0.1, so their deny list leaves
// loopback IPv4 out and denies the rest as usual.
std::vector<IpNetwork> test_deny() {
  return {*IpNetwork::parse("10.0.0.0/8"), *IpNetwork::parse("::1/128"),
          *IpNetwork::parse("169.254.0.0/16"), *IpNetwork::parse("fe80::/10")};
}

// Throws on a refusal so that a test with a bad set-up fails with the reason, or with the bare
// code when there is no detail. The ten-second time-out is long enough to stay out of the way of
// tests that do not measure time.
CheckedOutbound checked(std::string_view url) {
  auto c = check_egress_allowed(test_deny(), url, std::chrono::seconds(10));
  if (!c) throw std::runtime_error(c.error().detail.value_or(c.error().code));
  return std::move(*c);
}

TEST(CheckEgressAllowed, RefusalsAre422WithTheirCodeAndDetail) {
  const auto defaults = default_egress_deny();
  struct Case {
    const char* name;
    std::string url;
    std::optional<std::string> ca_pem;
    std::optional<std::string> identity;
    const char* code;
    // Those ending in a colon and a space are followed by text from the resolver or a parser,
    // which may differ between platforms.
    std::string detail;  // a prefix
  };
  // The last two cases use an address literal, which needs no lookup and is not denied, so only
  // the PEM text can cause their refusal. Names under .invalid are reserved and never resolve.
  const Case cases[] = {
      {"no scheme", "example.com/api", {}, {}, "connection.unavailable", "url: "},
      {"no host", "http:///api", {}, {}, "connection.unavailable", "url has no host"},
      {"no authority",
       "mailto:ops@example.com",
       {},
       {},
       "connection.unavailable",
       "url has no host"},
      {"loopback by name",
       "http://localhost:8080/",
       {},
       {},
       "egress.denied",
       "localhost resolves to 127.0.0.1, which egress.deny forbids"},
      // The host as the URL gives it; it resolves whatever its case.
      {"loopback by name in capitals",
       "http://LocalHost:8080/",
       {},
       {},
       "egress.denied",
       "LocalHost resolves to 127.0.0.1, which egress.deny forbids"},
      {"loopback literal",
       "https://127.0.0.1/",
       {},
       {},
       "egress.denied",
       "127.0.0.1 resolves to 127.0.0.1, which egress.deny forbids"},
      {"IPv6 loopback literal",
       "http://[::1]:9000/",
       {},
       {},
       "egress.denied",
       "::1 resolves to ::1, which egress.deny forbids"},
      {"mapped IPv6 loopback",
       "http://[::ffff:127.0.0.1]/",
       {},
       {},
       "egress.denied",
       "::ffff:127.0.0.1 resolves to ::ffff:127.0.0.1, which egress.deny forbids"},
      {"unspecified",
       "http://0.0.0.0:8080/",
       {},
       {},
       "egress.denied",
       "0.0.0.0 resolves to the unspecified address 0.0.0.0"},
      {"does not resolve",
       "https://nothing-here.invalid/",
       {},
       {},
       "egress.denied",
       "nothing-here.invalid does not resolve: "},
      {"bad CA bundle", "https://203.0.113.9/", "hello", {}, "connection.unavailable", "ca_pem: "},
      {"bad client identity",
       "https://203.0.113.9/",
       {},
       "hello",
       "connection.unavailable",
       "client certificate: "},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Built anew for each case because the call takes it by move, while the table itself is const.
    std::optional<core::WipedText> identity;
    if (k.identity) identity.emplace(*k.identity);
    auto r = check_egress_allowed(defaults, k.url, std::chrono::seconds(1), k.ca_pem,
                                  std::move(identity));
    // Stops the test here if the check passed, since the lines below read an error that would not
    // exist.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 422);
    EXPECT_EQ(r.error().code, k.code);
    EXPECT_THAT(r.error().detail.value_or(""), StartsWith(k.detail));
    EXPECT_TRUE(r.error().diagnostics.empty());
  }

  // A public IPv6 literal passes the check; ports default by scheme.
  auto v6 = check_egress_allowed(defaults, "https://[2001:db8::5]/x", std::chrono::seconds(1));
  ASSERT_TRUE(v6);
  // The first entry spells out std::pair so that the list's element type can be deduced; the
  // others are then plain braces. A port in the URL wins over the scheme's default, and a scheme
  // without a known default, gopher here, falls back to 443.
  for (auto [url, port] : {std::pair{"http://h.example/", 80},
                           {"https://h.example/", 443},
                           {"ws://h.example/", 80},
                           {"wss://h.example/", 443},
                           {"ftp://h.example/", 21},
                           {"gopher://h.example/", 443},
                           {"http://h.example:8080/", 8080}}) {
    EXPECT_EQ(url_port(*boost::urls::parse_uri(url)), port) << url;
  }
}

TEST(OutboundClient, ReachesOnlyTheCheckedDestination) {
  FakeHttpServer server, other;
  server.set_answers({Answer{200, "hello"}});
  auto out = checked(server.url("/api/"));
  const std::string_view texts[] = {"items", "42"};
  const auto url = outbound_endpoint_url(out.url, texts);
  auto r = out.client.send({.url = url.buffer()});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body.view(), "hello");
  EXPECT_EQ(server.requests().at(0).target, "/api/items/42");

  // Another destination is not reached through this client.
  const std::string elsewhere = other.url("/api");
  auto refused = out.client.send({.url = elsewhere});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "http.unpinned");
  // The error alone would not prove that nothing was sent; the empty request list does.
  EXPECT_TRUE(other.requests().empty());
}

TEST(OutboundClient, RedirectsAreCheckedLikeTheFirstDestination) {
  FakeHttpServer server, other;
  other.set_answers({Answer{200, "other"}});
  const std::string other_url = other.url("/landing");
  struct Case {
    const char* name;
    std::string location;
    const char* refusal;  // a prefix; null: followed
  };
  const Case cases[] = {
      {"allowed origin", other_url, nullptr},
      {"private network", "http://10.1.2.3/x",
       "10.1.2.3 resolves to 10.1.2.3, which egress.deny forbids"},
      {"IPv6 loopback", "http://[::1]:8080/x", "::1 resolves to ::1, which egress.deny forbids"},
      {"mapped private", "http://[::ffff:10.0.0.1]/x",
       "::ffff:10.0.0.1 resolves to ::ffff:10.0.0.1, which egress.deny forbids"},
      {"compatible private", "http://[::10.0.0.1]/x",
       "::10.0.0.1 resolves to ::10.0.0.1, which egress.deny forbids"},
      {"unspecified", "http://0.0.0.0:8080/x", "0.0.0.0 resolves to the unspecified address"},
      {"link-local metadata", "http://169.254.169.254/latest", "169.254.169.254 resolves to"},
      {"unresolvable", "http://nothing-here.invalid/", "nothing-here.invalid does not resolve: "},
      {"another scheme", "file:///etc/passwd", "redirect to a file URL"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    server.set_answers({Answer{302, "", {{"Location", k.location}}}});
    // A new client for each case, so that no case can profit from a destination that an earlier
    // redirect was allowed to reach.
    auto out = checked(server.url("/start"));
    // The second server lives through all cases and its request list keeps growing, so each case
    // compares with the count before its own call.
    const auto before = other.requests().size();
    auto r = out.client.send({.url = out.url.buffer(), .headers = {{"Authorization", "Bearer s"}}});
    if (k.refusal == nullptr) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body.view(), "other");
      ASSERT_EQ(other.requests().size(), before + 1);
      // Another origin never sees the caller's credentials.
      EXPECT_FALSE(other.requests().back().headers.contains("authorization"));
    } else {
      ASSERT_FALSE(r);
      // A refused redirect comes back as a failed call, not as the 302 answer, so a caller cannot
      // mistake it for a response.
      EXPECT_THAT(r.error().message, StartsWith(k.refusal));
      EXPECT_EQ(other.requests().size(), before);
    }
  }
}

// Every call to a checked destination (the connections, sign-in and
// assistant providers, revocation lists, notifications and audit sinks)
// goes to the addresses that passed, never through a proxy the environment
// names; a redirect it follows too.
TEST(OutboundClient, NoCallGoesThroughTheEnvironmentsProxy) {
  // Declared first so that it is in place before any client is made and is destroyed after them.
  td::testing::FakeProxyEnvironment proxy;
  FakeHttpServer server, other;
  other.set_answers({Answer{200, "landed"}});
  server.set_answers({Answer{302, "", {{"Location", other.url("/landing")}}}});
  auto out = checked(server.url("/start"));
  auto r = out.client.send({.url = out.url.buffer()});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body.view(), "landed");

  const std::vector<IpAddress> loopback = {*IpAddress::parse("127.0.0.1")};
  // Covers the other way to get such a client: the addresses are handed over directly, without
  // check_egress_allowed.
  auto pinned = pinned_http_client("127.0.0.1", other.port(), loopback, std::chrono::seconds(10));
  ASSERT_TRUE(pinned) << pinned.error().message;
  auto direct = pinned->send({.url = other.url("/again")});
  ASSERT_TRUE(direct) << direct.error().message;
  EXPECT_EQ(direct->status, 200);

  EXPECT_EQ(server.requests().size(), 1u);
  // One request from the followed redirect and one from the pinned client. Without these counts an
  // empty proxy log could also mean that no call was made.
  EXPECT_EQ(other.requests().size(), 2u);
  // The streamed text is evaluated only when the expectation fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(proxy.asked().empty()) << proxy.asked().front();
}

TEST(OutboundClient, RedirectMethodsHeadersAndLimit) {
  FakeHttpServer server;
  server.set_handler([](const SeenRequest& r) {
    if (r.target == "/see-other") return Answer{303, "", {{"Location", "/done"}}};
    if (r.target == "/temporary") return Answer{307, "", {{"Location", "/done"}}};
    // A relative location, resolved against the request's own path: "done" seen from /found
    // becomes /done.
    if (r.target == "/found") return Answer{302, "", {{"Location", "done"}}};
    if (r.target == "/loop") return Answer{301, "", {{"Location", "/loop"}}};
    if (r.target == "/moved") return Answer{301, "", {{"Location", "/done"}}};
    if (r.target == "/nowhere") return Answer{302, "moved"};
    // Echoes what arrived at the end of the redirect, so the body tells whether method and payload
    // survived: "POST:b" if both did, "GET:" if the call became a GET without a body.
    return Answer{200, r.method + ":" + r.body};
  });
  auto out = checked(server.url("/"));
  struct Case {
    const char* path;
    const char* method;
    int status;
    const char* answer;
  };
  // A 301 or 302 to a write is the answer: sent again as a GET, the GET's
  // answer would stand for a write that was never taken.
  for (const auto& k : {Case{"/see-other", "POST", 200, "GET:"},
                        Case{"/temporary", "POST", 200, "POST:b"},
                        Case{"/found", "PUT", 302, ""}, Case{"/found", "DELETE", 302, ""},
                        Case{"/moved", "POST", 301, ""}, Case{"/moved", "GET", 200, "GET:"},
                        Case{"/found", "GET", 200, "GET:"}}) {
    SCOPED_TRACE(std::string(k.method) + " " + k.path);
    const std::string url = server.url(k.path);
    const std::string_view method = k.method;
    const std::string_view body = method == "GET" ? "" : "b";
    const std::size_t seen = server.requests().size();
    auto r = out.client.send(
        {.method = k.method, .url = url, .headers = {{"X-Token", "t"}}, .body = body});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->body.view(), k.answer);
    // A 200 can come only from the redirect's target, so it means two requests; a redirect handed
    // back as the answer means one.
    EXPECT_EQ(server.requests().size() - seen, k.status == 200 ? 2u : 1u);
    // The same origin keeps the request's headers.
    EXPECT_EQ(server.requests().back().headers.at("x-token"), "t");
  }

  const std::string loop = server.url("/loop");
  // Names no method, and its 301 is followed as a GET's is. The path redirects to itself, so only
  // the limit on redirects ends the call.
  auto looped = out.client.send({.url = loop});
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().message, "more than 10 redirects");

  const std::string nowhere = server.url("/nowhere");
  auto plain = out.client.send({.url = nowhere});
  ASSERT_TRUE(plain);
  // A redirect status without a Location leaves nowhere to go, so it is returned as an ordinary
  // answer instead of an error.
  EXPECT_EQ(plain->status, 302);
}

// The time-out bounds the whole call: three answers that each come well
// within it but together do not fail the call, at the second redirect.
TEST(OutboundClient, TheTimeOutBoundsTheCallRedirectsIncluded) {
  FakeHttpServer server;
  server.set_handler([](const SeenRequest& r) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (r.target == "/hop/1") return Answer{302, "", {{"Location", "/hop/2"}}};
    if (r.target == "/hop/2") return Answer{302, "", {{"Location", "/hop/3"}}};
    return Answer{200, "done"};
  });
  // One answer takes about 300 ms and fits into 700, while the chain of three needs about 900. A
  // time-out that started again at each hop would let the chain pass.
  auto c = check_egress_allowed(test_deny(), server.url("/"), std::chrono::milliseconds(700));
  ASSERT_TRUE(c);
  const std::string one = server.url("/hop/3");
  auto single = c->client.send({.url = one});
  ASSERT_TRUE(single) << single.error().message;
  EXPECT_EQ(single->body.view(), "done");

  const std::string first = server.url("/hop/1");
  auto chained = c->client.send({.url = first});
  ASSERT_FALSE(chained) << chained->status;
  // A time-out of the request's own bounds it the same way.
  auto d = checked(server.url("/"));
  // The client's own time-out is ten seconds here, so only the request's 700 ms can stop the
  // chain.
  auto own = d.client.send({.url = first, .timeout = std::chrono::milliseconds(700)});
  ASSERT_FALSE(own) << own->status;
}

TEST(OutboundEndpointUrl, AppendsPiecesAsSegments) {
  struct Case {
    const char* base;
    std::vector<std::string_view> texts;
    const char* url;
  };
  // Pieces are split at slashes, and empty, "." and ".." segments are dropped, not resolved, so
  // "../../admin" adds just "admin" and cannot climb out of the base path. The base's query and
  // fragment stay behind the new segments. Text counts as unencoded: the percent sign of "%2F"
  // becomes "%25", which keeps it from turning into a slash.
  const Case cases[] = {
      {"https://h.example/api/",
       {"reports/daily/", "42"},
       "https://h.example/api/reports/daily/42"},
      {"https://h.example/api", {"items"}, "https://h.example/api/items"},
      {"https://h.example", {"a//b", "/"}, "https://h.example/a/b"},
      {"https://h.example/api/?k=v#f", {"x"}, "https://h.example/api/x?k=v#f"},
      {"https://h.example/api/", {"../../admin", "./x", ".."}, "https://h.example/api/admin/x"},
      {"https://h.example/api/", {"a b", "c?d", "%2F"}, "https://h.example/api/a%20b/c%3Fd/%252F"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.base);
    EXPECT_EQ(outbound_endpoint_url(*boost::urls::parse_uri(k.base), k.texts).buffer(), k.url);
  }
}

TEST(CheckOutboundResponse, SuccessPassesOtherwiseConnectionUnavailable) {
  auto ok = check_outbound_response(core::HttpResponse{.status = 204}, "grafana health");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 204);

  struct Case {
    // Either a response or a failure to get one; both kinds must end in the same error code.
    Result<core::HttpResponse> outcome;
    const char* detail;
  };
  // A 302 counts as a failure too, which matters because the client returns one unfollowed for a
  // write. The detail is the caller's label, then the status with its reason phrase or the
  // failure's message.
  const Case cases[] = {
      {core::HttpResponse{.status = 401}, "grafana health: 401 Unauthorized"},
      {core::HttpResponse{.status = 302}, "grafana health: 302 Found"},
      {core::HttpResponse{.status = 503}, "grafana health: 503 Service Unavailable"},
      {fail("Connection refused"), "grafana health: Connection refused"},
  };
  for (const auto& k : cases) {
    auto r = check_outbound_response(k.outcome, "grafana health");
    ASSERT_FALSE(r);
    // The status is 422 whatever the other side answered, so its 401 or 503 is not passed off as
    // our own.
    EXPECT_EQ(r.error().status, 422);
    EXPECT_EQ(r.error().code, "connection.unavailable");
    EXPECT_EQ(r.error().detail, k.detail);
  }
}

}  // namespace
}  // namespace td::api
