/*
 * Reads host request bodies and writes the result back as JSON, so one expected string shows both
 * what was accepted and how it was understood. A refused body gives `refused: ` and the reason
 * instead. Where the written form alone is not enough, as with the three states of an owner, the
 * members are compared directly. The answer record at the end is only written.
 */
#include "td-core/api/hosts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "td-core/record/core.hpp"
#include "testing/api_records.hpp"

namespace td::api {
namespace {

using testing::json_value;
using testing::read_body;

// A body and what `read_body` makes of it: the record written again, or the refusal.
struct Case {
  std::string_view body;
  std::string outcome;
};

TEST(HostRecords, HostPatch) {
  // The outcome of an empty patch. Unset `kind` and `availability` are written as null, but
  // `owner` has no key, because for it null would mean something else than absent.
  const std::string none = R"({"kind":null,"availability":null,"manual_labels":{}})";
  // In array form `kind` and `availability` need their places even though they may be null, while
  // `owner` and `manual_labels` may be cut off the end. So two elements read and one is refused.
  // `manual_labels` is defaulted only when absent; an explicit null is refused. Label edits come
  // out in key order, so `tier`, `env` in the body is written as `env`, `tier`.
  const Case cases[] = {
      {"{}", none},
      {R"({"owner":"ops"})",
       R"({"kind":null,"availability":null,"owner":"ops","manual_labels":{}})"},
      {R"({"kind":"pod","availability":"intermittent","manual_labels":{"tier":null,"env":"prod"}})",
       R"({"kind":"pod","availability":"intermittent","manual_labels":{"env":"prod","tier":null}})"},
      {R"(["server","always_on"])",
       R"({"kind":"server","availability":"always_on","manual_labels":{}})"},
      {R"(["server","always_on",null,{"a":"1"}])",
       R"({"kind":"server","availability":"always_on","owner":null,"manual_labels":{"a":"1"}})"},
      {R"(["server"])", "refused: invalid length 1, expected struct HostPatch with 4 elements"},
      {R"({"owner":"ops","labels":{}})",
       "refused: unknown field `labels`, expected one of `kind`, `availability`, `owner`, "
       "`manual_labels`"},
      // Strict: the unknown key stops the read before a bad value after it.
      {R"({"labels":{},"kind":"vm"})",
       "refused: unknown field `labels`, expected one of `kind`, `availability`, `owner`, "
       "`manual_labels`"},
      {R"({"manual_labels":null})",
       "refused: manual_labels: invalid type: unit value, expected a map"},
      {R"({"manual_labels":["env"]})",
       "refused: manual_labels: invalid type: sequence, expected a map"},
      {R"({"manual_labels":{"env":3}})",
       "refused: manual_labels.env: invalid type: integer `3`, expected a string"},
      {R"({"owner":5})", "refused: owner: invalid type: integer `5`, expected a string"},
      {R"({"kind":"vm"})",
       "refused: kind: unknown variant `vm`, expected one of `server`, `client`, `pod`"},
      {R"({"availability":"sometimes"})",
       "refused: availability: unknown variant `sometimes`, expected `always_on` or "
       "`intermittent`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_body<HostPatch>(c.body), c.outcome) << c.body;

  // An owner given as null clears it; an absent one leaves it.
  struct OwnerCase {
    // The owner is compared as a `Tristate`, so that absent, null and set stay three distinct
    // outcomes.
    std::string_view body;
    core::Tristate<std::string> owner;
  };
  // The array rows show how length decides: `[null,null]` ends before the owner and leaves it
  // absent, while a third null is an owner given as null.
  const OwnerCase owners[] = {
      {"{}", {}},
      {R"({"owner":null})", core::Tristate<std::string>::null()},
      {R"({"owner":"ops"})", core::Tristate<std::string>::of("ops")},
      {R"([null,null])", {}},
      {R"([null,null,null])", core::Tristate<std::string>::null()},
      {R"([null,null,"ops"])", core::Tristate<std::string>::of("ops")},
  };
  for (const auto& c : owners) {
    auto r = core::from_json<HostPatch>(json_value(c.body));
    // Stops the test on a refused body, since the next line reads through the result.
    ASSERT_TRUE(r.has_value()) << c.body;
    EXPECT_EQ(r->owner, c.owner) << c.body;
  }
  auto labels =
      core::from_json<HostPatch>(json_value(R"({"manual_labels":{"tier":null,"env":"prod"}})"));
  ASSERT_TRUE(labels.has_value());
  // The null edit for `tier` must survive as an entry without a value. If the reader dropped it, a
  // request to remove the label would look like one that never mentioned it.
  EXPECT_EQ(labels->manual_labels,
            (LabelEdits{{"env", std::optional<std::string>("prod")}, {"tier", std::nullopt}}));
}

TEST(HostRecords, OwnerChangeAndBulk) {
  // Here the owner is a plain optional, so absent and null are the same and both are written as
  // null. For the same reason the array form may not leave it out: `["env=prod"]` is refused, and
  // `["env=prod",null]` reads.
  const Case owner_changes[] = {
      {R"({"selector":"env=prod"})", R"({"selector":"env=prod","owner":null})"},
      {R"({"selector":"env=prod","owner":null})", R"({"selector":"env=prod","owner":null})"},
      {R"({"selector":"env=prod","owner":"ops"})", R"({"selector":"env=prod","owner":"ops"})"},
      {R"({"owner":"ops"})", "refused: missing field `selector`"},
      {R"({"selector":"env=prod","team":"ops"})",
       "refused: unknown field `team`, expected `selector` or `owner`"},
      {R"({"selector":{"matchLabels":{}}})",
       "refused: selector: invalid type: map, expected a string"},
      {R"(["env=prod"])", "refused: invalid length 1, expected struct OwnerChange with 2 elements"},
      {R"(["env=prod",null])", R"({"selector":"env=prod","owner":null})"},
  };
  for (const auto& c : owner_changes) {
    EXPECT_EQ(read_body<OwnerChange>(c.body), c.outcome) << c.body;
  }

  // Ids are accepted in upper case and written in lower case. A bad id is named by its position,
  // `ids[0]`. An empty id list reads, but a missing one is refused. `manual_labels` is optional
  // for both actions, also in array form, where two of the three elements are enough.
  const Case bulks[] = {
      {R"({"action":"forget","ids":[]})", R"({"action":"forget","ids":[],"manual_labels":{}})"},
      {R"({"action":"labels","ids":["0190A5E0-1234-7ABC-8DEF-0123456789AB"],)"
       R"("manual_labels":{"b":null,"a":"x"}})",
       R"({"action":"labels","ids":["0190a5e0-1234-7abc-8def-0123456789ab"],)"
       R"("manual_labels":{"a":"x","b":null}})"},
      {R"({"ids":[]})", "refused: missing field `action`"},
      {R"({"action":"labels"})", "refused: missing field `ids`"},
      {R"({})", "refused: missing field `action`"},
      {R"({"action":"labels","ids":["not-a-uuid"]})",
       R"(refused: ids[0]: invalid value: string "not-a-uuid", expected a formatted UUID string)"},
      {R"({"action":"delete","ids":[]})",
       "refused: action: unknown variant `delete`, expected `labels` or `forget`"},
      {R"({"action":"forget","ids":[],"reason":"x"})",
       "refused: unknown field `reason`, expected one of `action`, `ids`, `manual_labels`"},
      {R"(["forget",[]])", R"({"action":"forget","ids":[],"manual_labels":{}})"},
      {R"(["forget"])", "refused: invalid length 1, expected struct HostBulk with 3 elements"},
  };
  for (const auto& c : bulks) EXPECT_EQ(read_body<HostBulk>(c.body), c.outcome) << c.body;

  // With no changed hosts the key stays and holds an empty array, so clients can always iterate
  // it.
  EXPECT_EQ(core::to_json(OwnersChanged{}), R"({"hosts":[]})");
  EXPECT_EQ(core::to_json(OwnersChanged{{"web-1", "web-2"}}), R"({"hosts":["web-1","web-2"]})");
}

}  // namespace
}  // namespace td::api
