// The local files of the VRL trial: enrichment tables (a JSON array of
// objects, else CSV with a header line) and event files (a JSON array, one
// value, or JSON lines). Every table row of a CSV has one member per
// column name; every row and event read writes as JSON text that reads
// again.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/json.hpp>

#include "fuzz/fuzz_input.hpp"
#include "td-commands/cmds/wasm_tools.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = td::fuzz::as_text(data, size);
  // What is read goes to the module as JSON text, which must read again
  // (a number need not come back bit for bit: the reader rounds).
  auto reads_again = [](const boost::json::value& value) {
    boost::system::error_code ec;
    (void)boost::json::parse(boost::json::serialize(value), ec);
    return !ec;
  };
  if (auto rows = td::commands::parse_enrichment_table(text))
    for (const auto& row : *rows)
      if (!reads_again(row)) td::fuzz::property_failed("a table row does not read back");
  std::vector<boost::json::value> events;
  if (auto read = td::commands::append_events("events.json", text, events); read)
    for (const auto& event : events)
      if (!reads_again(event)) td::fuzz::property_failed("an event does not read back");
  return 0;
}
