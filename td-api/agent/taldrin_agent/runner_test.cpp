// The host-agent handlers' own rules, apart from the routes: held notes,
// bounds, evidence, the check-in answer and facts, the bound certificate
// and the paired host name.

#include <gtest/gtest.h>

#include <regex>

#include <boost/json/parse.hpp>

#include "td-api/agent/body.hpp"
#include "td-api/agent/taldrin_agent/case_job.hpp"
#include "td-api/agent/taldrin_agent/case_poll.hpp"
#include "td-api/agent/taldrin_agent/checkin.hpp"
#include "td-api/agent/taldrin_agent/explore_answers.hpp"
#include "td-api/agent/taldrin_agent/identity.hpp"
#include "td-core/encoding.hpp"
#include "td-core/hash.hpp"
#include "td-core/record/core.hpp"
#include "td-store/runners.hpp"

namespace td::api::agent::taldrin_agent {
namespace {

// A case that has started stores no note even when one was sent, and a note made of white space
// alone, Unicode spaces included, counts as none. White space around a real text is kept as it
// came: " waits " is stored with both its spaces.
TEST(HeldNote, StoredCutToItsFirstCharactersOrNone) {
  struct Case {
    bool started;
    std::optional<std::string> note;
    std::optional<std::string> stored;
  };
  const std::string long_note(300, 'x');
  // The limit counts characters, not bytes. These 300 characters take 600 bytes, and the expected
  // 512 bytes are 256 of them; a cut at 256 bytes would leave 128 characters and fail the row,
  // while the plain ASCII note cannot tell the two apart.
  std::string umlauts;
  for (int i = 0; i < 300; ++i) umlauts += "\xc3\xa4";  // 300 two-byte characters
  for (const auto& c : {
           Case{false, std::nullopt, std::nullopt},
           Case{false, "   ", std::nullopt},
           Case{false, "\u3000", std::nullopt},
           Case{false, "\u00a0\t", std::nullopt},
           Case{false, "\u2028", std::nullopt},
           Case{false, "\u3000waits", "\u3000waits"},
           Case{false, "", std::nullopt},
           Case{true, "waits", std::nullopt},
           Case{false, " waits ", " waits "},
           Case{false, long_note, long_note.substr(0, 256)},
           Case{false, umlauts, umlauts.substr(0, 512)},
       }) {
    HeldCase held;
    held.started = c.started;
    held.note = c.note;
    EXPECT_EQ(stored_held_note(held), c.stored) << c.note.value_or("(none)");
  }
}

TEST(CasePollBody, RefusedAsAnInvalidBody) {
  http::Headers headers;
  // `held` alone is not enough: without `capacity` the body is refused.
  auto refused = parse_agent_json_body<CasePollBody>(headers, R"({"held":[]})");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().status, 400);
  EXPECT_EQ(refused.error().code, "invalid_body");
  // A plain Boost.JSON parse keeps the last of two equal keys, so the repeat has to be caught by
  // the body reader itself; otherwise this would pass as a capacity of 2.
  refused = parse_agent_json_body<CasePollBody>(
      headers, R"({"capacity":{"browser":1},"capacity":{"browser":2}})");
  ASSERT_FALSE(refused.has_value());
  const std::string detail = refused.error().detail.value_or("");
  EXPECT_NE(detail.find("duplicate field `capacity`"), std::string::npos) << detail;
  EXPECT_TRUE(parse_agent_json_body<CasePollBody>(headers, R"({"capacity":{"browser":1}})"));
  // The body and what it holds are JSON objects alone.
  for (const char* array_form : {R"([{"browser":1},[]])", R"({"capacity":[1,false]})",
                                 R"({"capacity":{"browser":1},"held":[["01920000-0000-7000-8000-000000000001",1,true]]})"}) {
    // The arrays carry plausible values by position, so a reader that filled fields in order
    // instead of by name would let them through.
    refused = parse_agent_json_body<CasePollBody>(headers, array_form);
    ASSERT_FALSE(refused.has_value()) << array_form;
    EXPECT_EQ(refused.error().code, "invalid_body") << array_form;
  }
}

TEST(CaseBounds, TheTestsTimeoutUpToTenMinutes) {
  // "1.5s" shows that fractions of a second survive as 1500 ms. An hour would be 3600000 ms and is
  // cut to 600000, and a text that is no duration gets the same ceiling instead of an error. The
  // action bound stays at 4096 whatever the timeout.
  for (const auto& [timeout, ms] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"2m", 120000}, {"1.5s", 1500}, {"1h", 600000}, {"10m", 600000}, {"nonsense", 600000}}) {
    const auto bounds = case_bounds(timeout);
    EXPECT_EQ(bounds.timeout_ms, ms) << timeout;
    EXPECT_EQ(bounds.max_actions, 4096u);
  }
}

