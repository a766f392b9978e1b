// The check of served answers against the API document: which exchanges it
// passes and which it reports, on operations of docs/openapi.yaml.

#include "testing/served_document.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "testing/gzip.hpp"

namespace td::testing {
namespace {

// A body that is valid for a 200 answer of GET /api/v1/version. The rows that test something else
// about the exchange reuse it and must keep it valid: in the row that sends a request body, a
// schema finding here would lack the expected text and fail the row.
constexpr std::string_view VERSION =
    R"({"version":"1.0.0","commit":"abc","postgres":null,"database_mode":"embedded","modules":["vector"]})";
// Its code is the one the shared 404 response lists, so the agent row with this body passes, while
// the same answer with `tenant.gone` is reported.
constexpr std::string_view PROBLEM =
    R"({"type":"about:blank","title":"Not Found","status":404,"code":"not_found"})";

// Rows fill this struct by position, so the order of the fields matters; the two that few rows set
// come last and have defaults.
struct Case {
  std::string name;
  ServedListener listener;
  std::string method;
  std::string target;
  long status;
  std::string content_type;
  std::string body;
  // A text every finding must hold; none: the exchange passes.
  std::optional<std::string> finding;
  // No value means no body was sent. A row that sets only the encoding must still write
  // std::nullopt here, as the compressed one does.
  std::optional<std::string> request_body = std::nullopt;
  std::string content_encoding = {};
};

TEST(ServedDocument, PassesWhatTheOperationDescribesAndReportsTheRest) {
  const auto m = ServedListener::management;
  const auto a = ServedListener::agent;
  const std::string json = "application/json";
  const std::string problem = "application/problem+json";
  // A std::string member does not convert implicitly from a std::string_view, so the rows need
  // these copies.
  const std::string version(VERSION);
  const std::string not_found(PROBLEM);
  // Some rows provoke a finding only to read its text: no operation matched by
  // /api/v1/agents/summary may list 418, so the answer is reported, and "(agentSummary)" in the
  // report shows that the static segment was chosen over the agent id parameter.
  const Case cases[] = {
      {"described answer", m, "GET", "/api/v1/version", 200, json + "; charset=utf-8", version,
       std::nullopt},
      {"query ignored", m, "GET", "/api/v1/version?x=1", 200, json, version, std::nullopt},
      {"required property missing", m, "GET", "/api/v1/version", 200, json,
       R"({"version":"1","postgres":null,"database_mode":"embedded","modules":[]})",
       "\"commit\" is a required property"},
      {"value outside the enumeration", m, "GET", "/api/v1/version", 200, json,
       R"({"version":"1","commit":"c","postgres":null,"database_mode":"other","modules":[]})",
       "/database_mode"},
      {"status not listed", m, "GET", "/api/v1/version", 418, problem, not_found,
       "which the operation does not list"},
      {"content type not listed", m, "GET", "/api/v1/version", 200, "text/html", "<p>",
       "the response lists application/json"},
      {"body not JSON", m, "GET", "/api/v1/version", 200, json, "{", "not JSON"},
      {"body sent to an operation without one", m, "GET", "/api/v1/version", 200, json, version,
       "a body was sent", "{}"},
      {"compressed body read", m, "GET", "/api/v1/version", 200, json, gzip(VERSION), std::nullopt,
       std::nullopt, "gzip"},
      {"response component by reference", m, "GET",
       "/api/v1/agents/0190aaaa-0000-7000-8000-000000000000", 404, problem, not_found,
       std::nullopt},
      {"static segment wins over a parameter", m, "GET", "/api/v1/agents/summary", 418, problem,
       not_found, "(agentSummary)"},
      {"agent operation on its listener", a, "GET", "/agent/v1/telegraf/config", 200,
       "application/toml", "[agent]\n", std::nullopt},
      {"HEAD takes its own operation without a body", a, "HEAD", "/agent/v1/telegraf/config", 200,
       "application/toml", "", std::nullopt},
      {"HEAD of a path without one takes GET", m, "HEAD", "/api/v1/version", 200, json, "",
       std::nullopt},
      {"agent path on the management listener is not the document's", m, "GET",
       "/agent/v1/telegraf/config", 404, "text/plain", "no", std::nullopt},
      {"web page is not the document's", m, "GET", "/login", 200, "text/html", "<html>",
       std::nullopt},
      {"method the path lacks is the router's", m, "DELETE", "/api/v1/version", 405, "", "",
       std::nullopt},
      {"code the response names", m, "GET", "/api/v1/teams", 503, problem,
       R"({"type":"about:blank","title":"Service Unavailable","status":503,"code":"overloaded"})",
       std::nullopt},
      {"code the response does not name", m, "GET", "/api/v1/teams", 503, problem,
       R"({"type":"about:blank","title":"Service Unavailable","status":503,"code":"busy"})",
       "answered 503 `busy`, a code the response does not list (`overloaded`)"},
      {"the version never waits for a connection", m, "GET", "/api/v1/version", 503, problem,
       R"({"type":"about:blank","title":"Service Unavailable","status":503,"code":"overloaded"})",
       "which the operation does not list"},
      {"code the shared component does not name", m, "GET",
       "/api/v1/agents/0190aaaa-0000-7000-8000-000000000000", 404, problem,
       R"({"type":"about:blank","title":"Not Found","status":404,"code":"tenant.gone"})",
       "answered 404 `tenant.gone`, a code the response does not list (`not_found`)"},
  };
  for (const auto& c : cases) {
    // Names the row in each failure, since all rows share the same assertions.
    SCOPED_TRACE(c.name);
    // The exchange is also filled by position, but in another order than Case: content_encoding
    // comes before body here. Both are strings, so swapping them would still compile. The views
    // point into `c`, which outlives the call.
    const auto findings = served_document_findings(
        c.listener,
        {c.method, c.target,
         c.request_body ? std::optional<std::string_view>(*c.request_body) : std::nullopt, c.status,
         c.content_type, c.content_encoding, c.body});
    if (!c.finding) {
      // The streamed text is evaluated only when the expectation fails, so front() is not called
      // on an empty list.
      EXPECT_TRUE(findings.empty()) << findings.front();
      continue;
    }
    // Without this, a row whose fault went unreported would pass, because the loop below has
    // nothing to check on an empty list. It ends the whole test, so later rows do not run.
    ASSERT_FALSE(findings.empty());
    // Checking every finding, not just one, also catches an unrelated second report on the same
    // exchange.
    for (const auto& f : findings) EXPECT_NE(f.find(*c.finding), std::string::npos) << f;
  }
}

}  // namespace
}  // namespace td::testing
