#pragma once
// One JSON-RPC 2.0 message per HTTP request: the body read into a call, a
// notification (or a client's answer), or the JSON-RPC error that refuses
// it; and the answers written with their members in protocol order.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/value.hpp>

namespace td::api::mcp {

inline constexpr std::int64_t PARSE_ERROR = -32700;
inline constexpr std::int64_t INVALID_REQUEST = -32600;
inline constexpr std::int64_t METHOD_NOT_FOUND = -32601;
inline constexpr std::int64_t INVALID_PARAMS = -32602;

inline constexpr std::string_view ONE_MESSAGE = "one JSON-RPC 2.0 message per request";

struct RpcCall {
  boost::json::value id;
  std::string method;
  boost::json::value params;  // null when absent
};

// Neither id nor a method name: nothing to answer but 202.
struct RpcNotification {};

// A body that is no message: answered HTTP 400 with this error and id null.
struct RpcRefusal {
  std::int64_t code = 0;
  std::string message;
};

using RpcMessage = std::variant<RpcCall, RpcNotification, RpcRefusal>;

RpcMessage read_rpc_message(std::string_view body);

// {"jsonrpc":"2.0","id":…,"result":…}
boost::json::value jsonrpc_result(const boost::json::value& id, boost::json::value result);
// {"jsonrpc":"2.0","id":…,"error":{"code":…,"message":…}}
boost::json::value jsonrpc_error_response(const boost::json::value& id, std::int64_t code,
                                          std::string_view message);

}  // namespace td::api::mcp
