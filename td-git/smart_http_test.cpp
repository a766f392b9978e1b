#include "td-git/smart_http.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace td::git {
namespace {

const std::string ZERO(40, '0');
const std::string A = "ce013625030ba8dba906f756967f9e9ca394464a";

std::string band(char b, std::string_view text) { return pkt_line(std::string(1, b) + std::string(text)); }

TEST(PktLine, Framing) {
  EXPECT_EQ(pkt_line("hi\n"), "0007hi\n");
  auto lines = read_pkt_lines("0007hi\n00000004+005x123");
  ASSERT_TRUE(lines.has_value());
  EXPECT_EQ(*lines, (std::vector<std::string>{"hi\n", "", "", "x"}));
  struct Case {
    std::string input;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{{"00zz", "bad pkt-line length: invalid digit in 00zz"},
                                         {"0003", "truncated pkt-line"},
                                         {"0009abc", "truncated pkt-line"}}) {
    auto read = read_pkt_lines(c.input);
    ASSERT_FALSE(read.has_value()) << c.input;
    EXPECT_EQ(read.error(), c.error);
  }
}

TEST(PktLine, RefAdvertisement) {
  const std::string empty_repo = pkt_line("# service=git-receive-pack\n") + "0000" +
                                 pkt_line(ZERO + " capabilities^{}" + std::string(1, '\0') +
                                          "report-status delete-refs\n") +
                                 "0000";
  auto none = parse_ref_advertisement(empty_repo);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  const std::string two = pkt_line("# service=git-receive-pack\n") + "0000" +
                          pkt_line(A + " refs/heads/main" + std::string(1, '\0') + "ofs-delta\n") +
                          pkt_line(ZERO + " refs/heads/dev\n") + pkt_line("noise-without-space\n") +
                          "0000";
  auto refs = parse_ref_advertisement(two);
  ASSERT_TRUE(refs.has_value());
  ASSERT_EQ(refs->size(), 2u);
  EXPECT_EQ(refs->at("refs/heads/main").hex(), A);
  EXPECT_FALSE(parse_ref_advertisement(pkt_line("xyz refs/heads/main\n")).has_value());
}

TEST(PktLine, ReceivePackRequestAndReport) {
  auto a = ObjectId::from_hex(A);
  const std::string body = receive_pack_request(ObjectId{}, *a, "refs/heads/main", "PACK");
  EXPECT_EQ(body, pkt_line(ZERO + " " + A + " refs/heads/main" + std::string(1, '\0') +
                           "report-status side-band-64k agent=taldrin\n") +
                      "0000PACK");

  const std::string ref = "refs/heads/main";
  auto report = [](std::vector<std::string> lines) {
    std::string inner;
    for (const auto& l : lines) inner += pkt_line(l + "\n");
    inner += "0000";
    return band('\1', inner) + "0000";
  };
  struct Case {
    std::string body;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {report({"unpack ok", "ok refs/heads/main"}), ""},
      {band('\2', "progress") + report({"unpack ok", "ok refs/heads/main"}), ""},
      {report({"unpack ok", "ng refs/heads/main non-fast-forward"}),
       "remote: ng refs/heads/main non-fast-forward"},
      {report({"unpack ok", "ok refs/heads/other"}), "remote: no status for refs/heads/main"},
      {report({"unpack index-pack abnormal exit"}), "remote: unpack index-pack abnormal exit"},
      {"0000", "remote: no report"},
      {report({"unpack ok", "ok refs/heads/main"}) + band('\3', "  hook declined \n"),
       "remote: hook declined"},
  };
  for (const auto& c : cases) {
    auto read = read_receive_pack_result(c.body, ref);
    if (c.error.empty())
      EXPECT_TRUE(read.has_value()) << read.error();
    else {
      ASSERT_FALSE(read.has_value()) << c.error;
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

TEST(PktLine, RequestsCarryBasicAuthorizationAndTrimmedUrls) {
  std::vector<std::string> urls;
  std::vector<std::string> auth;
  GitRemote remote{"https://git.example/r.git//", "git", core::WipedText("tok"),
                   [&](const core::HttpRequest& r) -> td::Result<core::HttpResponse> {
                     urls.emplace_back(r.url);
                     for (const auto& h : r.headers)
                       if (h.name == "Authorization") auth.emplace_back(h.value);
                     core::HttpResponse res;
                     res.status = 401;
                     return res;
                   }};
  auto refs = list_remote_refs(remote);
  ASSERT_FALSE(refs.has_value());
  EXPECT_EQ(refs.error(), "https://git.example/r.git/info/refs: HTTP 401 Unauthorized");
  auto sent = send_receive_pack(remote, "refs/heads/main", ObjectId{}, ObjectId{}, "");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), "https://git.example/r.git/git-receive-pack: HTTP 401 Unauthorized");
  EXPECT_EQ(urls, (std::vector<std::string>{
                      "https://git.example/r.git/info/refs?service=git-receive-pack",
                      "https://git.example/r.git/git-receive-pack"}));
  EXPECT_EQ(auth, (std::vector<std::string>{"Basic Z2l0OnRvaw==", "Basic Z2l0OnRvaw=="}));
}

}  // namespace
}  // namespace td::git
