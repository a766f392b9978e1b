// The request frame's answers as the management descriptions list them.

#include "td-api/app/frame_answers.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <variant>
#include <vector>

#include "td-api/openapi/helpers.hpp"

namespace td::api::app {
namespace {

using namespace openapi;

std::string bad_request_text(http::RouteInfo route) {
  describe_management_frame_answers(route);
  const auto found = route.operation.responses.find("400");
  if (found == route.operation.responses.end()) return {};
  const auto* response = std::get_if<Response>(&found->second);
  return response == nullptr ? std::string() : response->description;
}

// A page read from the query is refused when it does not read, whether or
// not the operation lists `limit` and `cursor` among its parameters.
TEST(ManagementFrameAnswers, EveryOperationThatReadsAQueryListsItsRefusal) {
  struct Case {
    const char* id;
    const char* path;
    bool declares_page;
    bool query_refused;
  };
  const Case cases[] = {
      {"listAgentActions", "/api/v1/agents/{id}/actions", false, true},
      {"listConnectionRuns", "/api/v1/connections/{id}/runs", false, true},
      {"listHosts", "/api/v1/hosts", false, true},
      {"listAgents", "/api/v1/agents", true, true},
      // Reads no query at all.
      {"getAgent", "/api/v1/agents/{id}", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    http::RouteInfo route{.method = "GET", .path = c.path};
    route.operation.id = c.id;
    if (std::string_view(c.path).find("{id}") != std::string_view::npos)
      route.operation.parameters.push_back(path_parameter("id", typed(Type::string, "uuid")));
    if (c.declares_page) {
      route.operation.parameters.push_back(query_parameter("limit", typed(Type::integer)));
      route.operation.parameters.push_back(query_parameter("cursor", typed(Type::string)));
    }
    const std::string text = bad_request_text(route);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find("`invalid_query`") != std::string::npos, c.query_refused) << text;
    EXPECT_EQ(text.find("`invalid_cursor`") != std::string::npos, c.query_refused) << text;
  }
}

// A list that reads a label selector refuses one that does not parse:
// one that declares the parameter, and one whose handler reads it though
// its description does not declare it.
TEST(ManagementFrameAnswers, AListThatReadsASelectorListsItsRefusal) {
  struct Case {
    const char* id;
    const char* path;
    bool declares_selector;
    bool refused;
  };
  const Case cases[] = {
      {"listTeams", "/api/v1/teams", true, true},
      {"listTeams", "/api/v1/teams", false, false},
      {"listHosts", "/api/v1/hosts", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + (c.declares_selector ? " with selector" : ""));
    http::RouteInfo route{.method = "GET", .path = c.path};
    route.operation.id = c.id;
    if (c.declares_selector)
      route.operation.parameters.push_back(query_parameter("selector", typed(Type::string)));
    const std::string text = bad_request_text(route);
    EXPECT_EQ(text.find("`selector.invalid`") != std::string::npos, c.refused) << text;
  }
}

// The frame refuses a body that is not the operation's record, except for
// the pushes, which read their body themselves and refuse it with a 422.
TEST(ManagementFrameAnswers, OnlyOperationsWhoseRecordTheFrameReadsListItsBodyRefusal) {
  const std::pair<const char*, bool> cases[] = {
      {"createConnection", true}, {"pushInventory", false}, {"pushTargets", false}};
  for (const auto& [id, refused] : cases) {
    SCOPED_TRACE(id);
    http::RouteInfo route{.method = "POST", .path = "/api/v1/connections"};
    route.operation.id = id;
    route.operation.request_body = RequestBody{.required = true};
    route.operation.request_body->content.set("application/json",
                                              Content{schema_ref("AnyObject")});
    const std::string text = bad_request_text(route);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find("`invalid_json`") != std::string::npos, refused) << text;
  }
}

std::string response_text(const Operation& op, const std::string& status) {
  const auto found = op.responses.find(status);
  if (found == op.responses.end()) return {};
  const auto* response = std::get_if<Response>(&found->second);
  return response == nullptr ? std::string() : response->description;
}

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The listener's refusals name what they refused: a head or trailer
// section past the header bound, listed once for both protocols, and a
// transfer coding not taken, as the request's (`invalid_request`); a
// keyed body, the bound of keyed bodies, on the operations that take a
// key, also beside an operation's own 413.
TEST(ManagementFrameAnswers, TheListenersRefusalsNameWhatTheyRefused) {
  struct Case {
    const char* method;
    bool own_413;
    bool keyed;
  };
  for (const auto& c :
       {Case{"POST", false, true}, Case{"POST", true, true}, Case{"PUT", false, false}}) {
    SCOPED_TRACE(std::string(c.method) + (c.own_413 ? " with its own 413" : ""));
    http::RouteInfo route{.method = c.method, .path = "/api/v1/connections"};
    route.operation.id = "createConnection";
    route.operation.request_body = RequestBody{.required = true};
    route.operation.request_body->content.set("application/json", Content{schema_ref("AnyObject")});
    if (c.own_413) route.operation.responses["413"] = Response{.description = "Too big."};
    describe_management_frame_answers(route);
    const Operation& op = route.operation;
    EXPECT_EQ(count_of(response_text(op, "400"), "`max_header_bytes`"), 1u)
        << response_text(op, "400");
    EXPECT_TRUE(response_text(op, "501").starts_with("`invalid_request`: `Transfer-Encoding`"))
        << response_text(op, "501");
    const std::string too_large = response_text(op, "413");
    EXPECT_EQ(too_large.find("with an `Idempotency-Key`, the body is larger than 8 MiB") !=
                  std::string::npos,
              c.keyed)
        << too_large;
    EXPECT_EQ(too_large.starts_with("Too big."), c.own_413) << too_large;
    EXPECT_EQ(count_of(too_large, "larger than `max_buffered_body_bytes`"), 1u) << too_large;
  }
  // A catalog bundle goes to a file, not to memory: it keeps to no budget
  // of bodies in memory.
  http::RouteInfo bundle{.method = "POST", .path = "/api/v1/platform/catalog/bundles"};
  bundle.operation.id = "uploadCatalogBundle";
  bundle.operation.request_body = RequestBody{.required = true};
  bundle.operation.request_body->content.set("application/zstd", Content{});
  describe_management_frame_answers(bundle);
  EXPECT_EQ(count_of(response_text(bundle.operation, "413"), "`max_buffered_body_bytes`"), 0u)
      << response_text(bundle.operation, "413");
}

// An agent route that reads a query refuses one that does not read with a
// problem document, beside the listener's plain-text refusals.
TEST(AgentFrameAnswers, ARouteThatReadsAQueryListsItsProblemRefusal) {
  struct Case {
    const char* method;
    bool reads_query;
    std::vector<std::string> content_types;  // of the 400
  };
  const Case cases[] = {
      {"GET", true, {"application/problem+json", "text/plain"}},
      // A HEAD answer has no body of its own.
      {"HEAD", true, {"text/plain"}},
      {"GET", false, {"text/plain"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + (c.reads_query ? " with a query" : ""));
    http::RouteInfo route{.method = c.method, .path = "/agent/v1/logstash/tap/state"};
    route.operation.id = "logstashTapState";
    route.operation.tags = {"agent-logstash"};
    route.operation.security = std::vector<SecurityRequirement>{{{"logstashBearer", {}}}};
    if (c.reads_query)
      route.operation.parameters.push_back(query_parameter("wait", typed(Type::integer)));
    describe_agent_frame_answers(route);
    const auto& refused = std::get<Response>(route.operation.responses.at("400"));
    EXPECT_EQ(refused.description.find("`invalid_query`") != std::string::npos, c.reads_query)
        << refused.description;
    std::vector<std::string> types;
    for (const auto& [type, content] : refused.content) types.push_back(type);
    EXPECT_EQ(types, c.content_types);
  }
}

// A management operation's 503: `overloaded` with Retry-After wherever the
// handler waits for a database connection or the operation takes a body
// (which the listener may refuse for load), `secrets.unavailable` where it
// seals or opens secret values; an operation's own 503 keeps its words and
// gains the frame's.
TEST(ManagementFrameAnswers, UnavailableAnswersNameTheirReasons) {
  struct Case {
    const char* id;
    const char* own;  // the operation's own 503, or null
    bool overloaded;
    bool secret_key;
    bool body = false;
    bool outside = false;  // waits on an outside party
  };
  const Case cases[] = {
      {"listAgents", nullptr, true, false},
      {"createAuditSink", nullptr, true, true, true, true},
      {"downloadAgentDiagnostics", nullptr, true, true},
      {"oidcCallback", nullptr, true, false, false, true},
      {"rankAgentPipelines", nullptr, true, false, false, true},
      {"telegrafParse", "`overloaded`: the replica's parses stayed busy.", true, false, true},
      {"healthLive", nullptr, false, false},
      {"healthLive", nullptr, false, false, true},
      {"healthReady", "Not ready.", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.id, c.body ? "with a body" : ""));
    http::RouteInfo route{.method = "GET", .path = "/api/v1/x"};
    route.operation.id = c.id;
    if (c.body) route.operation.request_body = RequestBody{};
    if (c.own) route.operation.responses.emplace("503", problem_response(c.own));
    describe_management_frame_answers(route);
    const auto found = route.operation.responses.find("503");
    if (!c.overloaded && !c.secret_key && !c.own && !c.body) {
      EXPECT_EQ(found, route.operation.responses.end());
      continue;
    }
    ASSERT_NE(found, route.operation.responses.end());
    const auto& answer = std::get<Response>(found->second);
    if (c.own) {
      // Its words first; a line of the same code gains the frame's causes.
      const std::string_view own(c.own);
      EXPECT_TRUE(answer.description.starts_with(own.substr(0, own.size() - 1)))
          << answer.description;
    }
    EXPECT_EQ(answer.description.find("no database connection") != std::string::npos,
              c.overloaded)
        << answer.description;
    EXPECT_EQ(answer.description.find("`secrets.unavailable`") != std::string::npos,
              c.secret_key)
        << answer.description;
    EXPECT_EQ(answer.description.find("too many request bodies") != std::string::npos, c.body)
        << answer.description;
    EXPECT_EQ(answer.description.find("outside calls of this caller, or of its tenant") !=
                  std::string::npos,
              c.outside)
        << answer.description;
    EXPECT_EQ(answer.headers.contains("Retry-After"), c.overloaded || c.body);
    EXPECT_NE(answer.content.find("application/problem+json"), nullptr);
  }
}

// The body gate answers a problem document on every agent route, the Fleet
// routes among them; a Fleet handler's own failures are written in the
// protocol's body, those of the diagnostics uploads as problem documents.
TEST(AgentFrameAnswers, FleetRoutesListTheBodiesTheirAnswersCarry) {
  struct Case {
    const char* id;
    const char* path;
    const char* failure;  // what the 500 is: "FleetError", "problem" or ""
  };
  const Case cases[] = {
      {"fleetCheckin", "/api/fleet/agents/{agent_id}/checkin", "FleetError"},
      {"fleetEnroll", "/api/fleet/agents/enroll", "FleetError"},
      {"fleetUploadChunk", "/api/fleet/uploads/{upload_id}/{chunk}", "problem"},
      {"fleetUploadFinish", "/api/fleet/uploads/{upload_id}", "problem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    http::RouteInfo route{.method = "POST", .path = c.path};
    route.operation.id = c.id;
    route.operation.tags = {"agent-fleet"};
    route.operation.security = std::vector<SecurityRequirement>{{{"fleetAccessApiKey", {}}}};
    route.operation.request_body = RequestBody{.required = true};
    route.operation.request_body->content.set("application/json",
                                              Content{schema_ref("AnyObject")});
    describe_agent_frame_answers(route);
    const auto& responses = route.operation.responses;
    const auto* too_large = std::get_if<Response>(&responses.at("413"));
    ASSERT_NE(too_large, nullptr);
    EXPECT_NE(too_large->content.find("application/problem+json"), nullptr);
    EXPECT_NE(too_large->description.find("`max_buffered_body_bytes`"), std::string::npos)
        << too_large->description;
    const auto failure = responses.find("500");
    ASSERT_NE(failure, responses.end());
    if (std::string_view(c.failure) == "FleetError") {
      EXPECT_EQ(std::get<Reference>(failure->second), response_ref("FleetError"));
      EXPECT_EQ(std::get<Reference>(responses.at("401")), response_ref("FleetError"));
    } else {
      const auto* problem = std::get_if<Response>(&failure->second);
      ASSERT_NE(problem, nullptr);
      EXPECT_NE(problem->content.find("application/problem+json"), nullptr);
      EXPECT_EQ(std::get<Reference>(responses.at("401")), unauthorized_ref());
    }
  }
}

// An agent operation's 503 names the database it waits for, unless it
// takes no database connection (and so authenticates no agent); a
// revocation-list fetch that could not run is never among its reasons (the
// check goes on with the last lists).
TEST(AgentFrameAnswers, UnavailableAnswersNameTheDatabaseNotTheRevocationListFetch) {
  const std::pair<const char*, bool> cases[] = {{"alloyGetConfig", true}, {"fleetStatus", false}};
  for (const auto& [id, pool] : cases) {
    SCOPED_TRACE(id);
    http::RouteInfo route{.method = "GET", .path = "/agent/v1/x"};
    route.operation.id = id;
    describe_agent_frame_answers(route);
    const auto found = route.operation.responses.find("503");
    if (!pool) {
      EXPECT_EQ(found, route.operation.responses.end());
      continue;
    }
    ASSERT_NE(found, route.operation.responses.end());
    const auto& answer = std::get<Response>(found->second);
    EXPECT_EQ(answer.description.find("revocation list"), std::string::npos)
        << answer.description;
    EXPECT_NE(answer.description.find("no database connection"), std::string::npos)
        << answer.description;
  }
}

}  // namespace
}  // namespace td::api::app
