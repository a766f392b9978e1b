/*
 * Checks how agent request bodies are decoded and read into records, first by calling the reader
 * directly and then over HTTP. Headers and a body go in, a gzip coding is undone with a cap on the
 * inflated size, and the JSON becomes a typed record or a 400 error whose detail is compared word
 * for word. The direct tests hold their cases in tables, with the record type hidden behind a
 * function pointer. The route tests run the agent app in an in-process server and send the same
 * kinds of refused bodies plain and gzipped.
 */
#include "td-api/agent/body.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/json/parse.hpp>

#include "td-api/agent/body_gate.hpp"
#include "td-api/agent/fleet/records.hpp"
#include "td-api/agent/vector/records.hpp"
#include "td-api/app/assembly.hpp"
#include "td-api/server/layers.hpp"
#include "td-core/api/uploads.hpp"
#include "testing/gzip.hpp"
#include "testing/tenant_app.hpp"

namespace td::api::agent {
namespace {

using td::testing::gzip;

// No value means the header is left out entirely, which is a different request from one that names
// a coding the reader does not undo.
http::Headers coded(std::optional<std::string> coding) {
  http::Headers h;
  if (coding) h.add("content-encoding", *coding);
  return h;
}

// A body record of the shape the decoding tests send.
struct NamedBody {
  std::string name;
  std::optional<std::int64_t> n;
  // Since n is defaulted, a body that gives the name alone still reads, as the padded texts of
  // json_of_size do.
  static constexpr auto describe() {
    return core::record<NamedBody>("NamedBody", {}, core::field("name", &NamedBody::name),
                                   core::field("n", &NamedBody::n).defaulted());
  }
};

td::Result<NamedBody, ApiError> read_named(const http::Headers& headers, std::string_view body) {
  return parse_agent_json_body<NamedBody>(headers, body);
}

// A JSON text of exactly `size` bytes: a string member padded with spaces.
std::string json_of_size(std::size_t size) {
  // The text is 12 bytes long, so size must be at least 12: the subtraction below is unsigned and
  // would wrap for less. The spaces go after the closing brace, where JSON allows whitespace, so a
  // cut anywhere in them leaves a complete document.
  std::string text = R"({"name":"a"})";
  text.append(size - text.size(), ' ');
  return text;
}

TEST(AgentRequestBody, ContentCodings) {
  const std::string json = R"({"name":"web-1","n":3})";
  struct Case {
    const char* name;
    std::optional<std::string> coding;
    std::string body;
    bool parses;
  };
  // A coding that is not taken as gzip hands the bytes to the JSON reader untouched. That is why
  // the br case parses, its body being plain JSON, while the GZIP case fails on compressed bytes.
  // The cut case keeps 12 bytes, and a gzip header alone takes at least 10, so the stream ends
  // almost as soon as its data starts.
  const Case cases[] = {
      {"plain without a coding", std::nullopt, json, true},
      {"gzip", "gzip", gzip(json), true},
      {"x-gzip names it too", "x-gzip", gzip(json), true},
      {"gzip after another coding", "identity, gzip", gzip(json), true},
      {"another coding leaves the body", "br", json, true},
      {"GZIP in capitals is not undone", "GZIP", gzip(json), false},
      {"a coding with a byte outside ASCII counts as none", "gzip\xc3\xa9", gzip(json), false},
      {"gzip named, body plain", "gzip", json, false},
      {"gzip cut short", "gzip", gzip(json).substr(0, 12), false},
      {"empty body", std::nullopt, "", false},
      {"trailing data", std::nullopt, json + "{}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = read_named(coded(c.coding), c.body);
    // This has to be an ASSERT, as the lines below read either the value or the error according to
    // c.parses. The error detail is evaluated for the message only when there is no value.
    ASSERT_EQ(value.has_value(), c.parses) << (value ? "" : *value.error().detail);
    if (c.parses) {
      EXPECT_EQ(value->name, "web-1");
    } else {
      EXPECT_EQ(value.error().status, 400);
      EXPECT_EQ(value.error().code, "invalid_body");
      EXPECT_FALSE(value.error().detail.value_or("").empty());
    }
  }
}

// Output over the limit is cut and handed on, not refused. Whether the request then fails depends
// on where the cut falls in the JSON.
TEST(AgentRequestBody, InflatedOutputIsCutAtFourMebibytes) {
  // Exactly at the limit nothing is lost, so the whole text reads.
  auto exact = read_named(coded("gzip"), gzip(json_of_size(INFLATED_BODY_LIMIT)));
  EXPECT_TRUE(exact) << *exact.error().detail;
  // Five mebibytes inflate to more than the limit. Decoding is called without the JSON step here,
  // so that the length of what it returns can be measured.
  auto decoded = decode_agent_request_body(coded("gzip"), gzip(json_of_size(5 << 20)));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->size(), INFLATED_BODY_LIMIT);
  // Cut inside the padding it would still be JSON: cut inside a string it
  // is not.
  std::string long_string = R"({"name":")" + std::string(5 << 20, 'x') + R"("})";
  // The string opens after 9 bytes and runs for 5 MiB, so the cut removes its closing quote and
  // brace, and the reader meets an unfinished string.
  auto cut = read_named(coded("gzip"), gzip(long_string));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().code, "invalid_body");
}

// Inside a member the record skips, so that only the limit can refuse it.
TEST(AgentRequestBody, NestingBeyondTheLimitIsRefused) {
  // The brackets balance at either depth, so both texts are well-formed JSON. The enclosing object
  // adds one level: a depth of 10 makes 11 levels, and 100 makes 101.
  auto nested = [](std::size_t depth) {
    return R"({"name":"a","skipped":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  // The two depths only bracket the limit, with one passing and the other refused; its exact value
  // is not pinned here.
  EXPECT_TRUE(read_named(coded(std::nullopt), nested(10)));
  auto value = read_named(coded(std::nullopt), nested(100));
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().code, "invalid_body");
}

// The refusal detail of a body read as T, or "reads".
template <class T>
std::string refusal(std::string_view body) {
  // No coding is named, so the body reaches the JSON reader as written. An error without a detail
  // gives an empty string, which matches no expected text in the tables.
  auto read = parse_agent_json_body<T>(coded(std::nullopt), body);
  return read ? "reads" : read.error().detail.value_or("");
}

TEST(AgentRecordBody, HostAgentAndEnrollBodiesAreRefusedAsATextReaderWordsIt) {
  const std::string logstash_fields =
      "expected one of `hostname`, `instance_id`, `os`, `arch`, `logstash_version`, `ca_file`";
  struct Case {
    const char* name;
    // Each instance of refusal<T> has this same signature, so one table can mix record types.
    std::string (*read)(std::string_view);
    std::string body;
    std::string expected;
  };
  // Columns count from 1 and mostly point at the last character read. In the first case the second
  // hostname key fills columns 17 to 26, so the repeat is reported at 26, before its value is
  // read. A missing member is noticed at the closing brace. A list where a text belongs is
  // reported at column 13, just before its opening bracket at 14. After a newline the column
  // starts again. In the poll body the repeated next comes first but is skipped, so capacity is
  // the one reported. The u32 case sends 2^32, one more than fits.
  const Case cases[] = {
      {"a member given twice", refusal<AlloyEnrollBody>, R"({"hostname":"a","hostname":"b"})",
       "duplicate field `hostname` at line 1 column 26"},
      {"given twice with equal values", refusal<CheckinRequest>,
       R"({"version":"1","health":"healthy","version":"1"})",
       "duplicate field `version` at line 1 column 43"},
      {"twice inside a nested record", refusal<CheckinRequest>,
       "{\"version\":\"1\",\"health\":\"healthy\",\n\"desktop\":{\"enabled\":true,\"enabled\":true}}",
       "duplicate field `enabled` at line 2 column 35"},
      {"twice inside a member no record names", refusal<EnrollRequest>,
       R"({"hostname":"h","os":"l","arch":"a","version":"1","labels":{"x":1,"x":2}})", "reads"},
      // A key no member is named by is skipped however often it comes.
      {"a member no record names, twice", refusal<CheckinRequest>,
       R"({"version":"1","note":1,"health":"healthy","note":{"a":2}})", "reads"},
      {"a member no nested record names, twice", refusal<CheckinRequest>,
       R"({"version":"1","health":"healthy","desktop":{"enabled":true,"x":1,"available":true,"x":2}})",
       "reads"},
      {"twice in a poll body", refusal<ExplorePollBody>,
       R"({"sessions":[],"capacity":1,"next":1,"next":2,"capacity":2})",
       "duplicate field `capacity` at line 1 column 56"},
      {"null for a text", refusal<AlloyEnrollBody>, R"({"hostname":null})",
       "invalid type: null, expected a string at line 1 column 16"},
      {"null for a boolean", refusal<AlloyEnrollBody>, R"({"hostname":"h","beyla":null})",
       "invalid type: null, expected a boolean at line 1 column 28"},
      {"null for a list, nested", refusal<CheckinRequest>,
       R"({"version":"1","health":"healthy","desktop":{"enabled":true,"available":false,"apps":null}})",
       "invalid type: null, expected a sequence at line 1 column 89"},
      {"a list for a text", refusal<LogstashEnrollBody>, R"({"hostname": ["h"]})",
       "invalid type: sequence, expected a string at line 1 column 13"},
      {"an unknown member of a strict record", refusal<LogstashEnrollBody>,
       R"({"hostname":"h","beyla":true})",
       "unknown field `beyla`, " + logstash_fields + " at line 1 column 23"},
      {"a missing member", refusal<CheckinRequest>, R"({"health":"healthy"})",
       "missing field `version` at line 1 column 20"},
      {"an unknown variant", refusal<CheckinRequest>, R"({"version":"1","health":"Healthy"})",
       "unknown variant `Healthy`, expected one of `healthy`, `degraded`, `failed` at line 1 "
       "column 33"},
      {"a positional form too short", refusal<AlloyEnrollBody>, R"(["h"])",
       "invalid length 1, expected struct EnrollBody with 7 elements at line 1 column 5"},
      {"neither object nor array", refusal<EnrollRequest>, "5",
       "invalid type: integer `5`, expected struct EnrollRequest at line 1 column 1"},
      {"a u32 out of range", refusal<CheckinRequest>,
       R"({"version":"1","health":"healthy","test_api":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 55"},
      {"not JSON", refusal<ExplorePollBody>, "{", "EOF while parsing an object at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.read(c.body), c.expected);
  }
}

TEST(AgentRecordBody, MembersRepeatOnlyWhereTheLastValueCounts) {
  using fleet::FleetAckRequest;
  using fleet::FleetCheckinRequest;
  using fleet::FleetEnrollRequest;
  // Free-form metadata, at any depth, and members a record skips keep their
  // last value; the records around them refuse a repeat.
  auto checkin = parse_agent_json_body<FleetCheckinRequest>(
      coded(std::nullopt),
      R"({"status":"online","local_metadata":{"host":{"name":"a","name":"b"},"host":{"name":"c"}}})");
  // A failed read must end the test here, as the next line dereferences the record.
  ASSERT_TRUE(checkin) << *checkin.error().detail;
  // The name is given as a, then b, then c in a second host object; c is the last of them at both
  // depths.
  EXPECT_EQ(checkin->local_metadata->at("host").at("name"), "c");
  struct Case {
    const char* name;
    std::string (*read)(std::string_view);
    std::string body;
    std::string expected;
  };
  // A repeated member is reported by line and column even for FleetCheckinRequest, whose type
  // errors are reported by path instead. The wording differs too: a null is called a unit value
  // here, but null in the Alloy and Logstash style of message above. A repeat inside free-form
  // metadata or a skipped member gives "reads".
  const Case cases[] = {
      {"user metadata", refusal<FleetEnrollRequest>,
       R"({"type":"PERMANENT","metadata":{"user_provided":{"a":1,"a":{"b":1,"b":2}}}})", "reads"},
      {"an event member no record names", refusal<FleetAckRequest>,
       R"({"events":[{"action_id":"x","payload":{"a":1,"a":2}}]})", "reads"},
      {"the enrollment metadata record", refusal<FleetEnrollRequest>,
       R"({"type":"PERMANENT","metadata":{"tags":[],"tags":["a"]}})",
       "duplicate field `tags` at line 1 column 48"},
      {"a record in a list", refusal<FleetCheckinRequest>,
       R"({"components":[{"id":"c","units":[{"id":"u","id":"v"}]}]})",
       "duplicate field `id` at line 1 column 48"},
      {"a record at the top", refusal<FleetAckRequest>, R"({"events":[],"events":[]})",
       "duplicate field `events` at line 1 column 21"},
      {"nested upload record", refusal<NewUpload>,
       R"({"action_id":"a","agent_id":"b","file":{"name":"n","size":1,"size":2}})",
       "duplicate field `size` at line 1 column 66"},
      // Other records name the path of a fault rather than its place.
      {"a fault under a path", refusal<FleetCheckinRequest>,
       R"({"components":[{"id":"c","units":"x"}]})",
       "components[0].units: invalid type: string \"x\", expected a sequence"},
      {"a null text", refusal<vector::VectorEnrollBody>, R"({"hostname":null})",
       "hostname: invalid type: unit value, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.read(c.body), c.expected);
  }
}

// The same reader behind several agent routes: bodies are judged before
// any credential, so the requests carry none.
class AgentBodyRoutes : public td::testing::TenantAppTest {
 protected:
  // The server comes last because building it uses state_, both for the app and for the body gate
  // behind its policy, so the state has to exist by then.
  void SetUp() override {
    TenantAppTest::SetUp();
    start_tenant();
    agents_.emplace(app::apply_server_layers(app::build_agent_app(state_)),
                    agent_body_policy(state_->agent_body_gate));
  }

  // Compresses the body and names the coding together, so the two cannot disagree. No credential
  // header is ever added.
  td::testing::HttpReply post(std::string_view path, std::string body, bool gzipped) {
    std::vector<std::string> headers = {"Content-Type: application/json"};
    if (gzipped) headers.push_back("Content-Encoding: gzip");
    return td::testing::http_fetch(agents_->url(path),
                                   {.method = "POST",
                                    .headers = std::move(headers),
                                    .body = gzipped ? td::testing::gzip(body) : std::move(body)});
  }

  // Empty until SetUp has the state the server is built from.
  std::optional<td::testing::InProcessServer> agents_;
};

TEST_F(AgentBodyRoutes, RepeatedMembersAndTheirPlacesAcrossRoutes) {
  struct Case {
    const char* path;
    std::string body;
    std::string detail;  // of the 400 answer
  };
  const std::string upload_start =
      R"({"action_id":"a","agent_id":"b","agent_id":"c","file":{"name":"n","size":1}})";
  const Case cases[] = {
      {"/agent/v1/alloy/enroll", R"({"hostname":"a","os":"linux","os":"windows"})",
       "duplicate field `os` at line 1 column 33"},
      {"/agent/v1/alloy/enroll", R"({"hostname":"a","beyla":null})",
       "invalid type: null, expected a boolean at line 1 column 28"},
      {"/agent/v1/logstash/enroll", R"({"hostname":"a","hostname":"a"})",
       "duplicate field `hostname` at line 1 column 26"},
      {"/agent/v1/logstash/enroll", "{\n  \"os\": \"linux\"\n}",
       "missing field `hostname` at line 3 column 1"},
      {"/agent/v1/vector/enroll", R"({"hostname":"a","hostname":"a"})",
       "duplicate field `hostname` at line 1 column 26"},
      {"/api/fleet/uploads", upload_start, "duplicate field `agent_id` at line 1 column 42"},
      {"/api/fleet/uploads/some-upload", R"({"transithash":{"sha256":"a","sha256":"b"}})",
       "duplicate field `sha256` at line 1 column 37"},
  };
  for (const auto& c : cases) {
    // The expected detail is the same both ways, because lines and columns are counted in the
    // inflated text and not in the compressed bytes.
    for (bool gzipped : {false, true}) {
      SCOPED_TRACE(std::string(c.path) + " " + c.body + (gzipped ? " (gzip)" : ""));
      auto reply = post(c.path, c.body, gzipped);
      EXPECT_EQ(reply.status, 400) << reply.body;
      // Throws if the answer is not a JSON object, which gtest reports as a failure of the test.
      auto answer = boost::json::parse(reply.body).as_object();
      EXPECT_EQ(answer.at("code"), "invalid_body");
      EXPECT_EQ(answer.at("detail").as_string(), c.detail);
    }
  }
  // A repeat inside a map is no refusal: the enrollment goes on to the
  // credential, which is missing.
  auto fleet =
      post("/api/fleet/agents/enroll",
           R"({"type":"PERMANENT","metadata":{"local":{"host":{"id":"a","id":"b"}}}})", false);
  // A 401 proves the body was accepted: the cases above carry no credential either, and their
  // refused bodies were answered with 400 before it was looked for.
  EXPECT_EQ(fleet.status, 401) << fleet.body;
}

}  // namespace
}  // namespace td::api::agent
