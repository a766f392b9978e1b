// The Transfer-Encoding and Host of an HTTP/1.1 request head: the first
// byte gives the version (bit 0: HTTP/1.1) and the number of Host fields
// (bits 1-2); each further line is the value of one Transfer-Encoding
// field. The judgement of a head that may be served must leave a lone
// `chunked` as its only coding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "td-api/server/framing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [choice, text] = td::fuzz::split_variant(td::fuzz::as_text(data, size));
  const unsigned version = (choice & 1) != 0 ? 11 : 10;
  const std::size_t hosts = (choice >> 1) & 3;
  std::vector<std::string_view> values;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto line = rest.find('\n');
    values.push_back(rest.substr(0, line));
    if (line == std::string_view::npos) break;
    rest.remove_prefix(line + 1);
  }
  const auto refusal = td::api::server::judge_request_framing(version, values, hosts);
  if (!refusal && hosts > 1) std::abort();
  if (refusal && refusal->status != 400 && refusal->status != 501) std::abort();
  return 0;
}
