#pragma once
// HTTP/2 on one connection of the connection frame (connection.hpp), from
// the client's preface (whose bytes are in `buffer`) to the end: one
// session that reads frames, counts those that carry no work against the
// connection's allowance, runs each stream's request and writes answers
// within the client's windows and the connection's bound of unsent bytes.

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "td-api/server/connection.hpp"

namespace td::api::server::conn {

template <class Stream>
boost::asio::awaitable<void> serve_h2(Stream stream, ConnectionInfo info,
                                      std::shared_ptr<ConnectionState> state,
                                      std::shared_ptr<const ConnectionContext> ctx,
                                      boost::beast::flat_buffer& buffer);

extern template boost::asio::awaitable<void> serve_h2(
    boost::asio::ip::tcp::socket, ConnectionInfo, std::shared_ptr<ConnectionState>,
    std::shared_ptr<const ConnectionContext>, boost::beast::flat_buffer&);
extern template boost::asio::awaitable<void> serve_h2(
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket>, ConnectionInfo,
    std::shared_ptr<ConnectionState>, std::shared_ptr<const ConnectionContext>,
    boost::beast::flat_buffer&);

}  // namespace td::api::server::conn
