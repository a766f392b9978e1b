// The live views' outside inputs: with a first byte that is even, the body
// of an opening, read as a management body and then as the opening's
// record; otherwise a view's stored run state (what a runner posted), read
// as the state a view shows.
//
// Property: a stored state that reads is written back, inside the view's
// record, as one line (it must fit a stream event's single data line) that
// reads again to the same state.

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/json/parse.hpp>

#include "fuzz/fuzz_input.hpp"
#include "td-api/common/extract.hpp"
#include "td-core/api/live_views.hpp"
#include "td-core/record/core.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace td::api;
  auto [choice, text] = td::fuzz::split_variant(td::fuzz::as_text(data, size));
  if ((choice & 1) == 0) {
    auto value = common::read_json_body_value(text, common::BODY_KEY_LIMIT);
    if (!value) return 0;
    if (auto body = td::core::from_json<LiveViewRequest>(*value); !body)
      (void)common::invalid_body_error(body.error());
    return 0;
  }
  boost::system::error_code ec;
  auto stored = boost::json::parse(text, ec);
  if (ec) return 0;
  auto state = td::core::from_json<LiveState>(stored);
  if (!state) return 0;
  LiveView view;
  view.run = *state;
  const std::string written = td::core::to_json(view);
  if (written.find('\n') != std::string::npos)
    td::fuzz::property_failed("a view's record that spans lines");
  auto parsed = boost::json::parse(written, ec);
  if (ec) td::fuzz::property_failed("a view's record that is no JSON");
  auto again = td::core::from_json<LiveState>(parsed.at("run"));
  if (!again || !(*again == *state))
    td::fuzz::property_failed("a state that does not read back as written");
  return 0;
}
