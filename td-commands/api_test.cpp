/*
 * Drives the API call functions against a scripted transport and checks both what comes back and
 * what was sent. A test first queues answers and failures on a fake context, then makes the call,
 * and the attempts take from that queue in order. Afterwards it reads the recorded requests and
 * pauses, so a script longer than the expected number of attempts shows that the call stopped by
 * itself. The retry and error-decoding rules are tables of cases run by one parameterised body
 * each; keys, JSON decoding, paging and encoding have tests of their own. Each test or case builds
 * its own context, so nothing queued or recorded carries over to the next.
 */
#include "td-commands/api.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "td-core/json_write.hpp"
#include "testing/fake_api_transport.hpp"

namespace td::commands {
namespace {

using namespace std::chrono_literals;
using td::testing::FakeCommandContext;
using ::testing::ElementsAre;

// Compares names exactly, case included, so "Idempotency-Key" is not found under
// "idempotency-key". All matches are returned, which lets a test see a header that was added
// twice.
std::vector<std::string> header_values(const ApiRequest& request, std::string_view name) {
  std::vector<std::string> values;
  for (const auto& [n, v] : request.headers)
    if (n == name) values.push_back(v);
  return values;
}

// One scripted exchange: what the server (or the network) does at each
// attempt, and what the caller sees in the end.
struct RetryCase {
  // Becomes the last part of the test's name, so it has to be unique in the table and made of
  // letters, digits or underscores.
  const char* name;
  ApiMethod method;
  const char* path;
  std::vector<int> script;  // a status, or 0 for a transport failure
  // Requests expected to go out. It may be smaller than the script: {0, 0, 0, 200} with 3 attempts
  // means the 200 must never be asked for.
  std::size_t attempts;
  // The waits in order, one fewer than the attempts, since nothing is waited for after the last
  // one.
  std::vector<std::chrono::milliseconds> pauses;
  int final_status;  // 0: the transport error comes back
  // Sent with each scripted answer that has a status; a transport failure has no headers. The
  // default lets most rows leave it out.
  std::vector<std::pair<std::string, std::string>> headers = {};
};

class RetryPolicy : public ::testing::TestWithParam<RetryCase> {};

TEST_P(RetryPolicy, RetriesOnlyWhereSafe) {
  const auto& c = GetParam();
  FakeCommandContext f;
  // The whole script is queued before the call, because the retries all happen inside the one call
  // below.
  for (int status : c.script) {
    if (status == 0) {
      f.api->fail("connection refused");
    } else {
      f.api->answer(static_cast<std::uint16_t>(status), "", c.headers);
    }
  }
  // The context converts to an ApiCaller through its implicit constructor, which takes over the
  // context's transport and sleeper; that is how the pauses end up in the fake.
  auto answer = send_api_request(f.ctx, new_api_request(c.method, c.path));
  EXPECT_EQ(f.api->requests.size(), c.attempts);
  EXPECT_EQ(f.pauses, c.pauses);
  // A status outside 200-299 is still a value here, because the unchecked send leaves judging it
  // to the caller. A final 503 therefore takes the second branch, and just a transport failure
  // comes back as an error.
  if (c.final_status == 0) {
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), "connection refused");
  } else {
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->status, c.final_status);
  }
}

