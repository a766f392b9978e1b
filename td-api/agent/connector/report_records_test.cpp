/*
 * Pins down which connector bodies are read or refused and the exact JSON the records are written
 * as. Texts go through read_connector_body in a request that has only a body, so no server,
 * credential or database is involved. The written forms are compared as whole strings, which makes
 * member order and explicit nulls part of what is tested. The last test covers the gathering of
 * pod names, which works on records built directly.
 */
#include "td-api/agent/connector/report_records.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "td-api/agent/connector/handlers.hpp"
#include "td-core/record/core.hpp"

namespace td::api::agent::connector {
namespace {

// Uses the same reader as the report handler, so the status and code of a refusal are tested along
// with the parsing.
td::Result<ReportBody, ApiError> read(std::string_view text) {
  http::Request request;
  request.body = std::string(text);
  return read_connector_body<ReportBody>(request);
}

// Holds just the required members of a report, without braces, so that cases can add to it. A new
// required member has to be added here, or the cases expected to pass would fail.
constexpr std::string_view kHead = R"("version":"0.4.1","local_url":"http://c","leader":true)";

// Puts a comma in only when there is something to add: an empty argument gives the bare minimal
// object, since JSON allows no trailing comma.
std::string with(std::string_view members) {
  return "{" + std::string(kHead) + (members.empty() ? "" : ",") + std::string(members) + "}";
}

TEST(ConnectorReportRecords, AMinimalReportReadsWithDefaultsAndIsWrittenWhole) {
  auto body = read("{" + std::string(kHead) + "}");
  ASSERT_TRUE(body) << body.error().detail.value_or("");
  EXPECT_FALSE(body->platform);
  EXPECT_FALSE(body->pod_monitors);
  EXPECT_TRUE(body->images.empty() && body->workloads.empty() && body->conditions.empty() &&
              body->workload_status.empty());
  // Members left out of the input still appear: platform as null, the lists as [] and pod_monitors
  // as false, in the order describe() lists them.
  EXPECT_EQ(core::to_json(*body),
            R"({"version":"0.4.1","local_url":"http://c","leader":true,"platform":null,)"
            R"("images":[],"pod_monitors":false,"workloads":[],"conditions":[],)"
            R"("workload_status":[]})");
}

// Separates the rules that look alike. An absent list is fine but a null one is not, whereas an
// optional takes both. A repeated known member is refused at either level, a repeated unknown one
// is ignored. The large restarts value is 2^64 - 1, which fits an unsigned 64-bit integer but
// exceeds the signed maximum of 9223372036854775807.
TEST(ConnectorReportRecords, ReadingRulesRefuseWhatTheyDoNotAdmit) {
  const struct {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"no leader", R"({"version":"1","local_url":"http://c"})", false},
      {"leader as a string", R"({"version":"1","local_url":"http://c","leader":"true"})", false},
      {"images null", with(R"("images":null)"), false},
      {"platform null", with(R"("platform":null)"), true},
      {"unknown platform kept", with(R"("platform":"nomad")"), true},
      {"unknown members at every level",
       with(R"("extra":1,"workloads":[{"name":"v","replicas":1,"x":2,)"
            R"("pods":[{"name":"v-0","uid":"u","ready":true,"y":3}]}])"),
       true},
      {"workload without replicas", with(R"("workloads":[{"name":"v"}])"), false},
      {"restarts 1.0",
       with(
           R"("workloads":[{"name":"v","replicas":1,"pods":[{"name":"p","uid":"u","ready":true,"restarts":1.0}]}])"),
       false},
      {"restarts beyond 64 bits",
       with(
           R"("workloads":[{"name":"v","replicas":1,"pods":[{"name":"p","uid":"u","ready":true,"restarts":18446744073709551615}]}])"),
       false},
      {"restarts -1",
       with(
           R"("workloads":[{"name":"v","replicas":1,"pods":[{"name":"p","uid":"u","ready":true,"restarts":-1}]}])"),
       true},
      {"state in another case", with(R"("workload_status":[{"name":"w","state":"Ready"}])"), false},
      {"state not listed", with(R"("workload_status":[{"name":"w","state":"removed"}])"), false},
      {"reason null", with(R"("workload_status":[{"name":"w","state":"failed","reason":null}])"),
       true},
      {"reason not listed",
       with(R"("workload_status":[{"name":"w","state":"failed","reason":"oops"}])"), false},
      {"member twice", R"({"version":"1","version":"2","local_url":"http://c","leader":true})",
       false},
      {"member twice, nested", with(R"("conditions":[{"type":"a","type":"b","message":"m"}])"),
       false},
      {"unknown member twice", with(R"("later":1,"later":2)"), true},
      {"unknown member twice, nested",
       with(R"("conditions":[{"type":"a","extra":1,"extra":2,"message":"m"}])"), true},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, as the loop runs them all through the same assertions.
    SCOPED_TRACE(c.name);
    auto body = read(c.text);
    // The error is read only when there is one; asking a successful result for its error is
    // undefined.
    EXPECT_EQ(body.has_value(), c.ok) << (body ? "" : body.error().detail.value_or(""));
    if (!body) {
      // Refusals share one status and code whatever rule was broken; only the detail text can
      // differ.
      EXPECT_EQ(body.error().status, 400);
      EXPECT_EQ(body.error().code, "invalid_body");
    }
  }
}

TEST(ConnectorSessionResults, KeysRepeatOnlyOutsideTheRecordsMembers) {
  // Needs no common head like the reports, because a session result has no required members.
  auto session = [](std::string_view text) {
    http::Request request;
    request.body = std::string(text);
    return read_connector_body<ConnectorSessionResult>(request);
  };
  // Inside a tapped event and the result, which hold any JSON, the last
  // value counts.
  auto free_form = session(R"({"events":[{"a":1,"a":2}],"done":true,"ok":true,)"
                           R"("result":{"b":1,"b":3},"note":1,"note":2})");
  // Stops the test here on failure, since the lines below dereference the result.
  ASSERT_TRUE(free_form) << free_form.error().detail.value_or("");
  // Compared as parsed values, not as text: {"a":1,"a":2} has become {"a":2}. The repeated "note"
  // beside it passes because the record has no such member.
  EXPECT_EQ(free_form->events.at(0), boost::json::parse(R"({"a":2})"));
  EXPECT_EQ(*free_form->result, boost::json::parse(R"({"b":3})"));
  // A member of the record given twice is refused.
  auto twice = session(R"({"done":true,"done":false})");
  // Here the last value does not win: done is a described member, so the repetition itself refuses
  // the body.
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().code, "invalid_body");
}

TEST(ConnectorReportRecords, StatusesAndRoutesAreWrittenWithEveryMember) {
  auto body = read(with(
      R"("workload_status":[{"name":"w","state":"ready","routes":[{"name":"r","admitted":false}]}])"));
  ASSERT_TRUE(body);
  const auto& status = body->workload_status.at(0);
  EXPECT_EQ(status.state, core::WorkloadState::ready);
  EXPECT_FALSE(status.reason);
  // host and reason were missing from the input and come out as null, while the given false is
  // kept.
  EXPECT_EQ(core::to_json(status.routes.at(0)),
            R"({"name":"r","host":null,"admitted":false,"reason":null})");
  // Three different counts are used so that two swapped members would show in the text.
  EXPECT_EQ(core::to_json(WorkloadStatus{3, 2, 1, status.routes}),
            R"({"replicas":3,"ready_replicas":2,"updated_replicas":1,)"
            R"("routes":[{"name":"r","host":null,"admitted":false,"reason":null}]})");
  EXPECT_EQ(core::to_json(ConnectorReportResponse{}), R"({"report_interval":15})");
}

TEST(ConnectorReportRecords, ReportedPodNamesCollapseAcrossWorkloads) {
  std::vector<ReportWorkload> workloads = {
      {.name = "a", .pods = {{.name = "v-1"}, {.name = "v-0"}}},
      {.name = "b", .managed = true, .pods = {{.name = "v-0"}, {.name = "V-0"}}},
      {.name = "c"},
  };
  // Four names go in and three come out: "v-0" occurs in both workloads and is kept once, while
  // "V-0" differs by case and sorts first, as capitals precede small letters in byte order.
  // Unmanaged "a" counts like managed "b", and "c" has no pods to add.
  EXPECT_EQ(collect_reported_pod_names(workloads), (std::set<std::string>{"V-0", "v-0", "v-1"}));
  EXPECT_TRUE(collect_reported_pod_names({}).empty());
}

}  // namespace
}  // namespace td::api::agent::connector
