// What agents report in their request bodies (after the body is read as
// JSON): Logstash node stats, Vector heartbeat events, Vector tap events
// and the OTLP bodies of Alloy taps. The first byte picks the reader.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.hpp"
#include "td-alloy/tap.hpp"
#include "td-core/json_read.hpp"
#include "td-logstash/node_stats.hpp"
#include "td-vector/heartbeat.hpp"
#include "td-vector/tap.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [choice, body] = td::fuzz::split_variant(td::fuzz::as_text(data, size));
  switch (choice % 6) {
    case 0: (void)td::logstash::read_logstash_stats(body); return 0;
    case 1: (void)td::vector::read_vector_heartbeat_events(body); return 0;
    default: break;
  }
  auto value = td::core::read_json(body);
  if (!value) return 0;
  switch (choice % 6) {
    case 2: (void)td::vector::parse_vector_tap_events(*value); break;
    case 3: (void)td::alloy::parse_alloy_tap_otlp("logs", *value); break;
    case 4: (void)td::alloy::parse_alloy_tap_otlp("metrics", *value); break;
    default: (void)td::alloy::parse_alloy_tap_otlp("traces", *value); break;
  }
  return 0;
}
