// The answers the document lists for the routes the server serves: each
// response names a code once, and the answers of a few operations are the
// ones their handlers give.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "td-api/app/assembly.hpp"
#include "td-api/openapi/document.hpp"
#include "td-api/openapi/answer_lines.hpp"
#include "testing/api_app.hpp"

namespace td::api::openapi {
namespace {

namespace json = boost::json;

class DocumentAnswers : public td::testing::ApiAppTest {
 protected:
  void SetUp() override {
    ApiAppTest::SetUp();
    start();
    const auto management = app::build_management_app(state_);
    const auto agents = app::build_agent_app(state_);
    auto routes = management.routes();
    routes.insert(routes.end(), agents.routes().begin(), agents.routes().end());
    document_ = to_json(build_openapi_document(routes));
  }

  // The operation of that id.
  const json::object& operation(std::string_view id) const {
    for (const auto& [path, methods] : document_.at("paths").as_object())
      for (const auto& [method, op] : methods.as_object())
        if (op.at("operationId").as_string() == id) return op.as_object();
    ADD_FAILURE() << "no operation " << id;
    static const json::object none;
    return none;
  }
  // The description of its answer under `status`, a component's when it
  // refers to one; "" when it lists none.
  std::string answer(std::string_view id, std::string_view status) const {
    const auto* response = operation(id).at("responses").as_object().if_contains(status);
    if (response == nullptr) return "";
    if (const auto* ref = response->as_object().if_contains("$ref")) {
      const std::string_view name = ref->as_string();
      response =
          &document_.at("components").at("responses").at(name.substr(RESPONSE_REF_PREFIX.size()));
    }
    return std::string(response->at("description").as_string());
  }
  static bool names(const std::string& description, std::string_view code) {
    return description.find("`" + std::string(code) + "`") != std::string::npos;
  }

