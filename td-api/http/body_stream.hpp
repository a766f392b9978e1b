#pragma once
// A response body written while it is produced (server-sent events). The
// listener sends the head, then each piece `next` yields, until it yields
// nothing. A client that goes away cancels the wait inside `next`, which
// then throws or yields nothing; either way the stream is dropped.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace td::api::http {

class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
};

}  // namespace td::api::http
