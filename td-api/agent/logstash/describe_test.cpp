// The Logstash endpoints as the API description shows them.

#include "td-api/agent/logstash/describe.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "td-api/agent/logstash/records.hpp"
#include "td-api/agent/logstash/routes.hpp"
#include "td-api/agent/logstash/stats.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/document.hpp"
#include "td-core/record/core.hpp"
#include "testing/object_form.hpp"
#include "testing/openapi_references.hpp"
#include "testing/schema_check.hpp"

namespace td::api::agent::logstash {
namespace {

using namespace openapi;

// Keeps order and repeats, so comparing two results checks the sequence and the number of
// registrations, not just the set of names.
std::vector<std::string> names(const NamedSchemas& schemas) {
  std::vector<std::string> out;
  for (const auto& [name, schema] : schemas) out.push_back(name);
  return out;
}

// at_pointer throws when nothing is found, which fails the test. The result is a reference into
// `root`, so the document has to outlive it.
const boost::json::value& at(const boost::json::value& root, std::string_view pointer) {
  return root.at_pointer(pointer);
}

// Goes through the real route table, so the tests see registration, operation descriptions and
// serialization working together.
boost::json::value document_json() {
  return to_json(build_openapi_document(agent_api_routes(logstash_routes(), nullptr).routes()));
}

TEST(LogstashDescriptions, EachRouteRegistersItsRecordsInOrder) {
  // The names come from add_problem_schemas itself, so this test stays right when the Problem
  // group gains or loses a schema.
  const std::vector<std::string> problem = [] {
    NamedSchemas s;
    add_problem_schemas(s);
    return names(s);
  }();
  // Appends `n` copies of the Problem names to `head`: `times(2, {})` is the group twice,
  // `times(1, {"LogstashStats"})` is that name followed by one group.
  auto times = [&](int n, std::vector<std::string> head) {
    for (int i = 0; i < n; ++i) head.insert(head.end(), problem.begin(), problem.end());
    return head;
  };
  struct Case {
    void (*add)(NamedSchemas&);
    std::vector<std::string> expected;
  };
  // The enroll row lists the response and Assurance twice, once for 201 and once for 202. The tap
  // state row uses no `times`, as that route registers no Problem group.
  const std::vector<Case> cases = {
      {add_logstash_enroll_schemas, times(3, {"LogstashEnrollRequest", "LogstashEnrollResponse",
                                              "Assurance", "LogstashEnrollResponse", "Assurance"})},
      {add_logstash_get_config_schemas, times(2, {})},
      {add_logstash_heartbeat_schemas, times(1, {"LogstashStats"})},
      {add_logstash_tap_state_schemas, {"LogstashTapState", "LogstashTap"}},
      {add_logstash_tap_events_schemas, times(1, {"LogstashTapRecord"})},
  };
  for (const auto& c : cases) {
    // A new list for each case, so names from one route cannot carry over into the next
    // comparison.
    NamedSchemas schemas;
    c.add(schemas);
    EXPECT_EQ(names(schemas), c.expected);
  }
}

TEST(LogstashDescriptions, TheFiveOperationsInTheDocument) {
  const auto doc = document_json();
  // In a JSON Pointer `~1` stands for a slash inside a key. `base + "enroll/post"` thus finds the
  // key `/agent/v1/logstash/enroll` under `paths`, then its `post` member; the plain slashes
  // separate the steps.
  const std::string base = "/paths/~1agent~1v1~1logstash~1";
  struct Case {
    std::string pointer;
    boost::json::value expected;
  };
  // Each row names a place in the document and the full value expected there, so an extra or
  // missing member at that place fails as well as a changed one.
  const std::vector<Case> cases = {
      // Enrollment: no description; two security alternatives, then the
      // same under the other scheme words.
      {base + "enroll/post/operationId", "logstashEnroll"},
      {base + "enroll/post/tags", boost::json::array{"agent-logstash"}},
      {base + "enroll/post/security",
       boost::json::parse(R"([{"enrollmentBearer":[]},{"agentMtls":[],"enrollmentBearer":[]},)"
                          R"({"enrollmentToken":[]},{"agentMtls":[],"enrollmentToken":[]},)"
                          R"({"enrollmentApiKey":[]},{"agentMtls":[],"enrollmentApiKey":[]}])")},
      {base + "enroll/post/requestBody",
       boost::json::parse(R"({"required":true,"content":{"application/json":{"schema":)"
                          R"({"$ref":"#/components/schemas/LogstashEnrollRequest"}}}})")},
      {base + "enroll/post/responses/401",
       boost::json::parse(R"({"$ref":"#/components/responses/Unauthorized"})")},
      // The pipeline fetch: one requirement naming no scheme, a text answer.
      {base + "{token}~1pipeline.conf/get/security", boost::json::parse("[{}]")},
      {base + "{token}~1pipeline.conf/get/parameters",
       boost::json::parse(R"([{"name":"token","in":"path","required":true,)"
                          R"("description":"The agent's `tdl_\u2026` token.",)"
                          R"("schema":{"type":"string"}}])")},
      {base + "{token}~1pipeline.conf/get/responses/200/content",
       boost::json::parse(R"({"text/plain":{"schema":{"type":"string"}}})")},
      // The heartbeat: an optional header that may be null; a bare 202 and
      // a 503 with Retry-After and no content.
      {base + "heartbeat/post/parameters/0/schema",
       boost::json::parse(R"({"type":["string","null"]})")},
      {base + "heartbeat/post/responses/202", boost::json::parse(R"({"description":"Accepted."})")},
      {base + "heartbeat/post/responses/503",
       boost::json::parse(R"({"description":"Overloaded. The heartbeat is dropped; the next one )"
                          R"(follows.","headers":{"Retry-After":{"schema":{"type":"string"}}}})")},
      // The tap state: have is a plain string with a line break in its
      // description; wait an unsigned 64-bit number.
      {base + "tap~1state/get/parameters",
       boost::json::parse(
           R"([{"name":"have","in":"query","description":"The `etag` of the )"
           R"(previous answer: the answer waits up to 20 s for a\nchange.","schema":{"type":)"
           R"("string"}},{"name":"wait","in":"query","description":"Seconds )"
           R"(to wait for a change, at most 20; default 0.","schema":{"type":"integer",)"
           R"("minimum":0,"maximum":18446744073709551615}}])")},
      {base + "tap~1events/post/requestBody/content/application~1json/schema",
       boost::json::parse(
           R"({"type":"array","items":{"$ref":"#/components/schemas/LogstashTapRecord"}})")},
      {base + "tap~1events/post/responses/413",
       boost::json::parse(
           R"({"description":"Larger than 4 MiB.\n`tap.size`: the tapped events exceed 4 MiB.",)"
           R"("content":{"application/problem+json":)"
           R"({"schema":{"$ref":"#/components/schemas/Problem"}}}})")},
  };
  for (const auto& c : cases) {
    boost::system::error_code ec;
    // With an error code, find_pointer returns null instead of throwing, so the assertion can name
    // the missing pointer. It has to be an ASSERT, as the next line dereferences the result.
    const auto* found = doc.find_pointer(c.pointer, ec);
    ASSERT_NE(found, nullptr) << c.pointer;
    EXPECT_EQ(*found, c.expected) << c.pointer << "\n" << boost::json::serialize(*found);
  }
  EXPECT_FALSE(at(doc, base + "enroll/post").as_object().contains("description"));
  EXPECT_FALSE(at(doc, base + "enroll/post").as_object().contains("summary"));
  // Collects the keys in document order, so this pins the order of the status codes as well as the
  // absence of any further one.
  std::vector<std::string> codes;
  for (const auto& r : at(doc, base + "tap~1state/get/responses").as_object())
    codes.emplace_back(r.key());
  EXPECT_EQ(codes, (std::vector<std::string>{"200", "401"}));
}

TEST(LogstashDescriptions, RecordSchemas) {
  const auto doc = document_json();
  // A record's object, beside which its array form may be declared.
  auto schema = [&](std::string_view name) -> const boost::json::object& {
    return td::testing::object_form(at(doc, "/components/schemas/" + std::string(name)));
  };
  // The list is compared in order, so it follows the order of members in the schema builder.
  EXPECT_EQ(
      schema("LogstashEnrollResponse").at("required"),
      boost::json::parse(R"(["instance_id","token","config_url","poll_interval",)"
                         R"("assurance","pending_approval","settings_block","environment"])"));
  // The enroll reader takes null for every member but `hostname`.
  const auto& enroll = schema("LogstashEnrollRequest");
  // Optional and nullable are separate properties: this checks that the other members may be
  // absent, and the loop below that each may also be null.
  EXPECT_EQ(enroll.at("required"), boost::json::parse(R"(["hostname"])"));
  for (const char* name : {"instance_id", "os", "arch", "logstash_version", "ca_file"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(enroll.at("properties").at(name).at("type"), boost::json::parse(R"(["string","null"])"));
  }
  EXPECT_EQ(enroll.at("properties").at("ca_file").at("description"),
            boost::json::value("A CA bundle on the host for the agent listener's certificate, set "
                               "as\nthe config loader's `SSL_CERT_FILE`."));
  // `tap` is missing from the list because an answer without a tap may leave it out; the check
  // below adds that it may be null too.
  EXPECT_EQ(schema("LogstashTapState").at("required"), boost::json::parse(R"(["etag"])"));
  EXPECT_EQ(at(doc, "/components/schemas/LogstashTapState/properties/tap"),
            boost::json::parse(
                R"({"oneOf":[{"$ref":"#/components/schemas/LogstashTap"},{"type":"null"}]})"));
  const auto& tap = schema("LogstashTap");
  EXPECT_FALSE(tap.contains("description"));
  // Eight is the number of members in LogstashTap, so a member made optional, or a new required
  // one, shows up here.
  EXPECT_EQ(tap.at("required").as_array().size(), 8u);
  // The range is that of an unsigned 32-bit field: 4294967295 is 2^32 - 1. It follows the type of
  // LogstashTap::limit, not a limit written in the schema builder.
  EXPECT_EQ(at(doc, "/components/schemas/LogstashTap/properties/limit"),
            boost::json::parse(R"({"type":"integer","format":"int64","minimum":0,)"
                               R"("maximum":4294967295,)"
                               R"("description":"Events per point and interval."})"));
  EXPECT_EQ(at(doc, "/components/schemas/LogstashTap/properties/points"),
            boost::json::parse(R"({"type":"array","items":{"type":"string"},)"
                               R"("description":"Plugin ids and `into:<output id>`."})"));
  // The readers take an event of any JSON value and a stats document with
  // `version` but no `id`: the schemas admit both.
  EXPECT_EQ(
      schema("LogstashTapRecord").at("properties").at("event"),
      boost::json::parse(R"({"description":"The event's fields, redacted by the runtime."})"));
  // `event` may hold null but may not be left out.
  EXPECT_EQ(schema("LogstashTapRecord").at("required"),
            boost::json::parse(R"(["tap","point","event"])"));
  // With no required member the key is absent altogether, not an empty list.
  EXPECT_FALSE(schema("LogstashStats").contains("required"));
  EXPECT_EQ(schema("LogstashStats").at("description"),
            boost::json::value("The pruned `/_node/stats` document of the agent "
                               "(docs/agents/logstash.md\n\u00a77). Unknown fields are ignored."));

  // Every reference of the Logstash routes resolves.
  const auto document =
      build_openapi_document(agent_api_routes(logstash_routes(), nullptr).routes());
  // References that do not mention Logstash are passed over; the test answers for the Logstash
  // schemas alone.
  for (const auto& ref : td::testing::unresolved_references(document))
    EXPECT_EQ(ref.find("Logstash"), std::string::npos) << ref;
}

// What the heartbeat and the tap events readers take, their schemas admit.
TEST(LogstashDescriptions, BodiesTheReadersTakeAgreeWithTheirSchemas) {
  // An `id` without `version`, a `version` without `id`, and a document with a null text and an
  // empty pipeline: the cases where a schema stricter than the reader would show.
  for (const std::string body :
       {R"({"id":"n1"})", R"({"version":"8.15.0"})",
        R"({"id":"n1","name":null,"status":"green","pipelines":{"main":{}}})"}) {
    SCOPED_TRACE(body);
    // The reader goes first: if it refuses the body, the comparison with the schema has no meaning
    // and the test stops.
    ASSERT_TRUE(parse_logstash_stats(body));
    // The components come from the route's own add_ function, so a schema it forgot to register
    // shows up here too. Comparing with an empty list prints the violations when there are any.
    EXPECT_EQ(td::testing::schema_violations(add_logstash_heartbeat_schemas, "LogstashStats",
                                             boost::json::parse(body)),
              std::vector<std::string>{});
  }
  // The quotes are part of the string, since it is pasted into JSON text as a complete value.
  const std::string tap = "\"8d3c1d4e-2f7b-4c8e-9a51-3b6f0e2d7a10\"";
  // One event of each kind: object, string, number, null and array.
  for (const std::string event : {R"({"message":"m"})", R"("text")", "7", "null", "[1]"}) {
    const std::string body = R"([{"tap":)" + tap + R"(,"point":"p","event":)" + event + "}]";
    SCOPED_TRACE(body);
    const auto value = boost::json::parse(body);
    // The reader takes the whole list while the component describes one record, so the schema
    // check below gets the list's single element.
    ASSERT_TRUE(core::from_json<std::vector<LogstashTapRecord>>(value));
    EXPECT_EQ(td::testing::schema_violations(add_logstash_tap_events_schemas, "LogstashTapRecord",
                                             value.as_array().front()),
              std::vector<std::string>{});
  }
}

// The served document says what each body reader of the Logstash routes
// takes, in every form: a tapped event's record as its object or its array
// form, the stats document as a JSON object alone.
TEST(LogstashDescriptions, TheServedSchemasTakeWhatTheRoutesReadersTake) {
  // The document is built from the same routes whose readers are called below, so both sides of
  // the comparison come from one table.
  const auto routes = agent_api_routes(logstash_routes(), nullptr).routes();
  const boost::json::value document = to_json(build_openapi_document(routes));
  const auto& schemas = document.at("components").at("schemas");
  // Finds a route by path alone and returns the first match. Null means that no route has the path
  // or that the route records no reader; the assertion in the loop catches both.
  const auto reader = [&](std::string_view path) -> const http::BodyReading* {
    for (const auto& route : routes)
      if (route.path == path) return route.body;
    return nullptr;
  };
  const std::string tap = "\"8d3c1d4e-2f7b-4c8e-9a51-3b6f0e2d7a10\"";
  // `taken` is the one answer expected from both the reader and the schema.
  struct Case {
    std::string_view path;
    std::string_view schema;
    std::string body;
    bool taken;
  };
  // The array form of a record is positional: tap, point, event. Three elements are taken, two
  // lack the event and four are one too many. Each tap body here is a single record, not the list
  // the endpoint receives. The stats document has no array form, so both `["n1"]` and `[]` are
  // refused.
  const Case cases[] = {
      {"/agent/v1/logstash/tap/events", "LogstashTapRecord",
       R"({"tap":)" + tap + R"(,"point":"p","event":{}})", true},
      {"/agent/v1/logstash/tap/events", "LogstashTapRecord", "[" + tap + R"(,"p",{"a":1}])", true},
      {"/agent/v1/logstash/tap/events", "LogstashTapRecord", "[" + tap + R"(,"p"])", false},
      {"/agent/v1/logstash/tap/events", "LogstashTapRecord", "[" + tap + R"(,"p",{},1])", false},
      {"/agent/v1/logstash/heartbeat", "LogstashStats", R"({"id":"n1"})", true},
      {"/agent/v1/logstash/heartbeat", "LogstashStats", R"(["n1"])", false},
      {"/agent/v1/logstash/heartbeat", "LogstashStats", "[]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    const http::BodyReading* reading = reader(c.path);
    ASSERT_NE(reading, nullptr) << "the route records no reader";
    // Pins which record type each route's reader is registered for, so a route wired to another
    // reader fails here even if it happens to accept the same bodies.
    EXPECT_EQ(reading->record, c.schema == "LogstashStats" ? "Raw" : "TapRecordIn");
    const auto body = boost::json::parse(c.body);
    // `read` returns a value when it refuses the body, hence the negation. For `["n1"]` it has a
    // value, so the left side is false, matching `taken`; the schema has to report at least one
    // violation for the same body.
    EXPECT_EQ(!reading->read(body).has_value(), c.taken);
    EXPECT_EQ(td::testing::schema_violations(schemas, c.schema, body).empty(), c.taken);
  }
}

}  // namespace
}  // namespace td::api::agent::logstash
