#include "td-api/mgmt/enrollment/anchor_checks.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "td-core/time.hpp"
#include "testing/test_pki.hpp"

namespace td::api::mgmt::enrollment {
namespace {

using testing::TestCa;

// A self-signed certificate shaped for one case: subject entries (each
// with the RDN it joins: 0 a new one, -1 the one before), extensions in
// OpenSSL's configuration syntax, raw extensions, and validity offsets.
struct CertShape {
  std::vector<std::pair<std::string, int>> subject = {{"CN=shape", 0}};
  std::vector<std::pair<int, std::string>> extensions = {
      {NID_basic_constraints, "critical,CA:TRUE"}};
  std::vector<std::pair<int, std::string>> raw_extensions;  // NID and DER value
  long not_before = -3600;
  long not_after = 24 * 3600;
};

std::string make_cert(const CertShape& shape) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 9);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), shape.not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), shape.not_after);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  for (const auto& [entry, set] : shape.subject) {
    const auto eq = entry.find('=');
    const std::string field = entry.substr(0, eq), value = entry.substr(eq + 1);
    X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, set);
  }
  X509_set_issuer_name(cert.get(), name);
  for (const auto& [nid, value] : shape.extensions) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (e == nullptr) throw std::runtime_error(value);
    X509_add_ext(cert.get(), e, -1);
    X509_EXTENSION_free(e);
  }
  for (const auto& [nid, der] : shape.raw_extensions) {
    ASN1_OCTET_STRING* data = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(data, reinterpret_cast<const unsigned char*>(der.data()),
                          static_cast<int>(der.size()));
    X509_EXTENSION* e = X509_EXTENSION_create_by_NID(nullptr, nid, 1, data);
    X509_add_ext(cert.get(), e, -1);
    X509_EXTENSION_free(e);
    ASN1_OCTET_STRING_free(data);
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) throw std::runtime_error("sign");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert.get());
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

TEST(TrustAnchorPem, AcceptsCaCertificatesWhateverElseTheTextHolds) {
  const TestCa root("Edge Root");
  const TestCa intermediate("Edge Issuing", root, 5);
  CertShape expired;
  expired.subject = {{"CN=old", 0}};
  expired.not_before = -10 * 24 * 3600;
  expired.not_after = -24 * 3600;
  CertShape constrained;
  constrained.extensions.emplace_back(NID_name_constraints, "critical,permitted;DNS:.example.com");
  const std::string key = root.issue("leaf").key;
  const std::string accepted[] = {
      root.cert_pem(),
      key + root.cert_pem(),
      intermediate.cert_pem() + root.cert_pem(),
      "a comment before it\n" + root.cert_pem() + "and after it\n",
      make_cert(expired),
      make_cert(constrained),
  };
  for (const auto& pem : accepted) EXPECT_EQ(check_trust_anchor_pem(pem), std::nullopt) << pem;
}

TEST(TrustAnchorPem, Refusals) {
  const TestCa root("Edge Root");
  CertShape no_constraints;
  no_constraints.subject = {{"CN=bare", 0}};
  no_constraints.extensions.clear();
  CertShape twice;
  twice.subject = {{"CN=twice", 0}};
  twice.extensions.emplace_back(NID_basic_constraints, "critical,CA:TRUE");
  CertShape not_ca;
  not_ca.subject = {{"CN=end", 0}};
  not_ca.extensions = {{NID_basic_constraints, "critical,CA:FALSE"}};
  CertShape bad_names;
  bad_names.subject = {{"CN=nc", 0}};
  bad_names.raw_extensions = {{NID_name_constraints, std::string("\x01\x02", 2)}};
  CertShape two_names;
  two_names.subject = {{"CN=nc2", 0}};
  two_names.extensions.emplace_back(NID_name_constraints, "critical,permitted;DNS:.a.example");
  two_names.extensions.emplace_back(NID_name_constraints, "critical,permitted;DNS:.b.example");

  const std::string key = root.issue("leaf").key;
  const std::pair<std::string, std::string> exact[] = {
      {root.issue("leaf").cert, "CN=leaf is not a CA certificate"},
      {make_cert(no_constraints), "CN=bare is not a CA certificate"},
      {make_cert(twice), "CN=twice is not a CA certificate"},
      {make_cert(not_ca), "CN=end is not a CA certificate"},
      // A bundle fails at its first certificate that does.
      {root.cert_pem() + root.issue("leaf").cert, "CN=leaf is not a CA certificate"},
      {key, "ca_pem holds no certificate"},
      {"", "ca_pem holds no certificate"},
      {"no PEM at all", "ca_pem holds no certificate"},
      {make_cert(two_names),
       "CN=nc2 cannot be a trust anchor: the name constraints extension occurs more than once"},
  };
  for (const auto& [pem, message] : exact) EXPECT_EQ(check_trust_anchor_pem(pem), message) << pem;

  const std::pair<std::string, std::string> prefixed[] = {
      {"-----BEGIN CERTIFICATE-----\n!!!!not base64!!!!\n-----END CERTIFICATE-----\n",
       "invalid PEM: "},
      {"-----BEGIN CERTIFICATE-----\nMIIB\n", "invalid PEM: "},
      // "hello" in base64: no DER certificate.
      {"-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n",
       "invalid certificate: "},
      {make_cert(bad_names), "CN=nc cannot be a trust anchor: "},
  };
  for (const auto& [pem, prefix] : prefixed) {
    auto message = check_trust_anchor_pem(pem);
    ASSERT_TRUE(message) << pem;
    EXPECT_TRUE(message->starts_with(prefix)) << *message;
    EXPECT_GT(message->size(), prefix.size()) << *message;
  }
}

