/*
 * Exercises the client against a fake pod on a loopback port, and the reflection helpers without
 * one, by handing them raw bytes or a scripted lookup. The fixture owns the fake; a test sets its
 * answers, connects, and for taps reads the gathered records and the tally, which each tap starts
 * afresh. Exact error texts are compared in many places, so a change of wording in the client
 * shows up here.
 */
#include "td-connector/vector_api.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/grpcpp.h>
#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-core/encoding.hpp"
#include "testing/fake_vector_api.hpp"

namespace td::connector {
namespace {

namespace json = boost::json;
namespace pb = google::protobuf;
using testing::FakeVectorApi;

// The shape tap_record reads, with kind and type fixed so that a test chooses only the id and the
// event.
json::value tapped(const std::string& id, json::value event) {
  return json::object{{"tapped_event",
                       {{"component_id", id},
                        {"component_kind", "source"},
                        {"component_type", "demo_logs"},
                        {"event", std::move(event)}}}};
}

// Field values are base64 because protobuf's JSON mapping writes bytes that way. The key has a
// capital P while the taps redact "password", so the name match has to ignore case.
json::value log_event(const std::string& message, const std::string& secret = "s3cret") {
  return json::object{{"log",
                       {{"fields",
                         {{"message", {{"raw_bytes", core::base64_encode(message)}}},
                          {"Password", {{"raw_bytes", core::base64_encode(secret)}}}}}}}};
}

class VectorApi : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free one, so tests running side by side do not collide; they
  // connect to whatever address the fake reports.
  VectorApi() : fake_("127.0.0.1:0") {}

  VectorApiClient connect() {
    auto client = connect_vector_api(fake_.address());
    // The streamed text is evaluated only when the check fails, so error() is not called on a good
    // result.
    EXPECT_TRUE(client) << error_text(client.error());
    return std::move(*client);
  }

  // Taps with the records gathered.
  ConnectorResult<void> tap(const VectorApiClient& client, std::uint64_t max,
                            std::chrono::milliseconds for_how_long = std::chrono::seconds(30)) {
    // Cleared each time, so a test may tap repeatedly and the maximum is counted from zero again.
    records_.clear();
    tally_ = {};
    return stream_vector_output_events(
        client, json::object{{"outputs_patterns", json::array{"*"}}, {"limit", 5}},
        std::chrono::steady_clock::now() + for_how_long, "vec-0", {"password"}, max,
        [this](json::object record) { records_.push_back(std::move(record)); }, tally_);
  }

  FakeVectorApi fake_;
  std::vector<json::object> records_;
  TapTally tally_;
};

// The meta answer sets no host name, and the description has to show it as null instead of leaving
// it out.
TEST_F(VectorApi, DescribesThePodThroughReflectedDescriptors) {
  fake_.set_meta(json::object{{"version", "0.41.1"}});
  fake_.set_components(json::parse(
      R"({"components":[{"component_id":"in","component_kind":"source","sent_events_total":"12"}]})"));
  auto client = connect();
  auto described = describe_vector_pod(client);
  ASSERT_TRUE(described) << error_text(described.error());
  // Defaults are left out, 64-bit counters come as strings, names as declared.
  EXPECT_EQ(json::serialize(*described),
            R"({"version":"0.41.1","hostname":null,"components":[{"component_id":"in",)"
            R"("component_kind":"source","sent_events_total":"12"}]})");
}

// Status 13 is INTERNAL, which the client makes up itself when a call ends well but brought no
// message.
TEST_F(VectorApi, AnAnswerThatEndsWellWithoutItsMessageIsAnError) {
  fake_.answer_meta_without_message();
  auto client = connect();
  auto described = describe_vector_pod(client);
  ASSERT_FALSE(described);
  EXPECT_EQ(error_text(described.error()), "Missing response message. (gRPC status 13)");
}

TEST_F(VectorApi, MessagesOfThePool) {
  auto client = connect();
  const auto& descriptors = *client.descriptors;
  // The empty name looks up the bare package prefix, which must fail like an unknown message.
  for (const auto* name : {"GetLogsRequest", ""}) {
    auto missing = resolve_vector_message(descriptors, name);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, fmt::format("no message {} in this Vector version", name));
  }
  // Two refusals: a member the type does not have, then text where a number belongs.
  EXPECT_FALSE(json_to_vector_message(descriptors, "GetComponentsRequest",
                                      json::object{{"limit", 1}, {"extra", true}}));
  EXPECT_FALSE(
      json_to_vector_message(descriptors, "GetComponentsRequest", json::object{{"limit", "x"}}));
  // With nothing set, the defaults are left out on the way back, so the round trip gives an empty
  // object.
  auto empty = json_to_vector_message(descriptors, "StreamOutputEventsRequest", json::object());
  ASSERT_TRUE(empty);
  EXPECT_EQ(json::serialize(vector_message_to_json(**empty).value()), "{}");
  // The well-known types came from the pod too.
  EXPECT_TRUE(resolve_vector_message(descriptors, "Notification"));
}

