// The YAML reader behind the configuration imports.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.hpp"
#include "td-core/yaml_read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)td::core::read_yaml_value(td::fuzz::as_text(data, size));
  return 0;
}
