// The service's binary messages, its error frame and the small pure pieces
// of the configuration fetch. Request bodies are built field by field from
// the message definitions, as an Alloy collector writes them.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "td-alloy/proto.hpp"
#include "td-api/agent/alloy/frame.hpp"
#include "td-api/agent/alloy/get_config.hpp"
#include "td-api/agent/alloy/handlers.hpp"
#include "td-api/agent/alloy/messages.hpp"
#include "td-api/agent/tap_session.hpp"
#include "testing/alloy_wire.hpp"

namespace td::api::agent::alloy {
namespace {

// Base-128 encoding, low seven bits first, with the high bit set on each byte that has a
// successor. 300 gives 0xac 0x02: 300 & 0x7f is 0x2c, plus 0x80, then 300 >> 7 is 2.
std::string varint(std::uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  // The last byte is pushed outside the loop, so 0 still yields one zero byte rather than an empty
  // string.
  out.push_back(static_cast<char>(v));
  return out;
}
// The field number sits above the three wire-type bits: number 1 with wire 2 gives 0x0a, number 3
// with wire 0 gives 0x18. Going through varint lets numbers above 15 spill into a second byte.
std::string key(std::uint32_t number, int wire) { return varint((number << 3) | wire); }
// Strings and nested messages share this length-prefixed shape, so calls nest from the inside out
// and each outer length counts the finished inner bytes.
std::string bytes_field(std::uint32_t number, std::string_view value) {
  return key(number, 2) + varint(value.size()) + std::string(value);
}
std::string varint_field(std::uint32_t number, std::uint64_t value) {
  return key(number, 0) + varint(value);
}
// Both halves are written even when empty, unlike an encoder that leaves out default values.
std::string entry(std::uint32_t number, std::string_view k, std::string_view v) {
  return bytes_field(number, bytes_field(1, k) + bytes_field(2, v));
}
// EffectiveConfig holding one ConfigMap with one file per body.
std::string effective_config(std::initializer_list<std::string_view> bodies) {
  std::string files;
  // Each file gets the same name, so the tests also show that bodies are joined without regard to
  // the entry's key: two entries named f.alloy both count.
  for (auto body : bodies)
    files += bytes_field(1, bytes_field(1, "f.alloy") + bytes_field(2, bytes_field(1, body)));
  // Field 1 wraps the entries as the ConfigMap, field 6 places the result in a GetConfigRequest,
  // so the returned bytes can be appended straight to a request body.
  return bytes_field(6, bytes_field(1, files));
}

// Zero bytes split into zero fields, so no rule runs and the defaults remain. The two optionals
// must stay absent here, which the decoder keeps apart from a record that is present but empty.
TEST(AlloyMessages, EmptyBodiesDecodeAsEmptyMessages) {
  auto get = decode_get_config_request("");
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(get->id, "");
  EXPECT_EQ(get->hash, "");
  EXPECT_TRUE(get->attributes.empty());
  EXPECT_FALSE(get->remote_config_status);
  EXPECT_FALSE(get->effective_config);
  auto reg = decode_register_collector_request("");
  ASSERT_TRUE(reg.has_value());
  EXPECT_EQ(reg->id, "");
  // With no field 1 the walk falls through to an empty id, which is a success and not an error.
  EXPECT_EQ(decode_unregister_collector_request("").value(), "");
}

TEST(AlloyMessages, GetConfigRequestFieldsDecode) {
  // Field 4 is put before field 2 on purpose: a decoder that merged in input order would end with
  // env as "a". Field 9 has no rule, so its bytes, which are not valid UTF-8, must pass
  // unexamined.
  const std::string body = bytes_field(1, "inst-1") + entry(4, "env", "b") + entry(2, "env", "a") +
                           entry(2, "collector.os", "linux") + bytes_field(3, "abc+tap.x") +
                           bytes_field(9, "\xff\xfe garbage") +
                           bytes_field(5, varint_field(1, 3) + bytes_field(2, "boom")) +
                           effective_config({"a", "b"});
  auto got = decode_get_config_request(body);
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->id, "inst-1");
  EXPECT_EQ(got->hash, "abc+tap.x");
  // Field 4 wins on an equal key, whichever comes first.
  EXPECT_EQ(got->attributes, (CollectorAttributes{{"collector.os", "linux"}, {"env", "b"}}));
  ASSERT_TRUE(got->remote_config_status);
  // The wire value 3 maps to failed through state_of.
  EXPECT_EQ(got->remote_config_status->status, RemoteConfigState::failed);
  EXPECT_EQ(got->remote_config_status->error_message, "boom");
  // The bodies "a" and "b" are joined in input order with no separator.
  EXPECT_EQ(got->effective_config, std::optional<std::string>("ab"));
}

// Each body carries a field 5, if only an empty one, because the loop asserts that a status is
// present. The cases separate two levels: a repeated number inside one status overwrites just that
// member, while a repeated field 5 starts from a fresh record, so the first one's "x" does not
// survive. The fixed32 case passes an explicit length of 4, since its literal contains zero bytes
// that would otherwise end the string.
TEST(AlloyMessages, LaterOccurrencesReplaceWholeRecords) {
  struct Case {
    const char* name;
    std::string body;
    RemoteConfigState status;
    std::string error_message;
    // Empty optional means the field must be absent; an engaged empty string means field 6 came
    // without files.
    std::optional<std::string> effective;
  };
  const std::vector<Case> cases = {
      {"unknown status", bytes_field(5, varint_field(1, 7)), RemoteConfigState::unset, "", {}},
      {"status as fixed32",
       bytes_field(5, key(1, 5) + std::string("\x01\0\0\0", 4)),
       RemoteConfigState::unset,
       "",
       {}},
      {"status twice keeps the second",
       bytes_field(5, varint_field(1, 3) + varint_field(1, 1)),
       RemoteConfigState::applied,
       "",
       {}},
      {"second status replaces the first",
       bytes_field(5, varint_field(1, 3) + bytes_field(2, "x")) +
           bytes_field(5, varint_field(1, 2)),
       RemoteConfigState::applying,
       "",
       {}},
      {"config without files is present and empty", bytes_field(5, "") + bytes_field(6, ""),
       RemoteConfigState::unset, "", std::string()},
      {"last config wins", bytes_field(5, "") + effective_config({"a"}) + effective_config({"z"}),
       RemoteConfigState::unset, "", std::string("z")},
  };
  for (const auto& c : cases) {
    auto got = decode_get_config_request(c.body);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
    ASSERT_TRUE(got->remote_config_status) << c.name;
    EXPECT_EQ(got->remote_config_status->status, c.status) << c.name;
    EXPECT_EQ(got->remote_config_status->error_message, c.error_message) << c.name;
    EXPECT_EQ(got->effective_config, c.effective) << c.name;
  }
}

// Two kinds of failure are mixed here. Wire type 3, the overrun and the cut key break the split
// itself, so they fail even on numbers without a rule: field 9 declares 10 bytes and has 3. The
// others split well and are refused by the rule that reads the field, the deepest one four
// messages down at the file body.
TEST(AlloyMessages, MalformedBodiesFailWithTheReadersText) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"wire type 3 after a valid id", bytes_field(1, "x") + key(7, 3), "wire type 3"},
      {"unknown field running past the end", key(9, 2) + varint(10) + "abc", "truncated field"},
      {"id as a varint", varint_field(1, 5), "expected a string"},
      {"hash not UTF-8", bytes_field(3, "\xff"), "string is not UTF-8"},
      {"attribute entry as a varint", varint_field(2, 1), "expected a message"},
      {"status as a varint", varint_field(5, 1), "expected a message"},
      {"config file body as a varint",
       bytes_field(6, bytes_field(1, bytes_field(1, bytes_field(2, varint_field(1, 1))))),
       "expected a message"},
      {"truncated key", "\x80", "truncated varint"},
  };
  for (const auto& c : cases) {
    auto got = decode_get_config_request(c.body);
    ASSERT_FALSE(got.has_value()) << c.name;
    // Compared whole, because the decoders hand the reader's text on without adding a field name
    // or prefix.
    EXPECT_EQ(got.error(), c.error) << c.name;
  }
  // Number 2 has a rule in this decoder, but the split fails on wire type 4 before any rule runs,
  // so the earlier valid name is not returned either.
  auto reg = decode_register_collector_request(bytes_field(3, "n") + key(2, 4));
  ASSERT_FALSE(reg.has_value());
  EXPECT_EQ(reg.error(), "wire type 4");
}

