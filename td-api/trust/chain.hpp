#pragma once
// Agent client certificates against a tenant's trust anchors: the chain
// check (path to one of the anchor's CA certificates, valid for TLS client
// authentication now, not revoked by the anchor's lists) and the host
// names a certificate carries.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

namespace td::api {

// Parsed revocation lists, shared by reference and never changed once
// handed out.
using RevocationLists = std::vector<std::shared_ptr<X509_CRL>>;
using SharedRevocationLists = std::shared_ptr<const RevocationLists>;

// True when the leaf (first DER certificate; the rest are intermediates,
// in order) chains to one of the CA certificates of `ca_pem` (each one an
// anchor of its own: a root, or an issuing CA that is not self-signed; a
// certificate that is no CA vouches for nothing), is valid now,
// fits TLS client authentication (an extended key usage, where present,
// must list clientAuth) and is not revoked. With lists, every certificate
// of the path is looked up in the list of its issuer: listed as revoked
// fails; an issuer without a list passes; a list past its next update is
// still used. Never an error: anything unreadable is false.
bool verify_client_cert_chain(std::span<const std::string> chain_der, std::string_view ca_pem,
                              const RevocationLists& crls);

// What a client certificate says about its host.
struct ClientCertNames {
  // The names under the host mapping, in certificate order, ASCII letters
  // lowered.
  std::vector<std::string> names;
  // The subject in its RFC 2253 text form.
  std::string subject;
  // The end of its validity, in seconds since the Unix epoch; 0 when the
  // certificate does not parse.
  std::int64_t not_after = 0;
};

// Host mappings: "san-dns" (DNS names of the subject alternative names),
// "cn" (the subject's common names: UTF8, Numeric, Printable or IA5
// strings of valid UTF-8 only), "san-uri-spiffe" (of each alternative-name
// URI that begins with "spiffe://", the text after its last "/"). A
// certificate with more than one alternative-names extension, or an
// unreadable one, gives no alternative names; any other mapping text gives
// no names. A certificate that does not parse gives nothing.
ClientCertNames read_client_cert_identity(std::string_view der, std::string_view host_mapping);

}  // namespace td::api
