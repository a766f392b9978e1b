// Setting an entry of an inline table in a TOML text, as the Telegraf
// renderer does with a raw tagdrop: for every inline table at the top of a
// document that reads, the edited text must read again, hold the entry and
// keep every other top-level key.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.hpp"
#include "td-core/toml_edit.hpp"
#include "td-core/toml_read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = td::fuzz::as_text(data, size);
  auto doc = td::core::read_toml(text);
  if (!doc) return 0;
  for (const auto& [key, node] : *doc) {
    const auto* table = node.as_table();
    if (table == nullptr || !table->is_inline()) continue;
    auto edited = td::core::set_inline_table_entry(text, *table, "taldrin_telemetry", R"(["*"])");
    if (!edited) td::fuzz::property_failed("an inline table of the text was not placed");
    auto again = td::core::read_toml(*edited);
    if (!again) td::fuzz::property_failed("the edited text does not read");
    const auto* entry = (*again)[key.str()]["taldrin_telemetry"].as_array();
    if (entry == nullptr || entry->size() != 1 || (*entry)[0].value<std::string>() != "*")
      td::fuzz::property_failed("the entry is not set");
    if (again->size() != doc->size()) td::fuzz::property_failed("top-level keys changed");
  }
  return 0;
}
