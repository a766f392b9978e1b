#pragma once
// Test certificates made with OpenSSL inside the test: a CA and leaf
// certificates for 127.0.0.1 signed by it, as PEM texts.

#include <memory>
#include <stdexcept>
#include <string>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace td::testing {

struct Pem {
  std::string cert;
  std::string key;
};

class TestCa {
 public:
  explicit TestCa(const char* name)
      : key_(EVP_EC_gen("P-256"), &EVP_PKEY_free), cert_(X509_new(), &X509_free) {
    fill(cert_.get(), key_.get(), name, 1);
    X509_set_issuer_name(cert_.get(), X509_get_subject_name(cert_.get()));
    ext(cert_.get(), cert_.get(), NID_basic_constraints, "critical,CA:TRUE");
    ext(cert_.get(), cert_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    ext(cert_.get(), cert_.get(), NID_subject_key_identifier, "hash");
    if (X509_sign(cert_.get(), key_.get(), EVP_sha256()) == 0) throw std::runtime_error("sign CA");
  }

  std::string cert_pem() const { return pem_of_cert(cert_.get()); }

  // A server (or client) certificate for 127.0.0.1 and localhost.
  Pem issue(const char* name, long serial = 2) const {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    fill(cert.get(), key.get(), name, serial);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert_.get()));
    ext(cert.get(), cert_.get(), NID_basic_constraints, "critical,CA:FALSE");
    ext(cert.get(), cert_.get(), NID_key_usage, "critical,digitalSignature");
    ext(cert.get(), cert_.get(), NID_ext_key_usage, "serverAuth,clientAuth");
    ext(cert.get(), cert_.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    ext(cert.get(), cert_.get(), NID_authority_key_identifier, "keyid:always");
    if (X509_sign(cert.get(), key_.get(), EVP_sha256()) == 0) throw std::runtime_error("sign leaf");
    return {pem_of_cert(cert.get()), pem_of_key(key.get())};
  }

  // A self-signed leaf (no CA), for a client that only proves possession.
  static Pem self_signed(const char* name) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    fill(cert.get(), key.get(), name, 7);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) throw std::runtime_error("sign self");
    return {pem_of_cert(cert.get()), pem_of_key(key.get())};
  }

 private:
  static void fill(X509* cert, EVP_PKEY* key, const char* name, long serial) {
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  }
  static void ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (e == nullptr) throw std::runtime_error(value);
    X509_add_ext(cert, e, -1);
    X509_EXTENSION_free(e);
  }
  static std::string from_bio(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
  }
  static std::string pem_of_cert(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    return from_bio(bio);
  }
  static std::string pem_of_key(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    return from_bio(bio);
  }

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
  std::unique_ptr<X509, decltype(&X509_free)> cert_;
};

}  // namespace td::testing