// As with the configuration request, "late" from field 4 must beat "early" from field 2 although
// it comes first in the body.
TEST(AlloyMessages, RegisterAndUnregisterRequests) {
  auto reg = decode_register_collector_request(bytes_field(1, "i") + bytes_field(3, "host") +
                                               entry(4, "k", "late") + entry(2, "k", "early") +
                                               entry(2, "collector.version", "v1.5.0"));
  ASSERT_TRUE(reg.has_value()) << reg.error();
  EXPECT_EQ(reg->id, "i");
  EXPECT_EQ(reg->name, "host");
  EXPECT_EQ(reg->attributes, (CollectorAttributes{{"collector.version", "v1.5.0"}, {"k", "late"}}));

  // This is the reverse of the other decoders' string fields, where the last occurrence wins.
  EXPECT_EQ(decode_unregister_collector_request(bytes_field(1, "first") + bytes_field(1, "second"))
                .value(),
            "first");
  // Only the first id is read: a bad one fails though a good one follows.
  EXPECT_EQ(decode_unregister_collector_request(varint_field(1, 1) + bytes_field(1, "ok")).error(),
            "expected a string");
}

TEST(AlloyMessages, GetConfigResponseBytes) {
  // 0x18 is field 3 as a varint and 0x01 is true. The empty content and hash add no bytes, not
  // even a key with length 0.
  EXPECT_EQ(encode_get_config_response("", "", true), std::string("\x18\x01"));
  // 0x0a and 0x12 are the keys of fields 1 and 2, each followed by length 1. The letters x and h
  // are not hex digits, so they end the escapes before them; a letter from a to f would be taken
  // into the escape.
  EXPECT_EQ(encode_get_config_response("x", "h", false), std::string("\x0a\x01x\x12\x01h"));
  EXPECT_EQ(encode_get_config_response("", "", false), "");
  // The server's answer reads back with the scanner the agent side uses.
  auto fields = td::alloy::decode_collector_proto_message(
      encode_get_config_response(std::string(300, 'c'), "abc", true));
  ASSERT_TRUE(fields.has_value());
  ASSERT_EQ(fields->size(), 3u);
  EXPECT_EQ((*fields)[0].bytes.size(), 300u);
  EXPECT_EQ((*fields)[1].bytes, "abc");
  EXPECT_EQ((*fields)[2].value, 1u);
}

