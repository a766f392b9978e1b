// The Alloy configuration language: lexer, parser and writer.
//
// Property: a document that reads is written as text that reads again and
// is written the same way (the renderer's output is a fixed point).

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.hpp"
#include "td-alloy-syntax/lexer.hpp"
#include "td-alloy-syntax/parse.hpp"
#include "td-alloy-syntax/write.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto source = td::fuzz::as_text(data, size);
  (void)td::alloy::tokenize_alloy(source);
  auto document = td::alloy::parse_alloy_document(source);
  if (!document) {
    (void)document.error().display();
    return 0;
  }
  auto text = td::alloy::render_alloy_document(*document);
  auto again = td::alloy::parse_alloy_document(text);
  if (!again) td::fuzz::property_failed("a written Alloy document does not read");
  if (td::alloy::render_alloy_document(*again) != text) {
    td::fuzz::property_failed("a written Alloy document is written differently");
  }
  return 0;
}
