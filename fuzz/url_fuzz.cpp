// URLs as settings, requests and redirects write them. A URL that reads
// never has a path that follows its authority without "/", and its text
// reads again as the same host, port and path.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.hpp"
#include "td-core/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = td::fuzz::as_text(data, size);
  for (auto parsed : {td::core::parse_uri(text), td::core::parse_absolute_uri(text),
                      td::core::parse_uri_reference(text)}) {
    if (!parsed) continue;
    const auto path = parsed->encoded_path();
    if (parsed->has_authority() && !path.empty() && path.front() != '/')
      td::fuzz::property_failed("a path after the authority without a slash");
    auto again = td::core::parse_uri_reference(parsed->buffer());
    if (!again || again->encoded_host() != parsed->encoded_host() ||
        again->port() != parsed->port() || again->encoded_path() != parsed->encoded_path())
      td::fuzz::property_failed("the written form reads back otherwise");
  }
  return 0;
}
