/*
 * Pins how the assistant records are read from JSON and written to it, down to the refusal texts
 * and the key order. Accepted bodies go through json_value and from_json and are checked member by
 * member; refused ones sit in tables and go through refusal, whose result must equal the expected
 * detail. The request records are read both as objects and as arrays that list the members in
 * describe() order. A change to a field's name, order or default therefore shows up here.
 */
#include "td-core/api/assistant.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "td-core/json_read.hpp"
#include "td-core/json_write.hpp"
#include "td-core/record/core.hpp"
#include "testing/api_records.hpp"

namespace td::api {
namespace {

using testing::json_value;
using testing::refusal;

// A body to refuse and the exact detail expected. The views point at string literals, which
// outlive the tables.
struct Case {
  std::string_view body;
  std::string_view detail;
};

TEST(ProvidersInRead, AcceptedBodies) {
  // An empty list is a valid configuration, unlike a missing `items`, which is refused below.
  auto none = core::from_json<ProvidersIn>(json_value(R"({"items":[]})"));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->items.empty());

  auto r = core::from_json<ProvidersIn>(json_value(
      R"({"items":[{"name":"p","kind":"anthropic","base_url":"https://api","api_key":null,)"
      R"("models":[{"id":"m1"},{"id":"m2","display_name":"M","context_window":200000,)"
      R"("max_output_tokens":8192,"protocol":"messages","thinking":"high","images":true}]},)"
      R"({"name":"q","kind":"openai-compatible","base_url":"b","api_key":"sk","api_key_set":true,)"
      R"("models":[],"enabled":false}]})"));
  // An ASSERT, since the lines below dereference `r`; the streamed error is evaluated only on
  // failure, when there is one.
  ASSERT_TRUE(r.has_value()) << r.error().detail();
  ASSERT_EQ(r->items.size(), 2u);
  const auto& p = r->items[0];
  EXPECT_EQ(p.kind, ProviderKind::anthropic);
  EXPECT_FALSE(p.api_key.has_value());  // keeps the stored key
  EXPECT_FALSE(p.api_key_set.has_value());
  // An optional bool keeps "left out" apart from false, which the second provider sends.
  EXPECT_FALSE(p.enabled.has_value());
  const auto& bare = p.models[0];
  // One optional with a value makes the whole expression true and fails the check.
  EXPECT_FALSE(bare.display_name || bare.context_window || bare.max_output_tokens ||
               bare.protocol || bare.thinking);
  EXPECT_FALSE(bare.images);
  EXPECT_EQ(p.models[1].protocol, ModelProtocol::messages);
  EXPECT_EQ(p.models[1].context_window, 200000);
  EXPECT_TRUE(p.models[1].images);
  EXPECT_EQ(r->items[1].kind, ProviderKind::openai_compatible);
  EXPECT_EQ(r->items[1].api_key, "sk");
  EXPECT_EQ(r->items[1].enabled, false);

