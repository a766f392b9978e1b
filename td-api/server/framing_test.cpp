/*
 * Checks the framing judgement through one helper that turns a result into a string, so that
 * status and detail are compared together. A table covers Transfer-Encoding values on HTTP/1.1
 * with one Host, and a second test varies the version and the Host count.
 */
#include "td-api/server/framing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace td::api::server {
namespace {

// "-" when the head may be served, else "<status> <detail>".
std::string judged(unsigned version, std::vector<std::string_view> codings, std::size_t hosts = 1) {
  auto refusal = judge_request_framing(version, codings, hosts);
  if (!refusal) return "-";
  return std::to_string(refusal->status) + " " + std::string(refusal->detail);
}

TEST(RequestFraming, OnlyALoneFinalChunkedDelimitsABody) {
  const std::string not_chunked = "400 Transfer-Encoding does not end in chunked";
  const std::string unknown = "501 the server takes no transfer coding but chunked";
  struct Case {
    std::vector<std::string_view> codings;
    std::string expected;
  };
  // Each string is one field's value, so {"chunked", "gzip"} is two fields judged as one list. " ,
  // chunked ," splits into an empty element, chunked and another empty element, which leaves a
  // lone chunked. Where two refusals could apply, the row fixes which one wins: "chunked, br" is
  // 501.
  const std::vector<Case> cases{
      {{}, "-"},
      {{"chunked"}, "-"},
      {{"CHUNKED"}, "-"},
      {{" , chunked ,"}, "-"},
      {{"", "chunked"}, "-"},
      {{"identity"}, not_chunked},
      {{"gzip"}, not_chunked},
      {{""}, not_chunked},
      {{"chunked, identity"}, not_chunked},
      {{"chunked", "gzip"}, not_chunked},
      {{"chunked, chunked"}, not_chunked},
      {{"chunked;x=1"}, not_chunked},
      {{"\"chunked\""}, "400 Transfer-Encoding does not read"},
      {{"chunked;"}, not_chunked},
      {{";chunked"}, "400 Transfer-Encoding does not read"},
      {{"gzip, chunked"}, unknown},
      {{"x-gzip", "chunked"}, unknown},
      {{"br"}, unknown},
      {{"chunked, br"}, unknown},
  };
  for (const auto& c : cases) {
    std::string text;
    for (auto v : c.codings) text += "[" + std::string(v) + "]";
    EXPECT_EQ(judged(11, c.codings), c.expected) << text;
  }
}

TEST(RequestFraming, HostIsNeededOnceOnHttp11AndAtMostOnceOnHttp10) {
  EXPECT_EQ(judged(11, {}, 0), "400 an HTTP/1.1 request needs a Host field");
  EXPECT_EQ(judged(11, {}, 2), "400 a request has at most one Host field");
  EXPECT_EQ(judged(10, {}, 2), "400 a request has at most one Host field");
  EXPECT_EQ(judged(10, {}, 0), "-");
  EXPECT_EQ(judged(10, {}, 1), "-");
  // Without a Host, version 10 passes both Host checks, so this refusal comes from the coding.
  EXPECT_EQ(judged(10, {"chunked"}, 0), "400 an HTTP/1.0 request has no Transfer-Encoding");
}

}  // namespace
}  // namespace td::api::server
