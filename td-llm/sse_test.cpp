/*
 * Feeds byte chunks to the decoder and compares the events that come out, then checks the UTF-8
 * replacement and the exact text of the frames. Each list entry is one chunk, so the borders
 * between entries are the cuts under test, and a flush follows the last chunk.
 */
#include "td-llm/sse.hpp"

#include <gtest/gtest.h>

#include "testing/sse_events.hpp"

namespace td::llm {
namespace {

std::vector<std::string> decode(const std::vector<std::string>& chunks) {
  SseDecoder decoder;
  std::vector<std::string> events;
  for (const auto& c : chunks) td::testing::decode_sse_bytes(decoder, c, events);
  td::testing::flush_sse_decoder(decoder, events);
  return events;
}

TEST(SseDecoder, Lines) {
  using V = std::vector<std::string>;
  EXPECT_EQ(decode({"da", "ta: {\"a\":1}\n", "\n"}), V{"{\"a\":1}"});
  // Trailing carriage returns go, but after "data:" just one space is removed, so the third value
  // keeps its second space.
  EXPECT_EQ(decode({"data:x\r\n\r\ndata: x\r\n\r\ndata:  x\n\n"}), (V{"x", "x", " x"}));
  EXPECT_EQ(decode({"event: e\nid: 1\n: note\ndata: a\ndata: b\n\n"}), V{"a\nb"});
  EXPECT_EQ(decode({"data: tail"}), V{"tail"});
  EXPECT_EQ(decode({"data:\n\n"}), V{""});
  EXPECT_EQ(decode({"\n\n", "retry: 5\n\n"}), V{});
  // A lone carriage return ends no line.
  EXPECT_EQ(decode({"data: a\rdata: b\n\n"}), V{"a\rdata: b"});
  // A sequence cut between chunks stays whole; an invalid one is replaced.
  EXPECT_EQ(decode({"data: \xc3", "\xb6\n\n", "data: \xff!\n\n"}),
            (V{"\xc3\xb6", "\xef\xbf\xbd!"}));
}

TEST(SseDecoder, Utf8Replacement) {
  EXPECT_EQ(utf8_lossy("a\xe2\x82z"), "a\xef\xbf\xbdz");
  // The byte a0 cannot follow ed, so the three bytes are replaced one by one; e2 82 above is a
  // possible start and gets one U+FFFD for both.
  EXPECT_EQ(utf8_lossy("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(utf8_lossy("\xf0\x9f\x98\x80"), "\xf0\x9f\x98\x80");
}

TEST(SseFrames, Forms) {
  boost::json::object e;
  e["type"] = "text_start";
  e["contentIndex"] = 0;
  EXPECT_EQ(sse_data_frame(e), "data: {\"type\":\"text_start\",\"contentIndex\":0}\n\n");
  EXPECT_EQ(start_frame(), "data: {\"type\":\"start\"}\n\n");
  EXPECT_EQ(sse_data_frame(stream_error_event("boom")),
            "data: {\"type\":\"error\",\"reason\":\"error\",\"errorMessage\":\"boom\",\"usage\":"
            "{\"input\":0,\"output\":0,\"cacheRead\":0,\"cacheWrite\":0,\"totalTokens\":0,\"cost\":"
            "{\"input\":0,\"output\":0,\"cacheRead\":0,\"cacheWrite\":0,\"total\":0}}}\n\n");
}

}  // namespace
}  // namespace td::llm
