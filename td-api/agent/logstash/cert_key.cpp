/*
 * Tells whether a DER certificate carries a plain RSA key, by parsing it with OpenSSL and
 * comparing the key's base type.
 */
#include "td-api/agent/logstash/cert_key.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace td::api::agent::logstash {

bool certificate_has_rsa_key(std::string_view der) {
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &data, static_cast<long>(der.size()));
  if (cert == nullptr) return false;
  // Borrowed from `cert`: read before X509_free, not freed itself.
  const EVP_PKEY* key = X509_get0_pubkey(cert);
  const bool rsa = key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
  X509_free(cert);
  return rsa;
}

}  // namespace td::api::agent::logstash
