// The age recipient reader of backup keys (Bech32 "age1...").
//
// Property: a recipient that reads is written by the encoder as the same
// key, which reads back.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.hpp"
#include "taldrin/age.hpp"
#include "testing/bech32.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto recipient = td::taldrin::parse_age_recipient(td::fuzz::as_text(data, size));
  if (!recipient) return 0;
  auto text = td::testing::bech32_encode("age", recipient->public_key);
  auto again = td::taldrin::parse_age_recipient(text);
  if (!again || *again != *recipient)
    td::fuzz::property_failed("an encoded recipient reads differently");
  return 0;
}