  json::value document_;
};

TEST_F(DocumentAnswers, EveryResponseNamesEachCodeOnce) {
  std::vector<std::string> twice;
  const auto check = [&](const std::string& where, const json::value& response) {
    const auto* text = response.as_object().if_contains("description");
    if (text == nullptr) return;
    std::map<std::string, int> seen;
    for (const auto& code : labelled_codes(text->as_string()))
      if (++seen[code] == 2) twice.push_back(where + " `" + code + "`");
  };
  for (const auto& [path, methods] : document_.at("paths").as_object())
    for (const auto& [method, op] : methods.as_object())
      for (const auto& [status, response] : op.at("responses").as_object())
        check(std::string(op.at("operationId").as_string()) + " " + std::string(status), response);
  for (const auto& [name, response] : document_.at("components").at("responses").as_object())
    check(std::string(name), response);
  EXPECT_EQ(twice, std::vector<std::string>{});
}

// What a handler gives, listed where it is given.
TEST_F(DocumentAnswers, TheCodesTheHandlersGiveAreNamed) {
  struct Case {
    const char* operation;
    const char* status;
    const char* code;
  };
  for (const Case& c : {
           // Every operation that decides access by the policies.
           Case{"listTeams", "500", "authz.evaluation_failed"},
           Case{"createTeam", "500", "authz.evaluation_failed"},
           Case{"listTenants", "500", "authz.evaluation_failed"},
           // Configuration routes that deliver Secrets.
           Case{"connectorVectorConfig", "503", "secrets.unavailable"},
           Case{"logstashGetConfig", "503", "secrets.unavailable"},
           Case{"taldrinAgentCasePoll", "503", "secrets.unavailable"},
           Case{"telegrafSecrets", "500", "authz.evaluation_failed"},
           Case{"createChangeSet", "400", "spec.invalid_path"},
           // The shared answers name their codes.
           Case{"getTeam", "404", "not_found"},
           Case{"getTeam", "401", "auth.unauthenticated"},
           Case{"getTeam", "403", "authz.denied"},
           Case{"createTeam", "403", "auth.csrf"},
           Case{"createTeam", "409", "idempotency.in_progress"},
           Case{"getSuiteRun", "400", "invalid_query"},
       })
    EXPECT_TRUE(names(answer(c.operation, c.status), c.code))
        << c.operation << " " << c.status << " names no `" << c.code
        << "`: " << answer(c.operation, c.status);
  // Open to anyone: no policy decides.
  EXPECT_FALSE(names(answer("getVersion", "500"), "authz.evaluation_failed"));
}

TEST_F(DocumentAnswers, NoAnswerIsListedThatTheHandlerNeverGives) {
  // The version never waits for a connection.
  EXPECT_EQ(answer("getVersion", "503"), "");
  // Any body is taken: no reader refuses one.
  EXPECT_FALSE(names(answer("telegrafTapMetrics", "400"), "invalid_body"));
  EXPECT_FALSE(operation("telegrafTapMetrics")
                   .at("responses")
                   .at("400")
                   .at("content")
                   .as_object()
                   .contains("application/problem+json"));
  // These routes read their id as text and answer one that is no UUID as
  // not found: the id is documented as a UUID, and no segment is refused
  // for not reading as one.
  for (const char* id : {"getSuiteRun", "cancelSuiteRun", "getSuiteRunJunit",
                         "getSuiteRunReport", "getTestRun", "deleteNetworkZone"}) {
    const auto& parameter = operation(id).at("parameters").at(0).as_object();
    EXPECT_EQ(parameter.at("name").as_string(), "id");
    EXPECT_EQ(parameter.at("schema").at("format"), "uuid") << id;
    if (std::string_view(id).find("SuiteRun") != std::string_view::npos) {
      EXPECT_FALSE(parameter.contains("description")) << id;
    }
    EXPECT_EQ(answer(id, "400").find("does not read as its parameter"), std::string::npos) << id;
    EXPECT_NE(answer(id, "400").find("a path segment is no UTF-8 text"), std::string::npos) << id;
  }
  // A network zone's id is a UUID, but the handler takes the segment as
  // text: one that is no UUID names no zone and is not found.
  EXPECT_EQ(operation("deleteNetworkZone").at("parameters").at(0).at("schema").at("format"),
            "uuid");
  EXPECT_EQ(answer("deleteNetworkZone", "400").find("does not read as its parameter"),
            std::string::npos);
  EXPECT_TRUE(names(answer("deleteNetworkZone", "404"), "not_found"));
  // A route that reads its id as a UUID refuses one that does not read.
  EXPECT_NE(answer("getTenantById", "400").find("does not read as its parameter"),
            std::string::npos);
  // Only POST takes an idempotency key.
  for (const auto& [path, methods] : document_.at("paths").as_object())
    for (const auto& [method, op] : methods.as_object()) {
      if (method == "post" || !op.as_object().contains("parameters")) continue;
      for (const auto& parameter : op.at("parameters").as_array())
        EXPECT_NE(parameter.at("name").as_string(), "Idempotency-Key") << op.at("operationId");
    }
}

TEST_F(DocumentAnswers, TheAnswersKeepTheirOwnSentenceFirst) {
  for (const char* id : {"telegrafEnroll", "vectorEnroll", "alloyEnroll", "taldrinAgentEnroll"})
    EXPECT_TRUE(answer(id, "400").starts_with("Invalid request body or host name.\n")) << id;
  EXPECT_TRUE(
      answer("connectorEnroll", "400").starts_with("Invalid body, cluster or namespace name.\n"));
  EXPECT_TRUE(answer("createEnrollmentToken", "422")
                  .starts_with("Invalid fields; `labels` may not set built-in labels"));
  EXPECT_TRUE(names(answer("telegrafEnroll", "400"), "invalid_body"));
  // A query parameter's refusal names its cause.
  EXPECT_NE(answer("getSuiteRun", "400").find("wait {} is not a duration up to 60s"),
            std::string::npos);
  // The tap state is plain text, no schema said.
  EXPECT_EQ(operation("telegrafTapState").at("responses").at("200").at("content"),
            json::parse(R"({"text/plain":{}})"));
  // The tools' permits.
  for (const char* id : {"telegrafParse", "vectorVrl"})
    EXPECT_EQ(answer(id, "503").find("two per CPU"), std::string::npos) << id;
}

// A listed token of any mode is valid by the list's schema: the pairing
// codes too.
TEST_F(DocumentAnswers, AListedTokenOfEveryModeIsOneTheSchemaHolds) {
  const auto& mode =
      document_.at("components").at("schemas").at("EnrollmentToken").at("properties").at("mode");
  EXPECT_EQ(mode.at("enum"), json::parse(R"(["enroll","class","connector","pair"])"));
}

}  // namespace
}  // namespace td::api::openapi
