// List cursors as clients send them back, through every decoder.
//
// Properties: a keyset cursor that decodes encodes to a cursor that
// decodes to the same keys; so do run, id, number and log cursors, and the
// chat list's and chat log's cursors.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/fuzz_input.hpp"
#include "td-api/common/cursor.hpp"
#include "td-api/mgmt/agents/agent.hpp"
#include "td-api/mgmt/assistant/chat_cursor.hpp"

// Splits the input into a sort name and a cursor text, then hands that one cursor to each decoder
// in turn. The blocks are independent: a refusal by one decoder only skips its own round trip, and
// the next still runs. What decodes is encoded, decoded again and compared by value, not by text,
// so a cursor spelled differently from the encoder's output is no failure.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace td::api::common;
  auto [sort, text] = td::fuzz::split_first_line(td::fuzz::as_text(data, size));
  std::optional<std::string> cursor{std::string(text)};
  (void)decode_page_cursor(cursor);
  // The first test is for a refused cursor, the second for one that decodes to no position; only a
  // real position is encoded again. The same sort goes into all three calls.
  if (auto keys = decode_list_cursor_keys(cursor, sort); keys && *keys) {
    auto encoded = encode_page_cursor(sort, (*keys)->key, (*keys)->id);
    auto again = decode_list_cursor_keys(encoded, sort);
    if (!again || *again != *keys) td::fuzz::property_failed("a keyset cursor reads differently");
  }
  if (auto id = decode_id_cursor(cursor); id && *id) {
    auto again = decode_id_cursor(encode_id_cursor(*id));
    if (!again || *again != *id) td::fuzz::property_failed("an id cursor reads differently");
  }
  if (auto number = parse_numeric_list_cursor(cursor); number && *number) {
    auto again = parse_numeric_list_cursor(encode_number_cursor(**number));
    if (!again || *again != *number) td::fuzz::property_failed("a number cursor reads differently");
  }
  if (auto text = decode_page_cursor(cursor); text && *text) {
    // A text refused under one of the bounds may still read under the other, hence continue and
    // not return.
    for (auto bounds : {RunCursorBounds::whole_seconds, RunCursorBounds::microseconds}) {
      auto at = decode_run_cursor(**text, bounds);
      if (!at) continue;
      auto again = decode_run_cursor(time_and_id_cursor_text(at->first, at->second), bounds);
      if (!again || *again != *at) td::fuzz::property_failed("a run cursor reads differently");
    }
  }
  // This decoder takes the whole cursor, where decode_run_cursor takes text already unwrapped, so
  // the time and id text must go through encode_cursor_text first.
  if (auto at = td::api::mgmt::agents::decode_log_cursor(cursor); at && *at) {
    auto again = td::api::mgmt::agents::decode_log_cursor(
        encode_cursor_text(time_and_id_cursor_text((*at)->first, (*at)->second)));
    if (!again || *again != *at) td::fuzz::property_failed("a log cursor reads differently");
  }
  namespace chats = td::api::mgmt::assistant;
  if (auto at = chats::decode_chat_list_cursor(cursor); at && *at) {
    auto again = chats::decode_chat_list_cursor(chats::encode_chat_list_cursor(**at));
    if (!again || *again != *at) td::fuzz::property_failed("a chat list cursor reads differently");
  }
  if (auto at = chats::decode_chat_log_cursor(cursor); at && *at) {
    auto again = chats::decode_chat_log_cursor(chats::encode_chat_log_cursor(**at));
    if (!again || *again != *at) td::fuzz::property_failed("a chat log cursor reads differently");
  }
  // Refused input also ends here with 0, which lets libFuzzer keep it in the corpus.
  return 0;
}
