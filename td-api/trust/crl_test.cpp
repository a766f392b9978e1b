#include "td-api/trust/crl.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "td-api/config/egress.hpp"
#include "testing/fake_http.hpp"
#include "testing/test_pki.hpp"

namespace td::api {
namespace {

using td::testing::Answer;
using td::testing::FakeHttpServer;
using td::testing::TestCa;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Tests fetch from stand-in servers on 127.0.0.1: loopback IPv4 is left
// out of their deny list.
std::vector<IpNetwork> test_deny() {
  return {*IpNetwork::parse("10.0.0.0/8"), *IpNetwork::parse("::1/128"),
          *IpNetwork::parse("169.254.0.0/16"), *IpNetwork::parse("fe80::/10")};
}

// The serials a parsed list revokes, to tell lists apart.
std::vector<long> serials(const std::shared_ptr<X509_CRL>& crl) {
  std::vector<long> out;
  STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(crl.get());
  for (int i = 0; i < sk_X509_REVOKED_num(revoked); ++i)
    out.push_back(
        ASN1_INTEGER_get(X509_REVOKED_get0_serialNumber(sk_X509_REVOKED_value(revoked, i))));
  return out;
}

TEST(ParseCrlList, PemSectionsDerAndFailures) {
  const TestCa ca("crl CA");
  const auto one = ca.crl({1});
  const auto two = ca.crl({2});
  const auto key = ca.issue(td::testing::LeafOptions{}).key;
  struct Case {
    const char* name;
    std::string data;
    std::vector<std::vector<long>> lists;  // serials of each list, in order
    const char* error;                     // a prefix; null: parses
  };
  const Case cases[] = {
      {"one PEM list", one, {{1}}, nullptr},
      {"two PEM lists in order", two + one, {{2}, {1}}, nullptr},
      {"other sections skipped", key + one + ca.cert_pem(), {{1}}, nullptr},
      {"PEM without lists", ca.cert_pem(), {}, nullptr},
      {"DER", ca.crl({3, 4}, -60, 3600, false), {{3, 4}}, nullptr},
      {"second list broken",
       one + "-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n",
       {},
       "invalid CRL: "},
      {"short text read as DER", "-----BEG", {}, "invalid CRL: "},
      {"text read as DER", "hello, this is not a list", {}, "invalid CRL: "},
      {"empty body", "", {}, "invalid CRL: "},
      {"DER with trailing bytes", ca.crl({3}, -60, 3600, false) + "x", {}, "invalid CRL: "},
      {"unterminated PEM", "-----BEGIN X509 CRL-----\nAAAA\n", {}, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = parse_crl_list(k.data);
    if (k.error != nullptr) {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().message, StartsWith(k.error));
      EXPECT_NE(r.error().message, k.error);  // the reason follows
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->size(), k.lists.size());
    for (std::size_t i = 0; i < r->size(); ++i) EXPECT_EQ(serials((*r)[i]), k.lists[i]);
  }
}

TEST(FetchCrlList, AnswersAndBounds) {
  const TestCa ca("crl CA");
  FakeHttpServer server;
  const std::string pem = ca.crl({5});
  // Exactly at the limit: a list padded with text the PEM reader skips.
  std::string at_limit = pem;
  at_limit.append(kCrlMaxBytes - at_limit.size(), '\n');
  server.set_handler([&](const td::testing::SeenRequest& r) {
    if (r.target == "/crl") return Answer{200, pem, {{"Content-Type", "text/html"}}};
    if (r.target == "/der") return Answer{200, ca.crl({6}, -60, 3600, false)};
    if (r.target == "/at-limit") return Answer{200, at_limit};
    if (r.target == "/over-limit") return Answer{200, at_limit + "\n"};
    if (r.target == "/gone") return Answer{404, "no"};
    if (r.target == "/busy") return Answer{503, "later"};
    if (r.target == "/moved") return Answer{302, "", {{"Location", "/crl"}}};
    // What browsers keep but a request URL may not hold goes percent-encoded.
    if (r.target == "/odd%7C%5Bx%5D%25zz.crl?v=%7B1%7D") return Answer{200, pem};
    if (r.target == "/moved-inside") return Answer{302, "", {{"Location", "http://10.0.0.5/crl"}}};
    return Answer{200, "junk"};
  });
  const auto deny = test_deny();
  struct Case {
    std::string path;
    std::vector<long> first;  // serials of the one list; empty: fails
    std::string error;        // a prefix
  };
  const Case cases[] = {
      {"/crl", {5}, ""},
      {"/der", {6}, ""},
      {"/at-limit", {5}, ""},
      {"/moved", {5}, ""},
      {"/odd|[x]%zz.crl?v={1}", {5}, ""},
      {"/over-limit", {}, "CRL larger than 16777216 bytes"},
      {"/gone", {}, "HTTP 404 Not Found"},
      {"/busy", {}, "HTTP 503 Service Unavailable"},
      {"/junk", {}, "invalid CRL: "},
      {"/moved-inside", {}, "10.0.0.5 resolves to 10.0.0.5, which egress.deny forbids"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    auto r = fetch_crl_list(server.url(k.path), deny);
    if (k.first.empty()) {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().message, StartsWith(k.error));
    } else {
      ASSERT_TRUE(r) << r.error().message;
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ(serials(r->front()), k.first);
    }
  }
}

TEST(FetchCrlList, DestinationsTheEgressCheckRefuses) {
  FakeHttpServer server;
  const auto port = server.url().substr(17);
  const auto defaults = default_egress_deny();
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {server.url("/crl"), "127.0.0.1 resolves to 127.0.0.1, which egress.deny forbids"},
      {"http://localhost:" + port + "/crl",
       "localhost resolves to 127.0.0.1, which egress.deny forbids"},
      {"http://[::1]:" + port + "/crl", "::1 resolves to ::1, which egress.deny forbids"},
      {"http://[fe80::1]/crl", "fe80::1 resolves to fe80::1, which egress.deny forbids"},
      {"http://[::ffff:127.0.0.1]:" + port + "/crl",
       "::ffff:7f00:1 resolves to ::ffff:127.0.0.1, which egress.deny forbids"},
      // Read as browsers read URLs, as the anchor's check read it.
      {" http://0x7f.1:" + port + "/crl", "127.0.0.1 resolves to 127.0.0.1, which egress.deny forbids"},
      {"http:\\\\127.1:" + port + "/crl", "127.0.0.1 resolves to 127.0.0.1, which egress.deny forbids"},
      {"mailto:ca@127.0.0.1", "CRL URL without host"},
      {"http://", "empty host"},
      {"not a url", "relative URL without a base"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.url);
    auto r = fetch_crl_list(k.url, defaults);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, StartsWith(k.error));
    EXPECT_FALSE(r.error().message.empty());
  }
  EXPECT_TRUE(server.requests().empty());
}

