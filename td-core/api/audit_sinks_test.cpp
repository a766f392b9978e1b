/*
 * Checks how bodies that create a sink are read, how a sink and a platform audit event are
 * written, and how the lag behaves at its limits. Reading is driven by a table of bodies and
 * outcomes, while the written views are compared as whole texts, so key order and the choice
 * between null and a left-out key are fixed too. The lag is tested both inside a view and on its
 * own.
 */
#include "td-core/api/audit_sinks.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>

#include "td-core/record/core.hpp"
#include "testing/api_records.hpp"

namespace td::api {
namespace {

using testing::json_value;
using testing::read_body;

TEST(AuditSinkRecords, SinkCreate) {
  struct Case {
    std::string_view body;
    // Either the record written back as JSON, with absent members as null, or `refused: ` and the
    // detail.
    std::string outcome;
  };
  // A null `config` is a value and is kept, while a missing one is refused. With both members
  // missing, `kind` is named, being first in describe() order. Reading sets no range on
  // `start_after_seq`, so -1 passes. No field here is marked defaulted(), so an array must give
  // all four elements: `["syslog",{}]` fails at index 2, although an object may leave `credential`
  // out.
  const Case cases[] = {
      {R"({"kind":"webhook","config":{"url":"https://siem.example/in"}})",
       R"({"kind":"webhook","config":{"url":"https://siem.example/in"},"credential":null,)"
       R"("start_after_seq":null})"},
      {R"({"kind":"syslog","config":null})",
       R"({"kind":"syslog","config":null,"credential":null,"start_after_seq":null})"},
      {R"({"kind":"webhook","config":{"url":"u"},"credential":"Bearer t","start_after_seq":-1})",
       R"({"kind":"webhook","config":{"url":"u"},"credential":"Bearer t","start_after_seq":-1})"},
      {R"({"kind":"webhook","config":{},"credential":null})",
       R"({"kind":"webhook","config":{},"credential":null,"start_after_seq":null})"},
      {R"({"kind":"webhook"})", "refused: missing field `config`"},
      {R"({"config":{}})", "refused: missing field `kind`"},
      {"{}", "refused: missing field `kind`"},
      {R"({"kind":"kafka","config":{}})",
       "refused: kind: unknown variant `kafka`, expected `syslog` or `webhook`"},
      {R"({"kind":3,"config":{}})",
       "refused: kind: invalid type: integer `3`, expected a string"},
      {R"({"kind":{"syslog":null},"config":{}})",
       "refused: kind: invalid type: map, expected a string"},
      {R"({"kind":"syslog","config":{"address":"a"},"start_after_seq":"5"})",
       R"(refused: start_after_seq: invalid type: string "5", expected i64)"},
      {R"({"kind":"syslog","config":{},"tls":true})",
       "refused: unknown field `tls`, expected one of `kind`, `config`, `credential`, "
       "`start_after_seq`"},
      {R"(["syslog",{}])", "refused: invalid length 2, expected struct SinkCreate with 4 elements"},
      {R"(["syslog",{},null,7])",
       R"({"kind":"syslog","config":{},"credential":null,"start_after_seq":7})"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_body<SinkCreate>(c.body), c.outcome) << c.body;
}

TEST(AuditSinkRecords, ViewsAndLag) {
  auto id = *core::Uuid::parse("0190a5e0-1234-7abc-8def-0123456789ab");
  auto at = *core::parse_rfc3339("2026-03-01T08:00:00Z");
  // The values follow the member order of AuditSink: 40 is the cursor, and the lag is 42 - 40 = 2.
  AuditSink sink{id,
                 AuditSinkKind::webhook,
                 json_value(R"({"url":"https://siem.example/in"})"),
                 true,
                 40,
                 audit_sink_lag(42, 40),
                 std::nullopt,
                 std::nullopt,
                 at};
  EXPECT_EQ(core::to_json(sink),
            R"({"id":"0190a5e0-1234-7abc-8def-0123456789ab","kind":"webhook",)"
            R"("config":{"url":"https://siem.example/in"},"credential_set":true,"cursor_seq":40,)"
            R"("lag":2,"last_attempt_at":null,"last_error":null,)"
            R"("created_at":"2026-03-01T08:00:00Z"})");

  struct LagCase {
    std::int64_t head, cursor, lag;
  };
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  // A cursor ahead of the head gives 0, not -5. A negative cursor adds to the distance: 5 - (-1) =
  // 6. From 0 to max the difference just fits, while from -5 it would overflow, so the result
  // stays at max.
  const LagCase lags[] = {{42, 40, 2}, {40, 40, 0},   {40, 45, 0},   {0, 0, 0},
                          {5, -1, 6},  {max, 0, max}, {max, -5, max}};
  for (const auto& c : lags) {
    EXPECT_EQ(audit_sink_lag(c.head, c.cursor), c.lag) << c.head << " " << c.cursor;
  }

  // Sets only the members that are not optional, so the first text shows how all five optional
  // ones are written when absent.
  PlatformAuditEvent event;
  event.id = 9;
  event.ts = at;
  event.actor_kind = "system";
  event.action = "tenant.create";
  event.object_kind = "tenant";
  event.object_id = "acme";
  event.details = json_value(R"({"slug":"acme"})");
  event.hash = "ab12";
  // Without an actor name the key is left out; the other absent values are null.
  EXPECT_EQ(core::to_json(event),
            R"({"id":9,"ts":"2026-03-01T08:00:00Z","actor_kind":"system","actor_id":null,)"
            R"("action":"tenant.create","object_kind":"tenant","object_id":"acme",)"
            R"("tenant_id":null,"request_id":null,"source_ip":null,"details":{"slug":"acme"},)"
            R"("hash":"ab12"})");
  // With the optional members filled, `actor_name` appears between `actor_id` and `action`: the
  // place comes from describe(), not from the order of these assignments.
  event.actor_kind = "user";
  event.actor_id = "u-1";
  event.actor_name = "Ann";
  event.tenant_id = id;
  event.request_id = "r-1";
  event.source_ip = "192.0.2.1";
  EXPECT_EQ(core::to_json(event),
            R"({"id":9,"ts":"2026-03-01T08:00:00Z","actor_kind":"user","actor_id":"u-1",)"
            R"("actor_name":"Ann","action":"tenant.create","object_kind":"tenant",)"
            R"("object_id":"acme","tenant_id":"0190a5e0-1234-7abc-8def-0123456789ab",)"
            R"("request_id":"r-1","source_ip":"192.0.2.1","details":{"slug":"acme"},)"
            R"("hash":"ab12"})");
}

}  // namespace
}  // namespace td::api
