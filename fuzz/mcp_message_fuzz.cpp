// Bodies of POST /mcp, read as one JSON-RPC message.
//
// Properties: a body is a call, a notification or a refusal with one of
// the two codes of an unreadable body; a call's answer serialises and
// reads back as JSON.

#include <cstddef>
#include <cstdint>
#include <variant>

#include "fuzz/fuzz_input.hpp"
#include "td-api/mcp/jsonrpc.hpp"
#include "td-api/mcp/prompts.hpp"
#include "td-core/json_read.hpp"
#include "td-core/json_write.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace td::api::mcp;
  const auto message = read_rpc_message(td::fuzz::as_text(data, size));
  if (const auto* refusal = std::get_if<RpcRefusal>(&message)) {
    if (refusal->code != PARSE_ERROR && refusal->code != INVALID_REQUEST)
      td::fuzz::property_failed("a refusal with another code");
    return 0;
  }
  if (const auto* call = std::get_if<RpcCall>(&message)) {
    const auto answer = jsonrpc_error_response(call->id, METHOD_NOT_FOUND, call->method);
    if (!td::core::read_json(td::core::to_json_text(answer)))
      td::fuzz::property_failed("an answer that does not read back");
    if (const auto* params = call->params.if_object())
      if (const auto* name = params->if_contains("name"); name && name->is_string())
        (void)get_mcp_prompt(name->get_string());
  }
  return 0;
}
