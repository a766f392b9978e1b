// The test-script check: the first byte picks the target ('b' browser,
// 'd' desktop, anything else unspecified); the rest is the script. The
// tokenizer and each token walk run at every bracket too; every message
// that names a line begins "line ".

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.hpp"
#include "td-runner/check/check.hpp"
#include "td-runner/check/tokens.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace td::runner;
  const auto [choice, script] = td::fuzz::split_variant(td::fuzz::as_text(data, size));
  if (auto tokens = tokenize_script(script)) {
    for (std::size_t i = 0; i < tokens->size(); ++i) {
      auto close = matching_close(*tokens, i);
      if (close && *close < i) td::fuzz::property_failed("a close before its bracket");
      for (const auto& [first, end] : split_bracket_items(*tokens, i))
        if (first >= end || end > tokens->size()) td::fuzz::property_failed("an item out of range");
      (void)object_literal_keys(*tokens, i);
      (void)object_literal_string_value(*tokens, i, "image");
      (void)second_argument_strings(*tokens, i);
    }
  }
  const ScriptTarget target = choice == 'b'   ? ScriptTarget::Browser
                              : choice == 'd' ? ScriptTarget::Desktop
                                              : ScriptTarget::Unspecified;
  const ScriptCheckContext context{{"user"}, {"logo.png"}};
  for (const auto& f : check_test_script(script, context, target)) {
    if (f.code != "test.script" && f.code != "test.desktop_shell_key")
      td::fuzz::property_failed("a finding with an unknown code");
    if (f.message.empty()) td::fuzz::property_failed("an empty finding");
  }
  return 0;
}
