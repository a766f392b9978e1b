// The guarded TOML reader of configuration and spec files, under both of
// its refusal texts. This target compiles the TOML library into itself
// (header-only), so coverage and the sanitizers reach the library's parser
// too, not only the guard in front of it.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.hpp"
#include "td-core/toml_read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = td::fuzz::as_text(data, size);
  auto table = td::core::read_toml(text);
  auto guarded = td::core::read_toml_guarded(text, 32);
  if (guarded.has_value() != table.has_value())
    td::fuzz::property_failed("the two guards disagree");
  return 0;
}
