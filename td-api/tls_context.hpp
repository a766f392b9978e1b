#pragma once
// The Asio TLS context inside a TlsConfig: for the serving code only.

#include <string>
#include <vector>

#include <openssl/ssl.h>
#include <boost/asio/ssl/context.hpp>

#include "td-api/tls.hpp"

namespace td::api {

boost::asio::ssl::context& tls_context(const TlsConfig& config);

// The client's certificates (DER), leaf first, as its first handshake gave
// them: a session resumed from a ticket brings back the certificates the
// ticket keeps. Empty without a client certificate.
std::vector<std::string> client_certificate_chain(SSL* ssl);

}  // namespace td::api