  // Array forms: a model may leave out `images`; a provider may leave out
  // `api_key_set`, which then leaves `models` missing.
  auto model = core::from_json<ProvidersIn>(json_value(
      R"({"items":[["p","anthropic","b",null,null,[["m",null,null,null,"auto",null]],null]]})"));
  // The provider gives all seven elements, with null for `api_key`, `api_key_set` and `enabled`.
  // The model gives six, up to `thinking`, so `images` takes its default.
  ASSERT_TRUE(model.has_value()) << model.error().detail();
  EXPECT_EQ(model->items[0].models[0].protocol, ModelProtocol::auto_);
}

TEST(ProvidersInRead, RefusalsNameTheirDepth) {
  // The path in front of a detail grows with the depth: none at the top, `items[0]` for a
  // provider, `items[0].models[0].context_window` for a value in a model. When several members are
  // missing, the first in describe() order is named, so a provider with only `kind` lacks `name`.
  // In array form the length is the index of the first element that could not be filled: four
  // elements report 5, since `api_key_set` at index 4 may be absent and `models` at 5 may not.
  const Case cases[] = {
      {R"({})", "missing field `items`"},
      {R"({"items":[{"name":"p","kind":"anthropic","base_url":"b"}]})",
       "items[0]: missing field `models`"},
      {R"({"items":[{"kind":"anthropic"}]})", "items[0]: missing field `name`"},
      {R"({"items":[{"name":"p","base_url":"b","models":[]}]})", "items[0]: missing field `kind`"},
      {R"({"items":[{"name":"p","kind":"openai","base_url":"b","models":[]}]})",
       "items[0].kind: unknown variant `openai`, expected `openai-compatible` or `anthropic`"},
      {R"({"items":[{"name":"p","kind":"anthropic","base_url":"b","models":[{"id":"m","context_window":"128k"}]}]})",
       R"(items[0].models[0].context_window: invalid type: string "128k", expected i64)"},
      {R"({"items":[{"name":"p","kind":"anthropic","base_url":"b","models":[{"id":"m","vision":true}]}]})",
       "items[0].models[0]: unknown field `vision`, expected one of `id`, `display_name`, "
       "`context_window`, `max_output_tokens`, `protocol`, `thinking`, `images`"},
      {R"({"items":[{"name":"p","kind":"anthropic","base_url":"b","models":[{"id":"m","protocol":"chat"}]}]})",
       "items[0].models[0].protocol: unknown variant `chat`, expected one of `auto`, "
       "`chat-completions`, `responses`, `messages`"},
      {R"({"items":[{"name":"p","kind":"anthropic","base_url":"b","models":[{"id":"m","images":null}]}]})",
       "items[0].models[0].images: invalid type: unit value, expected a boolean"},
      {R"({"items":[{"name":"p","kind":"anthropic","base_url":"b","models":[],"key":"k"}]})",
       "items[0]: unknown field `key`, expected one of `name`, `kind`, `base_url`, `api_key`, "
       "`api_key_set`, `models`, `enabled`"},
      {R"({"items":[["p","anthropic","b",null]]})",
       "items[0]: invalid length 5, expected struct ProviderIn with 7 elements"},
      {R"({"items":[{"name":"p","kind":"anthropic","base_url":"b","models":[["m"]]}]})",
       "items[0].models[0]: invalid length 1, expected struct ModelApi with 7 elements"},
      {R"({"items":{}})", "items: invalid type: map, expected a sequence"},
      {R"([])", "invalid length 0, expected struct ProvidersIn with 1 element"},
  };
  // The body is streamed to tell which case failed, and EXPECT lets the remaining cases run.
  for (const auto& c : cases) EXPECT_EQ(refusal<ProvidersIn>(c.body), c.detail) << c.body;
}

TEST(CommitInRead, RowsAndPayloads) {
  // A null title is read as none, just like one left out.
  auto r = core::from_json<CommitIn>(
      json_value(R"({"epoch":3,"seq":10,"digest":"d","rows":[],"title":null})"));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->rows.empty());
  EXPECT_FALSE(r->title.has_value());

  // The payloads are an object, a null and an array. The third row is itself in array form, so its
  // `[1]` is the payload.
  auto rows = core::from_json<CommitIn>(
      json_value(R"({"epoch":1,"seq":2,"digest":"d","title":"T","rows":[{"payload":{"b":1,"a":2}},)"
                 R"({"key":"k","replace":true,"payload":null},["k2",false,[1]]]})"));
  ASSERT_TRUE(rows.has_value()) << rows.error().detail();
  ASSERT_EQ(rows->rows.size(), 3u);
  // The payload is kept as sent, key order included.
  EXPECT_EQ(core::to_json_text(rows->rows[0].payload), R"({"b":1,"a":2})");
  EXPECT_FALSE(rows->rows[0].key.has_value());
  EXPECT_FALSE(rows->rows[0].replace);
  // Null is a payload in its own right; only leaving the key out is refused, as the table below
  // shows.
  EXPECT_TRUE(rows->rows[1].payload.is_null());
  EXPECT_TRUE(rows->rows[1].replace);
  EXPECT_EQ(rows->rows[2].key, "k2");

