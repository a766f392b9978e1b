// The runner's wire records: the first byte picks the reader ('r' a
// results array, 'l' a live post, 'a' an explore answer, 'o' an
// observation, 'c' a case capacity); the rest is the JSON body. What a
// reader takes, its writer writes as text that reads back to the same
// record.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "td-core/api/runner_cases.hpp"
#include "td-core/api/runner_explore.hpp"
#include "td-core/api/runner_live.hpp"
#include "td-core/api/runner_results.hpp"
#include "td-core/json_read.hpp"
#include "td-core/record/core.hpp"

namespace {

template <class T>
void round_trip(const boost::json::value& value) {
  auto record = td::core::from_json<T>(value, td::core::ReadOptions{});
  if (!record) return;
  auto text = td::core::to_json(*record);
  auto again = td::core::read_json(text);
  if (!again) td::fuzz::property_failed("a written record that is not JSON");
  auto back = td::core::from_json<T>(*again, td::core::ReadOptions{});
  if (!back || !(*back == *record)) td::fuzz::property_failed("a record that does not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace td::api;
  const auto [choice, text] = td::fuzz::split_variant(td::fuzz::as_text(data, size));
  td::core::JsonReadOptions options;
  options.refuse_duplicate_keys = true;
  auto value = td::core::read_json(text, options);
  if (!value) return 0;
  switch (choice) {
    case 'r': round_trip<std::vector<RunResult>>(*value); break;
    case 'l': round_trip<LivePost>(*value); break;
    case 'a': round_trip<ExploreAnswerBody>(*value); break;
    case 'o': round_trip<Observation>(*value); break;
    case 'c': round_trip<CaseCapacity>(*value); break;
    default: break;
  }
  return 0;
}
