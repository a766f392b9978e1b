// A runner's post to a live view: gzip content coding undone (when the
// variant says the header names it), read as the post record, then its
// picture checked. A picture that passes is a JPEG within its limit whose
// base64 text is the one text of those bytes.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.hpp"
#include "td-api/agent/body.hpp"
#include "td-api/agent/taldrin_agent/live_post.hpp"
#include "td-api/http/message.hpp"
#include "td-core/encoding.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ta = td::api::agent::taldrin_agent;
  auto [choice, body] = td::fuzz::split_variant(td::fuzz::as_text(data, size));
  td::api::http::Headers headers;
  if (choice & 1) headers.add("Content-Encoding", "gzip");
  auto post = ta::parse_live_post_body(headers, body);
  if (!post) return 0;
  auto read = ta::read_live_post(*post);
  if (!read || !read->picture) return 0;
  const auto& bytes = read->picture->bytes;
  if (bytes.size() > ta::LIVE_PICTURE_LIMIT || bytes.size() < 2 || bytes[0] != 0xFF ||
      bytes[1] != 0xD8)
    td::fuzz::property_failed("a picture that is no JPEG within the limit");
  if (td::core::base64_encode(bytes) != post->frame->data)
    td::fuzz::property_failed("a picture whose base64 is not the one text of its bytes");
  if (read->seq < 0) td::fuzz::property_failed("a negative seq");
  return 0;
}
