// A management request body: one JSON value within the body limits (size,
// members over the whole document, no text or key with U+0000; a repeated
// member keeps its last value), then read as request records are read
// (the array form needs every element up to the last defaulted ones).
//
// Properties: a refusal at a secret field does not quote the number given
// for it; the configuration import's selector, read in either form, reads
// back the same from the long form it is written in.

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/json/serialize.hpp>

#include "fuzz/fuzz_input.hpp"
#include "td-api/common/extract.hpp"
#include "td-core/api/auth.hpp"
#include "td-core/api/change_sets.hpp"
#include "td-core/api/config_import.hpp"
#include "td-core/record/core.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace td::api;
  auto value = common::read_json_body_value(td::fuzz::as_text(data, size), common::BODY_KEY_LIMIT);
  if (!value) return 0;
  if (auto record = td::core::from_json<CreateBody>(*value, REQUEST_READING); !record) {
    (void)common::invalid_body_error(record.error());
  }
  (void)td::core::from_json<ReviewBody>(*value, REQUEST_READING);
  auto login = td::core::from_json<LocalLogin>(*value, REQUEST_READING);
  if (!login) {
    auto refusal = common::invalid_body_error_for<LocalLogin>(login.error());
    const auto* object = value->if_object();
    const auto* given = object ? object->if_contains("password") : nullptr;
    const auto& segments = login.error().path.segments;
    if (given && given->is_number() && !segments.empty() && segments.front().key == "password") {
      const std::string number = boost::json::serialize(*given);
      if (number.size() >= 3 && refusal.detail && refusal.detail->find(number) != std::string::npos)
        td::fuzz::property_failed("a refusal at a secret field quotes its value");
    }
  }
  if (auto import = td::core::from_json<ConfigImportBody>(*value, REQUEST_READING);
      import && import->selector) {
    const auto written = td::core::ValueForm<ImportSelector>::write(*import->selector);
    auto again = read_import_selector(written);
    if (!again || *again != import->selector->selector)
      td::fuzz::property_failed("an import selector that does not read back from its long form");
  } else if (!import) {
    (void)common::invalid_body_error(import.error());
  }
  return 0;
}