// A cache on a hand-moved clock whose fetches answer from a script.
struct ScriptedCache {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  std::vector<Result<RevocationLists>> answers;
  std::vector<std::string> fetched;
  std::vector<std::string> warnings;
  CrlCache cache{{},
                 [this] { return now; },
                 [this](std::string_view url) -> Result<RevocationLists> {
                   fetched.emplace_back(url);
                   auto next = answers.front();
                   if (answers.size() > 1) answers.erase(answers.begin());
                   return next;
                 },
                 [this](const core::Uuid&, std::string_view url, std::string_view error) {
                   warnings.push_back(std::string(url) + " " + std::string(error));
                 }};
};

store::TrustAnchor anchor_with(std::optional<std::string> url) {
  store::TrustAnchor a;
  a.id = *core::Uuid::parse("0190a0b0-0000-7000-8000-000000000001");
  a.name = "corp";
  a.crl_url = std::move(url);
  a.host_mapping = "san-dns";
  return a;
}

TEST(CrlCache, FreshnessAfterSuccessAndFailure) {
  const TestCa ca("crl CA");
  const auto first = *parse_crl_list(ca.crl({1}));
  const auto second = *parse_crl_list(ca.crl({2}));
  ScriptedCache s;
  const auto anchor = anchor_with("http://crl.example/a.crl");

  // No URL: an empty list, no fetch.
  EXPECT_TRUE(s.cache.refresh(anchor_with(std::nullopt))->empty());
  EXPECT_TRUE(s.fetched.empty());

  // A failed first fetch: empty, warned, retried after five minutes.
  s.answers = {fail("HTTP 503 Service Unavailable"), first, fail("HTTP 404 Not Found"), second};
  EXPECT_TRUE(s.cache.refresh(anchor)->empty());
  EXPECT_EQ(s.warnings,
            std::vector<std::string>{"http://crl.example/a.crl HTTP 503 Service Unavailable"});
  s.now += std::chrono::seconds(299);
  EXPECT_TRUE(s.cache.refresh(anchor)->empty());
  EXPECT_EQ(s.fetched.size(), 1u);
  s.now += std::chrono::seconds(1);
  auto got = s.cache.refresh(anchor);
  EXPECT_EQ(s.fetched.size(), 2u);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front(), first.front());

  // A success holds for an hour; a failed refresh keeps the last lists.
  s.now += std::chrono::seconds(3599);
  EXPECT_EQ(s.cache.refresh(anchor), got);
  EXPECT_EQ(s.fetched.size(), 2u);
  s.now += std::chrono::seconds(1);
  EXPECT_EQ(s.cache.refresh(anchor), got);
  EXPECT_EQ(s.fetched.size(), 3u);
  EXPECT_EQ(s.warnings.size(), 2u);
  // The failure shortens the wait to five minutes from its start.
  s.now += std::chrono::seconds(300);
  auto replaced = s.cache.refresh(anchor);
  EXPECT_EQ(s.fetched.size(), 4u);
  ASSERT_EQ(replaced->size(), 1u);
  EXPECT_EQ(replaced->front(), second.front());
  // The lists handed out before are unchanged.
  EXPECT_EQ(got->front(), first.front());

  // Another URL for the anchor is fetched at once.
  auto moved = anchor_with("http://crl.example/b.crl");
  s.cache.refresh(moved);
  EXPECT_EQ(s.fetched.back(), "http://crl.example/b.crl");
  EXPECT_EQ(s.fetched.size(), 5u);
}

