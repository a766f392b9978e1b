// Importing an uploaded Vector configuration: the file name on the first
// line (its extension picks TOML, JSON or YAML), the text after it.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.hpp"
#include "td-vector/import.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [name, text] = td::fuzz::split_first_line(td::fuzz::as_text(data, size));
  td::spec::ImportOptions options{.owner = "team-a", .directory = "layers/imported"};
  (void)td::vector::import_vector_config(name, text, options);
  return 0;
}
