/*
 * Checks how an ApiError is built and how it is rendered as a problem document. The rendering
 * tests compare whole JSON texts, so member order, spacing and omitted members all count. The
 * constructor tests check fixed codes, titles and details, and use a captured error log to show
 * that the cause of an unexpected failure is logged but kept out of the body. The last test covers
 * the status phrases used as titles.
 */
#include "td-api/error.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <span>

#include "td-core/json_write.hpp"
#include "testing/frame_log.hpp"

namespace td::api {
namespace {

using FrameLogCapture = td::testing::FrameErrorLog;

// Returns the value only if the name occurs exactly once. The bracketed words stand for none or
// several, so a single equality check also catches a duplicated header. Names are compared by
// case, which pins them to lower case.
std::string header(const ProblemAnswer& answer, std::string_view name) {
  std::string found;
  int times = 0;
  for (const auto& [n, v] : answer.headers) {
    if (n == name) {
      found = v;
      ++times;
    }
  }
  return times == 1 ? found : (times == 0 ? "<absent>" : "<repeated>");
}

TEST(ApiErrorRendering, NotFoundHasExactlyTheMembersInOrder) {
  const auto answer = render_api_error_response(make_not_found_error("endpoint"), "req-1");
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.body,
            R"({"type":"about:blank","title":"Not Found","status":404,"code":"not_found",)"
            R"("detail":"endpoint not found","request_id":"req-1"})");
  EXPECT_EQ(header(answer, "content-type"), "application/problem+json");
  EXPECT_EQ(header(answer, "retry-after"), "<absent>");
  // Together with the content-type check above, this rules out any further header.
  EXPECT_EQ(answer.headers.size(), 1u);
}

TEST(ApiErrorRendering, OutsideTheRequestIdLayerThereIsNoRequestId) {
  const auto answer = render_api_error_response(make_not_found_error("endpoint"), std::nullopt);
  // A missing id leaves the member out altogether rather than writing null or an empty string.
  EXPECT_EQ(answer.body,
            R"({"type":"about:blank","title":"Not Found","status":404,"code":"not_found",)"
            R"("detail":"endpoint not found"})");
}

TEST(ApiErrorRendering, OverloadedCarriesRetryAfter) {
  const auto answer = render_api_error_response(make_overloaded_error(), std::nullopt);
  EXPECT_EQ(answer.status, 503);
  // The retry time travels as a header only; the body below has no member for it.
  EXPECT_EQ(header(answer, "retry-after"), "5");
  EXPECT_EQ(header(answer, "content-type"), "application/problem+json");
  EXPECT_EQ(
      answer.body,
      R"({"type":"about:blank","title":"Service Unavailable","status":503,"code":"overloaded",)"
      R"("detail":"try again later"})");
}

TEST(ApiErrorRendering, DiagnosticsOnlyWhenThereAreSome) {
  // Severity is not set here, yet the expected text has "error", so this test also pins the
  // default.
  core::Diagnostic d;
  d.level = core::Level::spec;
  d.code = "spec.unknown_field";
  d.message = "unknown field `x`";
  d.path = "spec.x";
  const auto with_one = make_validation_error("spec.invalid", "the spec is invalid", {d});
  EXPECT_EQ(with_one.status, 422);
  EXPECT_EQ(with_one.title, "Unprocessable Entity");
  EXPECT_EQ(
      problem_body(with_one, std::nullopt),
      R"({"type":"about:blank","title":"Unprocessable Entity","status":422,"code":"spec.invalid",)"
      R"("detail":"the spec is invalid","diagnostics":[{"level":"spec","severity":"error",)"
      R"("code":"spec.unknown_field","message":"unknown field `x`","path":"spec.x"}]})");

  // An empty list drops the diagnostics member instead of writing [], and request_id then follows
  // detail directly.
  const auto with_none = make_validation_error_with_detail("spec.invalid", "nothing found", {});
  EXPECT_EQ(
      problem_body(with_none, "r"),
      R"({"type":"about:blank","title":"Unprocessable Entity","status":422,"code":"spec.invalid",)"
      R"("detail":"nothing found","request_id":"r"})");
}

TEST(ApiErrorRendering, AnErrorWithoutDetailLeavesTheMemberOut) {
  ApiError e = make_api_error(409, "x.y", "d");
  // make_api_error has just filled the detail, so it must be cleared to reach the case of an empty
  // optional.
  e.detail.reset();
  EXPECT_EQ(problem_body(e, std::nullopt),
            R"({"type":"about:blank","title":"Conflict","status":409,"code":"x.y"})");
}

TEST(ApiErrorRendering, ValueFormMatchesTheBodyWithoutRequestId) {
  core::Diagnostic d;
  d.code = "c";
  d.message = "m";
  // The three errors differ in what they carry: a detail only, a retry time, and diagnostics.
  for (const ApiError& e : {make_not_found_error("agent"), make_overloaded_error(),
                            make_validation_error("v.w", "bad", {d})}) {
    const auto value = serialize_problem_to_value(e);
    EXPECT_FALSE(value.contains("request_id"));
    EXPECT_EQ(core::to_json_text(value), problem_body(e, std::nullopt));
    // Guards the equality above, which would prove little if problem_body ignored the id it is
    // given.
    EXPECT_NE(core::to_json_text(value), problem_body(e, "id-1"));
  }
}

TEST(ApiErrorConstructors, FixedCodesStatusesAndTexts) {
  struct Case {
    ApiError error;
    std::uint16_t status;
    std::string code;
    std::string title;
    std::string detail;
    std::optional<std::uint64_t> retry_after;
  };
  // Must stand before the table, because make_internal_error and make_authz_evaluation_error log
  // as soon as they are called to fill it. The captured entries are not compared in this test.
  FrameLogCapture capture;
  // A status without a known phrase is kept as given and titled "Error", as 599 and 299 show.
  const std::vector<Case> cases = {
      {make_api_error(409, "tenant.exists", "exists"),
       409,
       "tenant.exists",
       "Conflict",
       "exists",
       {}},
      {make_api_error_with_detail(429, "a.b", "composed"),
       429,
       "a.b",
       "Too Many Requests",
       "composed",
       {}},
      {make_api_error(401, "auth.unauthenticated", "no"),
       401,
       "auth.unauthenticated",
       "Unauthorized",
       "no",
       {}},
      {make_api_error(413, "too_large", "big"), 413, "too_large", "Payload Too Large", "big", {}},
      {make_api_error(599, "x.y", "odd"), 599, "x.y", "Error", "odd", {}},
      {make_api_error(299, "x.y", "odd"), 299, "x.y", "Error", "odd", {}},
      {make_not_found_error("agent"), 404, "not_found", "Not Found", "agent not found", {}},
      {make_overloaded_error(), 503, "overloaded", "Service Unavailable", "try again later", 5},
      {make_internal_error("boom"), 500, "internal", "Internal Server Error", "internal error", {}},
      {make_authz_evaluation_error("policy error"),
       500,
       "authz.evaluation_failed",
       "Internal Server Error",
       "authorization could not be evaluated",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code + " " + std::to_string(c.status));
    EXPECT_EQ(c.error.status, c.status);
    EXPECT_EQ(c.error.code, c.code);
    EXPECT_EQ(c.error.title, c.title);
    EXPECT_EQ(c.error.detail, c.detail);
    EXPECT_EQ(c.error.retry_after, c.retry_after);
    EXPECT_TRUE(c.error.diagnostics.empty());
  }
}

TEST(ApiErrorConstructors, UnexpectedFailuresAreLoggedNeverAnswered) {
  FrameLogCapture capture;
  // Only the error's message is expected in the log entry; its first field, "x", does not appear
  // there.
  const auto internal = make_internal_error(td::Error{"x", "connection reset by peer"});
  const auto authz = make_authz_evaluation_error("entity type not in schema");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"internal error", "connection reset by peer"},
      {"authorization evaluation failed", "entity type not in schema"},
  };
  EXPECT_EQ(capture.events(), expected);
  for (const auto* e : {&internal, &authz}) {
    const auto body = problem_body(*e, std::nullopt);
    EXPECT_EQ(body.find("connection reset"), std::string::npos);
    EXPECT_EQ(body.find("schema"), std::string::npos);
  }
}

TEST(ApiErrorTitles, RegisteredPhrasesAndTheFallback) {
  const std::vector<std::pair<std::uint16_t, std::string_view>> cases = {
      {400, "Bad Request"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {409, "Conflict"},
      {422, "Unprocessable Entity"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {503, "Service Unavailable"},
      {0, "Error"},
      {420, "Error"},
      {600, "Error"},
  };
  // Numbers outside the HTTP range, such as 0 and 600, and an unlisted one inside it, 420, get the
  // fallback title rather than a failure.
  for (const auto& [status, title] : cases) EXPECT_EQ(status_title(status), title) << status;
}

}  // namespace
}  // namespace td::api
