#include "td-api/trust/chain.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>

#include "td-core/unicode.hpp"

namespace td::api {

namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

struct CertStack {
  STACK_OF(X509) * stack = sk_X509_new_null();
  ~CertStack() { sk_X509_pop_free(stack, X509_free); }
};
struct CrlStack {
  STACK_OF(X509_CRL) * stack = sk_X509_CRL_new_null();
  ~CrlStack() { sk_X509_CRL_free(stack); }  // the lists belong to the caller
};

X509Ptr parse_der(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert && p != end) return nullptr;  // trailing bytes: not one certificate
  return cert;
}

// What the revocation check can say of one certificate.
bool is_revocation_error(int error) {
  switch (error) {
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
    case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
    case X509_V_ERR_CERT_REVOKED:
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
    case X509_V_ERR_KEYUSAGE_NO_CRL_SIGN:
    case X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION:
    case X509_V_ERR_DIFFERENT_CRL_SCOPE:
    case X509_V_ERR_CRL_PATH_VALIDATION_ERROR: return true;
    default: return false;
  }
}

// Whether the certificate being checked is the anchor that ends the path
// below an issuer of its own (an issuing CA, not a root): no list of that
// issuer can be checked without it, and the anchor is trusted as it is.
bool at_anchor_below_its_issuer(X509_STORE_CTX* ctx) {
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
  const int depth = X509_STORE_CTX_get_error_depth(ctx);
  if (chain == nullptr || depth != sk_X509_num(chain) - 1) return false;
  X509* top = sk_X509_value(chain, depth);
  return X509_check_issued(top, top) != X509_V_OK;
}

// A missing list for an issuer, and a list past its next update, do not
// fail the chain: an anchor's lists cover what they cover. Nor does any
// list about an issuing CA that ends the path, whose issuer is outside it.
int tolerate_crl_gaps(int ok, X509_STORE_CTX* ctx) {
  if (ok) return ok;
  const int error = X509_STORE_CTX_get_error(ctx);
  if (error == X509_V_ERR_UNABLE_TO_GET_CRL || error == X509_V_ERR_CRL_HAS_EXPIRED ||
      (is_revocation_error(error) && at_anchor_below_its_issuer(ctx))) {
    X509_STORE_CTX_set_error(ctx, X509_V_OK);
    return 1;
  }
  return 0;
}

// A certificate without the extended key usage extension allows every
// purpose; one with it must list client authentication.
bool client_auth_allowed(X509* cert) {
  if ((X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) == 0) return true;
  return (X509_get_extended_key_usage(cert) & XKU_SSL_CLIENT) != 0;
}

std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string asn1_text(const ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<std::size_t>(ASN1_STRING_length(s)));
}

std::vector<std::string> common_names(X509* cert) {
  std::vector<std::string> out;
  const X509_NAME* subject = X509_get_subject_name(cert);
  const int count = X509_NAME_entry_count(subject);
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
    if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)) != NID_commonName) continue;
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    switch (ASN1_STRING_type(value)) {
      case V_ASN1_UTF8STRING:
      case V_ASN1_NUMERICSTRING:
      case V_ASN1_PRINTABLESTRING:
      case V_ASN1_IA5STRING: break;
      default: continue;
    }
    std::string text = asn1_text(value);
    if (core::is_valid_utf8(text)) out.push_back(lower_ascii(std::move(text)));
  }
  return out;
}

// The alternative names of one type (GEN_DNS or GEN_URI), in order.
std::vector<std::string> alternative_names(X509* cert, int type) {
  int critical = 0;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, &critical, nullptr));
  // Missing (-1), repeated (-2) or unreadable: no names.
  if (names == nullptr) return {};
  std::vector<std::string> out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type != type) continue;
    out.push_back(asn1_text(type == GEN_DNS ? name->d.dNSName : name->d.uniformResourceIdentifier));
  }
  GENERAL_NAMES_free(names);
  return out;
}

}  // namespace

bool verify_client_cert_chain(std::span<const std::string> chain_der, std::string_view ca_pem,
                              const RevocationLists& crls) {
  ERR_clear_error();
  struct ClearErrors {
    ~ClearErrors() { ERR_clear_error(); }
  } clear_errors;
  if (chain_der.empty()) return false;
  X509Ptr leaf = parse_der(chain_der.front());
  if (!leaf) return false;
  CertStack intermediates;
  for (std::size_t i = 1; i < chain_der.size(); ++i) {
    // An intermediate that does not parse can only be left out: the path
    // then has to be found without it.
    if (X509Ptr cert = parse_der(chain_der[i]))
      if (sk_X509_push(intermediates.stack, cert.get()) > 0) cert.release();
  }

  StorePtr store(X509_STORE_new());
  if (!store) return false;
  BioPtr bio(BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size())));
  if (!bio) return false;
  // Only CA certificates can vouch: a leaf among the anchors would
  // otherwise be trusted as itself.
  int anchors = 0;
  while (X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
    if (X509_check_ca(cert.get()) != 1) continue;
    if (X509_STORE_add_cert(store.get(), cert.get()) == 1) ++anchors;
  }
  if (anchors == 0) return false;

  CrlStack lists;
  for (const auto& crl : crls)
    if (crl) sk_X509_CRL_push(lists.stack, crl.get());

  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), intermediates.stack) != 1)
    return false;
  // Every certificate of the anchor is a trust anchor of its own, a root or
  // the issuing CA below one: a path may end at any of them.
  X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN);
  if (sk_X509_CRL_num(lists.stack) > 0) {
    X509_STORE_CTX_set0_crls(ctx.get(), lists.stack);
    X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    X509_STORE_CTX_set_verify_cb(ctx.get(), &tolerate_crl_gaps);
  }
  if (X509_verify_cert(ctx.get()) != 1) return false;
  // The client-authentication purpose, where a certificate of the path
  // names purposes at all; the anchor that ends it is trusted as it is.
  // Nothing else of a certificate's intended use is asked.
  STACK_OF(X509)* path = X509_STORE_CTX_get0_chain(ctx.get());
  const int below_anchor = std::max(sk_X509_num(path) - 1, 1);
  for (int i = 0; i < below_anchor && i < sk_X509_num(path); ++i)
    if (!client_auth_allowed(sk_X509_value(path, i))) return false;
  return true;
}

ClientCertNames read_client_cert_identity(std::string_view der, std::string_view host_mapping) {
  ClientCertNames out;
  X509Ptr cert = parse_der(der);
  ERR_clear_error();
  if (!cert) return out;

  if (BioPtr bio{BIO_new(BIO_s_mem())}) {
    if (X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert.get()), 0, XN_FLAG_RFC2253) >= 0) {
      char* data = nullptr;
      const long n = BIO_get_mem_data(bio.get(), &data);
      if (n > 0) out.subject.assign(data, static_cast<std::size_t>(n));
    }
  }
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm) == 1) out.not_after = ::timegm(&tm);

  if (host_mapping == "cn") {
    out.names = common_names(cert.get());
  } else if (host_mapping == "san-dns") {
    for (auto& name : alternative_names(cert.get(), GEN_DNS))
      out.names.push_back(lower_ascii(std::move(name)));
  } else if (host_mapping == "san-uri-spiffe") {
    for (auto& uri : alternative_names(cert.get(), GEN_URI)) {
      if (!uri.starts_with("spiffe://")) continue;
      out.names.push_back(lower_ascii(uri.substr(uri.rfind('/') + 1)));
    }
  }
  ERR_clear_error();
  return out;
}

}  // namespace td::api
