// The strict JSON reader, API records read from what it gives, and
// diagnostics read from the text itself: one alone, and the lists of an
// answer.
//
// Properties: a value that reads writes back as text that reads to an
// equal value; a record that reads writes back as JSON that reads again;
// a diagnostic that reads writes back as text that reads to an equal one,
// and so does a list of them.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "fuzz/fuzz_input.hpp"
#include "td-core/api/agent_wire.hpp"
#include "td-core/api/change_sets.hpp"
#include "td-core/diagnostic_read.hpp"
#include "td-core/json_read.hpp"
#include "td-core/json_write.hpp"
#include "td-core/record/core.hpp"

namespace {

template <class T>
void read_record(const boost::json::value& value) {
  auto record = td::core::from_json<T>(value);
  if (!record) {
    (void)record.error().detail();
    return;
  }
  auto again = td::core::read_json(td::core::to_json(*record));
  if (!again) td::fuzz::property_failed("a record's JSON is not JSON");
  if (!td::core::from_json<T>(*again))
    td::fuzz::property_failed("a record's JSON does not read back");
}

void read_list(std::string_view text, std::initializer_list<std::string_view> at) {
  auto list = td::core::read_diagnostic_list(text, at);
  if (!list) return;
  std::string back = "[";
  for (const auto& d : *list) {
    if (back.size() > 1) back += ',';
    back += td::core::to_json(d);
  }
  back += ']';
  for (auto key = std::rbegin(at); key != std::rend(at); ++key)
    back = "{" + td::core::to_json_text(boost::json::value(boost::json::string(*key))) + ":" +
           back + "}";
  auto again = td::core::read_diagnostic_list(back, at);
  if (!again || *again != *list)
    td::fuzz::property_failed("a list of diagnostics does not read back to it");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The text as one diagnostic of a list, then as an answer's lists.
  read_list("[" + std::string(td::fuzz::as_text(data, size)) + "]", {});
  read_list(td::fuzz::as_text(data, size), {"diagnostics"});
  read_list(td::fuzz::as_text(data, size), {"validation", "diagnostics"});
  auto value = td::core::read_json(td::fuzz::as_text(data, size));
  if (!value) {
    (void)value.error().message();
    return 0;
  }
  auto text = td::core::to_json_text(*value);
  auto again = td::core::read_json(text);
  if (!again) td::fuzz::property_failed("written JSON does not read");
  if (*again != *value) td::fuzz::property_failed("written JSON reads to another value");

  read_record<td::api::CheckinRequest>(*value);
  read_record<td::api::EnrollRequest>(*value);
  read_record<td::api::CreateBody>(*value);
  return 0;
}
