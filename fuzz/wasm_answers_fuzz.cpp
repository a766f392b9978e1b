// What catalog modules answer on standard output, read as the host reads
// it (the first byte picks the kind: 'v' the VRL module, anything else a
// parser module; a field given twice fails either), and the tools' request
// bodies. An answer that reads is written again and reads back the same.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.hpp"
#include "td-core/api/wasm_tools.hpp"
#include "td-core/json_read.hpp"
#include "td-core/record/core.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace td::api;
  const auto [choice, text] = td::fuzz::split_variant(td::fuzz::as_text(data, size));
  if (choice == 'v') {
    auto answer = read_vrl_answer(text);
    if (answer) {
      if (const auto* response = std::get_if<VrlResponse>(&*answer)) {
        const std::string written = td::core::to_json(*response);
        auto back = read_vrl_answer(written);
        if (!back || !std::holds_alternative<VrlResponse>(*back) ||
            td::core::to_json(std::get<VrlResponse>(*back)) != written)
          td::fuzz::property_failed("a VRL answer that does not read back");
      }
    }
  } else {
    if (auto raw = read_parse_answer(text)) {
      if (raw->results) {
        TelegrafParseResult result{raw->telegraf_version.value_or(""), *raw->results};
        const std::string written = td::core::to_json(result);
        auto again = td::core::read_json(written);
        if (!again) td::fuzz::property_failed("a parse answer written as invalid JSON");
        auto back = td::core::from_json<TelegrafParseResult>(*again);
        if (!back || td::core::to_json(*back) != written)
          td::fuzz::property_failed("a parse answer that does not read back");
      }
    }
    auto value = td::core::read_json(text);
    if (!value) return 0;
    (void)td::core::from_json<VectorVrlRequest>(*value);
    (void)td::core::from_json<TelegrafParseRequest>(*value);
  }
  return 0;
}
