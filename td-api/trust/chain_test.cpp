/*
 * Exercises the chain check and the identity reader on certificates issued inside each test by
 * TestCa. A certificate passes through der() to become the DER bytes the functions take;
 * revocation lists go as PEM through lists(), so parse_crl_list is part of those tests too. Cases
 * sit in tables, a row holding an input and its expected result, and a loop runs them under the
 * row's name.
 */
#include "td-api/trust/chain.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include "td-api/trust/crl.hpp"
#include "testing/test_pki.hpp"

namespace td::api {
namespace {

using td::testing::LeafOptions;
using td::testing::TestCa;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string der(const td::testing::Pem& pem) { return TestCa::der_of(pem.cert); }

// Throws on a list that does not parse: a broken fixture then fails the test, where an empty
// result would quietly turn the revocation check off.
RevocationLists lists(const std::string& pem) {
  auto parsed = parse_crl_list(pem);
  if (!parsed) throw std::runtime_error(parsed.error().message);
  return *parsed;
}

// Replaces the leaf's key usage extension with `value`.
std::function<void(X509*)> key_usage(const char* value) {
  // The closure keeps the pointer and not the text, so `value` must outlive it; a literal does.
  // X509_add_ext stores a copy, which is why `made` is freed here. The row that uses this expects
  // a valid chain, so the edit has to come before signing.
  return [value](X509* cert) {
    X509_delete_ext(cert, X509_get_ext_by_NID(cert, NID_key_usage, -1));
    X509_EXTENSION* made = X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, value);
    X509_add_ext(cert, made, -1);
    X509_EXTENSION_free(made);
  };
}

TEST(VerifyClientCertChain, PathValidityAndPurpose) {
  const TestCa root("root CA"), other("other CA");
  const TestCa inter("intermediate CA", root, 50);
  const auto good = der(root.issue(LeafOptions{.name = "agent-1"}));
  const auto below = der(inter.issue(LeafOptions{.name = "agent-2"}));
  const RevocationLists none;
  struct Case {
    const char* name;
    std::vector<std::string> chain;
    std::string ca_pem;
    bool valid;
  };
  // Validity options are seconds from now: -7200 to -60 opened two hours ago and closed a minute
  // ago, 3600 opens in an hour. The leaf below the intermediate passes when the chain's second
  // element links it to the root, and fails alone because its issuer cannot be found. A key ahead
  // of the root is skipped by PEM_read_bio_X509, which reads on to the certificate.
  const Case cases[] = {
      {"good", {good}, root.cert_pem(), true},
      {"unknown CA", {good}, other.cert_pem(), false},
      {"one of several anchors", {good}, other.cert_pem() + root.cert_pem(), true},
      {"expired",
       {der(root.issue(LeafOptions{.not_before = -7200, .not_after = -60}))},
       root.cert_pem(),
       false},
      {"not yet valid", {der(root.issue(LeafOptions{.not_before = 3600}))}, root.cert_pem(), false},
      {"server-only purpose",
       {der(root.issue(LeafOptions{.ext_key_usage = "serverAuth"}))},
       root.cert_pem(),
       false},
      // Only the extended key usage is asked about a certificate's use.
      {"key usage without digitalSignature",
       {der(root.issue(LeafOptions{.ext_key_usage = "clientAuth",
                                   .customize = key_usage("critical,keyEncipherment")}))},
       root.cert_pem(),
       true},
      {"client-only purpose",
       {der(root.issue(LeafOptions{.ext_key_usage = "clientAuth"}))},
       root.cert_pem(),
       true},
      {"no extended key usage",
       {der(root.issue(LeafOptions{.ext_key_usage = std::nullopt}))},
       root.cert_pem(),
       true},
      {"through the intermediate",
       {below, TestCa::der_of(inter.cert_pem())},
       root.cert_pem(),
       true},
      {"intermediate missing", {below}, root.cert_pem(), false},
      {"empty chain", {}, root.cert_pem(), false},
      {"leaf does not parse", {"garbage"}, root.cert_pem(), false},
      {"anchor text without certificates", {good}, "not PEM", false},
      {"anchor after another PEM section",
       {good},
       root.issue(LeafOptions{}).key + root.cert_pem(),
       true},
      {"the leaf as its own anchor", {good}, std::string(), false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(verify_client_cert_chain(k.chain, k.ca_pem, none), k.valid);
  }
}

TEST(VerifyClientCertChain, RevocationLists) {
  const TestCa root("root CA"), other("other CA");
  const TestCa inter("intermediate CA", root, 50);
  // Lists name certificates by serial, so the serials are fixed: 7 is the direct leaf, 8 the leaf
  // below the intermediate, 50 the intermediate.
  const std::vector<std::string> leaf = {der(root.issue(LeafOptions{.serial = 7}))};
  const std::vector<std::string> below = {der(inter.issue(LeafOptions{.serial = 8})),
                                          TestCa::der_of(inter.cert_pem())};
  struct Case {
    const char* name;
    const std::vector<std::string>& chain;
    std::string crls;  // PEM, possibly several
    bool valid;
  };
  // A list that ended an hour ago (-3600) raises X509_V_ERR_CRL_HAS_EXPIRED, which
  // tolerate_crl_gaps clears; the lookup goes on, so listing 7 still fails and listing 3 passes.
  // The list of `other` does not match the leaf's issuer and counts as a missing one. The last row
  // has a new CA of the same name with another key: the name matches, the signature does not, and
  // that error is not cleared. Revoking 50 is noticed because X509_V_FLAG_CRL_CHECK_ALL looks
  // beyond the leaf.
  const Case cases[] = {
      {"no lists: no check", leaf, "", true},
      {"listed as revoked", leaf, root.crl({3, 7}), false},
      {"list without it", leaf, root.crl({3}), true},
      {"expired list still revokes", leaf, root.crl({7}, -7200, -3600), false},
      {"expired list without it", leaf, root.crl({3}, -7200, -3600), true},
      {"issuer without a list", leaf, other.crl({7}), true},
      {"revoked intermediate", below, root.crl({50}), false},
      {"leaf revoked below", below, root.crl({}) + inter.crl({8}), false},
      {"lists without them", below, root.crl({}) + inter.crl({9}), true},
      {"list signed by another key", leaf, TestCa("root CA").crl({}), false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // An empty text must not reach the parser: it would be taken for DER and rejected, and lists()
    // would throw.
    const auto crls = k.crls.empty() ? RevocationLists{} : lists(k.crls);
    EXPECT_EQ(verify_client_cert_chain(k.chain, root.cert_pem(), crls), k.valid);
  }
}

// The usual fleet set-up: a root, an issuing CA below it, and client
// certificates from the issuing CA. Any certificate of the anchor is where
// a path may end, whether it is self-signed or not.
TEST(VerifyClientCertChain, AnIssuingCaVouchesForWhatItIssued) {
  const TestCa root("root CA"), stranger("stranger CA");
  const TestCa issuing("issuing CA", root, 50);
  const TestCa beside("other issuing CA", root, 51);
  const std::string leaf = der(issuing.issue(LeafOptions{.name = "agent-1", .serial = 9,
                                                         .ext_key_usage = "clientAuth"}));
  const std::string ca = TestCa::der_of(issuing.cert_pem());
  const std::string server_only =
      der(issuing.issue(LeafOptions{.name = "web", .ext_key_usage = "serverAuth"}));
  const std::string leaf_pem = issuing.issue(LeafOptions{.name = "agent-2"}).cert;
  const RevocationLists none;
  struct Case {
    const char* name;
    std::vector<std::string> chain;
    std::string ca_pem;
    bool valid;
  };
  // With the issuing CA as anchor the path stops there, which X509_V_FLAG_PARTIAL_CHAIN allows
  // although that CA is not self-signed. With only the root as anchor, the leaf alone leaves a gap
  // that `ca` closes. A CA sent in the chain is just a link: under `stranger` or `beside` it leads
  // to no anchor.
  const Case cases[] = {
      {"issuing CA: leaf alone", {leaf}, issuing.cert_pem(), true},
      {"issuing CA: leaf and issuing CA", {leaf, ca}, issuing.cert_pem(), true},
      {"issuing CA and root together", {leaf}, issuing.cert_pem() + root.cert_pem(), true},
      {"root: leaf and issuing CA", {leaf, ca}, root.cert_pem(), true},
      {"root: leaf alone", {leaf}, root.cert_pem(), false},
      {"stranger: leaf alone", {leaf}, stranger.cert_pem(), false},
      {"stranger: leaf and issuing CA", {leaf, ca}, stranger.cert_pem(), false},
      {"a sibling issuing CA", {leaf, ca}, beside.cert_pem(), false},
      {"issuing CA: server-only purpose", {server_only}, issuing.cert_pem(), false},
      // A leaf is no anchor, not even of itself.
      {"a leaf as anchor", {TestCa::der_of(leaf_pem)}, leaf_pem, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(verify_client_cert_chain(k.chain, k.ca_pem, none), k.valid);
  }

  // Below an issuing-CA anchor its own list still revokes; a list of the
  // root beside it changes nothing for the anchor itself.
  struct Listed {
    const char* name;
    std::string crls;
    bool valid;
  };
  // The path has the leaf at depth 0 and the issuing CA at depth 1. Serial 9 is the leaf, looked
  // up in the issuing CA's list. Serial 50 is the anchor: an error there comes at the last depth,
  // on a certificate that did not issue itself, so tolerate_crl_gaps clears it.
  const Listed listed[] = {
      {"issuer's list without it", issuing.crl({3}), true},
      {"issuer's list revokes it", issuing.crl({9}), false},
      {"the root's list beside", root.crl({}) + issuing.crl({}), true},
      {"the root's list revoking the anchor", root.crl({50}) + issuing.crl({}), true},
  };
  for (const auto& k : listed) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(verify_client_cert_chain(std::vector<std::string>{leaf}, issuing.cert_pem(),
                                       lists(k.crls)),
              k.valid);
  }
}

// Adds a subject commonName of the given ASN.1 string type, bytes as given.
std::function<void(X509*)> add_cn(int type, std::string bytes) {
  return [type, bytes](X509* cert) {
    // Position -1 with set 0 appends a component of its own, so the added name follows the
    // existing one. The length is explicit because the bytes may hold a zero.
    X509_NAME_add_entry_by_NID(X509_get_subject_name(cert), NID_commonName, type,
                               reinterpret_cast<const unsigned char*>(bytes.data()),
                               static_cast<int>(bytes.size()), -1, 0);
  };
}

TEST(ReadClientCertIdentity, NamesUnderEachMapping) {
  const TestCa ca("names CA");
  struct Case {
    const char* name;
    LeafOptions leaf;
    const char* mapping;
    std::vector<std::string> names;
  };
  // A SPIFFE name starts after the last slash, so a URI ending in /sa/Agent-7 gives "agent-7".
  // Without a path the last slash is the second of the two after the scheme, which leaves the
  // host; a trailing slash gives an empty name, still returned. The BMPString needs its length of
  // 2 spelled out, as its first byte is zero. The Numeric string has an accepted type but fails
  // the UTF-8 test.
  const Case cases[] = {
      {"DNS names lowered",
       {.name = "Host-CN", .alt_names = "DNS:Agent-1,DNS:b.Example,IP:10.0.0.1"},
       "san-dns",
       {"agent-1", "b.example"}},
      {"no DNS names: CN does not count",
       {.name = "agent-1", .alt_names = std::nullopt},
       "san-dns",
       {}},
      {"CN", {.name = "Agent-1"}, "cn", {"agent-1"}},
      {"two CNs in subject order",
       {.name = "first", .customize = add_cn(V_ASN1_UTF8STRING, "Second")},
       "cn",
       {"first", "second"}},
      {"BMPString CN skipped",
       {.name = "first", .customize = add_cn(V_ASN1_BMPSTRING, std::string("\0x", 2))},
       "cn",
       {"first"}},
      {"non-UTF-8 CN skipped",
       {.name = "first", .customize = add_cn(V_ASN1_NUMERICSTRING, "12\xff")},
       "cn",
       {"first"}},
      {"non-ASCII letters keep their case",
       {.name = "first", .customize = add_cn(V_ASN1_UTF8STRING, "\xc3\x89T\xc3\xa9")},
       "cn",
       {"first", "\xc3\x89t\xc3\xa9"}},
      {"SPIFFE last segment",
       {.alt_names = "URI:spiffe://corp.example/ns/prod/sa/Agent-7,URI:https://x.example/y"},
       "san-uri-spiffe",
       {"agent-7"}},
      {"SPIFFE without path",
       {.alt_names = "URI:spiffe://corp.example"},
       "san-uri-spiffe",
       {"corp.example"}},
      {"SPIFFE ending in a slash",
       {.alt_names = "URI:spiffe://corp.example/ns/"},
       "san-uri-spiffe",
       {""}},
      {"scheme in capitals ignored",
       {.alt_names = "URI:SPIFFE://corp.example/a"},
       "san-uri-spiffe",
       {}},
      {"unknown mapping", {.alt_names = "DNS:agent-1"}, "dns", {}},
      {"two alternative-name extensions",
       {.alt_names = "DNS:agent-1",
        .customize =
            [](X509* cert) {
              // Added at -1, the second extension stands beside the first. X509_get_ext_d2i
              // returns null for a repeated extension, so neither agent-1 nor agent-2 may come
              // back.
              X509_EXTENSION* e =
                  X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "DNS:agent-2");
              X509_add_ext(cert, e, -1);
              X509_EXTENSION_free(e);
            }},
       "san-dns",
       {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::string leaf;
    ASSERT_NO_THROW(leaf = der(ca.issue(k.leaf)));
    const auto read = read_client_cert_identity(leaf, k.mapping);
    EXPECT_EQ(read.names, k.names);
  }
}

TEST(ReadClientCertIdentity, SubjectAndEndOfValidity) {
  const TestCa ca("names CA");
  const auto leaf = der(ca.issue(LeafOptions{.name = "agent-1", .not_after = 3600}));
  const auto read = read_client_cert_identity(leaf, "san-dns");
  EXPECT_EQ(read.subject, "CN=agent-1");
  const auto expected = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count() +
                        3600;
  // The certificate was issued shortly before the clock is read here, so the two values may differ
  // a little; 120 seconds leave room for a slow run.
  EXPECT_NEAR(static_cast<double>(read.not_after), static_cast<double>(expected), 120);

  const auto broken = read_client_cert_identity("not DER", "cn");
  EXPECT_THAT(broken.names, IsEmpty());
  EXPECT_EQ(broken.subject, "");
  EXPECT_EQ(broken.not_after, 0);
}

}  // namespace
}  // namespace td::api