// The run's mode can lift failure to always, but off stays off and always is not brought down by
// "trace". A run mode that is absent or unknown, such as "loud", leaves the test's own mode in
// force.
TEST(CaseEvidence, TheRunRaisesButNeverTurnsOffOrLowers) {
  using M = spec::EvidenceMode;
  struct Case {
    M test;
    std::optional<std::string> run;
    M mode;
  };
  for (const auto& c : {Case{M::failure, "always", M::always}, Case{M::off, "always", M::off},
                        Case{M::always, "trace", M::always}, Case{M::failure, std::nullopt, M::failure},
                        Case{M::failure, "loud", M::failure}}) {
    EXPECT_EQ(combine_evidence_mode(c.test, c.run), c.mode) << c.run.value_or("(none)");
  }
}

// The base that meets every condition for an artifact: approved, not quarantined, and facts
// without a `paired_by`. The check-in test copies it and changes one thing at a time, so a missing
// artifact can be put down to that change.
store::AgentInstance approved_runner() {
  store::AgentInstance agent;
  agent.approved_at = core::now();
  agent.desired_artifact = core::Bytes(32, 0xab);
  agent.facts = boost::json::object();
  return agent;
}

TEST(CheckinAnswer, TheArtifactOnlyForAnApprovedActiveUnpairedRunner) {
  auto agent = approved_runner();
  // 32 bytes of 0xab read as 64 lowercase hex digits in the answer.
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "ab";
  EXPECT_EQ(build_checkin_response(agent).desired_artifact, hex);
  auto pending = agent;
  pending.approved_at.reset();
  EXPECT_FALSE(build_checkin_response(pending).desired_artifact);
  auto quarantined = agent;
  quarantined.quarantined_at = core::now();
  EXPECT_FALSE(build_checkin_response(quarantined).desired_artifact);
  auto paired = agent;
  paired.facts = boost::json::object{{"paired_by", "someone"}};
  EXPECT_FALSE(build_checkin_response(paired).desired_artifact);
  // Pairing depends on the value, not on the key being there: a null `paired_by` counts as not
  // paired, so the artifact is offered again.
  paired.facts = boost::json::object{{"paired_by", nullptr}};
  EXPECT_TRUE(build_checkin_response(paired).desired_artifact);

  auto drained = agent;
  // The fraction is given with six digits and expected back with five, since the trailing zero is
  // dropped when the time is written as JSON.
  drained.drained_at = core::parse_rfc3339("2026-03-01T10:00:00.123450Z");
  ASSERT_TRUE(drained.drained_at);
  EXPECT_EQ(core::to_json(*build_checkin_response(drained).drained),
            R"({"since":"2026-03-01T10:00:00.12345Z"})");
}

// The report sends only version, health and desktop, yet the facts hold eight members. What was
// not sent appears as null, or as 0 for the dropped results, so a reader of the facts finds the
// key either way.
TEST(CheckinFacts, EveryReportedKeyAndNoSuiteRunFromTheRunner) {
  auto report = core::from_json<CheckinRequest>(boost::json::parse(
      R"({"version":"1","health":"healthy","desktop":{"enabled":true,"available":true,)"
      R"("holder":{"kind":"case","name":"t","suite_run":"0190f7a2-1c3d-7e4f-8a9b-0c1d2e3f4a5b"}}})"));
  ASSERT_TRUE(report.has_value()) << report.error().detail();
  const auto members = checkin_fact_members(*report);
  EXPECT_EQ(members.size(), 8u);
  EXPECT_TRUE(members.at("browser").is_null());
  EXPECT_TRUE(members.at("live").is_null());
  EXPECT_EQ(members.at("results_dropped"), 0);
  // The holder was sent with a `suite_run`; it must be gone from the facts while the rest of the
  // desktop report stays.
  EXPECT_FALSE(members.at("desktop").at("holder").as_object().contains("suite_run"));

  // The admin desktop may be reported inside `desktop` or as a mark at the top level, and one true
  // value is enough. A null `desktop` reads as no report and must not throw.
  EXPECT_TRUE(store::agent_reports_admin_desktop(boost::json::parse(R"({"desktop":{"admin":true}})")));
  EXPECT_TRUE(store::agent_reports_admin_desktop(boost::json::parse(R"({"admin_desktop":true})")));
  EXPECT_FALSE(store::agent_reports_admin_desktop(boost::json::parse(R"({"desktop":null})")));
  // A false mark does not hide the desktop's own report.
  EXPECT_TRUE(store::agent_reports_admin_desktop(
      boost::json::parse(R"({"admin_desktop":false,"desktop":{"admin":true}})")));
}

