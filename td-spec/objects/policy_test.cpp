/*
 * Exercises the window functions and the record forms of Window, RolloutPolicy and ApprovalPolicy.
 * The window tests build values directly and probe instants given in UTC, mostly one minute either
 * side of a boundary. The record tests read TOML or JSON text, compare the fields, write the value
 * back as JSON and compare the exact string, so key order and omitted defaults are pinned too.
 * Refusal tests compare whole messages, including the path to the faulty element, so a change of
 * wording or of checking order shows up here.
 */
#include "td-spec/objects/policy.hpp"

#include <date/date.h>
#include <gtest/gtest.h>

#include "td-core/json_read.hpp"
#include "td-core/record/toml.hpp"
#include "td-core/toml_library.hpp"
#include "testing/spec_text.hpp"

namespace td::spec {
namespace {

using namespace std::chrono_literals;

using td::testing::read_json_text;
using td::testing::read_toml;

// Gives the error detail of a failed read, or an empty string when the read succeeds, so a text
// that is wrongly accepted shows up as a mismatch with the expected message.
template <class T>
std::string refusal(std::string_view text) {
  auto r = read_toml<T>(text);
  return r ? std::string() : r.error().spec_detail();
}

// Fills the fields without checking them, which lets the tests build windows that validate_window
// refuses.
Window window(std::vector<std::string> days, std::string from, std::string to,
              std::string zone = "UTC") {
  return Window{std::move(days), std::move(from), std::move(to), std::move(zone)};
}

// 2026-03-02 is a Monday.
std::chrono::sys_time<std::chrono::nanoseconds> at(date::year_month_day day,
                                                   std::chrono::minutes time) {
  // A sys_days value is midnight UTC, so the time passed in is UTC too, whatever zone the window
  // under test names.
  return date::sys_days{day} + time;
}
constexpr auto kMonday = date::year{2026} / 3 / 2;
constexpr auto kTuesday = date::year{2026} / 3 / 3;
constexpr auto kSunday = date::year{2026} / 3 / 1;

TEST(TimeOfDay, ParsesFiveByteHoursAndMinutes) {
  // The last two entries pin the sign handling: a sign counts towards the five bytes, so "+9:30"
  // is 9 * 60 + 30 = 570, and "-0:00" passes because minus zero is not below zero.
  const std::pair<std::string_view, int> good[] = {
      {"09:30", 570}, {"00:00", 0}, {"23:59", 1439}, {"+9:30", 570}, {"-0:00", 0}};
  for (const auto& [text, minutes] : good) {
    auto r = parse_time_of_day(text);
    ASSERT_TRUE(r.has_value()) << text;
    EXPECT_EQ(*r, minutes) << text;
  }
  // The texts fail at different checks. "9:30" has only four bytes, "0930" has no colon, "+:30"
  // has a sign without digits, and "09:30:00" leaves "30:00" as its minutes, where the second
  // colon is not a digit. "09:-5" and "-1:00" have the right length and parse as numbers, but are
  // below zero.
  for (std::string_view text : {"9:30", "24:00", "12:60", "09:30:00", "0930", "", ":", "+:30",
                                "09:-5", "0x:10", "09: 5", "-1:00"}) {
    auto r = parse_time_of_day(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message, std::string(text) + " is not HH:MM");
  }
}

// Several cases carry later faults as well, which fixes the order of the checks: days, then from,
// then to, then the zone. The first has four faults and reports only the empty days; a zone error
// appears only once both times parse.
TEST(WindowCheck, ReportsTheFirstProblem) {
  const std::pair<Window, std::string> cases[] = {
      {window({}, "9:00", "x", "Mars/Olympus"), "days is empty"},
      {window({"mon", "Mon"}, "09:00", "10:00"), "day Mon is not one of mon \u2026 sun"},
      {window({"monday"}, "09:00", "10:00"), "day monday is not one of mon \u2026 sun"},
      {window({"sat"}, "9:00", "10:00", "Mars/Olympus"), "9:00 is not HH:MM"},
      {window({"sat"}, "09:00", "24:00", "Mars/Olympus"), "24:00 is not HH:MM"},
      {window({"sat"}, "09:00", "10:00", "Mars/Olympus"), "unknown time zone Mars/Olympus"},
  };
  for (const auto& [w, message] : cases) {
    auto r = validate_window(w);
    ASSERT_FALSE(r.has_value()) << message;
    EXPECT_EQ(r.error().message, message);
  }
  // A closing time earlier than the opening time is valid, since it means the window runs past
  // midnight.
  EXPECT_TRUE(
      validate_window(window({"mon", "sun"}, "23:00", "00:00", "Europe/Berlin")).has_value());
}

TEST(WindowContains, WindowInsideOneDay) {
  auto w = window({"mon"}, "09:00", "17:00");
  EXPECT_FALSE(window_contains(w, at(kMonday, 8h + 59min)));
  EXPECT_TRUE(window_contains(w, at(kMonday, 9h)));
  // Seconds and fractions are dropped before comparing: this is minute 1019, below the closing
  // minute 1020.
  EXPECT_TRUE(window_contains(w, at(kMonday, 16h + 59min) + 59s + 999ms));
  EXPECT_FALSE(window_contains(w, at(kMonday, 17h)));
  EXPECT_FALSE(window_contains(w, at(kTuesday, 10h)));
}

TEST(WindowContains, WindowPastMidnight) {
  auto w = window({"mon"}, "22:00", "06:00");
  EXPECT_TRUE(window_contains(w, at(kMonday, 23h)));
  // The window opened on Monday at minute 1320. On Tuesday, minute 359 is still below the closing
  // minute 360, and Monday is listed as yesterday.
  EXPECT_TRUE(window_contains(w, at(kTuesday, 5h + 59min)));
  EXPECT_FALSE(window_contains(w, at(kTuesday, 6h)));
  EXPECT_FALSE(window_contains(w, at(kMonday, 21h + 59min)));
  // The hour fits, as minute 1380 is past the opening at 1320, but Sunday is not listed and
  // neither is the Saturday before it.
  EXPECT_FALSE(window_contains(w, at(kSunday, 23h)));
  // Monday's early hours belong to a Sunday window, which is not listed.
  EXPECT_FALSE(window_contains(w, at(kMonday, 1h)));
}

// Equal times take the past-midnight branch, so the window lasts from Saturday 08:00 to Sunday
// 08:00. At Sunday 07:59 the minute is 479, below 480, and yesterday is the listed Saturday; one
// minute later it is closed.
TEST(WindowContains, EqualTimesMakeAWholeDay) {
  auto w = window({"sat"}, "08:00", "08:00");
  auto saturday = date::year{2026} / 3 / 7;
  auto sunday = date::year{2026} / 3 / 8;
  EXPECT_FALSE(window_contains(w, at(saturday, 7h + 59min)));
  EXPECT_TRUE(window_contains(w, at(saturday, 8h)));
  EXPECT_TRUE(window_contains(w, at(sunday, 7h + 59min)));
  EXPECT_FALSE(window_contains(w, at(sunday, 8h)));
}

TEST(WindowContains, JudgedOnLocalWallClockTime) {
  // Berlin is UTC+1 in winter: 09:00 local is 08:00 UTC.
  auto w = window({"mon"}, "09:00", "10:00", "Europe/Berlin");
  EXPECT_TRUE(window_contains(w, at(kMonday, 8h)));
  EXPECT_FALSE(window_contains(w, at(kMonday, 9h)));
  // A UTC Sunday evening is already Monday in Tokyo.
  auto tokyo = window({"mon"}, "00:00", "01:00", "Asia/Tokyo");
  // Tokyo is UTC+9, so Sunday 15:30 UTC is Monday 00:30 there, minute 30 of a window that closes
  // at minute 60. The weekday has to come from the local date, not the UTC one.
  EXPECT_TRUE(window_contains(tokyo, at(kSunday, 15h + 30min)));
  // Clocks go forward at 02:00 on 2026-03-29: no instant of that day is
  // 02:xx local time.
  auto gap = window({"sun"}, "02:00", "03:00", "Europe/Berlin");
  auto change = date::sys_days{date::year{2026} / 3 / 29};
  // The loop runs from 22:00 UTC on Saturday to 03:59 UTC on Sunday, well to both sides of the
  // jump at 01:00 UTC. There the local minute goes from 119 straight to 180, so it never lands in
  // the window's range of 120 to 179.
  for (std::chrono::sys_time<std::chrono::minutes> t = change - 2h; t < change + 4h; t += 1min)
    EXPECT_FALSE(window_contains(gap, t));
  // A week later 02:30 local is 00:30 UTC.
  EXPECT_TRUE(window_contains(gap, at(date::year{2026} / 4 / 5, 30min)));
}

// One part of each window is unusable: no days, a day name in the wrong case, a four-byte time, or
// an unknown zone. With that part put right, the window would be open for at least some of the
// Monday hours probed.
TEST(WindowContains, BrokenWindowsAreNeverOpen) {
  const Window broken[] = {window({}, "00:00", "00:00"), window({"Mon"}, "00:00", "00:00"),
                           window({"mon"}, "0:00", "12:00"),
                           window({"mon"}, "00:00", "12:00", "Mars/Olympus")};
  for (const auto& w : broken) {
    for (auto t = at(kMonday, 0min); t < at(kTuesday, 0min); t += 1h)
      EXPECT_FALSE(window_contains(w, t));
  }
}

// The reader checks only the shape of the record. "Tue" and "9" are read and written back
// unchanged, though validate_window would refuse both.
TEST(WindowRecord, ReadsAndWritesItsFourKeys) {
  auto w = read_toml<Window>("days = ['mon', 'Tue']\nfrom = '9'\nto = '22:00'\ntimeZone = 'UTC'\n");
  ASSERT_TRUE(w.has_value()) << w.error().spec_detail();
  EXPECT_EQ(*w, window({"mon", "Tue"}, "9", "22:00"));
  EXPECT_EQ(core::to_json(*w),
            R"({"days":["mon","Tue"],"from":"9","to":"22:00","timeZone":"UTC"})");
  // A failed read never compares equal to a value, so this also asserts that reading back
  // succeeded.
  EXPECT_EQ(core::from_json<Window>(core::to_json_value(*w)), *w);
  // Keys are matched by exact case. The misspelt key also leaves timeZone missing, but the unknown
  // field is what gets reported.
  EXPECT_EQ(refusal<Window>("days = []\nfrom = 'a'\nto = 'b'\ntimezone = 'UTC'\n"),
            "unknown field `timezone`, expected one of `days`, `from`, `to`, `timeZone`");
  EXPECT_EQ(refusal<Window>("days = []\nfrom = 'a'\nto = 'b'\n"), "missing field `timeZone`");
  EXPECT_EQ(refusal<Window>("days = 'mon'\nfrom = 'a'\nto = 'b'\ntimeZone = 'UTC'\n"),
            "days: invalid type: string \"mon\", expected a sequence");
  // A record can also be read from a JSON array, with values in the order the fields are
  // described: days, from, to, timeZone.
  auto from_array = read_json_text<Window>(R"([["sun"], "01:00", "02:00", "UTC"])");
  ASSERT_TRUE(from_array.has_value());
  EXPECT_EQ(from_array->time_zone, "UTC");
  // Window has no defaulted field, so an array that stops before the zone is refused.
  auto short_array = read_json_text<Window>(R"([["sun"], "01:00", "02:00"])");
  ASSERT_FALSE(short_array.has_value());
  EXPECT_EQ(short_array.error().message,
            "invalid length 3, expected struct Window with 4 elements");
}

// The canary stage sets all of its fields and the rest stage only the required two, so one text
// covers both present and defaulted values. The minInSyncRatio is an integer on purpose: it must
// be read into a double and is written back as 1.0.
constexpr std::string_view kPolicy = R"(
[appliesTo]
agentKinds = ["alloy", "vector"]

[[stages]]
name = "canary"
selector = { matchLabels = { ring = "0" } }
bakeTime = "30m"
approval = true
[[stages.windows]]
days = ["mon", "tue"]
from = "09:00"
to = "17:00"
timeZone = "Europe/Berlin"

[[stages]]
name = "rest"
selector = {}

[guardrails]
minInSyncRatio = 1
maxNotReporting = 0.25
)";

TEST(RolloutPolicyRecord, ReadsAndWritesBack) {
  auto p = read_toml<RolloutPolicy>(kPolicy);
  ASSERT_TRUE(p.has_value()) << p.error().spec_detail();
  EXPECT_EQ(p->applies_to.agent_kinds,
            (std::vector{core::AgentKind::alloy, core::AgentKind::vector}));
  ASSERT_EQ(p->stages.size(), 2u);
  const auto& canary = p->stages[0];
  EXPECT_EQ(canary.name, "canary");
  EXPECT_EQ(canary.selector.match_labels, (core::Labels{{"ring", "0"}}));
  EXPECT_EQ(canary.bake_time, "30m");
  EXPECT_TRUE(canary.approval);
  ASSERT_EQ(canary.windows.size(), 1u);
  EXPECT_EQ(canary.windows[0].time_zone, "Europe/Berlin");
  const auto& rest = p->stages[1];
  EXPECT_TRUE(rest.selector.empty());
  EXPECT_FALSE(rest.bake_time.has_value());
  EXPECT_TRUE(rest.windows.empty());
  EXPECT_FALSE(rest.approval);
  EXPECT_EQ(p->guardrails.min_in_sync_ratio, 1.0);
  EXPECT_FALSE(p->guardrails.max_health_regression.has_value());
  EXPECT_EQ(p->guardrails.max_not_reporting, 0.25);

  // The expected text leaves out what the rest stage did not set: its absent bake time, empty
  // windows and false approval. The unset maxHealthRegression is left out of the guardrails in the
  // same way.
  auto text = core::to_json(*p);
  EXPECT_EQ(
      text,
      R"({"appliesTo":{"agentKinds":["alloy","vector"]},"stages":[)"
      R"({"name":"canary","selector":{"matchLabels":{"ring":"0"}},"bakeTime":"30m",)"
      R"("windows":[{"days":["mon","tue"],"from":"09:00","to":"17:00","timeZone":"Europe/Berlin"}],)"
      R"("approval":true},{"name":"rest","selector":{}}],)"
      R"("guardrails":{"minInSyncRatio":1.0,"maxNotReporting":0.25}})");
  auto back = core::from_json<RolloutPolicy>(core::to_json_value(*p));
  ASSERT_TRUE(back.has_value()) << back.error().spec_detail();
  EXPECT_EQ(*back, *p);
}

// An explicit false is not kept: approval equals its default and is dropped on writing. Guardrails
// has no such omission, so it appears as an empty object even though the text never mentions it.
TEST(RolloutPolicyRecord, MinimalPolicyWritesEmptyGuardrails) {
  auto p = read_toml<RolloutPolicy>(
      "appliesTo = { agentKinds = [] }\n"
      "[[stages]]\nname = 'all'\nselector = {}\napproval = false\n");
  ASSERT_TRUE(p.has_value()) << p.error().spec_detail();
  EXPECT_EQ(p->guardrails, Guardrails{});
  EXPECT_EQ(
      core::to_json(*p),
      R"({"appliesTo":{"agentKinds":[]},"stages":[{"name":"all","selector":{}}],"guardrails":{}})");
}

// Nested records take the array form too: ["s", {}, "1h"] is a stage's name, selector and bake
// time. Trailing defaulted fields may be left off, here the windows and approval of the stage and
// the guardrails of the policy.
TEST(RolloutPolicyRecord, ArrayForms) {
  // The whole policy, a stage and the applies-to record in declaration order.
  auto array = read_json_text<RolloutPolicy>(R"([[["telegraf"]], [["s", {}, "1h"]]])");
  ASSERT_TRUE(array.has_value()) << array.error().spec_detail();
  EXPECT_EQ(array->applies_to.agent_kinds, std::vector{core::AgentKind::telegraf});
  EXPECT_EQ(array->stages[0].bake_time, "1h");
  EXPECT_FALSE(array->stages[0].approval);
  // The expected length counts defaulted fields as well, so a stage wants 5 elements although only
  // two are required. Paths use array positions where a table would give names: "1.0" is the first
  // stage within the second field. An array that is too long gets a message of its own.
  const std::pair<std::string_view, std::string> short_arrays[] = {
      {R"([[[]]])", "invalid length 1, expected struct RolloutPolicy with 3 elements"},
      {R"([[], []])", "0: invalid length 0, expected struct AppliesTo with 1 element"},
      {R"([[[]], [["s"]]])", "1.0: invalid length 1, expected struct Stage with 5 elements"},
      {R"([[[]], [], {}, 1])", "invalid length 4, expected fewer elements in array"},
  };
  for (const auto& [text, detail] : short_arrays) {
    auto r = read_json_text<RolloutPolicy>(text);
    ASSERT_FALSE(r.has_value()) << detail;
    EXPECT_EQ(r.error().spec_detail(), detail);
  }
  auto guardrails = read_json_text<Guardrails>("[0.5]");
  ASSERT_TRUE(guardrails.has_value());
  EXPECT_EQ(guardrails->min_in_sync_ratio, 0.5);
  // All three limits are defaulted, so even an empty array is a complete Guardrails.
  EXPECT_TRUE(read_json_text<Guardrails>("[]").has_value());
}

TEST(RolloutPolicyRecord, Refusals) {
  // This valid opening goes before the other text because TOML assigns keys that follow a
  // [[stages]] header to that stage, not to the policy.
  const std::string head = "appliesTo = { agentKinds = ['alloy'] }\n";
  // Apart from the missing and unknown top-level fields, the details begin with the path to the
  // fault, counting from 0: "stages.1.windows.1.days.0" is the first day of the second window of
  // the second stage. Enum names and keys are matched by exact case, and bake_time is not accepted
  // for bakeTime.
  const std::pair<std::string, std::string> cases[] = {
      {"[[stages]]\nname = 's'\nselector = {}\n", "missing field `appliesTo`"},
      {head, "missing field `stages`"},
      {"appliesTo = { agentKinds = ['fluentd'] }\nstages = []\n",
       "appliesTo.agentKinds.0: unknown variant `fluentd`, expected one of `telegraf`, `elastic-agent`, "
       "`taldrin-agent`, `vector`, `logstash`, `alloy`"},
      {"appliesTo = { agentKinds = ['Alloy'] }\nstages = []\n",
       "appliesTo.agentKinds.0: unknown variant `Alloy`, expected one of `telegraf`, `elastic-agent`, "
       "`taldrin-agent`, `vector`, `logstash`, `alloy`"},
      {"appliesTo = 'alloy'\nstages = []\n",
       "appliesTo: invalid type: string \"alloy\", expected struct AppliesTo"},
      {head + "stages = []\nextra = 1\n",
       "unknown field `extra`, expected one of `appliesTo`, `stages`, `guardrails`"},
      {head + "[[stages]]\nname = 's'\nselector = {}\nbake_time = '1m'\n",
       "stages.0: unknown field `bake_time`, expected one of `name`, `selector`, `bakeTime`, `windows`, `approval`"},
      {head + "[[stages]]\nname = 's'\nselector = {}\nBakeTime = '1m'\n",
       "stages.0: unknown field `BakeTime`, expected one of `name`, `selector`, `bakeTime`, `windows`, `approval`"},
      {head + "[[stages]]\nname = 's'\n", "stages.0: missing field `selector`"},
      {head + "[[stages]]\nname = 's'\nselector = 'app=web'\n",
       "stages.0.selector: selector must be a table"},
      {head + "[[stages]]\nname = 's'\nselector = { matchLabels = { app = 1 } }\n",
       "stages.0.selector: matchLabels.app must be a string"},
      {head + "[[stages]]\nname = 's'\nselector = {}\napproval = 'yes'\n",
       "stages.0.approval: invalid type: string \"yes\", expected a boolean"},
      {head + "[[stages]]\nname = 's'\nselector = {}\n[[stages]]\nname = 't'\nselector = {}\n"
              "[[stages.windows]]\ndays = []\nfrom = 'a'\nto = 'b'\ntimeZone = 'UTC'\n"
              "[[stages.windows]]\ndays = [1]\nfrom = 'a'\nto = 'b'\ntimeZone = 'UTC'\n",
       "stages.1.windows.1.days.0: invalid type: integer `1`, expected a string"},
      {head + "stages = []\n[guardrails]\nmaxHealthRegression = '0.1'\n",
       "guardrails.maxHealthRegression: invalid type: string \"0.1\", expected f64"},
      {head + "stages = []\n[guardrails]\nmax_not_reporting = 0.1\n",
       "guardrails: unknown field `max_not_reporting`, expected one of `minInSyncRatio`, `maxHealthRegression`, "
       "`maxNotReporting`"},
      {"stages = 5\nappliesTo = {agentKinds = []}",
       "stages: invalid type: integer `5`, expected a sequence"},
  };
  for (const auto& [text, detail] : cases) EXPECT_EQ(refusal<RolloutPolicy>(text), detail) << text;
  // The stages are missing here too, but the wrong type of appliesTo is reported first, as missing
  // fields are noticed only after the present ones have been read.
  EXPECT_EQ(refusal<RolloutPolicy>("appliesTo = 1"),
            "appliesTo: invalid type: integer `1`, expected struct AppliesTo");
}

TEST(ApprovalPolicyRecord, ReadsAndWritesBack) {
  auto p = read_toml<ApprovalPolicy>(
      "anyHost = { matchExpressions = [{ key = 'env', operator = 'In', values = ['prod'] }] }\n"
      "requireExternalRef = true\nexternalRefPattern = '^CHG[0-9]+$'\n");
  ASSERT_TRUE(p.has_value()) << p.error().spec_detail();
  EXPECT_TRUE(p->require_external_ref);
  EXPECT_EQ(p->external_ref_pattern, "^CHG[0-9]+$");
  // Matching against real labels shows that the expression was understood, not merely stored.
  EXPECT_TRUE(core::selector_matches_labels(p->any_host, {{"env", "prod"}}));
  EXPECT_EQ(core::to_json(*p),
            R"({"anyHost":{"matchExpressions":[{"key":"env","operator":"In","values":["prod"]}]},)"
            R"("requireExternalRef":true,"externalRefPattern":"^CHG[0-9]+$"})");
  EXPECT_EQ(core::from_json<ApprovalPolicy>(core::to_json_value(*p)), *p);

  // A false requireExternalRef is the default, so it disappears on writing and only the selector
  // is left.
  auto minimal = read_toml<ApprovalPolicy>("anyHost = {}\nrequireExternalRef = false\n");
  ASSERT_TRUE(minimal.has_value());
  EXPECT_EQ(core::to_json(*minimal), R"({"anyHost":{}})");

  // Only anyHost has no default, which makes it the one field an empty text can be refused for.
  EXPECT_EQ(refusal<ApprovalPolicy>(""), "missing field `anyHost`");
  EXPECT_EQ(
      refusal<ApprovalPolicy>("anyHost = {}\nselector = {}\n"),
      "unknown field `selector`, expected one of `anyHost`, `requireExternalRef`, `externalRefPattern`");
  EXPECT_EQ(refusal<ApprovalPolicy>("anyHost = 'a=b'"), "anyHost: selector must be a table");
  EXPECT_EQ(refusal<ApprovalPolicy>("anyHost = {}\nexternalRefPattern = 1\n"),
            "externalRefPattern: invalid type: integer `1`, expected a string");
  // The message names all 3 fields, yet the two-element array below is enough, because
  // externalRefPattern is defaulted.
  auto short_array = read_json_text<ApprovalPolicy>("[]");
  ASSERT_FALSE(short_array.has_value());
  EXPECT_EQ(short_array.error().message,
            "invalid length 0, expected struct ApprovalPolicy with 3 elements");
  auto array = read_json_text<ApprovalPolicy>("[{}, true]");
  ASSERT_TRUE(array.has_value());
  EXPECT_TRUE(array->require_external_ref);
}

}  // namespace
}  // namespace td::spec