TEST(TrustAnchorPem, SubjectInCertificateOrderWithMultiValuedRdns) {
  CertShape shape;
  shape.subject = {{"C=DE", 0}, {"O=Acme", 0}, {"OU=Ops", -1}, {"CN=Édge CA", 0}, {"1.2.3.4=x", 0}};
  const auto summary = summarize_first_certificate(make_cert(shape));
  ASSERT_TRUE(summary);
  // The attributes of one RDN are a set, kept in the order of their DER
  // encodings: OU=Ops (the shorter) before O=Acme.
  EXPECT_EQ(summary->subject, "C=DE, OU=Ops + O=Acme, CN=Édge CA, 1.2.3.4=x");
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(summary->not_after - core::now()).count();
  EXPECT_NEAR(static_cast<double>(seconds), 24 * 3600, 60);
  EXPECT_EQ(summary->not_after, std::chrono::floor<std::chrono::seconds>(summary->not_after));
}

TEST(TrustAnchorPem, SummaryReadsOnlyTheFirstCertificate) {
  const TestCa root("Edge Root");
  const TestCa intermediate("Edge Issuing", root, 5);
  const std::string key = root.issue("leaf").key;
  auto first = summarize_first_certificate(key + intermediate.cert_pem() + root.cert_pem());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->subject, "CN=Edge Issuing");
  // What follows the first certificate plays no part.
  EXPECT_TRUE(summarize_first_certificate(root.cert_pem() + "-----BEGIN X-----\n!!\n"));
  EXPECT_FALSE(summarize_first_certificate(key));
  EXPECT_FALSE(
      summarize_first_certificate("-----BEGIN CERTIFICATE-----\naGVsbG8=\n"
                                  "-----END CERTIFICATE-----\n"));
  EXPECT_FALSE(summarize_first_certificate("-----BEGIN KEY-----\n!!\n-----END KEY-----\n" +
                                           root.cert_pem()));
}

TEST(CrlUrl, Checks) {
  const std::vector<IpNetwork> deny = {*IpNetwork::parse("10.0.0.0/8"),
                                       *IpNetwork::parse("::1/128")};
  const std::pair<std::string, std::string> refused[] = {
      {"ftp://127.0.0.1/ca.crl", "the URL must be http or https"},
      {"file:///etc/ca.crl", "the URL must be http or https"},
      {"http://user@127.0.0.1/ca.crl", "URLs never carry credentials"},
      {"http://user:secret@127.0.0.1/ca.crl", "URLs never carry credentials"},
      {"http://:secret@127.0.0.1/ca.crl", "URLs never carry credentials"},
  };
  for (const auto& [url, detail] : refused) {
    auto r = validate_crl_url(url, "trust_anchor.invalid_crl_url", deny);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().status, 422);
    EXPECT_EQ(r.error().code, "trust_anchor.invalid_crl_url") << url;
    EXPECT_EQ(r.error().detail, detail) << url;
    EXPECT_TRUE(r.error().diagnostics.empty());
  }
  for (const std::string url : {"", "not a url", "http://[::1/x", "http://", "http://a b/"}) {
    auto r = validate_crl_url(url, "audit_sink.invalid_config", deny);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().code, "audit_sink.invalid_config");
    EXPECT_TRUE(r.error().detail->starts_with("invalid URL: ")) << *r.error().detail;
  }
  const std::pair<std::string, std::string> denied[] = {
      {"http://10.1.2.3/ca.crl", "10.1.2.3 resolves to 10.1.2.3, which egress.deny forbids"},
      {"https://[::1]:8443/ca.crl", "::1 resolves to ::1, which egress.deny forbids"},
      // Hosts as browsers read them: IPv4 number forms, IPv6 written long.
      {"http://0xa.1.2.3/ca.crl", "10.1.2.3 resolves to 10.1.2.3, which egress.deny forbids"},
      {"http://167838211/ca.crl", "10.1.2.3 resolves to 10.1.2.3, which egress.deny forbids"},
      {"https:\\\\[0:0::1]/ca.crl", "::1 resolves to ::1, which egress.deny forbids"},
      // Without "//" the host is what follows the scheme.
      {"http:10.1.2.3/ca.crl", "10.1.2.3 resolves to 10.1.2.3, which egress.deny forbids"},
  };
  for (const auto& [url, detail] : denied) {
    auto r = validate_crl_url(url, "trust_anchor.invalid_crl_url", deny);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().code, "egress.denied");
    EXPECT_EQ(r.error().detail, detail);
  }
  for (const std::string url :
       {"http://127.0.0.1/ca.crl", "HTTPS://127.0.0.1:8443/ca.crl", "http://[::2]/ca.crl?x=1",
        " http://127.0.0.1/ca.crl ", "http://:@127.0.0.1/ca.crl", "http://127.0.0.1:/ca crl"})
    EXPECT_TRUE(validate_crl_url(url, "trust_anchor.invalid_crl_url", deny)) << url;
}

}  // namespace
}  // namespace td::api::mgmt::enrollment
