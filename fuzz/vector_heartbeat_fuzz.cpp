// A Vector heartbeat batch: the plain reader of metric batches must give
// the summary the typed events give whenever it takes a batch, and the
// whole reader must answer as the typed events do.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzz_input.hpp"
#include "td-api/agent/vector/heartbeat.hpp"
#include "td-api/agent/vector/heartbeat_metrics.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = td::fuzz::as_text(data, size);
  using namespace td::api::agent::vector;
  const auto plain = summarize_plain_vector_metrics(body);
  const auto typed = summarize_vector_events_typed(body);
  if (plain && (!typed || *plain != *typed)) std::abort();
  if (summarize_vector_events(body) != typed) std::abort();
  return 0;
}
