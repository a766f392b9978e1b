// An Alloy collector's start on the real `taldrin serve`, as Alloy speaks
// to its remote-configuration service: enrollment, registration, a
// configuration fetch that serves the artifact and a poll of that hash
// answered "not modified"; then its heartbeat pipeline's remote write and
// the exports of a tap branch.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-alloy/proto.hpp"
#include "td-core/encoding.hpp"
#include "td-store/agents_sessions.hpp"
#include "td-store/artifacts.hpp"
#include "testing/alloy_wire.hpp"
#include "testing/api_app.hpp"
#include "testing/enrollment_tokens.hpp"
#include "testing/served_program.hpp"
#include "testing/server_process.hpp"
#include "testing/store_pool.hpp"
#include "testing/taldrin_program.hpp"

namespace td::taldrin {
namespace {

using namespace td::testing;
using core::Uuid;
using td::testing::alloy_wire::bytes_field;

// One entry of a protobuf map in field 2: a nested message with the key in field 1 and the value
// in field 2. Entries simply repeat, so a request that reports two attributes concatenates two of
// these.
std::string attribute(std::string_view k, std::string_view v) {
  return bytes_field(2, bytes_field(1, k) + bytes_field(2, v));
}

struct ConfigAnswer {
  std::string content;
  std::string hash;
  bool not_modified = false;
};

// Fixture that plays the collector: enroll() trades an enrollment token for the collector's own
// token, call() sends that token with an RPC, and value() reads directly from the database the
// rows that the requests changed.
class AlloyCollector : public ServedProgramTest {
 protected:
  // An enrolled collector: the enrollment's answer, the instance id and
  // token it handed out, and the instance's row.
  struct Enrolled {
    boost::json::object answer;
    // The id the collector sends on the wire, stored as the row's external_id; `instance` below is
    // the row's primary key, which the SQL checks use.
    std::string id;
    std::string token;
    Uuid instance;
  };

  // Enrolls a collector on `hostname` with a new enrollment token of
  // tenant "acme", made by its administrator. A failure is fatal: call it
  // as ASSERT_NO_FATAL_FAILURE(enroll("edge-1", collector)).
  void enroll(std::string_view hostname, Enrolled& out) {
    const std::string enrollment =
        issue_enrollment_token(management_, R"({"name":"alloy","agent_kind":"alloy"})");
    auto enrolled =
        post("/agent/v1/alloy/enroll", fmt::format(R"({{"hostname":"{}","os":"linux"}})", hostname),
             {"Content-Type: application/json", "Authorization: Bearer " + enrollment});
    // ASSERT_EQ returns from the function it stands in, which must be void; that is why the result
    // leaves through `out`.
    ASSERT_EQ(enrolled.status, 201) << enrolled.body;
    out.answer = boost::json::parse(enrolled.body).as_object();
    out.id = std::string(out.answer.at("instance_id").as_string());
    out.token = std::string(out.answer.at("token").as_string());
    out.instance = value<Uuid>("SELECT id FROM agent_instance WHERE external_id = $1", out.id);
  }

  template <class T, class... A>
  T value(std::string_view statement, const A&... args) {
    // The platform scope lets a check read a tenant's rows without naming the tenant. A failed
    // statement throws, so that the value can stand directly inside an EXPECT_EQ and the test
    // still fails with the store's message.
    auto r = store::transact(*pool_, store::TxScope::platform(),
                             [&](store::Tx& tx) { return tx.query_value<T>(statement, args...); });
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  }

  HttpReply post(std::string_view path, std::string body, std::vector<std::string> headers) {
    return http_fetch(agent_url(path),
                      {.method = "POST", .headers = std::move(headers), .body = std::move(body)});
  }

  HttpReply call(std::string_view method, const std::string& token, std::string body) {
    // The method name completes the path: call("GetConfig", ...) posts to
    // /agent/v1/alloy/collector.v1.CollectorService/GetConfig. The body is the bare protobuf
    // message, without a length prefix.
    return post("/agent/v1/alloy/collector.v1.CollectorService/" + std::string(method),
                std::move(body),
                {"Content-Type: application/proto", "Authorization: Bearer " + token});
  }

