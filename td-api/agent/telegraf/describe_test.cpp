/*
 * Checks the Telegraf routes' OpenAPI descriptions against literal JSON texts, response codes and
 * schema names. Several tests look an operation up in a router built from the real route list, so
 * they see a description together with the schemas gathered at registration; the tap tests call
 * the describe and collect functions directly. Small helpers flatten the description's containers
 * into vectors of names, which makes order and repeats part of a comparison. Two tests also run
 * sample bodies through both the request reader and the schema, so that the two cannot drift
 * apart.
 */
#include "td-api/agent/telegraf/describe.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/json/parse.hpp>

#include "td-api/agent/telegraf/heartbeat.hpp"
#include "td-api/agent/telegraf/routes.hpp"
#include "td-core/json_write.hpp"
#include "testing/schema_check.hpp"

namespace td::api::agent::telegraf {
namespace {

using namespace openapi;

// The Telegraf operations as the agent router registers them.
const http::RouteInfo& registered(std::string_view id) {
  // Built on the first call and kept for the whole run, so the references handed out stay valid.
  // The state is null, which is enough for reading route metadata; no handler is invoked here.
  static const auto router = agent_api_routes(telegraf_routes(), nullptr);
  for (const auto& info : router.routes())
    if (info.operation.id == id) return info;
  // A missing id throws, which fails the calling test with the id in the message instead of
  // leaving it without a route to refer to.
  throw std::runtime_error("not registered: " + std::string(id));
}

// Keeps gathering order and repeats: a schema used by three responses appears three times, and the
// tests below count on that.
std::vector<std::string> names_of(const NamedSchemas& schemas) {
  std::vector<std::string> out;
  for (const auto& [name, schema] : schemas) out.push_back(name);
  return out;
}

// The codes as strings, without regard to whether a response is written inline or refers to a
// shared component.
std::vector<std::string> response_codes(const Operation& op) {
  std::vector<std::string> out;
  for (const auto& [code, response] : op.responses) out.push_back(code);
  return out;
}

// Usable only for a response written out in the operation. A code that is absent makes at() throw,
// and one held as a Reference makes std::get throw, so either fails the test. The result points
// into op and must not outlive it.
const Response& inline_response(const Operation& op, const std::string& code) {
  return std::get<Response>(op.responses.at(code));
}

// An empty result means the response is documented without a body, which several checks below rely
// on.
std::vector<std::string> content_types(const Response& response) {
  std::vector<std::string> out;
  for (const auto& [type, content] : response.content) out.push_back(type);
  return out;
}

// Pins the enrollment operation: its credentials, its answers in two media types, the schemas
// gathered for it and the exact text of the response schema.
TEST(TelegrafDescriptions, EnrollmentWithItsAnswerSchemas) {
  const auto& info = registered("telegrafEnroll");
  const auto& op = info.operation;
  EXPECT_EQ(op.summary, std::nullopt);
  EXPECT_EQ(op.description, std::nullopt);
  EXPECT_EQ(op.tags, std::vector<std::string>{"agent-telegraf"});
  // In OpenAPI the entries of a security list are alternatives, and the schemes inside one entry
  // are needed together. So there are two ways to authenticate here, and the second asks for two
  // schemes at once.
  ASSERT_TRUE(op.security);
  EXPECT_EQ(op.security->size(), 2u);
  EXPECT_EQ(op.security->at(1).size(), 2u);
  ASSERT_TRUE(op.request_body);
  EXPECT_TRUE(op.request_body->required);
  EXPECT_EQ(response_codes(op),
            (std::vector<std::string>{"201", "202", "400", "401", "403", "409"}));
  EXPECT_EQ(content_types(inline_response(op, "201")),
            (std::vector<std::string>{"application/json", "text/plain"}));
  // The pending enrollment is answered in plain text too when asked for it.
  EXPECT_EQ(content_types(inline_response(op, "202")),
            (std::vector<std::string>{"application/json", "text/plain"}));
  // The 401 is a reference to a shared response, so it brings no schemas of its own into the list
  // checked next.
  EXPECT_EQ(std::get<Reference>(op.responses.at("401")).ref, "#/components/responses/Unauthorized");
  // The list follows the operation: the request, then the answer and its Assurance once for 201
  // and once for 202, then Problem with its four dependents for each of the three inline refusals
  // 400, 403 and 409. That makes 1 + 2 * 2 + 3 * 5 = 20 names; adding an inline refusal with a
  // problem body lengthens it by five.
  EXPECT_EQ(names_of(info.schemas), (std::vector<std::string>{"TelegrafEnrollRequest",
                                                              "TelegrafEnrollResponse",
                                                              "Assurance",
                                                              "TelegrafEnrollResponse",
                                                              "Assurance",
                                                              "Problem",
                                                              "Diagnostic",
                                                              "Level",
                                                              "Severity",
                                                              "AgentKind",
                                                              "Problem",
                                                              "Diagnostic",
                                                              "Level",
                                                              "Severity",
                                                              "AgentKind",
                                                              "Problem",
                                                              "Diagnostic",
                                                              "Level",
                                                              "Severity",
                                                              "AgentKind"}));

  // Compared as text, so the order of properties and of the required list counts too. One piece is
  // an ordinary literal because a raw string would not turn the escapes into the UTF-8 bytes of
  // the ellipsis.
  EXPECT_EQ(core::to_json_text(to_json(Schema(telegraf_enroll_response_schema()))),
            R"({"type":"object","description":"The new instance's credential and where it reads )"
            R"(its config.","properties":{"instance_id":{"type":"string"},"token":{"type":)"
            "\"string\",\"description\":\"`tdt_\xE2\x80\xA6`, shown once; goes to "
            R"(TELEGRAF_CONTROLLER_TOKEN."},"config_url":{"type":"string"},"watch_interval":)"
            R"({"type":"string"},"assurance":{"$ref":"#/components/schemas/Assurance"},)"
            R"("pending_approval":{"type":"boolean"},"env":{"type":"string","description":)"
            R"("The same as environment variables for the Telegraf service."}},"required":)"
            R"(["instance_id","token","config_url","watch_interval","assurance",)"
            R"("pending_approval","env"]})");
}

// Walks through three operations and then the HEAD twin of the configuration route, concentrating
// on what differs between them: security alternatives, parameters, headers and which answers have
// bodies.
TEST(TelegrafDescriptions, ConfigurationSecretsAndHeartbeat) {
  const auto& config = registered("telegrafGetConfig");
  ASSERT_TRUE(config.operation.description);
  EXPECT_EQ(config.operation.summary, std::nullopt);
  ASSERT_EQ(config.operation.security->size(), 2u);
  // Unlike enrollment, the second alternative here is a single scheme, the enrollment bearer
  // alone.
  EXPECT_EQ(config.operation.security->at(1).size(), 1u);
  EXPECT_TRUE(config.operation.security->at(1).contains("enrollmentBearer"));
  ASSERT_EQ(config.operation.parameters.size(), 1u);
  EXPECT_EQ(config.operation.parameters[0].name, "host");
  EXPECT_FALSE(config.operation.parameters[0].required);
  // Both validators must be documented on the 200, since Telegraf's polling reads Last-Modified.
  const auto& ok = inline_response(config.operation, "200");
  std::vector<std::string> headers;
  for (const auto& [name, header] : ok.headers) headers.push_back(name);
  EXPECT_EQ(headers, (std::vector<std::string>{"ETag", "Last-Modified"}));
  EXPECT_EQ(response_codes(config.operation),
            (std::vector<std::string>{"200", "400", "401", "403", "503"}));
  // Counts gathered entries, not distinct names, as names_of keeps repeats.
  EXPECT_EQ(names_of(config.schemas).size(), 10u);

  const auto& secrets = registered("telegrafSecrets");
  ASSERT_TRUE(secrets.operation.summary);
  EXPECT_EQ(secrets.operation.description, std::nullopt);
  // A free-form map from string to string: no property is named, and additionalProperties holds
  // each value to a string.
  EXPECT_EQ(
      core::to_json_text(to_json(
          inline_response(secrets.operation, "200").content.find("application/json")->schema)),
      R"({"type":"object","propertyNames":{"type":"string"},)"
      R"("additionalProperties":{"type":"string"}})");

  const auto& heartbeat = registered("telegrafHeartbeat");
  // Three alternative ways to authenticate, one more than for enrollment or the configuration.
  EXPECT_EQ(heartbeat.operation.security->size(), 3u);
  ASSERT_EQ(heartbeat.operation.parameters.size(), 1u);
  EXPECT_EQ(heartbeat.operation.parameters[0].location, ParameterLocation::header);
  // The header may be left out, and its schema shows that by admitting null next to string.
  EXPECT_EQ(core::to_json_text(to_json(heartbeat.operation.parameters[0].schema)),
            R"({"type":["string","null"]})");
  EXPECT_EQ(response_codes(heartbeat.operation),
            (std::vector<std::string>{"202", "400", "401", "403", "409", "413", "503"}));
  // An oversized body is refused in plain text.
  EXPECT_EQ(content_types(inline_response(heartbeat.operation, "413")),
            std::vector<std::string>{"text/plain"});
  // The refusals the heartbeat route writes are listed with their codes.
  for (const char* code : {"400", "403"})
    EXPECT_NE(inline_response(heartbeat.operation, code).content.find("application/problem+json"),
              nullptr)
        << code;
  // For this route the 503 has no body at all; the Retry-After header is the whole message. The
  // telemetry route differs, as its 503 also carries a problem document.
  const auto& overloaded = inline_response(heartbeat.operation, "503");
  EXPECT_TRUE(overloaded.content.empty());
  EXPECT_TRUE(overloaded.headers.contains("Retry-After"));
  EXPECT_TRUE(inline_response(heartbeat.operation, "202").content.empty());
  // The body's own schema is gathered before those of the responses.
  EXPECT_EQ(names_of(heartbeat.schemas).front(), "TelegrafHeartbeat");

  // The HEAD registration answers as the GET does, without the bodies.
  const auto& head = registered("telegrafHeadConfig");
  // Comparing with the GET's own list, not a literal one, means a code added to only one of the
  // two descriptions fails here.
  const auto& get = registered("telegrafGetConfig");
  EXPECT_EQ(response_codes(head.operation), response_codes(get.operation));
  // The 401 has to be skipped because it is held as a Reference, on which inline_response would
  // throw.
  for (const auto& code : response_codes(head.operation)) {
    if (code == "401") continue;  // by reference
    EXPECT_TRUE(inline_response(head.operation, code).content.empty()) << code;
  }
  // Dropping the bodies must not drop the headers, since the modification time is what a HEAD poll
  // is made for.
  EXPECT_TRUE(inline_response(head.operation, "200").headers.contains("Last-Modified"));
}

// The heartbeat as the document describes it: its statistics and log lines
// by reference to their own components, any value as its configurations;
// every body the reader takes agrees with it.
TEST(TelegrafDescriptions, HeartbeatSchemaTakesWhatTheReaderTakes) {
  // Collected without the router, then addressed by name, so this test depends only on the
  // heartbeat's collector.
  const auto schemas = td::testing::collected_schemas(collect_heartbeat_schemas);
  const auto& properties = schemas.at("TelegrafHeartbeat").at("properties");
  // A nullable object is written as a choice between the reference and null. Nullable scalars, as
  // in the counters below, put null in their type list instead.
  EXPECT_EQ(core::to_json_text(properties.at("statistics")),
            R"({"oneOf":[{"$ref":"#/components/schemas/Statistics"},{"type":"null"}]})");
  // An empty schema accepts every JSON value, which the configurations of various shapes in the
  // bodies below need.
  EXPECT_EQ(core::to_json_text(properties.at("configurations")), "{}");
  EXPECT_EQ(core::to_json_text(properties.at("logs")),
            R"({"type":"array","items":{"$ref":"#/components/schemas/Log"}})");
  // There is no required list, so an empty statistics object is valid, and each counter may also
  // be null.
  EXPECT_EQ(core::to_json_text(schemas.at("Statistics")),
            R"({"type":"object","properties":{"errors":{"type":["integer","null"],"format":"int64"},)"
            R"("warnings":{"type":["integer","null"],"format":"int64"},)"
            R"("metrics":{"type":["integer","null"],"format":"int64"}}})");
  EXPECT_EQ(core::to_json_text(schemas.at("Log")),
            R"({"type":"object","properties":{"time":{"type":["string","null"]},)"
            R"("level":{"type":["string","null"]},"source":{"type":["string","null"]},)"
            R"("message":{"type":["string","null"]}}})");

  // The bodies cover the edges of what the reader takes: only an id, configurations as array,
  // text, number, null and object, nulls in nested records, an empty log line, and members such as
  // hostname next to the known ones. The check runs one way: whatever the reader accepts must
  // satisfy the schema. Bodies that the reader refuses are not tried here.
  for (const std::string body :
       {R"({"id":"a"})", R"({"id":"a","configurations":[{"inputs":1},"x"]})",
        R"({"id":"a","configurations":"text"})", R"({"id":"a","configurations":7})",
        R"({"id":"a","configurations":null,"statistics":null})",
        R"({"id":"a","configurations":{"k":1},"statistics":{}})",
        // Null stands for absent, for the counters and the log texts too.
        R"({"id":"a","statistics":{"errors":null,"warnings":null,"metrics":null}})",
        R"({"id":"a","logs":[{"time":null,"level":null,"source":null,"message":null}]})",
        R"({"id":"a","version":"1.30.0","schema":1,"hostname":"h",)"
        R"("statistics":{"errors":1,"warnings":2,"metrics":3},)"
        R"("logs":[{"time":null,"level":"E","source":"s","message":"m"},{}],)"
        R"("status":"OK","last":5})"}) {
    SCOPED_TRACE(body);
    // Being an assertion, this ends the test at the first body the reader refuses; the trace above
    // names that body.
    ASSERT_TRUE(parse_telegraf_heartbeat(body));
    // Comparing with an empty list, and not just testing for emptiness, makes a failure print the
    // violations themselves.
    EXPECT_EQ(
        td::testing::schema_violations(schemas, "TelegrafHeartbeat", boost::json::parse(body)),
        std::vector<std::string>{});
  }
}

TEST(TelegrafTapDescriptions, StateIsPlainTextAndMetricsAreTakenWith204) {
  // Filled in directly, so it holds only what the describe function sets, without what
  // registration would add.
  openapi::Operation state;
  describe_telegraf_tap_state(state);
  // The media type object is empty: the answer is declared as plain text with no schema for its
  // content.
  EXPECT_EQ(core::to_json_text(openapi::to_json(state.responses.at("200"))),
            R"({"description":"The tap state.","content":{"text/plain":{}}})");
  // These two bytes are the UTF-8 form of the section sign, so the description must cite a section
  // of some document.
  EXPECT_NE(state.description->find("\xc2\xa7"), std::string::npos);
  openapi::Operation metrics;
  describe_telegraf_tap_metrics(metrics);
  std::vector<std::string> codes;
  for (const auto& [code, response] : metrics.responses) codes.push_back(code);
  EXPECT_EQ(codes, (std::vector<std::string>{"204", "401"}));
  openapi::NamedSchemas schemas;
  collect_tap_metrics_schemas(schemas);
  // The size is asserted first because the next line indexes the list. Exactly one entry also
  // means the batch refers to no further component that is gathered.
  ASSERT_EQ(schemas.size(), 1u);
  EXPECT_EQ(schemas[0].first, "TelegrafTapBatch");
}

}  // namespace
}  // namespace td::api::agent::telegraf

namespace td::api::agent::telegraf {
namespace {

// Only hostname is required and must be a string; every other member may be missing or null.
// Unknown members are ruled out by additionalProperties, so a new request field has to be added to
// this text as well.
TEST(TelegrafDescriptions, EnrollBodyAdmitsNullEverywhereButHostname) {
  EXPECT_EQ(core::to_json_text(openapi::to_json(Schema(telegraf_enroll_request_schema()))),
            R"({"type":"object","properties":{"hostname":{"type":"string"},)"
            R"("instance_id":{"type":["string","null"],"description":"Optional; re-enrollment )"
            R"(of an existing instance."},"os":{"type":["string","null"]},)"
            R"("arch":{"type":["string","null"]},"telegraf_version":{"type":["string","null"]},)"
            R"("tls_cert":{"type":["string","null"],"description":"Paths of the identity files )"
            R"(on the agent's host, for the env file."},"tls_key":{"type":["string","null"],)"
            R"("description":"Path of the identity key on the host, for TALDRIN_TLS_KEY."}},)"
            R"("required":["hostname"],"additionalProperties":false})");
}

