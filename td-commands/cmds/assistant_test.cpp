/*
 * Runs whole command lines against a fake API and checks the exit code, the requests sent and the
 * text printed. Each FakeCommandContext is given its answers up front, and they are used in the
 * order they were added. The cases cover the table, the GET and PUT pair with and without an
 * entity tag, a refused replacement and a missing file.
 */
#include "td-commands/cmds/assistant.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "testing/command_runs.hpp"
#include "testing/files.hpp"

namespace td::commands {
namespace {

namespace json = boost::json;
using td::testing::FakeCommandContext;
using td::testing::kJsonHeaders;
using td::testing::request_body;
using td::testing::run_command_line;

// Compares names exactly, so the tests must ask for "if-match" in lower case. Returning nullopt
// keeps an absent header apart from an empty one.
std::optional<std::string> header(const ApiRequest& request, std::string_view name) {
  for (const auto& [n, v] : request.headers)
    if (n == name) return v;
  return std::nullopt;
}

TEST(AssistantCommands, GetShowsWhetherAKeyIsSet) {
  FakeCommandContext f;
  f.api->answer(200, R"({"items":[{"name":"oa","kind":"openai-compatible","base_url":"https://x/v1",
                                   "api_key_set":true,"models":[{"id":"m"}],"enabled":true}]})",
                kJsonHeaders);
  ASSERT_EQ(run_command_line(f, "assistant providers get"), 0) << *f.err;
  EXPECT_EQ(f.api->requests.at(0).path, "/api/v1/assistant/providers");
  // Covers how cells are rendered: booleans become yes, and the models array of one object becomes
  // id=m.
  EXPECT_EQ(*f.out,
            "NAME  KIND               BASE URL      API KEY  ENABLED  MODELS\n"
            "oa    openai-compatible  https://x/v1  yes      yes      id=m\n");
}

TEST(AssistantCommands, SetSendsTheFileBackWithTheCurrentTag) {
  td::testing::TempDir dir("assistant-");
  td::testing::spit(dir.path() / "list.json", R"([{"name":"oa","kind":"anthropic","base_url":"https://x","models":[]}])");
  td::testing::spit(dir.path() / "doc.json", R"({"items":[]})");
  // if_match is the header expected on the PUT, nullopt meaning none; sent is the expected PUT
  // body as JSON text.
  struct Case {
    std::string file;
    std::vector<std::pair<std::string, std::string>> get_headers;
    std::optional<std::string> if_match;
    std::string sent;
  };
  // The first case pairs a bare array with a tag, the second an object that already has items with
  // no tag at all. "ETag" is spelled in mixed case here to show that the lookup ignores case.
  for (const Case& c : std::vector<Case>{
           {"list.json", {{"ETag", "\"abc\""}}, "\"abc\"",
            R"({"items":[{"name":"oa","kind":"anthropic","base_url":"https://x","models":[]}]})"},
           {"doc.json", {}, std::nullopt, R"({"items":[]})"}}) {
    SCOPED_TRACE(c.file);
    FakeCommandContext f;
    f.ctx.working_dir = dir.path();
    f.api->answer(200, R"({"items":[]})", c.get_headers);
    // One item comes back in both cases, though doc.json sends none, so "set 1 provider(s)" can
    // only come from this answer.
    f.api->answer(200, R"({"items":[{"name":"oa"}]})", kJsonHeaders);
    ASSERT_EQ(run_command_line(f, "assistant providers set " + c.file), 0) << *f.err;
    ASSERT_EQ(f.api->requests.size(), 2u);
    EXPECT_EQ(f.api->requests[0].method, ApiMethod::GET);
    EXPECT_EQ(f.api->requests[1].method, ApiMethod::PUT);
    EXPECT_EQ(header(f.api->requests[1], "if-match"), c.if_match);
    // Both sides are compared as parsed values, so spacing and member order do not matter.
    EXPECT_EQ(request_body(f.api->requests[1]), json::parse(c.sent));
    EXPECT_EQ(*f.out, "set 1 provider(s)\n");
  }
  FakeCommandContext f;
  f.ctx.working_dir = dir.path();
  f.api->answer(200, R"({"items":[]})", {{"etag", "\"old\""}});
  // A 412 to the PUT must end in exit code 3, with the server's detail on the error stream.
  f.api->answer(412, R"({"code":"precondition_failed","detail":"If-Match did not match"})",
                {{"content-type", "application/problem+json"}});
  EXPECT_EQ(run_command_line(f, "assistant providers set doc.json"), 3);
  EXPECT_NE(f.err->find("If-Match did not match"), std::string::npos) << *f.err;
  // No answer is prepared because the file is read first and the command must stop there.
  FakeCommandContext missing;
  missing.ctx.working_dir = dir.path();
  EXPECT_NE(run_command_line(missing, "assistant providers set nope.json"), 0);
  EXPECT_TRUE(missing.api->requests.empty());
}

}  // namespace
}  // namespace td::commands
