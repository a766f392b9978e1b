/*
 * Turns RSA and P-256 JSON Web Keys into OpenSSL public keys and checks SHA-256 signatures with
 * them. Both key builders decode two base64url members, pack them into an OpenSSL parameter list
 * and pass it to one shared import step; their failures come back as "oidc.jwks" errors. The
 * signature check answers only true or false, so a malformed signature, an unsupported algorithm
 * and an OpenSSL failure look the same to its caller. No state is kept between calls.
 */
#include "td-core/jws.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-core/encoding.hpp"

namespace td::core {

namespace {

using core::Bytes;

// The view points into the object's own string, so it holds only while that object lives
// unchanged. An absent member and one that is not a string both give nullopt.
std::optional<std::string_view> text_member(const boost::json::object& o, std::string_view name) {
  auto it = o.find(name);
  if (it == o.end() || !it->value().is_string()) return std::nullopt;
  return std::string_view(it->value().get_string());
}

Result<Bytes> b64_member(const boost::json::object& o, std::string_view name) {
  auto text = text_member(o, name);
  if (!text) return fail("oidc.jwks", "key without " + std::string(name));
  auto bytes = core::base64url_decode(*text);
  if (!bytes)
    return fail("oidc.jwks", "key member " + std::string(name) + ": " + bytes.error().message);
  return bytes;
}

// These deleters let unique_ptr release OpenSSL objects with their matching free function on each
// early return.
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};

// `params` stays the caller's: the import copies the values into the new key, so the list can be
// freed afterwards.
Result<std::shared_ptr<EVP_PKEY>> from_params(const char* type, OSSL_PARAM* params) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) <= 0 || key == nullptr)
    return fail("oidc.jwks", std::string("unusable ") + type + " key");
  // The shared_ptr takes over the single reference that the import returned; the last copy to go
  // frees the key.
  return std::shared_ptr<EVP_PKEY>(key, &EVP_PKEY_free);
}

}  // namespace

Result<std::shared_ptr<EVP_PKEY>> jwk_rsa_key(const boost::json::object& jwk) {
  auto n = b64_member(jwk, "n");
  if (!n) return std::unexpected(n.error());
  auto e = b64_member(jwk, "e");
  if (!e) return std::unexpected(e.error());
  // JWK numbers are big-endian bytes, the order BN_bin2bn reads: an `e` of 01 00 01 becomes 65537.
  std::unique_ptr<BIGNUM, BnFree> bn_n(BN_bin2bn(n->data(), static_cast<int>(n->size()), nullptr));
  std::unique_ptr<BIGNUM, BnFree> bn_e(BN_bin2bn(e->data(), static_cast<int>(e->size()), nullptr));
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bn_n || !bn_e || !bld ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()))
    return fail("oidc.jwks", "unusable RSA key");
  // The builder only refers to the pushed numbers until this call copies them, so bn_n and bn_e
  // must still be alive here.
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  return from_params("RSA", params.get());
}

Result<std::shared_ptr<EVP_PKEY>> jwk_ec_key(const boost::json::object& jwk) {
  auto x = b64_member(jwk, "x");
  if (!x) return std::unexpected(x.error());
  auto y = b64_member(jwk, "y");
  if (!y) return std::unexpected(y.error());
  // Both lengths must be checked, not just their sum: 31 and 33 bytes would also fill the point,
  // but split it in the wrong place.
  if (x->size() != 32 || y->size() != 32)
    return fail("oidc.jwks", "P-256 key coordinates are 32 bytes");
  // The uncompressed point form is the byte 0x04, then x, then y: 1 + 32 + 32 = 65 bytes.
  Bytes point{0x04};
  point.insert(point.end(), x->begin(), x->end());
  point.insert(point.end(), y->begin(), y->end());
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  // A length of 0 makes the builder measure the group name itself. `point` is held by reference
  // and must outlive the conversion below.
  if (!bld ||
      !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                        point.size()))
    return fail("oidc.jwks", "unusable EC key");
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  // Importing checks that the point lies on the curve.
  return from_params("EC", params.get());
}


bool verify_jws_signature(const SigningKey& key, std::string_view signing_input,
                          std::string_view signature) {
  // Declared outside the branch because `sig` may end up viewing it until the final check.
  std::string der;
  std::string_view sig = signature;
  if (key.alg == "ES256") {
    // JWS carries r and s as two 32-byte numbers; OpenSSL wants DER.
    if (signature.size() != 64) return false;
    ECDSA_SIG* ecdsa = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(signature.data()), 32, nullptr);
    BIGNUM* s =
        BN_bin2bn(reinterpret_cast<const unsigned char*>(signature.data()) + 32, 32, nullptr);
    // ECDSA_SIG_set0 takes over r and s only when it succeeds. So this failure path frees all
    // three, while after success freeing `ecdsa` frees the numbers too.
    if (ecdsa == nullptr || r == nullptr || s == nullptr || ECDSA_SIG_set0(ecdsa, r, s) != 1) {
      BN_free(r);
      BN_free(s);
      ECDSA_SIG_free(ecdsa);
      return false;
    }
    // Starting from null makes i2d_ECDSA_SIG allocate the buffer, which therefore has to be
    // released with OPENSSL_free after the copy.
    unsigned char* out = nullptr;
    const int len = i2d_ECDSA_SIG(ecdsa, &out);
    ECDSA_SIG_free(ecdsa);
    if (len <= 0) return false;
    der.assign(reinterpret_cast<char*>(out), static_cast<std::size_t>(len));
    OPENSSL_free(out);
    sig = der;
  } else if (key.alg != "RS256") {
    return false;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.key.get()) != 1)
    return false;
  if (key.alg == "RS256") {
    // This context belongs to `ctx` and must not be freed separately.
    EVP_PKEY_CTX* pctx = EVP_MD_CTX_get_pkey_ctx(ctx.get());
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) return false;
  }
  // The result is 1 for a match, 0 for a mismatch and may be negative on other errors; comparing
  // with 1 keeps a negative value from counting as true.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(signing_input.data()),
                          signing_input.size()) == 1;
}

}  // namespace td::core
