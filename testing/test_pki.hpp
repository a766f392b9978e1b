/*
 * Builds X.509 material in memory in a fixed order: fill() sets the common fields, then come the
 * issuer name and any extensions, and the signature is last because it covers everything before
 * it. A TestCa holds one key and certificate; its issue() and crl() sign with that key, while an
 * intermediate's own certificate is signed with its parent's. Issued serials aren't recorded, so a
 * test picks them and passes the same numbers to crl(). Finished texts leave through from_bio(),
 * which also frees the BIO.
 */
#pragma once
// Test certificates made with OpenSSL inside the test: a CA (or an
// intermediate below another), leaf certificates signed by it and its
// revocation lists, as PEM texts.

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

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

// A leaf to issue. Times are offsets in seconds from now; extension values
// use OpenSSL's configuration syntax, none leaves the extension out.
struct LeafOptions {
  std::string name = "leaf";
  // Must differ between leaves of one CA if a test revokes just one of them: crl({3}) lists the
  // leaf issued with serial 3 and not one with the default 2.
  long serial = 2;
  std::optional<std::string> ext_key_usage = "serverAuth,clientAuth";
  std::optional<std::string> alt_names = "IP:127.0.0.1,DNS:localhost";
  long not_before = -3600;
  // May be negative too: not_before -7200 with not_after -3600 gives a leaf that expired an hour
  // ago.
  long not_after = 24 * 3600;
  // Runs on the certificate just before it is signed.
  std::function<void(X509*)> customize;
};

class TestCa {
 public:
  explicit TestCa(const char* name)
      : key_(EVP_EC_gen("P-256"), &EVP_PKEY_free), cert_(X509_new(), &X509_free) {
    // Has to come first: the issuer name is copied from the subject set here, and the key
    // identifier is hashed from the public key stored here.
    fill(cert_.get(), key_.get(), name, 1);
    X509_set_issuer_name(cert_.get(), X509_get_subject_name(cert_.get()));
    ext(cert_.get(), cert_.get(), NID_basic_constraints, "critical,CA:TRUE");
    ext(cert_.get(), cert_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // Certificates issued below this CA ask for "keyid:always", which copies this identifier and
    // fails if the issuer has none.
    ext(cert_.get(), cert_.get(), NID_subject_key_identifier, "hash");
    if (X509_sign(cert_.get(), key_.get(), EVP_sha256()) == 0) throw std::runtime_error("sign CA");
  }

  // An intermediate CA signed by `parent`.
  TestCa(const char* name, const TestCa& parent, long serial)
      : key_(EVP_EC_gen("P-256"), &EVP_PKEY_free), cert_(X509_new(), &X509_free) {
    fill(cert_.get(), key_.get(), name, serial);
    X509_set_issuer_name(cert_.get(), X509_get_subject_name(parent.cert_.get()));
    // No path length is given, so an intermediate can itself be the parent of another.
    ext(cert_.get(), parent.cert_.get(), NID_basic_constraints, "critical,CA:TRUE");
    ext(cert_.get(), parent.cert_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    ext(cert_.get(), cert_.get(), NID_subject_key_identifier, "hash");
    ext(cert_.get(), parent.cert_.get(), NID_authority_key_identifier, "keyid:always");
    if (X509_sign(cert_.get(), parent.key_.get(), EVP_sha256()) == 0)
      throw std::runtime_error("sign intermediate");
  }

  std::string cert_pem() const { return pem_of_cert(cert_.get()); }

  Pem issue(const LeafOptions& o) const {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    fill(cert.get(), key.get(), o.name.c_str(), o.serial);
    // Replaces the window that fill() has just set.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), o.not_before);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), o.not_after);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert_.get()));
    ext(cert.get(), cert_.get(), NID_basic_constraints, "critical,CA:FALSE");
    ext(cert.get(), cert_.get(), NID_key_usage, "critical,digitalSignature");
    if (o.ext_key_usage) ext(cert.get(), cert_.get(), NID_ext_key_usage, o.ext_key_usage->c_str());
    if (o.alt_names) ext(cert.get(), cert_.get(), NID_subject_alt_name, o.alt_names->c_str());
    ext(cert.get(), cert_.get(), NID_authority_key_identifier, "keyid:always");
    // The standard extensions are already in place, so the hook can alter or remove them as well.
    // An edit after signing would no longer match the signature.
    if (o.customize) o.customize(cert.get());
    if (X509_sign(cert.get(), key_.get(), EVP_sha256()) == 0) throw std::runtime_error("sign leaf");
    return {pem_of_cert(cert.get()), pem_of_key(key.get())};
  }

  // A version 2 revocation list of this CA listing `revoked` serials; the
  // update times are offsets in seconds from now. PEM, or DER.
  std::string crl(const std::vector<long>& revoked, long last_update = -60, long next_update = 3600,
                  bool pem = true) const {
    std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)> crl(X509_CRL_new(), &X509_CRL_free);
    // Versions are encoded from zero, so 1 stands for version 2.
    X509_CRL_set_version(crl.get(), 1);
    X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(cert_.get()));
    std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> last(
        X509_gmtime_adj(nullptr, last_update), &ASN1_TIME_free);
    std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> next(
        X509_gmtime_adj(nullptr, next_update), &ASN1_TIME_free);
    X509_CRL_set1_lastUpdate(crl.get(), last.get());
    X509_CRL_set1_nextUpdate(crl.get(), next.get());
    for (long serial : revoked) {
      X509_REVOKED* entry = X509_REVOKED_new();
      ASN1_INTEGER* number = ASN1_INTEGER_new();
      ASN1_INTEGER_set(number, serial);
      X509_REVOKED_set_serialNumber(entry, number);
      // The time is copied, so last serves every entry; each serial counts as revoked from the
      // list's own last update.
      X509_REVOKED_set_revocationDate(entry, last.get());
      ASN1_INTEGER_free(number);
      // The list takes ownership of entry, so it isn't freed here. number was only copied into the
      // entry, which is why it is freed above.
      X509_CRL_add0_revoked(crl.get(), entry);
    }
    // Puts the entries in serial order, {5, 3} becoming 3, 5. It changes what is signed, so it has
    // to precede the signature.
    X509_CRL_sort(crl.get());
    if (X509_CRL_sign(crl.get(), key_.get(), EVP_sha256()) == 0)
      throw std::runtime_error("sign CRL");
    BIO* bio = BIO_new(BIO_s_mem());
    if (pem)
      PEM_write_bio_X509_CRL(bio, crl.get());
    else
      i2d_X509_CRL_bio(bio, crl.get());
    return from_bio(bio);
  }

