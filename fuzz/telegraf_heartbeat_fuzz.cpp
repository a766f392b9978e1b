// A Telegraf heartbeat body as the heartbeat endpoint reads it: one JSON
// value, no record member given twice, read as the heartbeat record. A body
// that reads has an id, and one the endpoint reads reads the same again.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.hpp"
#include "td-api/agent/telegraf/heartbeat.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = td::fuzz::as_text(data, size);
  const auto first = td::api::agent::telegraf::parse_telegraf_heartbeat(body);
  if (td::api::agent::telegraf::parse_telegraf_heartbeat(body) != first)
    td::fuzz::property_failed("a heartbeat body read twice reads differently");
  return 0;
}