  static ConfigAnswer read_answer(const HttpReply& reply) {
    auto fields = td::alloy::decode_collector_proto_message(reply.body);
    if (!fields) throw std::runtime_error("answer does not decode: " + fields.error());
    ConfigAnswer out;
    // Fields with other numbers are skipped, and a repeated one keeps its last value. A field the
    // answer lacks leaves its member empty or false, as protobuf omits default values.
    for (const auto& f : *fields) {
      if (f.number == 1) out.content = std::string(f.bytes);
      if (f.number == 2) out.hash = std::string(f.bytes);
      if (f.number == 3) out.not_modified = f.value != 0;
    }
    return out;
  }
};

TEST_F(AlloyCollector, EnrollsRegistersAndFetchesItsConfiguration) {
  Enrolled collector;
  ASSERT_NO_FATAL_FAILURE(enroll("edge-1", collector));
  const auto& [answer, id, token, instance] = collector;
  EXPECT_NE(answer.at("bootstrap").as_string().find("\tbearer_token = \"" + token + "\"\n"),
            std::string::npos);

  auto registered = call("RegisterCollector", token,
                         bytes_field(1, id) + attribute("collector.version", "v1.5.1") +
                             attribute("collector.os", "linux") + bytes_field(3, "edge-1"));
  ASSERT_EQ(registered.status, 200) << registered.body;
  EXPECT_EQ(registered.body, "");

  // An artifact for the instance (the server's own reconciliation may
  // replace it with its rendering; either carries the token placeholder).
  ASSERT_TRUE(store::transact(
      *pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) -> store::StoreResult<bool> {
        auto digest = store::insert_artifact(
            tx, tenant_, core::AgentKind::alloy,
            "prometheus.remote_write \"default\" {\n\tendpoint {\n\t\turl = \"https://sink\"\n"
            "\t\tbearer_token = \"@{taldrin/token}\"\n\t}\n}\n",
            {});
        if (!digest) return store::store_fail(std::move(digest.error()));
        // Only an empty desired_artifact is filled. When the server's reconciliation has set its
        // own rendering first, the update matches no row and the test goes on with that rendering.
        auto set = tx.execute(
            "UPDATE agent_instance SET desired_artifact = $2 WHERE id = $1 AND desired_artifact IS "
            "NULL",
            instance, core::Bytes(digest->begin(), digest->end()));
        if (!set) return store::store_fail(std::move(set.error()));
        return true;
      }));

  // This request carries neither a hash nor a loaded configuration, so the server has nothing to
  // compare with and must answer with content.
  auto first = call("GetConfig", token, bytes_field(1, id));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header("content-type"), "application/proto");
  ConfigAnswer served = read_answer(first);
  ASSERT_FALSE(served.not_modified);
  // The stored artifact holds the placeholder in place of the token; what reaches the collector
  // must have it filled in.
  EXPECT_EQ(served.content.find("@{taldrin"), std::string::npos) << served.content;
  EXPECT_EQ(served.hash.size(), 64u);

  // Alloy loads what it got and polls with its hash: "not modified" once
  // the instance's artifact settles (a newer rendering is served first).
  ConfigAnswer latest = served;
  // Each round polls with the last hash received. If the server swaps in its rendering after the
  // first fetch, round 0 brings new content and a new hash, and round 1 with that hash can get
  // "not modified". Five rounds bound the wait.
  for (int round = 0; round < 5 && !latest.not_modified; ++round) {
    // Field 6 reports what the collector runs: two nested wrappers in field 1, the inner one a map
    // entry whose key is "main" and whose value is a message with the content in field 1.
    const std::string loaded = bytes_field(
        6, bytes_field(1, bytes_field(1, bytes_field(1, "main") +
                                             bytes_field(2, bytes_field(1, latest.content)))));
    auto poll = call("GetConfig", token, bytes_field(1, id) + bytes_field(3, latest.hash) + loaded);
    ASSERT_EQ(poll.status, 200) << poll.body;
    const std::string polled_hash = latest.hash;
    latest = read_answer(poll);
    if (latest.not_modified) {
      EXPECT_EQ(latest.hash, polled_hash);
      EXPECT_EQ(latest.content, "");
    }
  }
  ASSERT_TRUE(latest.not_modified);
  // After the settled poll the row names one artifact twice: as the one served and, under facts,
  // as the one the collector has loaded.
  EXPECT_EQ(value<std::string>("SELECT encode(served_artifact, 'hex') FROM agent_instance WHERE "
                               "id = $1",
                               instance),
            latest.hash);
  EXPECT_EQ(value<std::string>("SELECT facts -> 'alloy' ->> 'loaded' FROM agent_instance WHERE "
                               "id = $1",
                               instance),
            latest.hash);
  EXPECT_EQ(value<std::string>("SELECT coalesce(version_raw, '') FROM agent_instance WHERE id = $1",
                               instance),
            "v1.5.1");
}

