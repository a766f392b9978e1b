#pragma once
// The signing keys of the tests' stand-in token issuers: an RSA key and a
// P-256 key, their public numbers for a key set and JWS signatures
// (RS256, ES256) over a signing input.

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

namespace td::testing {

struct JwsKeys {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> rsa{EVP_RSA_gen(2048), &EVP_PKEY_free};
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ec{EVP_EC_gen("P-256"), &EVP_PKEY_free};
};

// The big-endian bytes of `bn`, left-padded to `width` when given.
inline std::string key_bytes(const BIGNUM* bn, int width = 0) {
  std::string out(static_cast<std::size_t>(width > 0 ? width : BN_num_bytes(bn)), '\0');
  if (width > 0)
    BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), width);
  else
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// A public number of `key` (OSSL_PKEY_PARAM_RSA_N, …_EC_PUB_X, …).
inline std::string key_param(EVP_PKEY* key, const char* name, int width = 0) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) throw std::runtime_error("key parameter");
  std::string out = key_bytes(bn, width);
  BN_free(bn);
  return out;
}

// The SHA-256 signature of `input`; for ECDSA the 64 bytes of r and s
// that JWS uses instead of DER.
inline std::string jws_signature(EVP_PKEY* key, bool ecdsa, std::string_view input) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key);
  std::size_t len = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(input.data());
  EVP_DigestSign(ctx.get(), nullptr, &len, data, input.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, data, input.size());
  sig.resize(len);
  if (!ecdsa) return sig;
  const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
  ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
  std::string raw =
      key_bytes(ECDSA_SIG_get0_r(parsed), 32) + key_bytes(ECDSA_SIG_get0_s(parsed), 32);
  ECDSA_SIG_free(parsed);
  return raw;
}

}  // namespace td::testing
