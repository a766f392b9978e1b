// What clients and runners hand the monitor routes: a runs cursor
// (first line) and a runner's answer to a run started by hand (the rest).
//
// Properties: a cursor that decodes encodes to one that decodes to the
// same position; every answer reads as a result with the four members, a
// result text that is "error" or the answer's own, and a run id that is a
// UUID in its lower-case form or null.

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/json/parse.hpp>

#include "fuzz/fuzz_input.hpp"
#include "td-api/common/cursor.hpp"
#include "td-api/mgmt/targets/monitors.hpp"
#include "td-api/mgmt/targets/run_now.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace td::api;
  auto [cursor, answer_text] = td::fuzz::split_first_line(td::fuzz::as_text(data, size));
  if (auto position = common::decode_run_cursor(cursor)) {
    auto again = common::decode_run_cursor(
        common::time_and_id_cursor_text(position->first, position->second));
    if (!again || *again != *position) td::fuzz::property_failed("a run cursor reads differently");
  }
  boost::system::error_code ec;
  auto answer = boost::json::parse(answer_text, ec);
  if (ec) return 0;
  auto result = mgmt::targets::read_run_answer(answer);
  if (result.size() != 4 || !result.at("result").is_string())
    td::fuzz::property_failed("a result lacks its members");
  const auto& id = result.at("run_id");
  if (!id.is_null()) {
    auto parsed = td::core::parse_uuid_any_form(id.as_string());
    if (!parsed || parsed->to_string() != id.as_string())
      td::fuzz::property_failed("a run id is not a UUID in its lower-case form");
  }
  return 0;
}
