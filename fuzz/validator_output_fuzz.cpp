// What the sandbox reads of a validator's world: the output a validator
// prints (summarised for Vector) and the rendered configurations it is
// handed (the Telegraf cleanup, the Alloy stability and community lines).
// The Telegraf cleanup keeps every line ending in one line feed and never
// keeps a [[secretstores.http]] header; a summary of text that holds
// something besides white space is never empty.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.hpp"
#include "td-controllers/sandbox/outside.hpp"
#include "td-core/unicode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace td::controllers::sandbox;
  const std::string text(td::fuzz::as_text(data, size));
  const std::string summary = summarize_vector_output(text);
  if (summary.empty() && !td::core::trim_white_space(text).empty())
    td::fuzz::property_failed("a summary of text with content is empty");
  const std::string telegraf = prepare_telegraf_config_for_validation(text, "00");
  if (!telegraf.empty() && telegraf.back() != '\n')
    td::fuzz::property_failed("a kept line does not end in a line feed");
  if (telegraf.starts_with("[[secretstores.http]]\n") ||
      telegraf.find("\n[[secretstores.http]]\n") != std::string::npos)
    td::fuzz::property_failed("a secret store table was kept");
  const auto args = alloy_validator_arguments(text);
  if (args.size() < 2 || args[0] != "validate" || !args[1].starts_with("--stability.level="))
    td::fuzz::property_failed("the Alloy arguments lost their head");
  return 0;
}
