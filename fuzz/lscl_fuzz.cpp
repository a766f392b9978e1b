// The Logstash pipeline language: whole pipelines with and without string
// escapes, conditions and plugin attributes on their own.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.hpp"
#include "td-lscl/parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [choice, text] = td::fuzz::split_variant(td::fuzz::as_text(data, size));
  switch (choice % 4) {
    case 0:
    case 1: {
      auto config = td::lscl::parse_ls_config(text, choice % 4 == 1);
      if (!config) (void)config.error().display();
      break;
    }
    case 2: (void)td::lscl::parse_ls_condition(text); break;
    default: (void)td::lscl::parse_ls_attributes(text); break;
  }
  return 0;
}
