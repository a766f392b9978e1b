/*
 * Sends JSON bodies through the agent wire records and compares the text that comes back, which is
 * either the record written again as JSON or "refused: " followed by the reason. The larger tests
 * are tables of Case rows: read_body reads a row's body and expect_outcome judges the result.
 * Because the result is the rewritten record, one row checks reading, the defaults filled in, and
 * the order and omission of members on writing. The enumeration test goes through read_enum
 * instead, and one desktop test reads the same body under two sets of options. The tests share no
 * mutable state, so their order does not matter.
 */
#include "td-core/api/agent_wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "td-core/record/core.hpp"
#include "testing/api_records.hpp"

namespace td::api {
namespace {

using testing::json_value;

// Agent requests are read with the plain record rules: a short array form
// names the count of elements given.
template <class T>
std::string read_body(std::string_view body) {
  // Default options are fixed here so that the tables need not name them. A test that wants other
  // reading rules has to call the helper in testing directly, as the desktop facts test does.
  return testing::read_body<T>(body, core::ReadOptions{});
}

// The body is a view and must outlive the row, which holds here because the rows view string
// literals. The outcome is an owned string because some expectations are joined at run time from a
// refusal and a shared list of field names.
struct Case {
  std::string_view body;
  std::string outcome;  // the written record, or "refused: " and the refusal
};

// An outcome ending in ": " is a refusal told up to the place and kind of
// the failure; the wording that follows is the reader's own.
void expect_outcome(const std::string& got, const Case& c) {
  // Both conditions are needed for the looser match. "refused: test_api: " accepts any wording
  // after that place, while "refused: missing field `version`" does not end in ": " and must match
  // exactly. A bare "refused: " meets both conditions too, so such a row accepts any refusal at
  // all. The checks are EXPECT, not ASSERT, so one failing row does not stop the rest of its
  // table, and the body is printed to identify it.
  if (c.outcome.starts_with("refused: ") && c.outcome.ends_with(": "))
    EXPECT_TRUE(got.starts_with(c.outcome)) << c.body << " -> " << got;
  else
    EXPECT_EQ(got, c.outcome) << c.body;
}

// The written form of a check-in that gives just version and health. The other ten members still
// appear, as null or, for results_dropped and test_api, as 0. The order is the write order, so a
// member added to or moved in the record changes this text and the longer expectations below.
constexpr std::string_view BARE_CHECKIN =
    R"({"version":"1.2.0","applied_artifact":null,"health":"healthy","message":null,)"
    R"("browser":null,"desktop":null,"results_dropped":0,"explore":null,"usage":null,)"
    R"("test_api":0,"load":null,"live":null})";

// Covers the three shapes a check-in can arrive in: an object in any member order, a full or
// partly filled object with nested records, and a positional array. Whatever the shape, the output
// has the same members in the same order.
TEST(AgentWireRecords, CheckinRequest) {
  // Three rows share this text, which shows that member order, explicit nulls and the array form
  // make no difference to the record that is read.
  const std::string bare(BARE_CHECKIN);
  // The array form is stricter than the object form about what may be left out. Four elements are
  // accepted, but three are refused with "invalid length 3", although the absent fourth, message,
  // may be omitted from an object; thirteen are one too many. The number rows sit on the limits:
  // results_dropped takes 18446744073709551615, the largest 64-bit unsigned value, and test_api
  // takes 4294967295 but refuses 4294967296 and -1. When several members are absent the first in
  // record order is named, so "{}" reports version, not health.
  const Case cases[] = {
      {R"({"version":"1.2.0","health":"healthy"})", bare},
      {R"({"health":"healthy","version":"1.2.0","applied_artifact":null,"live":null})", bare},
      {R"(["1.2.0",null,"healthy",null])", bare},
      // Members no table names are skipped whatever they hold, at any depth.
      {R"({"version":"1.2.0","health":"healthy","extra":{"a":[1,2.5,[3]]},)"
       R"("browser":null,"usage":{"unknown":true}})",
       R"({"version":"1.2.0","applied_artifact":null,"health":"healthy","message":null,)"
       R"("browser":null,"desktop":null,"results_dropped":0,"explore":null,)"
       R"("usage":{"products":0},)"
       R"("test_api":0,"load":null,"live":null})"},
      {R"({"version":"2","applied_artifact":"abc","health":{"degraded":null},"message":"slow",)"
       R"("results_dropped":18446744073709551615,"test_api":4294967295,"live":false,)"
       R"("explore":{"sessions":2},"load":{"monitors":{"busy":1,"total":2},)"
       R"("cases":[0,4],"sessions":{"busy":0,"total":0}}})",
       R"({"version":"2","applied_artifact":"abc","health":"degraded","message":"slow",)"
       R"("browser":null,"desktop":null,"results_dropped":18446744073709551615,)"
       R"("explore":{"sessions":2},"usage":null,"test_api":4294967295,)"
       R"("load":{"monitors":{"busy":1,"total":2},"cases":{"busy":0,"total":4},)"
       R"("sessions":{"busy":0,"total":0}},"live":false})"},
      // The exploration report is written with desktop only when it is true.
      {R"({"version":"1","health":"healthy","explore":{"sessions":1,"desktop":false}})",
       R"({"version":"1","applied_artifact":null,"health":"healthy","message":null,)"
       R"("browser":null,"desktop":null,"results_dropped":0,"explore":{"sessions":1},)"
       R"("usage":null,"test_api":0,"load":null,"live":null})"},
      {R"({"version":"1","health":"healthy","explore":[1,true]})",
       R"({"version":"1","applied_artifact":null,"health":"healthy","message":null,)"
       R"("browser":null,"desktop":null,"results_dropped":0,)"
       R"("explore":{"sessions":1,"desktop":true},)"
       R"("usage":null,"test_api":0,"load":null,"live":null})"},
      {R"({"health":"healthy"})", "refused: missing field `version`"},
      {R"({"version":"1"})", "refused: missing field `health`"},
      {"{}", "refused: missing field `version`"},
      {R"({"version":null,"health":"healthy"})", "refused: version: invalid type: "},
      {R"({"version":"1","health":"Healthy"})",
       "refused: health: unknown variant `Healthy`, expected one of `healthy`, `degraded`, "
       "`failed`"},
      {R"({"version":"1","health":{"degraded":1}})",
       "refused: health.degraded: invalid type: integer `1`, expected unit"},
      {R"({"version":"1","health":"healthy","results_dropped":null})",
       "refused: results_dropped: "},
      {R"({"version":"1","health":"healthy","test_api":null})", "refused: test_api: "},
      {R"({"version":"1","health":"healthy","test_api":4294967296})", "refused: test_api: "},
      {R"({"version":"1","health":"healthy","test_api":-1})", "refused: test_api: "},
      {R"({"version":"1","health":"healthy","results_dropped":1.5})", "refused: results_dropped: "},
      {R"({"version":"1","health":"healthy","live":"yes"})", "refused: live: "},
      {R"(["1.2.0",null,"healthy"])",
       "refused: invalid length 3, expected struct CheckinRequest with 12 elements"},
      {R"(["1",null,"healthy",null,null,null,0,null,null,0,null,null,null])", "refused: "},
      {"5", "refused: invalid type: integer `5`, expected struct CheckinRequest"},
      // Failures inside nested records carry the member path.
      {R"({"version":"1","health":"healthy","desktop":{"enabled":true,"available":true,)"
       R"("holder":{"kind":"suite","name":"t"}}})",
       "refused: desktop.holder.kind: unknown variant `suite`, expected one of `monitor`, "
       "`manual`, `case`, `session`, `trial`"},
      {R"({"version":"1","health":"healthy","load":{"monitors":[0,1],"cases":[0,1]}})",
       "refused: load: missing field `sessions`"},
      {R"({"version":"1","health":"healthy","explore":{}})",
       "refused: explore: missing field `sessions`"},
  };
  // The rows are independent, since each one reads a fresh record from its own body.
  for (const auto& c : cases) expect_outcome(read_body<CheckinRequest>(c.body), c);
}

// Checks which desktop members disappear from the output when they hold nothing and which are
// still written. In these rows apps and message stay, as [] and null, while user, session, state,
// screen, holder and the rest are left out.
TEST(AgentWireRecords, DesktopAndItsParts) {
  // Null is not treated alike across members: a null session reads as none, but null for apps,
  // app_names or admin is refused, although all of them may be absent. The fullest row also shows
  // normalising: the array screen [1920,1080,125] comes back as an object with width, height and
  // scale, the holder's UUID comes back in lower case, and app_names and admin move to their place
  // in the write order. The time in reconnected_at is taken as text, so the number 1700000000000
  // is refused as a wrong type.
  const Case desktops[] = {
      // Only the two flags: written with the apps and a null message.
      {R"({"enabled":true,"available":false})",
       R"({"enabled":true,"available":false,"apps":[],"message":null})"},
      // Session 0, admin false and no app names are written as nothing.
      {R"({"enabled":true,"available":true,"session":0,"admin":false,"app_names":[],)"
       R"("apps":["erp"],"message":null})",
       R"({"enabled":true,"available":true,"apps":["erp"],"message":null})"},
      {R"({"enabled":true,"available":true,"user":"runner","session":2,"state":"logged-off",)"
       R"("apps":["*"],"admin":true,"screen":[1920,1080,125],)"
       R"("reconnected_at":"2023-11-14T22:13:20Z","app_names":["Notepad"],)"
       R"("holder":{"kind":"case","name":"login works",)"
       R"("case":"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9"},"message":"locked"})",
       R"({"enabled":true,"available":true,"user":"runner","session":2,"state":"logged-off",)"
       R"("apps":["*"],"app_names":["Notepad"],"admin":true,)"
       R"("screen":{"width":1920,"height":1080,"scale":125},)"
       R"("holder":{"kind":"case","name":"login works",)"
       R"("case":"0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9"},)"
       R"("reconnected_at":"2023-11-14T22:13:20Z","message":"locked"})"},
      {R"({"enabled":true,"available":true,"reconnected_at":1700000000000})",
       "refused: reconnected_at: invalid type: "},
      {R"({"enabled":true})", "refused: missing field `available`"},
      // A null session is none, like an absent one; the number stays a u32.
      {R"({"enabled":true,"available":false,"session":null})",
       R"({"enabled":true,"available":false,"apps":[],"message":null})"},
      {R"({"enabled":true,"available":false,"session":4294967295})",
       R"({"enabled":true,"available":false,"session":4294967295,"apps":[],"message":null})"},
      {R"({"enabled":true,"available":false,"session":4294967296})", "refused: session: "},
      {R"({"enabled":true,"available":false,"apps":null})", "refused: apps: invalid type: "},
      {R"({"enabled":true,"available":false,"app_names":null})",
       "refused: app_names: invalid type: "},
      {R"({"enabled":true,"available":false,"admin":null})", "refused: admin: invalid type: "},
      {R"({"enabled":true,"available":false,"state":"sleeping"})",
       "refused: state: unknown variant `sleeping`, expected one of `active`, `locked`, "
       "`disconnected`, `logged-off`, `secure-desktop`, `paused`, `failed`, `other`"},
      {R"({"enabled":true,"available":false,"screen":{"width":1,"height":1}})",
       "refused: screen: missing field `scale`"},
      {R"([true])",
       "refused: invalid length 1, expected struct TaldrinAgentDesktop with 12 "
       "elements"},
  };
  for (const auto& c : desktops) expect_outcome(read_body<TaldrinAgentDesktop>(c.body), c);

  // One UUID whatever the text form it comes in.
  // Written with only the ids it has.
  const std::string held =
      R"({"kind":"session","name":"explore","session":"0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9"})";
  // The first three rows spell the same id in lower case, in upper case and as 32 digits without
  // hyphens, and all must give the same text. An id given as null is dropped from the output
  // instead of being written as null, as the row with just suite_run left shows.
  const Case holders[] = {
      {R"({"kind":"session","name":"explore","session":"0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9"})",
       held},
      {R"({"kind":"session","name":"explore","session":"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9"})",
       held},
      {R"({"kind":"session","name":"explore","session":"0a1b2c3d4e5f40718293a4b5c6d7e8f9"})", held},
      {R"({"kind":{"trial":null},"name":"n"})", R"({"kind":"trial","name":"n"})"},
      {R"({"kind":"case","name":"n","case":null,"session":null,)"
       R"("suite_run":"0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9"})",
       R"({"kind":"case","name":"n","suite_run":"0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9"})"},
      {R"({"kind":"case"})", "refused: missing field `name`"},
      {R"({"kind":"case","name":"n","case":5})",
       "refused: case: invalid type: integer `5`, expected a formatted UUID string"},
      {"5", "refused: invalid type: integer `5`, expected struct DesktopHolder"},
  };
  for (const auto& c : holders) expect_outcome(read_body<DesktopHolder>(c.body), c);
}

// A check-in names a desktop state or holder kind by its text or by a
// one-key object; the desktop read back from the facts for desktop cases
// takes the text alone.
TEST(AgentWireRecords, TheDesktopOfTheFactsTakesEnumerationsAsTextAlone) {
  // One input with two expectations, so that a difference between the two readings shows up side
  // by side in a single row.
  struct Row {
    std::string_view desktop;
    std::string check_in;
    std::string facts;
  };
  // Both readings must write this same text when they accept the state. The empty apps and the
  // null message are filled in by the read, as the bodies in the table do not give them.
  const std::string locked = R"({"enabled":true,"available":false,"state":"locked","apps":[],)"
                             R"("message":null})";
  // The holder counterpart of the text above. It covers an enumeration one level down, so the
  // table also shows whether the reading rule reaches into nested records.
  const std::string held = R"({"enabled":true,"available":false,"apps":[],)"
                           R"("holder":{"kind":"trial","name":"n"},"message":null})";
  // The rows come in pairs: the text form, which both readings accept, then the one-key object,
  // which the check-in accepts and the facts refuse. For example {"locked":null} becomes "locked"
  // in a check-in but gives "invalid type: map" from the facts. The last row shows that names are
  // case-sensitive under both readings.
  const Row rows[] = {
      {R"({"enabled":true,"available":false,"state":"locked"})", locked, locked},
      {R"({"enabled":true,"available":false,"state":{"locked":null}})", locked,
       "refused: state: invalid type: map, expected a string"},
      {R"({"enabled":true,"available":false,"holder":{"kind":"trial","name":"n"}})", held, held},
      {R"({"enabled":true,"available":false,"holder":{"kind":{"trial":null},"name":"n"}})", held,
       "refused: holder.kind: invalid type: map, expected a string"},
      {R"({"enabled":true,"available":false,"state":"Locked"})",
       "refused: state: ", "refused: state: "},
  };
  // Each row is read twice from the same text, so the options are the one thing that differs
  // between the two results.
  for (const auto& r : rows) {
    // The check-in side, read with the default options that the local helper supplies.
    expect_outcome(read_body<TaldrinAgentDesktop>(r.desktop), {r.desktop, r.check_in});
    // Qualified on purpose: the local read_body takes no options, and the rule that allows text
    // alone comes from DESKTOP_FACT_READING.
    expect_outcome(testing::read_body<TaldrinAgentDesktop>(r.desktop, DESKTOP_FACT_READING),
                   {r.desktop, r.facts});
  }
}

// Compares short records directly with EXPECT_EQ, so every refusal here has to match in full, with
// no allowance for a prefix.
TEST(AgentWireRecords, SmallCapabilityRecords) {
  // The time and the failure are written only when there is one.
  EXPECT_EQ(read_body<UsageInfo>("{}"), R"({"products":0})");
  // An explicit null counts as absent for both members, so neither comes back, while products is
  // written even when it is 0.
  EXPECT_EQ(read_body<UsageInfo>(R"({"last_collection":null,"error":null,"products":1})"),
            R"({"products":1})");
  // A negative last_collection is accepted and kept as it is, so the member must stay a signed
  // number.
  EXPECT_EQ(read_body<UsageInfo>(R"({"last_collection":-5,"error":"denied","products":3})"),
            R"({"last_collection":-5,"error":"denied","products":3})");
  // An empty array is a valid UsageInfo because each of its members can be left out. Compare the
  // empty array for ExploreInfo further down, which is refused since sessions is required.
  EXPECT_EQ(read_body<UsageInfo>("[]"), R"({"products":0})");
  // desktop is written only when it is true.
  EXPECT_EQ(read_body<ExploreInfo>(R"({"sessions":2})"), R"({"sessions":2})");
  // False and absent give the same output, so a reader of the written form cannot tell them apart
  // and has to take absence as false.
  EXPECT_EQ(read_body<ExploreInfo>(R"({"sessions":2,"desktop":false})"), R"({"sessions":2})");
  // True is the one value that makes desktop appear in the output.
  EXPECT_EQ(read_body<ExploreInfo>(R"({"sessions":2,"desktop":true})"),
            R"({"sessions":2,"desktop":true})");
  // The refusal counts both members of the record, 2, although one of them may be left out.
  EXPECT_EQ(read_body<ExploreInfo>("[]"),
            "refused: invalid length 0, expected struct ExploreInfo with 2 elements");
  // Neither number of a Slots pair has a default, so a single element is not read as a busy count
  // with a total of 0.
  EXPECT_EQ(read_body<Slots>("[1]"),
            "refused: invalid length 1, expected struct Slots with 2 "
            "elements");
  // The scale has no default either. A width and height alone are refused in the array form here
  // and, in the desktop table above, in the object form.
  EXPECT_EQ(read_body<DesktopScreen>("[1920,1080]"),
            "refused: invalid length 2, expected struct DesktopScreen with 3 elements");
  // Both cases and sessions are absent, and the refusal names the first in record order. The
  // check-in table has the other half, where cases is given and sessions is reported.
  EXPECT_EQ(read_body<RunnerLoad>(R"({"monitors":[0,1]})"), "refused: missing field `cases`");
}

TEST(AgentWireRecords, ExplorePollBody) {
  // For live, absent and empty are different answers: leaving it out is written as null, while []
  // stays []. It is also the one member that may be left off the array form, so [[],1] is read and
  // [[]] is refused. A bad element is reported with its index, as in sessions[0], and a null list
  // is refused instead of being read as empty.
  const Case cases[] = {
      {R"({"sessions":[],"capacity":0})", R"({"sessions":[],"capacity":0,"live":null})"},
      {R"({"sessions":["0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9"],"capacity":3,"live":[]})",
       R"({"sessions":["0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9"],"capacity":3,"live":[]})"},
      {R"([[],1])", R"({"sessions":[],"capacity":1,"live":null})"},
      {R"({"capacity":0})", "refused: missing field `sessions`"},
      {R"({"sessions":null,"capacity":0})", "refused: sessions: invalid type: "},
      {R"({"sessions":["nope"],"capacity":0})",
       "refused: sessions[0]: invalid value: string \"nope\", expected a formatted UUID string"},
      {R"([[]])", "refused: invalid length 1, expected struct ExplorePollBody with 3 elements"},
  };
  for (const auto& c : cases) expect_outcome(read_body<ExplorePollBody>(c.body), c);
}

// The browser is also read back from the facts stored with an agent.
TEST(AgentWireRecords, StoredBrowser) {
  // Two elements are enough for the array form, and the rest become null, 0 and null. The two
  // length refusals are worded differently: too few elements names the struct and its 5 elements,
  // while a sixth gives "expected fewer elements in array". Stored facts are read with the default
  // options here, unlike the desktop facts above.
  const Case cases[] = {
      {R"([true,"chrome"])",
       R"({"available":true,"product":"chrome","version":null,"concurrency":0,"message":null})"},
      {R"({"available":false,"product":"edge","version":"143.0.7499.40","concurrency":2,)"
       R"("message":"too old"})",
       R"({"available":false,"product":"edge","version":"143.0.7499.40","concurrency":2,)"
       R"("message":"too old"})"},
      {R"([true,"chrome",null,0,null,null])",
       "refused: invalid length 6, expected fewer elements in array"},
      {"[]", "refused: invalid length 0, expected struct TaldrinAgentBrowser with 5 elements"},
      {R"({"available":true,"product":"firefox"})",
       "refused: product: unknown variant `firefox`, expected one of `chromium`, `chrome`, "
       "`edge`"},
  };
  for (const auto& c : cases) expect_outcome(read_body<TaldrinAgentBrowser>(c.body), c);
}

// Reads a lone enumeration value, which is not a record and so does not go through read_body. The
// text has to be JSON itself, which is why the rows carry the inner quotes, and the result is JSON
// text with quotes as well.
template <class E>
std::string read_enum(std::string_view text) {
  auto r = core::from_json<E>(json_value(text));
  // The result must be tested before it is dereferenced on the next line. The prefix matches the
  // one used in the record tables, so refusals read the same way throughout.
  if (!r) return "refused: " + r.error().detail();
  return core::to_json(*r);
}

TEST(AgentWireRecords, LiveViewEnumerations) {
  // The reader is a plain function pointer to one instance of read_enum, which lets a single table
  // mix rows for different enumeration types.
  struct EnumCase {
    std::string_view text;
    std::string outcome;
    std::string (*read)(std::string_view);
  };
  // The step and test results overlap but are not the same set: "not_run" is read as a StepResult
  // and refused as a TestResult. The wording depends on the number of names, with two joined by
  // "or" and three or more listed after "one of". The one-key object with null is accepted here
  // too and is written back as plain text.
  const EnumCase cases[] = {
      {R"("desktop")", R"("desktop")", &read_enum<TestEngine>},
      {R"({"browser":null})", R"("browser")", &read_enum<TestEngine>},
      {R"("robot")", "refused: unknown variant `robot`, expected `browser` or `desktop`",
       &read_enum<TestEngine>},
      {R"("not_run")", R"("not_run")", &read_enum<StepResult>},
      {R"("skipped")",
       "refused: unknown variant `skipped`, expected one of `passed`, `failed`, `error`, "
       "`not_run`",
       &read_enum<StepResult>},
      {R"("error")", R"("error")", &read_enum<TestResult>},
      {R"("not_run")",
       "refused: unknown variant `not_run`, expected one of `passed`, `failed`, `error`",
       &read_enum<TestResult>},
  };
  // The whole text is compared, so renaming, adding or reordering a variant changes the refusals
  // expected above.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.outcome) << c.text;
}

TEST(AgentWireRecords, HostAgentEnrollRequest) {
  // Written form when just the four required texts are given. The two capability records are
  // present as null, so they are not dropped from the output.
  const std::string bare =
      R"({"hostname":"h1","os":"linux","arch":"x86_64","version":"1.2.0","browser":null,)"
      R"("desktop":null})";
  // The same four members are required in both forms: four array elements are read and three are
  // refused. A browser that gives just available is written with its other four members filled in,
  // and an unknown member such as labels is skipped. With both os and version absent, os is named
  // because it comes first. The refusals say EnrollRequest, without the words of the test's name.
  const Case cases[] = {
      {R"({"hostname":"h1","os":"linux","arch":"x86_64","version":"1.2.0"})", bare},
      {R"({"hostname":"h1","os":"linux","arch":"x86_64","version":"1.2.0","labels":{}})", bare},
      {R"(["h1","linux","x86_64","1.2.0"])", bare},
      {R"({"hostname":"h1","os":"linux","arch":"x86_64","version":"1.2.0",)"
       R"("browser":{"available":true},"desktop":null})",
       R"({"hostname":"h1","os":"linux","arch":"x86_64","version":"1.2.0",)"
       R"("browser":{"available":true,"product":null,"version":null,"concurrency":0,)"
       R"("message":null},"desktop":null})"},
      {R"({"hostname":"h1","os":"linux","arch":"x86_64"})", "refused: missing field `version`"},
      {R"({"hostname":"h1","arch":"x86_64"})", "refused: missing field `os`"},
      {"{}", "refused: missing field `hostname`"},
      {R"(["h1","linux","x86_64"])",
       "refused: invalid length 3, expected struct EnrollRequest with 6 elements"},
      {R"("h1")", "refused: invalid type: string \"h1\", expected struct EnrollRequest"},
      {R"({"hostname":"h1","os":"linux","arch":"x86_64","version":"1","desktop":{"enabled":true}})",
       "refused: desktop: missing field `available`"},
  };
  for (const auto& c : cases) expect_outcome(read_body<EnrollRequest>(c.body), c);
}

// These two bodies refuse a member they do not know, where the check-in and host agent bodies skip
// it. A sender that adds a field to either one is therefore turned away until the record names it.
TEST(AgentWireRecords, AlloyAndLogstashEnrollBodies) {
  // The refusal lists the known members in record order, so a new or renamed member must be
  // changed here too.
  const std::string alloy_fields =
      "expected one of `hostname`, `instance_id`, `os`, `arch`, `alloy_version`, `ca_file`, "
      "`beyla`";
  // Differs from the list above in the version member and in having no beyla, which is what the
  // rows with a borrowed member rely on.
  const std::string logstash_fields =
      "expected one of `hostname`, `instance_id`, `os`, `arch`, `logstash_version`, `ca_file`";
  // An object needs just hostname, but the array form needs a place for each member up to ca_file.
  // Six elements are read with beyla taken as false, and ["h1"] is refused even though the absent
  // members are optional. Null is accepted for the optional texts but not for beyla, which can be
  // left out or be a boolean.
  const Case alloy[] = {
      {R"({"hostname":"h1"})",
       R"({"hostname":"h1","instance_id":null,"os":null,"arch":null,"alloy_version":null,)"
       R"("ca_file":null,"beyla":false})"},
      {R"(["h1","i-1","linux","amd64","1.9.0","/etc/ca.pem"])",
       R"({"hostname":"h1","instance_id":"i-1","os":"linux","arch":"amd64",)"
       R"("alloy_version":"1.9.0","ca_file":"/etc/ca.pem","beyla":false})"},
      {R"(["h1",null,null,null,null,null,true])",
       R"({"hostname":"h1","instance_id":null,"os":null,"arch":null,"alloy_version":null,)"
       R"("ca_file":null,"beyla":true})"},
      {R"(["h1"])", "refused: invalid length 1, expected struct EnrollBody with 7 elements"},
      {R"({"hostname":"h1","beyla":null})", "refused: beyla: invalid type: "},
      {R"({"hostname":"h1","labels":{}})", "refused: unknown field `labels`, " + alloy_fields},
      // The unknown member stops the read before a bad value after it.
      {R"({"labels":{},"hostname":5})", "refused: unknown field `labels`, " + alloy_fields},
      {R"({"hostname":null})", "refused: hostname: invalid type: "},
      {R"({"os":"linux"})", "refused: missing field `hostname`"},
      {"true", "refused: invalid type: boolean `true`, expected struct EnrollBody"},
  };
  for (const auto& c : alloy) expect_outcome(read_body<AlloyEnrollBody>(c.body), c);

  // All six places are required in the array form, as there is no trailing member with a default:
  // five elements are refused and so are seven. Members belonging to the Alloy body, beyla and
  // alloy_version, are unknown here. The refusals name the struct EnrollBody for both bodies, so
  // the name alone does not tell which one was being read.
  const Case logstash[] = {
      {R"({"hostname":"h1"})",
       R"({"hostname":"h1","instance_id":null,"os":null,"arch":null,"logstash_version":null,)"
       R"("ca_file":null})"},
      {R"({"hostname":"h1","beyla":true})", "refused: unknown field `beyla`, " + logstash_fields},
      {R"({"hostname":"h1","alloy_version":"1"})",
       "refused: unknown field `alloy_version`, " + logstash_fields},
      {R"(["h1",null,null,null,null])",
       "refused: invalid length 5, expected struct EnrollBody with 6 elements"},
      {R"(["h1",null,null,null,null,null,null])", "refused: "},
  };
  for (const auto& c : logstash) expect_outcome(read_body<LogstashEnrollBody>(c.body), c);
}

TEST(AgentWireRecords, PodEnrollBody) {
  // An unknown member is skipped here, so audience is dropped and just the token is written back.
  // The length refusal uses the singular, "1 element", for a record with one member. A body of
  // null is refused as a wrong type and is not read as an empty record.
  const Case cases[] = {
      {R"({"token":"eyJ.x.y"})", R"({"token":"eyJ.x.y"})"},
      {R"({"token":"eyJ.x.y","audience":"connector"})", R"({"token":"eyJ.x.y"})"},
      {R"(["eyJ.x.y"])", R"({"token":"eyJ.x.y"})"},
      {"[]", "refused: invalid length 0, expected struct EnrollBody with 1 element"},
      {"{}", "refused: missing field `token`"},
      {R"({"token":null})", "refused: token: invalid type: "},
      {"null", "refused: invalid type: "},
  };
  for (const auto& c : cases) expect_outcome(read_body<PodEnrollBody>(c.body), c);
}

}  // namespace
}  // namespace td::api