TEST(TelegrafDescriptions, TelemetryWithItsBatchAndStatisticSchemas) {
  const auto& info = registered("telegrafTelemetry");
  const auto& op = info.operation;
  EXPECT_EQ(op.summary, std::nullopt);
  ASSERT_TRUE(op.description);
  // The literal is split because a hex escape takes in every hex digit that follows: joined, the
  // section sign's last byte and the 11 would read as one escape too large for a char.
  EXPECT_NE(op.description->find("(agents/telegraf.md \xC2\xA7"
                                 "11)."),
            std::string::npos);
  EXPECT_EQ(op.tags, std::vector<std::string>{"agent-telegraf"});
  ASSERT_EQ(op.parameters.size(), 2u);
  EXPECT_EQ(op.parameters[0].name, "X-Taldrin-Artifact");
  EXPECT_EQ(op.parameters[0].description, "Applied artifact hash.");
  EXPECT_EQ(op.parameters[1].name, "X-Taldrin-Telemetry-Version");
  // Neither header is optional, and so, unlike the heartbeat's header, their schemas do not admit
  // null.
  for (const auto& p : op.parameters) {
    EXPECT_TRUE(p.required) << p.name;
    EXPECT_EQ(core::to_json_text(openapi::to_json(p.schema)), R"({"type":"string"})") << p.name;
  }
  ASSERT_TRUE(op.request_body && op.request_body->required);
  EXPECT_EQ(response_codes(op),
            (std::vector<std::string>{"202", "400", "401", "403", "404", "409", "413", "503"}));
  EXPECT_TRUE(content_types(inline_response(op, "202")).empty());
  EXPECT_EQ(content_types(inline_response(op, "503")),
            std::vector<std::string>{"application/problem+json"});
  // A refusal for load says when to try again.
  EXPECT_TRUE(inline_response(op, "503").headers.contains("Retry-After"));

  // The batch comes first and the statistic it refers to follows, ahead of the schemas of the
  // refusals. Five is the number of times Problem was gathered, repeats included, so it changes
  // when a response gains or loses a problem body.
  const auto names = names_of(info.schemas);
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[0], "TelegrafTelemetry");
  EXPECT_EQ(names[1], "TelegrafStatistic");
  EXPECT_EQ(std::count(names.begin(), names.end(), "Problem"), 5);

  // The cap of 2048 statistics per batch is part of the published contract, as are the 20 tags and
  // 64 fields allowed per statistic below.
  EXPECT_EQ(core::to_json_text(openapi::to_json(Schema(telegraf_telemetry_schema()))),
            R"({"type":"object","description":"A batch of the module's telemetry output. Schema )"
            R"(only.","properties":{"metrics":{"type":"array","items":{"$ref":)"
            R"("#/components/schemas/TelegrafStatistic"},"maxItems":2048}},"required":["metrics"]})");
  // Inside a raw string the backslash and n stay two characters, which is how JSON text writes the
  // line break in a description.
  EXPECT_EQ(core::to_json_text(openapi::to_json(Schema(telegraf_statistic_schema()))),
            R"({"type":"object","description":"One statistic of the module's )"
            R"(`inputs.internal`, as Telegraf's JSON\nserializer writes it. Schema only.",)"
            R"("properties":{"name":{"type":"string","description":"`internal_gather`, )"
            R"(`internal_process`, `internal_aggregate`,\n`internal_write` or `internal_agent`; )"
            R"(other measurements are ignored."},"tags":{"type":"object","propertyNames":)"
            R"({"type":"string"},"additionalProperties":{"type":"string"},"maxProperties":20},)"
            R"("fields":{"type":"object","additionalProperties":true,"maxProperties":64},)"
            R"("timestamp":{"type":"integer","format":"int64","description":"Unix milliseconds.",)"
            R"("minimum":-377705023201000,"maximum":253402207200000}},)"
            R"("required":["name","tags","fields","timestamp"]})");
}

