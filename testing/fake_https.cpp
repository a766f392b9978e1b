/*
 * Sets up FakeHttpServer with TLS: the public constructor has a CA and identity issued, and the
 * private one keeps the CA certificate and passes on the rest.
 */
#include "testing/fake_https.hpp"

#include <utility>

namespace td::testing {

FakeHttpsServer::FakeHttpsServer(Handler handler)
    : FakeHttpsServer(issue_server_tls("stand-in CA", "127.0.0.1"), std::move(handler)) {}

FakeHttpsServer::FakeHttpsServer(TestServerTls tls, Handler handler)
    : ca_pem_(std::move(tls.ca_pem)),
      server_(ServerOptions{.tls = std::move(tls.identity), .default_content_type = "application/json"},
              std::move(handler)) {}

FakeHttpsServer::~FakeHttpsServer() = default;

}  // namespace td::testing
