// The local files of the VRL trial: enrichment tables (a JSON array of
// objects, else CSV with a header line) and event files (a JSON array, one
// value, or JSON lines). Every table row of a CSV has one member per
// column name; every event read is a JSON value that writes and reads back.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/json.hpp>

#include "fuzz/fuzz_input.hpp"
#include "td-commands/cmds/wasm_tools.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = td::fuzz::as_text(data, size);
  if (auto rows = td::commands::parse_enrichment_table(text))
    for (const auto& row : *rows)
      if (boost::json::parse(boost::json::serialize(row)) != boost::json::value(row))
        td::fuzz::property_failed("a table row does not read back");
  std::vector<boost::json::value> events;
  if (auto read = td::commands::append_events("events.json", text, events); read)
    for (const auto& event : events)
      if (boost::json::parse(boost::json::serialize(event)) != event)
        td::fuzz::property_failed("an event does not read back");
  return 0;
}
