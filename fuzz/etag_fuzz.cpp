// Conditional request headers compared with entity tags: If-None-Match and
// If-Match values as clients send them, against a tag on the first line.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.hpp"
#include "td-api/common/conditional.hpp"
#include "td-api/http/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace td::api;
  auto [tag, value] = td::fuzz::split_first_line(td::fuzz::as_text(data, size));
  http::Headers headers;
  headers.add("If-None-Match", std::string(value));
  headers.add("If-Match", std::string(value));
  (void)common::if_none_match_matches(headers, tag);
  (void)common::check_if_match_header(headers, tag);
  (void)common::is_valid_header_value(value);
  auto response = common::set_etag_header(http::Response{}, tag);
  if (auto etag = response.headers.get("ETag"); etag && !common::is_valid_header_value(*etag)) {
    td::fuzz::property_failed("an ETag header that is no valid header value");
  }
  return 0;
}