  // The null in last place is needed: the same array without it is refused at the end of the
  // table.
  auto positional = core::from_json<CommitIn>(json_value(R"([1,2,"d",[],null])"));
  ASSERT_TRUE(positional.has_value());

  // Strictness holds per record: `seq` belongs to the commit, yet inside a row it is an unknown
  // field. The row `["k"]` reports length 2, since `replace` at index 1 has a default and
  // `payload` at index 2 has none. An epoch of 1.5 is refused, not cut to 1.
  const Case cases[] = {
      {R"({"epoch":1,"seq":2,"rows":[]})", "missing field `digest`"},
      {R"({"seq":2,"digest":"d","rows":[]})", "missing field `epoch`"},
      {R"({"epoch":1,"digest":"d","rows":[]})", "missing field `seq`"},
      {R"({"epoch":1,"seq":2,"digest":"d"})", "missing field `rows`"},
      {R"({"epoch":1,"seq":2,"digest":"d","rows":[{"key":"a"}]})",
       "rows[0]: missing field `payload`"},
      {R"({"epoch":1,"seq":2,"digest":"d","rows":[{"payload":1,"replace":"yes"}]})",
       R"(rows[0].replace: invalid type: string "yes", expected a boolean)"},
      {R"({"epoch":1,"seq":2,"digest":"d","rows":[{"payload":1,"seq":1}]})",
       "rows[0]: unknown field `seq`, expected one of `key`, `replace`, `payload`"},
      {R"({"epoch":1,"seq":2,"digest":"d","rows":[["k"]]})",
       "rows[0]: invalid length 2, expected struct RowIn with 3 elements"},
      {R"({"epoch":1.5,"seq":2,"digest":"d","rows":[]})",
       "epoch: invalid type: floating point `1.5`, expected i64"},
      {R"({"epoch":1,"seq":2,"digest":"d","rows":[],"name":"x"})",
       "unknown field `name`, expected one of `epoch`, `seq`, `digest`, `rows`, `title`"},
      {R"([1,2,"d",[]])", "invalid length 4, expected struct CommitIn with 5 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal<CommitIn>(c.body), c.detail) << c.body;
}

TEST(ChatAnswersWrite, KeysInOrderWithNullDigest) {
  // Aggregate initialization follows the member order of ChatSummary, so moving a member changes
  // what these values mean. The parse results are dereferenced unchecked, so the literals must
  // stay valid.
  ChatSummary chat{*core::parse_uuid_any_form("0190a5e0-1234-7abc-8def-0123456789ab"), "",
                   *core::parse_rfc3339("2026-01-02T03:04:05Z"),
                   *core::parse_rfc3339("2026-01-02T03:04:06.5Z"), 0};
  // The empty title and the zero size are still written. A whole second has no fraction, and half
  // a second is written as `.5` without padding.
  EXPECT_EQ(core::to_json(chat),
            R"({"id":"0190a5e0-1234-7abc-8def-0123456789ab","title":"",)"
            R"("created_at":"2026-01-02T03:04:05Z","updated_at":"2026-01-02T03:04:06.5Z",)"
            R"("stored_bytes":0})");
  OpenedChat opened{chat, 4, 0, std::nullopt};
  // The nested chat must be written exactly as it is on its own. The absent digest is null, not
  // left out, because its field is not marked omit_absent().
  EXPECT_EQ(core::to_json(opened),
            R"({"chat":)" + core::to_json(chat) + R"(,"epoch":4,"last_seq":0,"last_digest":null})");
  opened.last_digest = "abc";
  EXPECT_EQ(core::to_json_value(opened).as_object().at("last_digest"), "abc");
  EXPECT_EQ(core::to_json(Committed{11, chat.updated_at}),
            R"({"seq":11,"updated_at":"2026-01-02T03:04:06.5Z"})");
}

}  // namespace
}  // namespace td::api
