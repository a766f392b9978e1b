#pragma once
// The Asio TLS context inside a TlsConfig: for the serving code only.

#include <boost/asio/ssl/context.hpp>

#include "td-api/tls.hpp"

namespace td::api {

boost::asio::ssl::context& tls_context(const TlsConfig& config);

}  // namespace td::api
