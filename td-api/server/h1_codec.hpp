#pragma once
// HTTP/1.1 on one connection of the connection frame (connection.hpp):
// requests read one after another (h1_reader.hpp feeds the parser on the
// connection's own task), each judged by its head (framing, body
// admission) before its body is read, handed to the router, and answered;
// refusals made before a body was read close the connection after a
// linger. `head_started`: the first bytes of the first head are in
// `buffer` already, and its time runs.

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "td-api/server/connection.hpp"

namespace td::api::server::conn {

template <class Stream>
boost::asio::awaitable<void> serve_h1(Stream& stream, boost::beast::flat_buffer& buffer,
                                      const ConnectionInfo& info,
                                      const std::shared_ptr<ConnectionState>& state,
                                      const ConnectionContext& ctx, bool head_started);

extern template boost::asio::awaitable<void> serve_h1(
    boost::asio::ip::tcp::socket&, boost::beast::flat_buffer&, const ConnectionInfo&,
    const std::shared_ptr<ConnectionState>&, const ConnectionContext&, bool);
extern template boost::asio::awaitable<void> serve_h1(
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket>&, boost::beast::flat_buffer&,
    const ConnectionInfo&, const std::shared_ptr<ConnectionState>&, const ConnectionContext&,
    bool);

}  // namespace td::api::server::conn
