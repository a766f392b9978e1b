#include "td-api/mgmt/common/wipe.hpp"

#include <openssl/crypto.h>

#include <utility>

#include <boost/asio/awaitable.hpp>

namespace td::api::mgmt {

void wipe(std::string& text) noexcept {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

void wipe(std::optional<std::string>& text) noexcept {
  if (text) wipe(*text);
}

http::Handler wiping_request_body(http::Handler inner) {
  const http::BodyReading* reads = inner.body;
  return http::Handler(
      [inner = std::move(inner)](
          http::Request& request) mutable -> boost::asio::awaitable<http::Response> {
        http::Response answer = co_await inner(request);
        wipe(request.body);
        co_return answer;
      },
      reads);
}

}  // namespace td::api::mgmt
