// The server's configuration file, read as the loader reads it.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.hpp"
#include "td-api/config.hpp"
#include "td-api/config/document.hpp"
#include "td-core/toml_read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto document = td::core::read_toml(td::fuzz::as_text(data, size));
  if (!document) return 0;
  auto config = td::api::finish_config(*document);
  if (!config) (void)config.error().detail();
  return 0;
}