// Under a deferral nothing is fetched or waited for: the one caller to
// fetch is told so (no lists, the anchor noted) and makes the fetch itself
// later; callers meanwhile get the last good lists at once, as during a
// fetch, or, without such lists, are told to wait for that fetch.
TEST(CrlCache, UnderADeferralNothingIsFetched) {
  const TestCa ca("crl CA");
  const auto first = *parse_crl_list(ca.crl({1}));
  const auto second = *parse_crl_list(ca.crl({2}));
  ScriptedCache s;
  s.answers = {first, fail("HTTP 503 Service Unavailable"), second};
  const auto anchor = anchor_with("http://crl.example/a.crl");
  auto deferred_of = [&](const store::TrustAnchor& of, CrlDeferral::Mode mode,
                         CrlDeferral& deferral) {
    CrlDeferral::Scope scope(deferral, mode);
    return s.cache.refresh(of);
  };
  auto deferred = [&](CrlDeferral::Mode mode, CrlDeferral& deferral) {
    return deferred_of(anchor, mode, deferral);
  };

  // Unknown: the first caller gets no lists and is to fetch; the others
  // get none either and are to wait for that fetch, which is under way
  // until it ends; the cached form gets the empty lists at once.
  CrlDeferral one;
  EXPECT_EQ(deferred(CrlDeferral::Mode::defer, one), nullptr);
  ASSERT_EQ(one.wanted.size(), 1u);
  EXPECT_EQ(one.wanted.front().id, anchor.id);
  EXPECT_TRUE(one.awaited.empty());
  CrlDeferral other;
  EXPECT_EQ(deferred(CrlDeferral::Mode::defer, other), nullptr);
  EXPECT_TRUE(other.wanted.empty());
  ASSERT_EQ(other.awaited.size(), 1u);
  EXPECT_EQ(other.awaited.front().id, anchor.id);
  EXPECT_TRUE(s.cache.first_fetch_under_way(anchor));
  EXPECT_TRUE(deferred(CrlDeferral::Mode::cached, one)->empty());
  EXPECT_TRUE(s.fetched.empty());
  EXPECT_EQ(CrlDeferral::current(), nullptr);

  // The caller's fetch: its lists are the cache's from then on.
  auto got = s.cache.fetch_claimed(anchor);
  EXPECT_EQ(s.fetched.size(), 1u);
  EXPECT_FALSE(s.cache.first_fetch_under_way(anchor));
  CrlDeferral two;
  EXPECT_EQ(deferred(CrlDeferral::Mode::defer, two), got);
  EXPECT_TRUE(two.wanted.empty());

  // Stale: one caller is to fetch again, the others keep the last lists.
  s.now += kCrlFreshAfterSuccess;
  CrlDeferral three;
  EXPECT_EQ(deferred(CrlDeferral::Mode::defer, three), nullptr);
  EXPECT_EQ(three.wanted.size(), 1u);
  CrlDeferral four;
  EXPECT_EQ(deferred(CrlDeferral::Mode::defer, four), got);
  EXPECT_TRUE(four.awaited.empty());
  EXPECT_FALSE(s.cache.first_fetch_under_way(anchor));
  EXPECT_EQ(deferred(CrlDeferral::Mode::cached, three), got);
  EXPECT_EQ(s.fetched.size(), 1u);

  // A fetch that could not be made is tried again as a failed one is:
  // after five minutes.
  s.cache.abandon_claim(anchor);
  s.now += kCrlFreshAfterFailure - std::chrono::seconds(1);
  CrlDeferral five;
  EXPECT_EQ(deferred(CrlDeferral::Mode::defer, five), got);
  s.now += std::chrono::seconds(1);
  EXPECT_EQ(deferred(CrlDeferral::Mode::defer, five), nullptr);
  // A failed fetch keeps the last lists; the next success replaces them.
  EXPECT_EQ(s.cache.fetch_claimed(anchor), got);
  s.now += kCrlFreshAfterFailure;
  auto replaced = s.cache.refresh(anchor);
  ASSERT_EQ(replaced->size(), 1u);
  EXPECT_EQ(replaced->front(), second.front());

  // A first fetch that could not be made ends the others' wait: they go on
  // with no list, as after a failed fetch.
  auto fresh_anchor = anchor_with("http://crl.example/c.crl");
  fresh_anchor.id = *core::Uuid::parse("0190a0b0-0000-7000-8000-000000000009");
  CrlDeferral seven;
  EXPECT_EQ(deferred_of(fresh_anchor, CrlDeferral::Mode::defer, seven), nullptr);
  EXPECT_TRUE(s.cache.first_fetch_under_way(fresh_anchor));
  s.cache.abandon_claim(fresh_anchor);
  EXPECT_FALSE(s.cache.first_fetch_under_way(fresh_anchor));
  CrlDeferral eight;
  EXPECT_TRUE(deferred_of(fresh_anchor, CrlDeferral::Mode::defer, eight)->empty());
  EXPECT_TRUE(eight.wanted.empty() && eight.awaited.empty());

  // An anchor without a URL needs nothing under any mode.
  CrlDeferral six;
  {
    CrlDeferral::Scope scope(six, CrlDeferral::Mode::defer);
    EXPECT_TRUE(s.cache.refresh(anchor_with(std::nullopt))->empty());
  }
  EXPECT_TRUE(six.wanted.empty());
}

