// A management request body: one JSON value within the body limits (size,
// members over the whole document), then read as request records.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.hpp"
#include "td-api/common/extract.hpp"
#include "td-core/api/change_sets.hpp"
#include "td-core/record/core.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace td::api;
  auto value = common::read_json_body_value(td::fuzz::as_text(data, size), common::BODY_KEY_LIMIT);
  if (!value) return 0;
  if (auto record = td::core::from_json<CreateBody>(*value); !record) {
    (void)common::invalid_body_error(record.error());
  }
  (void)td::core::from_json<ReviewBody>(*value);
  return 0;
}
