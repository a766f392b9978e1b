/*
 * Checks PEM trust anchors and CRL URLs before they are accepted, and summarises a certificate for
 * display, with OpenSSL doing the parsing. PEM text is split into labelled DER sections, a
 * CERTIFICATE section is decoded, and the certificate is then tested or described. An empty result
 * means acceptance from the anchor check, but from the summary it means that nothing usable was
 * read. OpenSSL keeps its errors in a queue per thread, so the helpers clear it before calls whose
 * reason they report and after failures they absorb. The URL check stands apart and ends with the
 * egress deny list.
 */
#include "td-api/mgmt/enrollment/anchor_checks.hpp"

#include <climits>
#include <ctime>
#include <memory>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "td-api/egress/destination.hpp"
#include "td-api/outbound.hpp"
#include "td-core/encoding.hpp"
#include "td-core/web_url.hpp"

namespace td::api::mgmt::enrollment {

namespace {

// One deleter serves all the OpenSSL types here, with overload resolution picking the matching
// free function. A new type held in Owned needs its own overload.
struct Freer {
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BASIC_CONSTRAINTS* p) const { BASIC_CONSTRAINTS_free(p); }
  void operator()(NAME_CONSTRAINTS* p) const { NAME_CONSTRAINTS_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Freer>;

// The reason of the oldest queued OpenSSL error (the innermost cause), or
// `fallback`; the queue is emptied.
std::string openssl_reason(std::string_view fallback) {
  const unsigned long first = ERR_get_error();
  ERR_clear_error();
  // OpenSSL may know no text for a code, in which case the fallback is used as well.
  if (first != 0)
    if (const char* reason = ERR_reason_error_string(first)) return reason;
  return std::string(fallback);
}

// `der` holds raw decoded bytes that may contain zeros, so it is built and read by length, never
// as a C string.
struct PemSection {
  std::string label;
  std::string der;
};

// The sections of a PEM text in order, up to and including the first with
// `stop_label` when one is given; the reader's reason on a fault.
td::Result<std::vector<PemSection>> read_pem_sections(std::string_view text,
                                                      std::string_view stop_label = {}) {
  std::vector<PemSection> sections;
  // BIO_new_mem_buf takes an int and reads a negative length as a request to call strlen, so a
  // longer text must not reach the cast below.
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return td::fail("the text is too long");
  ERR_clear_error();
  Owned<BIO> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return td::fail(openssl_reason("out of memory"));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    // On success the three buffers belong to the caller, hence the copies and the OPENSSL_free
    // calls that follow.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
      // The end of the text also arrives as a failure, so the error is only peeked at: a real
      // fault must stay queued for openssl_reason(). Text without any BEGIN line therefore gives
      // an empty list, not an error.
      const unsigned long error = ERR_peek_last_error();
      // No further BEGIN line: the text has been read to its end.
      if (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return sections;
      }
      return td::fail(openssl_reason("unreadable PEM"));
    }
    PemSection section{
        name, std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length))};
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    // Nothing after the wanted section is read, so a fault later in the text does not matter to a
    // caller that names a label.
    const bool stop = !stop_label.empty() && section.label == stop_label;
    sections.push_back(std::move(section));
    if (stop) return sections;
  }
}

td::Result<Owned<X509>> parse_der_certificate(std::string_view der) {
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  Owned<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return td::fail(openssl_reason("unreadable DER"));
  // d2i_X509 moves p past the bytes it used. With 900 bytes of certificate in a 902-byte section p
  // stops 2 bytes short of the end, and the section is refused.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
    return td::fail("data after the certificate");
  return cert;
}

std::string name_entry_value(const X509_NAME_ENTRY* entry) {
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n >= 0) {
    std::string out(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
    return out;
  }
  ERR_clear_error();
  // A value that is no text: its bytes in hexadecimal, as RFC 4514 writes one.
  return "#" + core::hex_encode(
                   std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                                    static_cast<std::size_t>(ASN1_STRING_length(data))));
}

// Known types give their short name, such as CN, others the dotted number. OBJ_obj2txt returns the
// full length even when it had to cut the text, so the length is capped at the 127 characters the
// buffer can hold.
std::string attribute_name(const ASN1_OBJECT* object) {
  const int nid = OBJ_obj2nid(object);
  if (nid != NID_undef)
    if (const char* short_name = OBJ_nid2sn(nid)) return short_name;
  char dotted[128];
  const int n = OBJ_obj2txt(dotted, sizeof dotted, object, 1);
  if (n <= 0) return "?";
  return std::string(dotted, static_cast<std::size_t>(std::min<int>(n, sizeof dotted - 1)));
}