// One caller fetches at a time, holding no lock meanwhile. A check that
// comes during the fetch goes on at once with the lists of the last
// successful fetch; with none (the first fetch, or one after failures
// only) it waits for the fetch and is answered by what it brought.
TEST(CrlCache, OneFetchAtATimeOthersGoOnWithTheLastGoodListsOrWaitForIt) {
  const TestCa ca("crl CA");
  const auto old_lists = *parse_crl_list(ca.crl({1}));
  const auto new_lists = *parse_crl_list(ca.crl({1, 2}));
  struct Case {
    const char* name;
    std::vector<Result<RevocationLists>> before;  // fetches made before, an hour apart
    Result<RevocationLists> fetched;              // what the held fetch brings
    bool waits;
    std::size_t lists;  // the waiting check's: serials in its one list; 0: no list
  };
  const Case cases[] = {
      {"first fetch", {}, new_lists, true, 2},
      {"first fetch that fails", {}, fail("HTTP 503 Service Unavailable"), true, 0},
      {"every fetch so far failed", {fail("HTTP 503 Service Unavailable")}, new_lists, true, 2},
      {"a list fetched before", {old_lists}, new_lists, false, 1},
      {"a list fetched before, then a failure",
       {old_lists, fail("HTTP 503 Service Unavailable")},
       new_lists,
       false,
       1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::mutex m;
    std::condition_variable cv;
    bool held = false, entered = false, release = false;
    std::size_t fetches = 0;
    auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    CrlCache cache(
        {}, [&] { return now; },
        [&](std::string_view) -> Result<RevocationLists> {
          std::unique_lock lock(m);
          ++fetches;
          if (!held) return k.before.at(fetches - 1);
          entered = true;
          cv.notify_all();
          cv.wait(lock, [&] { return release; });
          return k.fetched;
        },
        [](const core::Uuid&, std::string_view, std::string_view) {});
    const auto anchor = anchor_with("http://crl.example/a.crl");
    for (std::size_t i = 0; i < k.before.size(); ++i) {
      cache.refresh(anchor);
      now += kCrlFreshAfterSuccess;
    }
    {
      std::lock_guard lock(m);
      held = true;
    }
    auto first = std::async(std::launch::async, [&] { return cache.refresh(anchor); });
    {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return entered; });
    }
    auto other = std::async(std::launch::async, [&] { return cache.refresh(anchor); });
    if (k.waits) {
      // Held until the other check waits for the fetch (or has answered
      // without waiting, which fails below).
      while (cache.checks_waiting() == 0 &&
             other.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      }
      EXPECT_EQ(cache.checks_waiting(), 1u);
    } else {
      EXPECT_EQ(other.get()->size(), 1u);  // the last good lists, at once
      EXPECT_EQ(serials(cache.refresh(anchor)->front()), std::vector<long>{1});
    }
    {
      std::lock_guard lock(m);
      release = true;
    }
    cv.notify_all();
    const auto lists = first.get();
    if (k.waits) {
      const auto got = other.get();
      EXPECT_EQ(got, lists) << "the waiting check has the fetch's outcome";
      if (k.lists == 0) {
        EXPECT_TRUE(got->empty());
      } else {
        ASSERT_EQ(got->size(), 1u);
        EXPECT_EQ(serials(got->front()).size(), k.lists);
      }
    }
    EXPECT_EQ(fetches, k.before.size() + 1);
    EXPECT_EQ(cache.checks_waiting(), 0u);
  }
}

TEST(CrlCache, FetchesThroughTheEgressCheck) {
  const TestCa ca("crl CA");
  FakeHttpServer server;
  server.set_answers({Answer{200, ca.crl({9})}});
  std::vector<std::string> warnings;
  auto warn = [&](const core::Uuid&, std::string_view, std::string_view error) {
    warnings.emplace_back(error);
  };
  CrlCache allowed(test_deny(), {}, {}, warn);
  EXPECT_EQ(allowed.refresh(anchor_with(server.url("/crl")))->size(), 1u);

  CrlCache denied(default_egress_deny(), {}, {}, warn);
  EXPECT_TRUE(denied.refresh(anchor_with(server.url("/crl")))->empty());
  EXPECT_EQ(warnings,
            std::vector<std::string>{"127.0.0.1 resolves to 127.0.0.1, which egress.deny forbids"});
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace td::api
