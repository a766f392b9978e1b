// One spec file: its path on the first line, its TOML after it; read
// through every stage up to its canonical text.
//
// Property: the canonical text of a file reads again, to the same
// canonical text.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.hpp"
#include "td-spec/file/read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [path, content] = td::fuzz::split_first_line(td::fuzz::as_text(data, size));
  auto canonical = td::spec::canonicalize_spec_file(path, content);
  if (!canonical) return 0;
  auto again = td::spec::canonicalize_spec_file(path, *canonical);
  if (!again) td::fuzz::property_failed("a canonical spec file does not read");
  if (*again != *canonical) td::fuzz::property_failed("a canonical spec file is not stable");
  return 0;
}