// A transport failure waits 500ms, then 1000ms after a second one; a 503 or 429 without a usable
// Retry-After waits 1000ms. OtherPostIsRetried mixes them: failure (500ms), 503 (1000ms), then
// 201. Failures and 503 end after three attempts, 429 after five. Token posts carry no key, so
// they are repeated after a 429 but not after a failure or a 503. Retry-After is read as seconds:
// "30" is cut to 10000ms, "0" gives 0ms, "+3" gives 3000ms, and a date or a lone "-" counts as one
// second.
INSTANTIATE_TEST_SUITE_P(
    Cases, RetryPolicy,
    ::testing::Values(
        RetryCase{"GetGivesUpAfterThreeConnectFailures",
                  ApiMethod::GET,
                  "/api/v1/agents",
                  {0, 0, 0, 200},
                  3,
                  {500ms, 1000ms},
                  0},
        RetryCase{"GetRecoversAfterAFailure",
                  ApiMethod::GET,
                  "/api/v1/agents",
                  {0, 200},
                  2,
                  {500ms},
                  200},
        RetryCase{"GetRetriesBusyAnswersThenReturnsTheLast",
                  ApiMethod::GET,
                  "/x",
                  {503, 503, 503},
                  3,
                  {1000ms, 1000ms},
                  503},
        RetryCase{"FiveTooManyRequestsAndNoMore",
                  ApiMethod::GET,
                  "/x",
                  {429, 429, 429, 429, 429, 200},
                  5,
                  {1000ms, 1000ms, 1000ms, 1000ms},
                  429},
        RetryCase{"TokenPostIsNotRetriedAfterAFailure",
                  ApiMethod::POST,
                  "/api/v1/tokens",
                  {0, 200},
                  1,
                  {},
                  0},
        RetryCase{"EnrollmentTokenPostIsNotRetriedWhenBusy",
                  ApiMethod::POST,
                  "/api/v1/enrollment-tokens/x",
                  {503, 200},
                  1,
                  {},
                  503},
        RetryCase{"TokenPostIsRetriedAfterTooManyRequests",
                  ApiMethod::POST,
                  "/api/v1/tokens",
                  {429, 201},
                  2,
                  {1000ms},
                  201},
        RetryCase{"OtherPostIsRetried",
                  ApiMethod::POST,
                  "/api/v1/change-sets",
                  {0, 503, 201},
                  3,
                  {500ms, 1000ms},
                  201},
        RetryCase{"PutIsSentOnce", ApiMethod::PUT, "/x", {0, 200}, 1, {}, 0},
        RetryCase{"DeleteIsSentOnceWhenBusy", ApiMethod::DELETE, "/x", {503, 200}, 1, {}, 503},
        RetryCase{"PatchIsRetriedAfterTooManyRequests",
                  ApiMethod::PATCH,
                  "/x",
                  {429, 200},
                  2,
                  {1000ms},
                  200},
        RetryCase{"RetryAfterIsCappedAtTenSeconds",
                  ApiMethod::GET,
                  "/x",
                  {429, 200},
                  2,
                  {10000ms},
                  200,
                  {{"retry-after", "30"}}},
        RetryCase{"RetryAfterZeroRetriesAtOnce",
                  ApiMethod::GET,
                  "/x",
                  {503, 200},
                  2,
                  {0ms},
                  200,
                  {{"Retry-After", "0"}}},
        RetryCase{"RetryAfterWithPlusSign",
                  ApiMethod::GET,
                  "/x",
                  {503, 200},
                  2,
                  {3000ms},
                  200,
                  {{"retry-after", "+3"}}},
        RetryCase{"RetryAfterDateCountsAsOneSecond",
                  ApiMethod::GET,
                  "/x",
                  {429, 200},
                  2,
                  {1000ms},
                  200,
                  {{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}},
        RetryCase{"RetryAfterLoneSignCountsAsOneSecond",
                  ApiMethod::GET,
                  "/x",
                  {429, 200},
                  2,
                  {1000ms},
                  200,
                  {{"retry-after", "-"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The key has to be made once, before the first attempt. A fresh key per attempt would make a
// repeat look like a new request to the server, and the change could be applied twice.
TEST(IdempotencyKey, OneKeyForEveryAttemptOfAPost) {
  FakeCommandContext f;
  f.api->fail("reset");
  f.api->answer(201);
  ASSERT_TRUE(send_api_request(f.ctx, new_api_request(ApiMethod::POST, "/api/v1/change-sets")));
  ASSERT_EQ(f.api->requests.size(), 2u);
  const auto first = header_values(f.api->requests[0], "idempotency-key");
  ASSERT_EQ(first.size(), 1u);
  // The form of a random (version 4) UUID in lower case: the third group starts with 4 and the
  // fourth with 8, 9, a or b.
  EXPECT_THAT(first[0], ::testing::MatchesRegex(
                            "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  // Comparing the whole lists also shows that the second attempt did not append another key beside
  // the first.
  EXPECT_EQ(header_values(f.api->requests[1], "idempotency-key"), first);
}

// A body larger than the server takes with a key (a catalog bundle) goes
// once and unkeyed: keyed, the server would refuse it with 413.
TEST(IdempotencyKey, NoKeyOnABodyLargerThanTheServerKeys) {
  FakeCommandContext f;
  // The failure is what shows the missing key at work: an unkeyed POST is not repeated, so the 202
  // queued next stays unused and one request is recorded.
  f.api->fail("reset");
  f.api->answer(202);
  auto request = new_api_request(ApiMethod::POST, "/api/v1/platform/catalog/bundles");
  // 8 << 20 is 8388608 bytes, so this body of 8388609 is one byte over the limit.
  request.body = std::string((std::size_t{8} << 20) + 1, 'b');
  EXPECT_FALSE(send_api_request(f.ctx, request));
  ASSERT_EQ(f.api->requests.size(), 1u);
  EXPECT_TRUE(header_values(f.api->requests[0], "idempotency-key").empty());
  // A new context, because the first one still holds its unused 202 and its recorded request.
  FakeCommandContext at_limit;
  at_limit.api->answer(202);
  // Exactly 8388608 bytes still gets a key, so the limit itself is included. The request can be
  // used again because sending takes it by value: headers added to that copy do not come back
  // here.
  request.body = std::string(std::size_t{8} << 20, 'b');
  ASSERT_TRUE(send_api_request(at_limit.ctx, request));
  EXPECT_EQ(header_values(at_limit.api->requests[0], "idempotency-key").size(), 1u);
}

TEST(IdempotencyKey, KeyOfTheCommandStaysUnderAnyCase) {
  FakeCommandContext f;
  f.api->answer(201);
  auto request = new_api_request(ApiMethod::POST, "/api/v1/change-sets");
  add_request_header(request, "Idempotency-Key", "mine");
  ASSERT_TRUE(send_api_request(f.ctx, request));
  // Comparing the full header list shows both that the command's spelling is kept and that no
  // generated key was added under the lower-case name.
  EXPECT_EQ(f.api->requests[0].headers,
            (std::vector<std::pair<std::string, std::string>>{{"Idempotency-Key", "mine"}}));
}

TEST(IdempotencyKey, NoKeyOnTokenPostsOrGets) {
  FakeCommandContext f;
  f.api->answer(201);
  f.api->answer(200);
  ASSERT_TRUE(send_api_request(f.ctx, new_api_request(ApiMethod::POST, "/api/v1/tokens")));
  ASSERT_TRUE(send_api_request(f.ctx, new_api_request(ApiMethod::GET, "/api/v1/me")));
  // The full list is checked, not just the key, so these requests must go out without any added
  // header.
  EXPECT_TRUE(f.api->requests[0].headers.empty());
  EXPECT_TRUE(f.api->requests[1].headers.empty());
}

struct ErrorCase {
  const char* name;
  int status;
  std::string body;
  // The expected text: the status, then the detail, else the title, else "HTTP" and the status,
  // with the code in parentheses when there is one.
  std::string message;
  // Diagnostics kept in the error. Zero covers both an answer without a list and a list that was
  // dropped because one entry did not read.
  std::size_t diagnostics;
  // In this table 409, 412 and 422 give 3, while 403, 404, 500 and 502 give 1.
  int exit_code;
  // Part of the reason the diagnostics could not be read; empty when they were.
  std::string unread = "";
};

class ApiErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ApiErrors, ReadFromTheAnswer) {
  const auto& c = GetParam();
  FakeCommandContext f;
  // One queued answer is enough, since no status in the table is one that is retried (429 or 503).
  f.api->answer(static_cast<std::uint16_t>(c.status), c.body);
  auto got = api_get_json(f.ctx, "/x");
  ASSERT_FALSE(got);
  ASSERT_TRUE(got.error().api);
  EXPECT_EQ(got.error().text(), c.message);
  EXPECT_EQ(got.error().api->diagnostics.size(), c.diagnostics);
  const std::string& unread = got.error().api->diagnostics_unread;
  // The empty case needs its own comparison: searching for an empty string succeeds in any text,
  // so the find below would pass even when a reason had been recorded.
  if (c.unread.empty())
    EXPECT_EQ(unread, "");
  else
    EXPECT_NE(unread.find(c.unread), std::string::npos) << unread;
  EXPECT_EQ(exit_code_for_error(got.error()), c.exit_code);
  // Wrapped in context, the error keeps its exit code.
  EXPECT_EQ(exit_code_for_error(with_context(got.error(), "submitting")), c.exit_code);
}

// A diagnostic that reads without error. The malformed rows put it first, so the entry that fails
// has index 1.
const std::string kFinding =
    R"({"level":"schema","severity":"error","code":"spec.unknown_field","message":"unknown field"})";

// The detail wins over the title, a body that is not JSON is taken whole as the detail, and
// members of the wrong type are ignored: a title of 7 and a null detail leave "403 HTTP 403".
// Diagnostics are all or nothing, so a good entry followed by a bad one gives a count of 0 and a
// reason naming diagnostics[1]. The repeated `code` can be noticed only in the answer's text,
// because a parsed JSON object holds one value per key.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApiErrors,
    ::testing::Values(
        ErrorCase{
            "ProblemWithCode", 409,
            R"({"title":"Conflict","detail":"the base moved","code":"change_set.stale_base"})",
            "409 the base moved (change_set.stale_base)", 0, 3},
        ErrorCase{"TitleWithoutDetail", 412, R"({"title":"Precondition Failed"})",
                  "412 Precondition Failed", 0, 3},
        ErrorCase{"ProxyPageIsTheDetail", 502, "<html>bad gateway</html>",
                  "502 <html>bad gateway</html>", 0, 1},
        ErrorCase{"EmptyBodyGivesTheDefaultTitle", 500, "", "500 HTTP 500", 0, 1},
        ErrorCase{"BareJsonStringIsTheDetail", 404, R"("gone")", "404 gone", 0, 1},
        ErrorCase{"MistypedMembersCountAsAbsent", 403, R"({"title":7,"detail":null,"code":[]})",
                  "403 HTTP 403", 0, 1},
        ErrorCase{"Diagnostics", 422,
                  R"({"title":"Invalid","detail":"2 findings","diagnostics":[)" + kFinding + "," +
                      kFinding + "]}",
                  "422 2 findings", 2, 3},
        ErrorCase{"OneMalformedDiagnosticDropsThemAll", 422,
                  R"({"detail":"bad","diagnostics":[)" + kFinding + R"(,{"level":"schema"}]})",
                  "422 bad", 0, 3, "diagnostics[1]: missing field"},
        ErrorCase{"ARepeatedKeyMakesADiagnosticMalformed", 422,
                  R"({"detail":"bad","diagnostics":[)" + kFinding +
                      R"(,{"level":"schema","severity":"error","code":"a","code":"b","message":"m"}]})",
                  "422 bad", 0, 3, "duplicate field `code`"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ApiCalls, JsonDecodingOfSuccessfulAnswers) {
  FakeCommandContext f;
  // An empty body is a valid answer and decodes to null, so a delete answered with 204 succeeds.
  // The 200 queued after it goes to the post.
  f.api->answer(204);
  f.api->answer(200, R"({"a":1})");
  auto deleted = api_delete(f.ctx, "/x");
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(deleted->is_null());
  auto posted = api_post_json(f.ctx, "/x", boost::json::object{{"b", 2}});
  ASSERT_TRUE(posted);
  EXPECT_EQ(core::to_json_text(*posted), R"({"a":1})");
  const auto& sent = f.api->requests.back();
  EXPECT_EQ(sent.body, R"({"b":2})");
  // Comparing with a one-element list also rules out a second content-type header.
  EXPECT_EQ(header_values(sent, "content-type"), std::vector<std::string>{"application/json"});
}

// A success that is not JSON is no answer of the API (a web server's page
// at the address): the command fails, naming the status, the content type
// and the address, whichever verb asked.
TEST(ApiCalls, ASuccessThatIsNotJsonFails) {
  struct Case {
    const char* name;
    std::uint16_t status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string error;
  };
  // The body decides, not the declared type: the cut-off JSON fails although it is labelled
  // application/json. The content type is quoted in full, parameters included, and the invalid
  // byte \xff of the second body must not show up in the message.
  const Case cases[] = {
      {"AWebPage", 200, "<!doctype html><html><body>It works!</body></html>",
       {{"content-type", "text/html; charset=utf-8"}},
       "GET https://td.example/api/v1/connections answered 200 OK with content type text/html; "
       "charset=utf-8, not JSON"},
      {"TextWithoutAType", 201, "not json \xff", {},
       "GET https://td.example/api/v1/connections answered 201 Created with no content type, not "
       "JSON"},
      {"CutOffJson", 200, R"({"items":[)", {{"content-type", "application/json"}},
       "GET https://td.example/api/v1/connections answered 200 OK with content type "
       "application/json, not JSON"},
  };
  for (const auto& c : cases) {
    FakeCommandContext f;
    f.api->answer(c.status, c.body, c.headers);
    auto got = api_get_json(f.ctx, "/api/v1/connections");
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.error) << c.name;
    EXPECT_EQ(exit_code_for_error(got.error()), 1) << c.name;
    // An answer that cannot be decoded is not retried; the status was a success, so the request
    // may already have taken effect.
    EXPECT_EQ(f.api->requests.size(), 1u) << c.name;
  }
  // The other verbs, and an answer read with its text.
  FakeCommandContext f;
  // Queued twice, once for the post and once for the get that follows.
  f.api->answer(200, "<html></html>", {{"content-type", "text/html"}});
  f.api->answer(200, "<html></html>", {{"content-type", "text/html"}});
  auto created = api_post_json(f.ctx, "/api/v1/connections", boost::json::object{});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().text(),
            "POST https://td.example/api/v1/connections answered 200 OK with content type "
            "text/html, not JSON");
  auto answer = request_api_answer(f.ctx, new_api_request(ApiMethod::GET, "/api/v1/x"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(),
            "GET https://td.example/api/v1/x answered 200 OK with content type text/html, not "
            "JSON");
  // An agent request names the address it went to.
  f.api->answer(200, "<html></html>");
  auto request = new_api_request(ApiMethod::POST, "/agent/v1/vector/enroll");
  // The target's base URL ends in "/" and the path starts with one; the message below has a single
  // slash between them, so the trailing one is removed before they are joined.
  request.agent = AgentTarget{"https://agents.example:8444/", std::nullopt};
  auto enrolled = request_api_json(f.ctx, std::move(request));
  ASSERT_FALSE(enrolled);
  EXPECT_EQ(enrolled.error().text(),
            "POST https://agents.example:8444/agent/v1/vector/enroll answered 200 OK with no "
            "content type, not JSON");
}

TEST(ApiCalls, OptionalGetIsEmptyOnlyFor404) {
  FakeCommandContext f;
  f.api->answer(404, R"({"title":"Not Found"})");
  f.api->answer(403, R"({"title":"Forbidden"})");
  auto missing = api_get_optional(f.ctx, "/x");
  // Two layers: the call itself succeeded, and the optional inside it is empty. A 403 fails in the
  // outer layer instead, so a refusal cannot be mistaken for something that does not exist.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  auto refused = api_get_optional(f.ctx, "/x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().api->status, 403);
}

// JSON text of one list page holding `count` consecutive numbers starting at `from`. A null cursor
// leaves "next_cursor" out altogether, which marks the last page. The total is fixed at 1003 to
// fit the two-page walk of 1000 and 3 items.
std::string page(int from, int count, const char* cursor) {
  boost::json::array items;
  for (int i = 0; i < count; ++i) items.push_back(from + i);
  boost::json::object p{{"total", 1003}, {"items", items}};
  if (cursor) p["next_cursor"] = cursor;
  return core::to_json_text(p);
}

TEST(ApiListAll, WalksEveryPage) {
  FakeCommandContext f;
  f.api->answer(200, page(0, 1000, "c/1 2"));
  f.api->answer(200, page(1000, 3, nullptr));
  auto all = api_list_all(f.ctx, "/api/v1/agents?kind=vector");
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(f.api->requests.size(), 2u);
  EXPECT_EQ(f.api->requests[0].path, "/api/v1/agents?kind=vector&limit=1000");
  // The route's own query is kept, so the limit joins it with "&" rather than "?". The cursor is
  // treated as opaque text and percent-encoded: "c/1 2" becomes "c%2F1%202", without which the
  // slash and the space would go into the query raw.
  EXPECT_EQ(f.api->requests[1].path, "/api/v1/agents?kind=vector&limit=1000&cursor=c%2F1%202");
  const auto& object = all->as_object();
  EXPECT_EQ(object.at("items").as_array().size(), 1003u);
  // The items run from 0 to 999 and then from 1000 to 1002, so a last value of 1002 along with the
  // size shows that the pages were joined in order.
  EXPECT_EQ(object.at("items").as_array().back(), 1002);
  EXPECT_TRUE(object.at("next_cursor").is_null());
  EXPECT_EQ(object.at("total"), 1003);
  EXPECT_EQ(object.begin()->key(), "total");  // members already there keep their place
}

// A server that hands out the same cursor again would otherwise keep the walk going for ever. The
// second page repeats "again", so the walk ends there as a success with the 2 + 2 items read so
// far, and the third page is not requested.
TEST(ApiListAll, StopsAtACursorItHasSeen) {
  FakeCommandContext f;
  f.api->answer(200, page(0, 2, "again"));
  f.api->answer(200, page(2, 2, "again"));
  f.api->answer(200, page(4, 2, nullptr));
  auto all = api_list_all(f.ctx, "/api/v1/hosts");
  ASSERT_TRUE(all);
  EXPECT_EQ(f.api->requests.size(), 2u);
  EXPECT_EQ(f.api->requests[0].path, "/api/v1/hosts?limit=1000");
  EXPECT_EQ(all->as_object().at("items").as_array().size(), 4u);
}

// The two items already read are not returned as a partial list; the caller gets the error alone.
// A 500 is not retried, so one is enough.
TEST(ApiListAll, AnErrorOnAPageEndsTheWalk) {
  FakeCommandContext f;
  f.api->answer(200, page(0, 2, "next"));
  f.api->answer(500, "");
  EXPECT_FALSE(api_list_all(f.ctx, "/api/v1/hosts"));
}

TEST(Encoding, QueryValuesAndPaths) {
  EXPECT_EQ(encode_query_value("a b+c/d"), "a%20b%2Bc%2Fd");
  EXPECT_EQ(encode_query_value("x.y_z-1*"), "x.y_z-1*");
  // Encoding works on bytes, not characters: this is one letter in UTF-8, and its two bytes each
  // become an escape.
  EXPECT_EQ(encode_query_value("\xc3\xbc"), "%C3%BC");
  EXPECT_EQ(build_path_with_query("/api/v1/agents", {{"kind", std::nullopt}, {"limit", "10"}}),
            "/api/v1/agents?limit=10");
  EXPECT_EQ(build_path_with_query("/p", {{"a", std::nullopt}}), "/p");
  // An empty value is kept as "n=", unlike a missing one, which drops the pair. A space is written
  // "+" here but "%20" by encode_query_value, so the two results are not interchangeable as text.
  EXPECT_EQ(build_path_with_query("/p", {{"q", "a b&c"}, {"n", ""}}), "/p?q=a+b%26c&n=");
}

TEST(Responses, HeaderLookupIgnoresAsciiCase) {
  ApiResponse response{{{"etag", "\"1\""}, {"Retry-After", "5"}, {"retry-after", "6"}}, "", 200};
  // With two matching headers the first in the list wins, giving "5" rather than "6".
  EXPECT_EQ(find_response_header(response, "retry-after"), "5");
  EXPECT_EQ(find_response_header(response, "ETag"), "\"1\"");
  EXPECT_EQ(find_response_header(response, "location"), std::nullopt);
  // 299 is the last status that counts as a success. A 304 does not, even though it is not an
  // error in HTTP.
  EXPECT_TRUE(response_is_success(ApiResponse{{}, "", 299}));
  EXPECT_FALSE(response_is_success(ApiResponse{{}, "", 304}));
}

}  // namespace
}  // namespace td::commands