  // The DER bytes of the first certificate of a PEM text.
  static std::string der_of(const std::string& cert_pem) {
    // Reads cert_pem in place. The parsed certificate doesn't depend on this BIO, which can
    // therefore be freed before the certificate is used.
    BIO* in = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
    X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    if (cert == nullptr) throw std::runtime_error("not a PEM certificate");
    BIO* out = BIO_new(BIO_s_mem());
    i2d_X509_bio(out, cert);
    X509_free(cert);
    return from_bio(out);
  }

  // A server (or client) certificate for 127.0.0.1 and localhost.
  Pem issue(const char* name, long serial = 2) const {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    // The window from fill() stays, one hour back to 24 hours ahead; a test that needs other times
    // or extensions passes LeafOptions instead.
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
    // Subject and issuer are the same name and its own key signs, so no TestCa is involved. No
    // extensions are added, hence no key usage or alternative names.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) throw std::runtime_error("sign self");
    return {pem_of_cert(cert.get()), pem_of_key(key.get())};
  }

 private:
  static void fill(X509* cert, EVP_PKEY* key, const char* name, long serial) {
    // Encoded from zero: 2 stands for version 3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  }
  // issuer supplies the identifier for an authority key extension, cert the public key for "hash".
  // There is no configuration database, so a value can't refer to a section. A value OpenSSL can't
  // turn into an extension is thrown as the message.
  static void ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (e == nullptr) throw std::runtime_error(value);
    // Adds a copy, so e still has to be freed here.
    X509_add_ext(cert, e, -1);
    X509_EXTENSION_free(e);
  }
  // Takes ownership of bio. data points into its buffer, so the bytes are copied before the free,
  // and by length, since DER may contain zero bytes.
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
    // With no cipher or passphrase the key is written unencrypted.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    return from_bio(bio);
  }

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
  std::unique_ptr<X509, decltype(&X509_free)> cert_;
};

}  // namespace td::testing