namespace wire = td::testing::alloy_wire;

// The request is built to yield exactly three series: the unknown field 2 adds none, while the
// series without labels or samples still counts. The version label appears twice to show that the
// later value replaces the earlier one.
TEST(AlloyRemoteWrite, SeriesLabelsAndSamplesDecode) {
  const std::string request =
      wire::series({{"__name__", "alloy_build_info"}, {"version", "v1"}, {"version", "v1.5.1"}},
                   {{1.5, 2000}, {-3, -1}}) +
      varint_field(2, 7) +  // an unknown top-level field
      wire::series({}, {}) +
      // A sample with its value as a varint and its timestamp as a
      // fixed64: both stay 0 and the sample still counts.
      bytes_field(1, bytes_field(2, varint_field(1, 5) + wire::fixed64_field(2, 9)));
  auto decoded = decode_remote_write_request(wire::snappy_literals(request));
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  ASSERT_EQ(decoded->size(), 3u);
  const auto& first = (*decoded)[0];
  EXPECT_EQ(first.labels, (std::map<std::string, std::string>{{"__name__", "alloy_build_info"},
                                                              {"version", "v1.5.1"}}));
  ASSERT_EQ(first.samples.size(), 2u);
  EXPECT_EQ(first.samples[0].value, 1.5);
  EXPECT_EQ(first.samples[0].timestamp, 2000);
  EXPECT_EQ(first.samples[1].value, -3);
  // A varint is unsigned on the wire; the decoder's cast to a signed 64-bit integer is what turns
  // 2^64 - 1 back into -1.
  EXPECT_EQ(first.samples[1].timestamp, -1);
  EXPECT_TRUE((*decoded)[1].labels.empty());
  EXPECT_TRUE((*decoded)[1].samples.empty());
  ASSERT_EQ((*decoded)[2].samples.size(), 1u);
  EXPECT_EQ((*decoded)[2].samples[0].value, 0);
  EXPECT_EQ((*decoded)[2].samples[0].timestamp, 0);

  // A block that unpacks to nothing is a valid request without series. A body of no bytes at all
  // is different: it lacks the block's size prefix and fails, as the next test checks.
  auto empty = decode_remote_write_request(wire::snappy_literals(""));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// The first three cases fail in the snappy step, before any field is split. 16777217 is one byte
// over 16 MiB and is refused on the declared size, as no data follows it. The short block declares
// 5 bytes, but its tag byte 0 announces a literal of one byte, so only "a" comes out. The
// remaining cases unpack well and fail in the message, where one bad field discards the series
// read before it.
TEST(AlloyRemoteWrite, MalformedRequestsFailWithTheReadersText) {
  struct Case {
    const char* what;
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty body", "", "truncated varint"},
      {"declared past the limit", varint(16777217), "decoded size 16777217 exceeds 16777216"},
      {"short block", varint(5) + std::string(1, 0) + "a", "snappy length mismatch"},
      {"series not a message", wire::snappy_literals(varint_field(1, 1)), "expected a message"},
      {"label not a message", wire::snappy_literals(bytes_field(1, varint_field(1, 1))),
       "expected a message"},
      {"sample not a message", wire::snappy_literals(bytes_field(1, varint_field(2, 1))),
       "expected a message"},
      {"label name not a string",
       wire::snappy_literals(bytes_field(1, bytes_field(1, varint_field(1, 1)))),
       "expected a string"},
      {"wire type 3 after a good series",
       wire::snappy_literals(wire::series({{"a", "b"}}, {}) + key(9, 3)), "wire type 3"},
      {"truncated unknown field", wire::snappy_literals(key(9, 2) + varint(10) + "x"),
       "truncated field"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_remote_write_request(c.body);
    ASSERT_FALSE(decoded.has_value()) << c.what;
    EXPECT_EQ(decoded.error(), c.error) << c.what;
  }
}

// The cases pin a case-sensitive match on the start of the value: parameters and longer names such
// as protobuf pass, a missing header does not. What follows is still checked, as a tab is accepted
// while another control byte or a non-ASCII byte is refused.
TEST(AlloyFrame, MediaTypeCheck) {
  const std::vector<std::pair<std::optional<std::string_view>, bool>> cases = {
      {"application/proto", true},
      {"application/protobuf", true},
      {"application/proto; charset=binary", true},
      {"application/proto\tx", true},
      {"Application/proto", false},
      {"application/json", false},
      {"application/prot", false},
      {"", false},
      {std::nullopt, false},
      {"application/proto\x01", false},
      {"application/proto\xc3\xa9", false},
  };
  for (const auto& [value, ok] : cases)
    EXPECT_EQ(is_connect_proto_media_type(value), ok) << value.value_or("(none)");
}

// The expected message is the error's code, a colon and its detail. Several HTTP statuses share
// one Connect code, for example 400, 413 and 422 as invalid_argument, yet the response must keep
// the original HTTP status.
TEST(AlloyFrame, ErrorsBecomeConnectErrors) {
  struct Case {
    ApiError error;
    std::string code;
    std::string message;
  };
  // Built by hand to leave the detail unset, so the expected message falls back to the title.
  ApiError titled;
  titled.status = 404;
  titled.code = "not_found";
  titled.title = "Not Found";
  ApiError retry = make_api_error(429, "tenant.limit_exceeded", "slow down");
  // Set so that the loop's check for a missing retry-after header has a case in which a delay was
  // actually given.
  retry.retry_after = 5;
  const std::vector<Case> cases = {
      {make_api_error(415, "remotecfg.media_type", "m"), "internal", "remotecfg.media_type: m"},
      {make_api_error(500, "x", "d"), "internal", "x: d"},
      {make_api_error(502, "x", "d"), "internal", "x: d"},
      {make_api_error(413, "x", "d"), "invalid_argument", "x: d"},
      {make_api_error(422, "x", "d"), "invalid_argument", "x: d"},
      {make_api_error(400, "x", "d"), "invalid_argument", "x: d"},
      {make_api_error(401, "auth.unauthenticated", "missing or invalid credentials"),
       "unauthenticated", "auth.unauthenticated: missing or invalid credentials"},
      {make_api_error(403, "authz.denied", "d"), "permission_denied", "authz.denied: d"},
      {make_api_error(409, "x", "d"), "already_exists", "x: d"},
      {make_api_error(503, "config.not_rendered", "no config rendered yet"), "unavailable",
       "config.not_rendered: no config rendered yet"},
      {make_internal_error("artifact missing"), "internal", "internal: internal error"},
      {titled, "not_found", "not_found: Not Found"},
      {retry, "resource_exhausted", "tenant.limit_exceeded: slow down"},
  };
  for (const auto& c : cases) {
    const auto status = c.error.status;
    http::Response answer = render_connect_error(c.error);
    EXPECT_EQ(answer.status, status);
    EXPECT_EQ(answer.headers.get("content-type"),
              std::optional<std::string_view>("application/json"));
    EXPECT_FALSE(answer.headers.contains("retry-after"));
    EXPECT_EQ(answer.body, write_connect_error_body({c.code, c.message}));
    // Spelled out beside the writer's own output to fix key order and spacing. The literal does no
    // escaping, so a new case whose message holds a quote or backslash would not fit it.
    EXPECT_EQ(answer.body, R"({"code":")" + c.code + R"(","message":")" + c.message + R"("})");
  }
  auto empty = empty_json_object_response();
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "{}");
  // An empty body is a valid answer here, since a protobuf message with only default values
  // encodes to zero bytes.
  auto success = make_connect_success_response({});
  EXPECT_EQ(success.status, 200);
  EXPECT_EQ(success.body, "");
  EXPECT_EQ(success.headers.get("content-type"),
            std::optional<std::string_view>("application/proto"));
  EXPECT_EQ(success.headers.get("cache-control"), std::optional<std::string_view>("no-store"));
}

// Only the part before the plus sign is read as hex, in either case. No digits at all gives empty
// bytes, which is distinct from the nullopt for an odd count or a non-hex character.
TEST(AlloyGetConfigPieces, HashTexts) {
  EXPECT_EQ(decode_alloy_hash_hex("0aFF"), (core::Bytes{0x0a, 0xff}));
  EXPECT_EQ(decode_alloy_hash_hex("0aff+tap.123"), (core::Bytes{0x0a, 0xff}));
  EXPECT_EQ(decode_alloy_hash_hex(""), core::Bytes{});
  EXPECT_EQ(decode_alloy_hash_hex("+tap"), core::Bytes{});
  EXPECT_EQ(decode_alloy_hash_hex("abc"), std::nullopt);
  EXPECT_EQ(decode_alloy_hash_hex("zz"), std::nullopt);
  EXPECT_EQ(alloy_served_hash_text(core::Bytes{0xab, 0x01}, "+tap.s"), "ab01+tap.s");
  // Without a hash there is no text at all; the suffix is not served alone.
  EXPECT_EQ(alloy_served_hash_text(std::nullopt, "+tap.s"), std::nullopt);
}

TEST(AlloyGetConfigPieces, TapSessions) {
  // Anything but a signed 64-bit integer reads as 0, including 10.0, which parses as a double.
  // Larger values are cut to 32 bits: 4294967306 is 2^32 + 10 and leaves 10, while 2^63 - 1 leaves
  // 32 one bits, which is -1. One more, 2^63, no longer fits int64, so Boost.JSON holds it as
  // unsigned and the result is 0.
  const std::vector<std::pair<const char*, std::int32_t>> max_events = {
      {R"({"max_events":10})", 10},
      {R"({})", 0},
      {R"({"max_events":"10"})", 0},
      {R"({"max_events":10.0})", 0},
      {R"({"max_events":-3})", -3},
      {R"({"max_events":4294967306})", 10},  // the low 32 bits
      {R"({"max_events":9223372036854775807})", -1},
      {R"({"max_events":9223372036854775808})", 0},
  };
  for (const auto& [body, want] : max_events)
    EXPECT_EQ(read_tap_max_events(boost::json::parse(body)), want) << body;

  store::AgentSessionRecord session;
  session.body = boost::json::parse(R"({"max_events":10,"points":["a","b"]})");
  EXPECT_TRUE(tap_session_wants_samples(session));
  // The limit is exclusive: with max_events at 10, a count of 10 means the session is full.
  session.sample_count = 10;
  EXPECT_FALSE(tap_session_wants_samples(session));
  session.sample_count = 0;
  // A missing max_events reads as 0, so the session wants nothing even with a count of 0.
  session.body = boost::json::parse(R"({"points":["a"]})");
  EXPECT_FALSE(tap_session_wants_samples(session));
  EXPECT_FALSE(tap_session_wants_samples(std::nullopt));

  // No session gives nullopt, whereas a session with missing or unusable points gives an empty
  // list; callers can tell the two apart.
  EXPECT_EQ(alloy_tap_points(std::nullopt), std::nullopt);
  session.body = boost::json::parse(R"({"points":["a","b"]})");
  EXPECT_EQ(alloy_tap_points(session), (std::vector<std::string>{"a", "b"}));
  // One element that is not a string voids the whole list, so the valid "a" is not kept.
  session.body = boost::json::parse(R"({"points":["a",1]})");
  EXPECT_EQ(alloy_tap_points(session), std::vector<std::string>{});
  session.body = boost::json::parse(R"({})");
  EXPECT_EQ(alloy_tap_points(session), std::vector<std::string>{});
}

// The system name must match in full but in any letter case: windows10 gets the other paths, as
// does an unknown system. The Windows paths are expected with forward slashes.
TEST(AlloyGetConfigPieces, IdentityPathsFollowTheHostSystem) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"windows", true},    {"WINDOWS", true}, {"Windows", true},
      {"windows10", false}, {"linux", false},  {std::nullopt, false},
  };
  for (const auto& [os, windows] : cases) {
    const auto paths = alloy_identity_paths(os);
    EXPECT_EQ(paths.cert_file, windows ? "C:/ProgramData/Taldrin/alloy/identity/cert.pem"
                                       : "/etc/alloy/taldrin/cert.pem")
        << os.value_or("(none)");
    EXPECT_EQ(paths.key_file, windows ? "C:/ProgramData/Taldrin/alloy/identity/key.pem"
                                      : "/etc/alloy/taldrin/key.pem");
  }
}

}  // namespace
}  // namespace td::api::agent::alloy
