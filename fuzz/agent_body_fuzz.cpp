// An agent's request body: gzip content coding undone (when the variant
// says the header names it), then read as JSON and as the check-in record.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.hpp"
#include "td-api/agent/body.hpp"
#include "td-api/http/message.hpp"
#include "td-core/api/agent_wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [choice, body] = td::fuzz::split_variant(td::fuzz::as_text(data, size));
  td::api::http::Headers headers;
  if (choice & 1) headers.add("Content-Encoding", "gzip");
  auto decoded = td::api::agent::decode_agent_request_body(headers, body);
  if (decoded && decoded->size() > td::api::agent::INFLATED_BODY_LIMIT) {
    td::fuzz::property_failed("an inflated body beyond the limit");
  }
  (void)td::api::agent::parse_agent_json_body<td::api::CheckinRequest>(headers, body);
  return 0;
}
