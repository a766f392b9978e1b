/*
 * Sorts a request body into a call, a notification or a refusal, and builds the result and error
 * envelopes that answer a call.
 */
#include "td-api/mcp/jsonrpc.hpp"

#include <boost/json.hpp>

#include "td-core/json_read.hpp"

namespace td::api::mcp {

namespace json = boost::json;

RpcMessage read_rpc_message(std::string_view body) {
  auto value = core::read_json(body);
  if (!value) return RpcRefusal{PARSE_ERROR, "parse error: " + value.error().message()};
  const json::object* object = value->if_object();
  // An array ends here too, so a JSON-RPC batch is refused as a whole.
  if (object == nullptr) return RpcRefusal{INVALID_REQUEST, std::string(ONE_MESSAGE)};
  const json::value* version = object->if_contains("jsonrpc");
  if (version == nullptr || !version->is_string() || version->get_string() != "2.0")
    return RpcRefusal{INVALID_REQUEST, std::string(ONE_MESSAGE)};
  const json::value* id = object->if_contains("id");
  const json::value* method = object->if_contains("method");
  // A client's answer such as {"id":1,"result":{}} has no method and counts as a notification. An
  // id that is present but null still makes a call, since presence is what is tested.
  if (id == nullptr || method == nullptr || !method->is_string()) return RpcNotification{};
  RpcCall call;
  // Kept as the JSON value it came as, so that a number or a string goes back to the client in the
  // same type.
  call.id = *id;
  call.method = std::string(method->get_string());
  if (const json::value* params = object->if_contains("params")) call.params = *params;
  return call;
}

json::value jsonrpc_result(const json::value& id, json::value result) {
  json::object out;
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["result"] = std::move(result);
  return out;
}

json::value jsonrpc_error_response(const json::value& id, std::int64_t code,
                                   std::string_view message) {
  json::object error;
  error["code"] = code;
  error["message"] = message;
  json::object out;
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["error"] = std::move(error);
  return out;
}

}  // namespace td::api::mcp
