/*
 * Checks how a client chain is matched to a tenant's trust anchors and how a bound identity is
 * checked again later, without a database or network. Test CAs issue the leaves and sign the
 * revocation lists, and the anchors are built in memory. Where lists matter, the CrlCache gets a
 * fetch function that returns prepared lists, and in one test a clock moved by hand, so the tests
 * control what is fetched and when a cached list is due again.
 */
#include "td-api/trust/anchors.hpp"

#include <gtest/gtest.h>

#include "td-core/hash.hpp"
#include "testing/test_pki.hpp"

namespace td::api {
namespace {

using td::testing::LeafOptions;
using td::testing::TestCa;

// By default the anchor maps DNS alternative names and has no revocation list URL. The id must
// parse, since the result is dereferenced unchecked.
store::TrustAnchor anchor(const char* id, const char* name, const TestCa& ca,
                          const char* mapping = "san-dns",
                          std::optional<std::string> crl_url = std::nullopt) {
  store::TrustAnchor a;
  a.id = *core::Uuid::parse(id);
  a.name = name;
  a.ca_pem = ca.cert_pem();
  a.crl_url = std::move(crl_url);
  a.host_mapping = mapping;
  return a;
}

// Valid UUIDs that differ in the last digit, so a result's `anchor_id` tells which anchor of a row
// matched.
constexpr const char* kA = "0190a0b0-0000-7000-8000-00000000000a";
constexpr const char* kB = "0190a0b0-0000-7000-8000-00000000000b";
constexpr const char* kC = "0190a0b0-0000-7000-8000-00000000000c";

core::Bytes fingerprint_of(const std::string& der) {
  const auto d = core::sha256(der);
  return core::Bytes(d.begin(), d.end());
}

TEST(MatchTrustAnchors, FirstAnchorThatVouchesAndNamesTheHost) {
  const TestCa corp("corp CA"), other("other CA");
  // The common name and the DNS name differ, and both contain capitals, so the rows can tell the
  // mappings apart and check that case is ignored.
  const std::vector<std::string> chain = {TestCa::der_of(
      corp.issue(LeafOptions{.name = "Agent-1", .alt_names = "DNS:Agent-1.corp.example"}).cert)};
  CrlCache crls({});
  struct Case {
    const char* name;
    std::vector<store::TrustAnchor> anchors;
    std::string host;
    std::optional<const char*> anchor;  // none: no match
  };
  // In "host not named", the first anchor's san-dns mapping yields agent-1.corp.example, which is
  // not the wanted agent-1. The search moves on to the second, whose cn mapping yields agent-1,
  // and the result is kB.
  const Case cases[] = {
      {"no anchors", {}, "agent-1.corp.example", std::nullopt},
      {"host in capitals", {anchor(kA, "a", corp)}, "AGENT-1.corp.EXAMPLE", kA},
      {"first in order wins",
       {anchor(kA, "a", corp), anchor(kB, "b", corp)},
       "agent-1.corp.example",
       kA},
      {"anchor of another CA skipped",
       {anchor(kA, "a", other), anchor(kB, "b", corp)},
       "agent-1.corp.example",
       kB},
      {"host not named: the search goes on",
       {anchor(kA, "a", corp, "san-dns"), anchor(kB, "b", corp, "cn")},
       "agent-1",
       kB},
      {"no wildcard or partial names", {anchor(kA, "a", corp)}, "corp.example", std::nullopt},
      {"CN ignored under san-dns", {anchor(kA, "a", corp)}, "agent-1", std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto found = match_trust_anchors(crls, k.anchors, chain, k.host);
    if (!k.anchor) {
      EXPECT_EQ(found, std::nullopt);
      continue;
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(found->anchor_id, *core::Uuid::parse(*k.anchor));
    // The subject keeps the certificate's capitals; only the host comparison ignores case.
    EXPECT_EQ(found->subject, "CN=Agent-1");
    EXPECT_EQ(found->fingerprint, fingerprint_of(chain.front()));
    EXPECT_TRUE(found->not_after);
  }
  // An empty chain has no leaf to read, so it must give no match even with a usable anchor.
  EXPECT_EQ(match_trust_anchors(crls, std::vector{anchor(kA, "a", corp)}, {}, "agent-1"),
            std::nullopt);
}

TEST(BoundIdentityHolds, SameLeafBeforeItsEndUnderTheCurrentLists) {
  const TestCa corp("corp CA");
  // The two leaves come from the same CA and differ only in serial, so "another leaf" can fail on
  // the fingerprint alone.
  const std::string leaf = TestCa::der_of(corp.issue(LeafOptions{.serial = 77}).cert);
  const std::vector<std::string> chain = {leaf};
  const std::vector<std::string> other_leaf = {
      TestCa::der_of(corp.issue(LeafOptions{.serial = 78}).cert)};
  // Taken once and passed in, so the "ends now" row compares two equal instants.
  const auto now =
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  const auto a = anchor(kA, "a", corp);
  // The identity that holds; the rows below each change one thing from it, or from the anchor or
  // chain passed with it.
  const BoundIdentity bound{fingerprint_of(leaf), a.id, now + std::chrono::hours(1)};
  CrlCache crls({});

  auto with = [&](auto change) {
    BoundIdentity b = bound;
    change(b);
    return b;
  };
  // The first 31 bytes are still right, so this row fails for its length and not for a wrong
  // digest.
  auto short_print = fingerprint_of(leaf);
  short_print.pop_back();
  struct Case {
    const char* name;
    BoundIdentity bound;
    std::optional<store::TrustAnchor> anchor;
    std::vector<std::string> chain;
    bool holds;
  };
  // "ends now" is refused because `now` must be strictly before the end. The last row keeps the id
  // and the CA's name but uses a separately made CA, so the id check passes and the chain check
  // has to refuse it.
  const Case cases[] = {
      {"holds", bound, a, chain, true},
      {"empty chain", bound, a, {}, false},
      {"another leaf", bound, a, other_leaf, false},
      {"no fingerprint", with([](BoundIdentity& b) { b.fingerprint.reset(); }), a, chain, false},
      {"31-byte fingerprint", with([&](BoundIdentity& b) { b.fingerprint = short_print; }), a,
       chain, false},
      {"no anchor id", with([](BoundIdentity& b) { b.anchor_id.reset(); }), a, chain, false},
      {"no end", with([](BoundIdentity& b) { b.not_after.reset(); }), a, chain, false},
      {"ends now", with([&](BoundIdentity& b) { b.not_after = now; }), a, chain, false},
      {"ended", with([&](BoundIdentity& b) { b.not_after = now - std::chrono::seconds(1); }), a,
       chain, false},
      {"anchor gone", bound, std::nullopt, chain, false},
      {"anchor of another CA", bound, anchor(kA, "a", TestCa("corp CA")), chain, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(bound_identity_holds(crls, k.anchor, k.bound, k.chain, now), k.holds);
  }
}

TEST(BoundIdentityHolds, RevokedOnceTheListIsRefreshed) {
  const TestCa corp("corp CA");
  const std::string leaf = TestCa::der_of(corp.issue(LeafOptions{.serial = 77}).cert);
  const std::vector<std::string> chain = {leaf};
  const auto now =
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  auto clock = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  std::string published = corp.crl({});
  // Both functions capture by reference, so moving `clock` or replacing `published` changes what
  // the cache sees next. The URL passed to the fetch is ignored.
  CrlCache crls(
      {}, [&] { return clock; }, [&](std::string_view) { return parse_crl_list(published); });
  const auto a = anchor(kC, "c", corp, "san-dns", "http://crl.corp.example/ca.crl");
  const BoundIdentity bound{fingerprint_of(leaf), a.id, now + std::chrono::hours(1)};

  EXPECT_TRUE(bound_identity_holds(crls, a, bound, chain, now));
  // Revokes the leaf's serial, but only in what the next fetch would return.
  published = corp.crl({77});
  EXPECT_TRUE(bound_identity_holds(crls, a, bound, chain, now));  // the cached list still holds
  // Moves to exactly the freshness period after the first fetch: at that age the list already has
  // to be fetched again, which brings in the revocation.
  clock += kCrlFreshAfterSuccess;
  EXPECT_FALSE(bound_identity_holds(crls, a, bound, chain, now));
  // Enrollment under that anchor is refused as well.
  EXPECT_EQ(match_trust_anchors(crls, std::vector{a}, chain, "localhost"), std::nullopt);
}

// Only the lists of anchors that would match without them are fetched: an
// anchor of another CA, or one that names another host, decides nothing,
// so a check does not wait for its list.
TEST(MatchTrustAnchors, FetchesOnlyTheListsThatDecide) {
  const TestCa corp("corp CA"), other("other CA");
  const std::vector<std::string> chain = {TestCa::der_of(
      corp.issue(LeafOptions{.name = "web-1", .serial = 9, .alt_names = "DNS:web-1"}).cert)};
  // Both lists are signed by the CA of the leaf; the second revokes the leaf's serial, 9.
  const std::string clean = corp.crl({}), revoking = corp.crl({9});
  struct Case {
    const char* name;
    std::vector<store::TrustAnchor> anchors;
    // The URLs expected to be fetched, in order.
    std::vector<std::string> fetched;
    std::optional<const char*> anchor;  // none: no match
  };
  // In the revoking row the first anchor passes on name and CA, so its list is fetched and refuses
  // the leaf. The second anchor's list accepts it, and the third's is not asked for because the
  // search has ended. In the row before, the leaf has no SPIFFE URI, so the first anchor drops out
  // before its list is needed.
  const Case cases[] = {
      {"anchors of other CAs first",
       {anchor(kA, "a", other, "san-dns", "http://a/clean"),
        anchor(kB, "b", other, "san-dns", "http://b/clean"),
        anchor(kC, "c", corp, "san-dns", "http://c/clean")},
       {"http://c/clean"},
       kC},
      {"an anchor that names another host",
       {anchor(kA, "a", corp, "san-uri-spiffe", "http://a/clean"),
        anchor(kB, "b", corp, "san-dns", "http://b/clean")},
       {"http://b/clean"},
       kB},
      {"a revoking list: the next anchor's is fetched",
       {anchor(kA, "a", corp, "san-dns", "http://a/revoking"),
        anchor(kB, "b", corp, "san-dns", "http://b/clean"),
        anchor(kC, "c", corp, "san-dns", "http://c/clean")},
       {"http://a/revoking", "http://b/clean"},
       kB},
      {"no anchor vouches",
       {anchor(kA, "a", other, "san-dns", "http://a/clean")},
       {},
       std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::string> fetched;
    // A new cache for each row: the rows share URLs, and a list kept from an earlier row would
    // hide a fetch. The end of the URL picks the list to return.
    CrlCache crls({}, {}, [&](std::string_view url) {
      fetched.emplace_back(url);
      return parse_crl_list(url.ends_with("revoking") ? revoking : clean);
    });
    auto found = match_trust_anchors(crls, k.anchors, chain, "web-1");
    // Compares the whole sequence, so an extra, repeated or reordered fetch fails as well as a
    // missing one.
    EXPECT_EQ(fetched, k.fetched);
    if (!k.anchor) {
      EXPECT_EQ(found, std::nullopt);
      continue;
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(found->anchor_id, *core::Uuid::parse(*k.anchor));
  }
}

}  // namespace
}  // namespace td::api