TEST_F(AlloyCollector, HeartbeatsAndTapExportsAreRecorded) {
  namespace wire = td::testing::alloy_wire;
  Enrolled collector;
  ASSERT_NO_FATAL_FAILURE(enroll("edge-2", collector));
  const auto& [answer, id, token, instance] = collector;
  ASSERT_EQ(call("RegisterCollector", token,
                 bytes_field(1, id) + attribute("collector.version", "v1.5.1") +
                     attribute("collector.os", "linux"))
                .status,
            200);

  // A tap waits for the next poll, which claims it.
  const Uuid root = value<Uuid>("SELECT id FROM app_user ORDER BY created_at LIMIT 1");
  // The session asks for one point, tap_0, and describes its component in point_components, which
  // is where the recorded event further down gets its component names. `redact` lists the
  // attribute keys whose values must not be stored.
  auto session = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
    store::NewAgentSession s;
    s.agent_instance_id = instance;
    s.body = boost::json::parse(
        R"({"points":["tap_0"],"seconds":600,"max_events":10,"redact":["token"],)"
        R"("point_components":[{"component":"prometheus.scrape.node","type":"prometheus.scrape",)"
        R"("signal":"metrics"}]})");
    s.created_by = root;
    s.expires_at = core::now() + std::chrono::hours(1);
    return store::insert_agent_session(tx, tenant_, s);
  });
  ASSERT_TRUE(session) << session.error().message;
  auto polled = call("GetConfig", token, bytes_field(1, id));
  // 503 is accepted because this test stores no artifact, so there may be no configuration to
  // serve yet. The poll has to claim the session either way, as the state check after it shows.
  ASSERT_TRUE(polled.status == 200 || polled.status == 503) << polled.status << polled.body;
  ASSERT_EQ(value<std::string>("SELECT state::text FROM agent_session WHERE id = $1", session->id),
            "running");

  // The heartbeat pipeline's remote write of Alloy's own metrics.
  const std::string heartbeat = wire::remote_write_body({
      wire::series({{"__name__", "alloy_build_info"}, {"version", "v1.6.2"}}, {{1, 10}}),
      wire::series({{"__name__", "alloy_component_controller_running_components"},
                    {"controller_id", "taldrin.config"},
                    {"health_type", "healthy"}},
                   {{3, 10}}),
      wire::series({{"__name__", "alloy_component_controller_running_components"},
                    {"controller_id", "taldrin.config"},
                    {"health_type", "exited"}},
                   {{1, 10}, {0, 20}}),
  });
  auto beat = post("/agent/v1/alloy/heartbeat", heartbeat,
                   {"Content-Type: application/x-protobuf", "Content-Encoding: snappy",
                    "X-Prometheus-Remote-Write-Version: 0.1.0", "Authorization: Bearer " + token});
  ASSERT_EQ(beat.status, 204) << beat.body;
  // Each part of the line has its source: v1.6.2 from the label of alloy_build_info, replacing
  // v1.5.1 from registration; healthy 3 from its series; exited 0 from the later of its two
  // samples (1 at 10, 0 at 20); unhealthy 0 without any series; linux from registration. concat_ws
  // skips nulls, so a null health_message is turned into "-" to be seen.
  EXPECT_EQ(value<std::string>(
                "SELECT concat_ws(' ', version_raw, health, coalesce(health_message, '-'), "
                "facts -> 'alloy' -> 'components', facts -> 'alloy' ->> 'os') "
                "FROM agent_instance WHERE id = $1",
                instance),
            R"(v1.6.2 healthy - {"exited": 0, "healthy": 3, "unhealthy": 0} linux)");

  // The tap branch's OTLP exporter posts the points it copied.
  const std::string metrics =
      R"({"resourceMetrics":[{"resource":{"attributes":[{"key":"taldrin_tap",)"
      R"("value":{"stringValue":"0"}}]},"scopeMetrics":[{"metrics":[{"name":"up","gauge":)"
      R"({"dataPoints":[{"asDouble":1,"timeUnixNano":"7","attributes":[{"key":"token",)"
      R"("value":{"stringValue":"abc"}}]}]}}]}]}]})";
  auto tapped = post("/agent/v1/alloy/tap/" + session->id.to_string() + "/v1/metrics", metrics,
                     {"Content-Type: application/json", "Authorization: Bearer " + token});
  ASSERT_EQ(tapped.status, 200) << tapped.body;
  EXPECT_EQ(tapped.body, "{}");
  // taldrin_tap "0" in the resource stands for point tap_0, hence the prometheus.scrape.node
  // component. The data point keeps its timestamp as a string and its number 1, while the value
  // "abc" of the listed key token is replaced.
  EXPECT_EQ(
      value<std::string>("SELECT event::text FROM tap_sample WHERE session_id = $1", session->id),
      R"({"component_id":"prometheus.scrape.node","component_kind":"prometheus",)"
      R"("component_type":"prometheus.scrape","event":{"signal":"metrics","metric":{)"
      R"("name":"up","type":"gauge","value":1,"timeUnixNano":"7",)"
      R"("attributes":{"token":"<redacted>"}}}})");
  EXPECT_EQ(value<std::int32_t>("SELECT sample_count FROM agent_session WHERE id = $1",
                                session->id),
            1);
}

}  // namespace
}  // namespace td::taldrin