// The telemetry route records what its body is read as, a batch of
// statistics each a JSON object alone, and the served document says the
// same: no array form of the batch or of a statistic.
TEST(TelegrafDescriptions, TheTelemetryBodyIsReadAndServedAsObjectsAlone) {
  // The route's body entry carries the reader used for requests, so the test exercises the same
  // reading rules without going through the handler.
  const auto& info = registered("telegrafTelemetry");
  ASSERT_NE(info.body, nullptr);
  EXPECT_EQ(info.body->record, "Batch");
  // Builds the complete document from the routes, so the schemas checked are the ones under its
  // components and not the result of calling a single collector.
  const boost::json::value document =
      to_json(build_openapi_document(agent_api_routes(telegraf_routes(), nullptr).routes()));
  const auto& schemas = document.at("components").at("schemas");
  struct Case {
    std::string body;
    bool taken;
  };
  // The refused cases are the positional forms: a batch as an array holding its one member, and a
  // statistic as an array of its name, tags, fields and timestamp in order. Each mirrors an
  // accepted object form, so only the shape differs.
  const Case cases[] = {
      {R"({"metrics":[]})", true},
      {R"({"metrics":[{"name":"internal_agent","tags":{},"fields":{},"timestamp":1}]})", true},
      {"[[]]", false},
      {R"({"metrics":[["internal_agent",{},{},1]]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto body = boost::json::parse(c.body);
    // The reader returns an error or nothing, so an empty result means the body was taken. Reader
    // and schema are both held to the same expected flag.
    EXPECT_EQ(!info.body->read(body).has_value(), c.taken);
    EXPECT_EQ(td::testing::schema_violations(schemas, "TelegrafTelemetry", body).empty(), c.taken);
  }
}

}  // namespace
}  // namespace td::api::agent::telegraf