std::string subject_text(const X509* cert) {
  const X509_NAME* name = X509_get_subject_name(cert);
  std::string out;
  const int count = X509_NAME_entry_count(name);
  int previous_set = -1;
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const int set = X509_NAME_ENTRY_set(entry);
    // Entries of one multi-valued name part share a set number. Sets 0, 1, 1 give "C=FR, CN=a +
    // OU=b", in the order the certificate stores them.
    if (i > 0) out += set == previous_set ? " + " : ", ";
    previous_set = set;
    out += attribute_name(X509_NAME_ENTRY_get_object(entry));
    out += '=';
    out += name_entry_value(entry);
  }
  return out;
}

bool is_ca_certificate(const X509* cert) {
  int found = 0;
  // The extension has to occur exactly once. A certificate without it, such as an old version 1
  // root, does not count as a CA.
  for (int at = -1; (at = X509_get_ext_by_NID(cert, NID_basic_constraints, at)) >= 0;) ++found;
  if (found != 1) return false;
  Owned<BASIC_CONSTRAINTS> constraints(static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(cert, NID_basic_constraints, nullptr, nullptr)));
  ERR_clear_error();
  return constraints && constraints->ca != 0;
}

// Why the verifier could not start a path at the certificate; none when it
// can: it reads the public key and any name constraints.
std::optional<std::string> anchor_refusal(X509* cert) {
  ERR_clear_error();
  if (X509_get0_pubkey(cert) == nullptr) return openssl_reason("unreadable public key");
  // Presence is tested first because X509_get_ext_d2i also returns null for an absent extension,
  // which is no reason to refuse.
  if (X509_get_ext_by_NID(cert, NID_name_constraints, -1) >= 0) {
    int critical = 0;
    Owned<NAME_CONSTRAINTS> constraints(static_cast<NAME_CONSTRAINTS*>(
        X509_get_ext_d2i(cert, NID_name_constraints, &critical, nullptr)));
    if (!constraints) {
      // OpenSSL sets `critical` to -2 when the extension is repeated; any other value here means
      // that its content could not be decoded.
      if (critical == -2) {
        ERR_clear_error();
        return "the name constraints extension occurs more than once";
      }
      return openssl_reason("unreadable name constraints");
    }
  }
  return std::nullopt;
}

std::optional<core::Timestamp> not_after_of(const X509* cert) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  // The broken-down time is in UTC, so timegm is needed; mktime would shift it by the server's
  // time zone.
  return core::Timestamp(std::chrono::seconds(timegm(&tm)));
}

}  // namespace

// Returns the reason for a refusal, or nothing when the text is accepted. Every CERTIFICATE
// section has to pass, so one bad certificate refuses the whole text; sections with another label
// are skipped and do not count as a certificate.
std::optional<std::string> check_trust_anchor_pem(std::string_view ca_pem) {
  auto sections = read_pem_sections(ca_pem);
  if (!sections) return "invalid PEM: " + sections.error().message;
  bool any = false;
  for (const auto& section : *sections) {
    if (section.label != "CERTIFICATE") continue;
    any = true;
    auto cert = parse_der_certificate(section.der);
    if (!cert) return "invalid certificate: " + cert.error().message;
    if (!is_ca_certificate(cert->get()))
      return subject_text(cert->get()) + " is not a CA certificate";
    if (auto refusal = anchor_refusal(cert->get()))
      return subject_text(cert->get()) + " cannot be a trust anchor: " + *refusal;
  }
  if (!any) return "ca_pem holds no certificate";
  return std::nullopt;
}

std::optional<CertificateSummary> summarize_first_certificate(std::string_view pem) {
  auto sections = read_pem_sections(pem, "CERTIFICATE");
  // Reading stops at the first certificate, so if there is one it is the last section read.
  // Another label at the end means the text holds none.
  if (!sections || sections->empty() || sections->back().label != "CERTIFICATE")
    return std::nullopt;
  auto cert = parse_der_certificate(sections->back().der);
  if (!cert) return std::nullopt;
  auto not_after = not_after_of(cert->get());
  if (!not_after) return std::nullopt;
  return CertificateSummary{subject_text(cert->get()), *not_after};
}

// `code` marks each refusal except that of the deny list, which is reported as egress.denied. That
// check comes last because it needs the host the earlier steps have established.
td::Result<void, ApiError> validate_crl_url(std::string_view url, std::string_view code,
                                            std::span<const IpNetwork> deny) {
  const auto refuse = [&](std::string detail) {
    return std::unexpected(make_validation_error_with_detail(code, std::move(detail), {}));
  };
  auto parsed = td::core::parse_web_url(url);
  if (!parsed) return refuse("invalid URL: " + parsed.error().message);
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return refuse("the URL must be http or https");
  if (parsed->has_credentials()) return refuse("URLs never carry credentials");
  const std::string host = parsed->hostname();
  if (host.empty()) return refuse("the URL has no host");
  if (auto allowed = check_egress_destination(host, parsed->port_or_default().value_or(443), deny);
      !allowed)
    return std::unexpected(
        make_validation_error_with_detail("egress.denied", allowed.error().message, {}));
  return {};
}

}  // namespace td::api::mgmt::enrollment
