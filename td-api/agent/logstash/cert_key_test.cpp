// Which client certificates a Logstash agent can enroll with.

#include "td-api/agent/logstash/cert_key.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace td::api::agent::logstash {
namespace {

// A self-signed certificate of the key, as DER.
std::string self_signed_der(EVP_PKEY* key) {
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from now for 3600 seconds.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("ls-1"), -1, -1, 0);
  // The subject doubles as the issuer and the certificate's own key signs it, which is what makes
  // it self-signed.
  X509_set_issuer_name(cert.get(), name);
  X509_sign(cert.get(), key, EVP_sha256());
  // A null `out` makes i2d_X509 allocate the buffer; the bytes are copied into `der` before
  // OPENSSL_free releases it.
  unsigned char* out = nullptr;
  const int size = i2d_X509(cert.get(), &out);
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(size));
  OPENSSL_free(out);
  return der;
}

// The caller owns the key. A failed step leaves `key` null, which the test's ASSERT_TRUE catches
// before the key is used.
EVP_PKEY* rsa_pss_key() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA-PSS", nullptr);
  if (ctx != nullptr && EVP_PKEY_keygen_init(ctx) > 0 &&
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048) > 0)
    EVP_PKEY_generate(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  return key;
}

TEST(LogstashCertificateKey, OnlyRsaEncryptionKeysPass) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> rsa(EVP_RSA_gen(2048), &EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ec(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pss(rsa_pss_key(), &EVP_PKEY_free);
  ASSERT_TRUE(rsa && ec && pss);
  const std::string rsa_der = self_signed_der(rsa.get());
  EXPECT_TRUE(certificate_has_rsa_key(rsa_der));
  EXPECT_FALSE(certificate_has_rsa_key(self_signed_der(ec.get())));
  // RSA-PSS keys carry another algorithm identifier.
  EXPECT_FALSE(certificate_has_rsa_key(self_signed_der(pss.get())));
  // Neither input parses, so both leave through the null check and no key is looked at.
  EXPECT_FALSE(certificate_has_rsa_key(""));
  EXPECT_FALSE(certificate_has_rsa_key("not a certificate"));
  // The front half still starts like a certificate, but its outer length promises more bytes than
  // are there, so parsing fails although the key is RSA.
  EXPECT_FALSE(certificate_has_rsa_key(rsa_der.substr(0, rsa_der.size() / 2)));
}

}  // namespace
}  // namespace td::api::agent::logstash