// The steps build on one another: the agent starts with no fingerprint, then gets the SHA-256 of
// the certificate's bytes, and at last a damaged copy of it. The certificate need not be real DER,
// as only its bytes are hashed.
TEST(CredentialHash, HighOnlyWithTheBoundCertificate) {
  store::AgentInstance agent;
  const std::string cert = "der-bytes";
  const auto digest = core::sha256(cert);
  http::ClientCertChain chain{cert};
  http::ClientCertChain other{"other"};
  http::ClientCertChain empty{""};
  EXPECT_FALSE(verify_credential_hash(agent, &chain));  // not bound
  agent.identity_fingerprint = core::Bytes(digest.begin(), digest.end());
  EXPECT_TRUE(verify_credential_hash(agent, &chain));
  EXPECT_FALSE(verify_credential_hash(agent, &other));
  EXPECT_FALSE(verify_credential_hash(agent, &empty));
  EXPECT_FALSE(verify_credential_hash(agent, nullptr));
  // With 31 of 32 bytes left, what remains still matches the start of the digest. The check must
  // compare lengths too and not accept a prefix.
  agent.identity_fingerprint->pop_back();
  EXPECT_FALSE(verify_credential_hash(agent, &chain));
}

// No reason means that the answer leaves the session open. For "do" a null `error` still ends it,
// so the key's presence is the marker and not its value. "try" and "run" end the session either
// way, as done or failed, whereas "close" gives no reason even with an error. Answers that are not
// objects, such as "fine" or [1], carry no marker.
TEST(ExploreAnswer, EndsTheSessionAsItsOperationAndErrorMarkerSay) {
  struct Case {
    std::string_view op;
    std::string_view answer;
    std::optional<std::string_view> reason;
  };
  for (const auto& c : {
           Case{"open", R"({"page":1})", std::nullopt},
           Case{"open", R"({"error":"no browser"})", "failed"},
           Case{"do", R"({"error":null})", "runner_lost"},
           Case{"observe", R"("fine")", std::nullopt},
           Case{"try", R"("ok")", "done"},
           Case{"try", R"({"error":null})", "failed"},
           Case{"run", R"([1])", "done"},
           Case{"close", R"({"error":"x"})", std::nullopt},
       }) {
    EXPECT_EQ(explore_answer_end_reason(c.op, boost::json::parse(c.answer)), c.reason)
        << c.op << " " << c.answer;
  }
  http::Headers headers;
  // The refusal must name the field, so that an absent answer can be told from one that was sent.
  auto missing = parse_agent_json_body<api::ExploreAnswerBody>(
      headers, R"({"id":"0190f7a2-1c3d-7e4f-8a9b-0c1d2e3f4a5b"})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().detail.value_or("").find("missing field `answer`"), std::string::npos)
      << missing.error().detail.value_or("");
}

TEST(PairedHostName, DiffersPerPairingAndKeepsTheReportedName) {
  // Both reported names are "laptop-7" once the space and tab are trimmed, so only the eight hex
  // digits can make the two results differ.
  const auto first = paired_host_name("  laptop-7\t");
  const auto second = paired_host_name("laptop-7");
  EXPECT_TRUE(std::regex_match(first, std::regex("paired-[0-9a-f]{8}\\.laptop-7"))) << first;
  EXPECT_NE(first, second);
  // Trimming covers Unicode spaces at either end. The dot in the expected ending matters: a space
  // left in front of the name would stand between the two and fail the check.
  for (const char* reported : {"\u3000laptop-7", "laptop-7\u00a0", "\u2028laptop-7\u2028"}) {
    const auto name = paired_host_name(reported);
    EXPECT_TRUE(name.ends_with(".laptop-7")) << name;
  }
}

}  // namespace
}  // namespace td::api::agent::taldrin_agent