// An event whose fields nest deeply is rendered as any other: its JSON is
// many levels deeper than its own data (each map is three levels).
TEST_F(VectorApi, DeeplyNestedEventsAreTapped) {
  json::value value = json::object{{"raw_bytes", core::base64_encode("deep")}};
  // Each turn adds three levels, map, fields and inner, so twenty turns make sixty levels of JSON
  // around the value.
  for (int level = 0; level < 20; ++level)
    value = json::object{{"map", {{"fields", {{"inner", std::move(value)}}}}}};
  json::value event = json::object{{"log", {{"fields", {{"nested", std::move(value)}}}}}};
  fake_.set_stream({tapped("a", std::move(event)), tapped("b", log_event("after"))}, true);
  auto client = connect();
  auto tapped_events = tap(client, 2);
  ASSERT_TRUE(tapped_events) << error_text(tapped_events.error());
  ASSERT_EQ(records_.size(), 2u);
  // The parsed event has lost the map and fields wrappers, so each level is now a single step
  // through "inner".
  const json::value* inner = &records_[0].at("event").at("log").at("nested");
  int depth = 0;
  while (inner->is_object() && inner->as_object().contains("inner")) {
    inner = &inner->as_object().at("inner");
    ++depth;
  }
  EXPECT_EQ(depth, 20);
  // The event after the deep one arrives too, so the deep one did not end the stream.
  EXPECT_EQ(records_[1].at("event").at("log").at("message"), "after");
}

TEST_F(VectorApi, TapsEndAtTheirMaximumAndSkipWhatTheyCannotRead) {
  // Two notifications, an empty message and an unreadable event come before the four good events.
  // With a maximum of 3 the tap has to pass over the first four and stop before "d".
  fake_.set_stream({json::object{{"notification", json::object()}},
                    json::object{{"notification", {{"message", "matched out"}}}},
                    json::object(),
                    tapped("bad", json::object()),
                    tapped("a", log_event("one")), tapped("b", log_event("two", "<redacted>")),
                    tapped("c", log_event("three")), tapped("d", log_event("four"))},
                   true);
  auto client = connect();
  ASSERT_TRUE(tap(client, 3));
  ASSERT_EQ(records_.size(), 3u);
  // The record's members in their order; the event's map is the pod's,
  // in whatever order it sent it.
  std::vector<std::string> keys;
  for (const auto& member : records_[0]) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"component_id", "component_kind", "component_type",
                                            "pod", "event"}));
  EXPECT_EQ(records_[0].at("component_id"), "a");
  EXPECT_EQ(records_[0].at("pod"), "vec-0");
  const auto& log = records_[0].at("event").at("log");
  EXPECT_EQ(log.at("message"), "one");
  EXPECT_EQ(log.at("Password"), "<redacted>");
  EXPECT_EQ(tally_.records, 3u);
  // Events "a" and "c" each have one secret replaced, while the one in "b" already reads
  // "<redacted>": two in all.
  EXPECT_EQ(tally_.redacted, 2u) << "a value already redacted is not counted";
  // The first notification had no message member and still appears, as an empty string.
  EXPECT_EQ(tally_.notifications, (std::vector<std::string>{"", "matched out"}));
  EXPECT_EQ(fake_.last_stream_request().at("outputs_patterns"), json::array{"*"});

  ASSERT_TRUE(tap(client, 0));
  EXPECT_EQ(records_.size(), 1u) << "a maximum of 0 ends after the first record";
}

TEST_F(VectorApi, TapsEndAtTheDeadlineOrWithTheStreamsError) {
  fake_.set_stream({}, true);
  auto client = connect();
  // With nothing to read, the 300 ms deadline ends the tap, and that counts as success.
  ASSERT_TRUE(tap(client, 10, std::chrono::milliseconds(300)));
  EXPECT_EQ(tally_.records, 0u);

  // Here the stream ends with an error of its own, which must reach the caller, unlike the
  // deadline.
  fake_.set_stream({tapped("a", log_event("one"))}, false, "the topology changed");
  auto failed = tap(client, 10);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("the topology changed"), std::string::npos);
  EXPECT_EQ(records_.size(), 1u) << "what came before the error was delivered";
}

// Relies on nothing listening on port 1 of the loopback address, so the attempt is refused at once
// instead of running out the five seconds.
TEST(VectorApiConnect, ARefusedConnectionFails) {
  auto client = connect_vector_api("127.0.0.1:1");
  ASSERT_FALSE(client);
  EXPECT_EQ(error_text(client.error()), "connecting to 127.0.0.1:1: the connection was refused");
}

TEST(VectorReflection, AChannelThatCannotTakeTheCallFailsAsNotReady) {
  // Creating a channel does not connect it, so this succeeds and the failure appears only in
  // reflect_once. Status 2 is UNKNOWN.
  auto channel = grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
  auto answer = reflect_once(*channel, {true, std::string(kVectorService)});
  ASSERT_FALSE(answer);
  EXPECT_EQ(error_text(answer.error()),
            "Service was not ready: the connection was refused (gRPC status 2)");
}

