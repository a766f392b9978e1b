// Importing a Filebeat or Winlogbeat configuration (YAML): the file name
// on the first line, the text after it.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.hpp"
#include "td-elastic/import.hpp"
#include "td-elastic/values.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [choice, input] = td::fuzz::split_variant(td::fuzz::as_text(data, size));
  auto [name, text] = td::fuzz::split_first_line(input);
  auto kind = choice & 1 ? td::elastic::BeatsKind::winlogbeat : td::elastic::BeatsKind::filebeat;
  td::spec::ImportOptions options{.owner = "team-a", .directory = "layers/imported"};
  (void)td::elastic::import_beats_config(kind, name, text, options);
  return 0;
}
