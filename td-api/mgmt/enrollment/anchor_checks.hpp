#pragma once
// What a new trust anchor must pass before it is stored: its PEM text (CA
// certificates the X.509 verifier can start a path from) and its
// revocation-list URL (http or https, no credentials, a host outside the
// egress deny list); and what the API shows of its first certificate.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "td-api/config/ip.hpp"
#include "td-api/error.hpp"
#include "td-core/result.hpp"
#include "td-core/time.hpp"

namespace td::api::mgmt::enrollment {

// None when the text holds at least one CERTIFICATE section and every one
// is a CA certificate (basic constraints once, cA true) whose public key,
// and name constraints where present, OpenSSL reads; other sections are
// skipped. Else the refusal's text:
//   "invalid PEM: <reader's reason>"
//   "invalid certificate: <parser's reason>"
//   "<subject> is not a CA certificate"
//   "<subject> cannot be a trust anchor: <reason>"
//   "ca_pem holds no certificate"
// Validity dates, key sizes and duplicates play no part.
std::optional<std::string> check_trust_anchor_pem(std::string_view ca_pem);

struct CertificateSummary {
  std::string subject;
  core::Timestamp not_after;  // whole seconds
};

// The subject and end of validity of the first CERTIFICATE section; none
// when there is none, the text does not read up to it, or it does not
// parse.
std::optional<CertificateSummary> summarize_first_certificate(std::string_view pem);

// An outbound URL a user configures, checked before anything is stored:
// 422 `code` with "invalid URL: <reason>", "the URL must be http or https",
// "URLs never carry credentials" or "the URL has no host"; then the host
// (without IPv6 brackets) and port (the URL's, else the scheme's) through
// the egress check, whose refusal is 422 "egress.denied" with its message.
// Resolves the host: run it off the asynchronous threads and outside any
// transaction. The URL itself is not changed.
td::Result<void, ApiError> validate_crl_url(std::string_view url, std::string_view code,
                                            std::span<const IpNetwork> deny);

}  // namespace td::api::mgmt::enrollment