// A descriptor file of the package with the given imports; `service` adds
// the observability service.
std::string file(const std::string& name, std::vector<std::string> imports, bool service = false) {
  pb::FileDescriptorProto proto;
  proto.set_name(name);
  proto.set_package("vector.observability.v1");
  proto.set_syntax("proto3");
  for (const auto& i : imports) proto.add_dependency(i);
  auto* message = proto.add_message_type();
  // The message is named after its file, "M_svc" for svc.proto, because the files share one
  // package and equal names would clash in the pool.
  message->set_name("M_" + name.substr(0, name.find('.')));
  if (service) {
    // A service without methods is enough, as the loader only looks for its name.
    auto* s = proto.add_service();
    s->set_name("ObservabilityService");
  }
  return proto.SerializeAsString();
}

// The service's file pushes a and b. Then b is asked and pushes a again and c; c is asked next,
// then a, and the second request for a is pruned once a is loaded.
TEST(VectorReflection, FollowsImportsLastFirstAndNeverTwice) {
  std::vector<std::string> asked;
  // The second svc.proto, inside b's answer, must be ignored along with its import: asking for
  // zzz.proto would make at() throw, as it has no entry.
  const std::map<std::string, std::vector<std::string>> answers = {
      {"vector.observability.v1.ObservabilityService",
       {file("svc.proto", {"a.proto", "b.proto"}, true)}},
      {"b.proto", {file("b.proto", {"a.proto", "c.proto"}), file("svc.proto", {"zzz.proto"})}},
      {"c.proto", {file("c.proto", {})}},
      {"a.proto", {file("a.proto", {"c.proto"})}},
  };
  auto loaded = load_vector_descriptors_with([&](const ReflectionRequest& r) {
    asked.push_back(r.name);
    return ConnectorResult<std::vector<std::string>>(answers.at(r.name));
  });
  ASSERT_TRUE(loaded) << error_text(loaded.error());
  EXPECT_EQ(asked, (std::vector<std::string>{"vector.observability.v1.ObservabilityService",
                                             "b.proto", "c.proto", "a.proto"}));
}

TEST(VectorReflection, Failures) {
  struct Case {
    const char* name;
    std::vector<std::string> answer;
    std::string error;
  };
  // The bytes 0xff 0xff are a field tag that never ends, so parsing fails. In the last case the
  // callback's own error has to come through unchanged.
  const std::vector<Case> cases = {
      {"no service", {file("svc.proto", {})}, "the pod serves no " + std::string(kVectorService)},
      {"not a descriptor", {"\xff\xff"}, "decoding a descriptor: not a FileDescriptorProto"},
      {"missing import", {file("svc.proto", {"gone.proto"}, true)}, "no answer for gone.proto"},
  };
  for (const auto& c : cases) {
    auto loaded = load_vector_descriptors_with(
        [&](const ReflectionRequest& r) -> ConnectorResult<std::vector<std::string>> {
          // The symbol request gets the case's files; a request by file name fails, which only the
          // case with an import reaches.
          if (r.symbol) return c.answer;
          return std::unexpected(ConnectorError{"no answer for " + r.name, {}});
        });
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(error_text(loaded.error()), c.error) << c.name;
  }
}

TEST(VectorReflection, AnswersOtherThanDescriptorsAreRefused) {
  // error_response = 7 {error_code = 1: 5, error_message = 2: "x"}
  const std::string error_answer("\x3a\x05\x08\x05\x12\x01x", 7);
  // The first byte, 0x3a, is (7 << 3) | 2, so the answer is well formed but of the error kind, and
  // it is refused with the same text as garbage.
  EXPECT_EQ(read_reflection_answer(error_answer).error().message,
            "reflection did not answer with descriptors");
  // file_descriptor_response = 4 {file_descriptor_proto = 1: "ab", "c"}
  const std::string files("\x22\x07\x0a\x02" "ab" "\x0a\x01" "c", 9);
  // Here 0x22 is (4 << 3) | 2 and the 7 bytes after the length hold two entries tagged 0x0a. The
  // literal is split because a and b would otherwise be read as further hex digits of the escape.
  EXPECT_EQ(read_reflection_answer(files).value(), (std::vector<std::string>{"ab", "c"}));
  EXPECT_EQ(reflection_request_bytes({true, "S"}), std::string("\x22\x01S", 3));
  // Both file requests for "a" go, while the symbol request of the same name stays and the order
  // of the rest is kept.
  std::vector<ReflectionRequest> pending{{false, "a"}, {true, "a"}, {false, "b"}, {false, "a"}};
  prune_fetched_requests(pending, {"a"});
  EXPECT_EQ(pending, (std::vector<ReflectionRequest>{{true, "a"}, {false, "b"}}));
}

}  // namespace
}  // namespace td::connector
