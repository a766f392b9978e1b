/*
 * Tests the check of proposed changes against a real store, with a renderer that echoes its input
 * so that a changed option yields another artifact. The fixture commits a base of two revisions,
 * one Layer and two vector agents; a test adds rows of its own, commits them and then runs the
 * check in a fresh transaction. The assertions read the returned ChangeCheck: changed files,
 * impact, findings, artifacts and requirements. Two tests need less of this: one places findings
 * on a ChangeCheck built by hand, the other plans secret versions inside a single transaction.
 */
#include "td-controllers/changeset/check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json/serialize.hpp>

#include "td-controllers/changeset/record.hpp"
#include "td-core/encoding.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/hash.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-store/artifacts.hpp"

#include "testing/result_matchers.hpp"
#include "testing/spec_compose.hpp"
#include "testing/spec_rows.hpp"
#include "testing/store_spec.hpp"
#include "testing/test_renderers.hpp"

namespace td::controllers::changeset {
namespace {

using td::testing::ok;
using td::testing::spec_file_text;
using td::testing::SpecRow;

// Writes each composed instance with its options, so that a changed
// option changes the artifact; refuses an instance named "broken".
class EchoRenderer : public td::testing::ComposingRenderer {
 public:
  // The refusal is a warning at the level spec, so the tests can see what the check changes in it:
  // they expect the level schema but the same severity. One matching instance key fails the whole
  // rendering, and lines already written are dropped.
  spec::RenderOutcome render(const spec::EffectiveConfig& config, const spec::AgentRenderContext&,
                             const spec::SecretVersions&) const override {
    std::string out;
    for (const auto& [key, instance] : config.instances) {
      if (key.find("broken") != std::string::npos) {
        core::Diagnostic d;
        d.level = core::Level::spec;
        d.severity = core::Severity::warning;
        d.code = "test.broken";
        d.message = "instance " + key + " is broken";
        d.file = "layers/base.toml";
        return std::unexpected(render::Diagnostics{d});
      }
      out += key + " " + boost::json::serialize(instance.options) + "\n";
    }
    return out;
  }
};

// The extra text follows the uri line directly, so plain key lines in it become further options of
// the same instance. The selector is passed as an argument, so its braces are not read as format
// fields; the default {} selects every host.
std::string layer_text(std::string_view name, std::string_view instance, std::string_view uri,
                       std::string_view selector = "{}", std::string_view extra = "") {
  return spec_file_text("Layer", name,
                        fmt::format("agentKind = \"vector\"\nprecedence = 1\nselector = {}\n"
                                    "[spec.instances.\"{}\".options]\nuri = \"{}\"\n{}",
                                    selector, instance, uri, extra));
}

std::string secret_text(std::string_view name) {
  return spec_file_text("Secret", name, "grant = {}\n");
}

// Provides the common starting point: revision 2 as the base, one Layer for all hosts, the team
// ops, and the agents prod-1 and dev-1. The check reads through its own transaction, so rows a
// test adds must be committed first.
class CheckProposedChange : public td::testing::StoreTenantTest {
 protected:
  void SetUp() override {
    StoreTenantTest::SetUp();
    table_.set(core::AgentKind::vector, std::make_shared<EchoRenderer>());
    // The tree cache and the renderer table belong to the test, so nothing is shared with other
    // tests through them. The schema cache stays the process-wide one unless a test replaces it.
    settings_.trees = &cache_;
    settings_.renderers = &table_;
    settings_.agent_base_url = "https://agents.example";
    auto t = tx();
    td::testing::add_spec_revisions(t, tenant_, 2);
    put(t, "Layer", "base", "layers/base.toml", layer_text("base", "sinks.http.out", "http://a"));
    ok(
        t.execute("INSERT INTO team (id, tenant_id, slug, display_name, source) VALUES ($1, $2, "
                  "'ops', 'Ops', 'local')",
                  ops_, tenant_));
    // The order of these two matters: impact follows the order of the agents, and tests expect
    // prod-1 at index 0 and dev-1 at index 1.
    prod_ = create_agent(t, tenant_, "vector", "prod-1");
    dev_ = create_agent(t, tenant_, "vector", "dev-1");
    // dev-1 alone gets the label env=dev and an owner team here. prod-1 keeps the labels
    // create_agent gave it, and the tests rely on env=prod among them.
    ok(
        t.execute("UPDATE host SET labels = '{\"env\": \"dev\"}', owner_team_id = $2 "
                  "WHERE id = (SELECT host_id FROM agent_instance WHERE id = $1)",
                  dev_, ops_));
    ok(t.commit());
  }

  // Adds a spec row that is valid from the given revision on, with no end. The default of 2 is the
  // base revision that check() uses, so such a row is part of the base tree.
  void put(store::Tx& t, std::string kind, std::string name, std::string path, std::string text,
           std::int64_t from = 2) {
    // The agent kind depends on the object's kind: vector for a Layer, telegraf for an Attachment,
    // none for the others.
    td::testing::put_spec_row(
        t, tenant_,
        SpecRow{kind, name, path, text, from, std::nullopt,
                kind == "Layer"        ? std::optional<std::string>("vector")
                : kind == "Attachment" ? std::optional<std::string>("telegraf")
                                       : std::nullopt});
  }

  // Runs the check on revision 2 and expects it to succeed. On a store error it records a test
  // failure and returns an empty ChangeCheck, so a test that wants an error has to call
  // check_proposed_change itself.
  ChangeCheck check(ChangeFiles files, std::optional<core::Uuid> change_set = std::nullopt) {
    auto t = tx();
    auto result = check_proposed_change(t, ProposedChange{tenant_, 2, std::move(files), change_set},
                                        settings_);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message);
    return result ? std::move(*result) : ChangeCheck{};
  }

  static std::vector<std::string> codes(const ChangeCheck& c) {
    std::vector<std::string> out;
    for (const auto& d : c.diagnostics) out.push_back(d.code);
    return out;
  }

  render::SpecTreeCache cache_;
  render::RendererTable table_;
  CheckSettings settings_;
  const core::Uuid ops_ = core::Uuid::v7();
  core::Uuid prod_, dev_;
};

TEST_F(CheckProposedChange, ChangedFilesFollowCanonicalContentNotTheRequest) {
  // Two line breaks before the metadata table change the text but not the meaning, so the file
  // must not count as changed.
  auto same_reformatted = layer_text("base", "sinks.http.out", "http://a");
  same_reformatted.insert(same_reformatted.find("[metadata]"), "\n\n");
  auto c = check({
      {"layers/base.toml", same_reformatted},
      {"layers/gone.toml", std::nullopt},  // not in the base
      {"layers/new.toml", layer_text("new", "sinks.http.extra", "http://n", "{}")},
      {"layers/bad.toml", std::string("not toml = [")},
  });
  // A file that does not parse still counts as changed, while deleting a path that the base lacks
  // does not.
  EXPECT_EQ(c.changed_files, (std::vector<std::string>{"layers/bad.toml", "layers/new.toml"}));
  EXPECT_FALSE(c.changed_objects.contains("layers/bad.toml"));
  ASSERT_TRUE(c.changed_objects.contains("layers/gone.toml"));
  // The entry exists but holds no object, which marks a deletion; the unparsable file above has no
  // entry at all.
  EXPECT_FALSE(c.changed_objects.at("layers/gone.toml"));
  // The reformatted file still replaces the base object.
  EXPECT_EQ(c.proposed->objects.at("layers/base.toml"), *c.changed_objects.at("layers/base.toml"));
  ASSERT_FALSE(c.diagnostics.empty());
  // Parse findings precede those of the proposed tree and the later steps, so the broken file
  // comes first.
  EXPECT_EQ(c.diagnostics.front().level, core::Level::syntax);
  EXPECT_EQ(c.diagnostics.front().file, "layers/bad.toml");
  // Both agents get the new instance.
  ASSERT_EQ(c.impact.size(), 2u);
  for (const auto& entry : c.impact) {
    EXPECT_EQ(entry.reason, "artifact");
    // The new Layer selects every host, so both agents render before and after the change, with
    // different hashes.
    EXPECT_TRUE(entry.before && entry.after && *entry.before != *entry.after);
  }
}

TEST_F(CheckProposedChange, ImpactReasonsArtifactsAndRenderFindings) {
  // Only the prod host's selector picks up the change.
  auto c = check({{"layers/base.toml", layer_text("base", "sinks.http.out", "http://b",
                                                  "{ matchLabels = { env = \"prod\" } }")}});
  ASSERT_EQ(c.impact.size(), 2u);
  // dev-1 loses its instance, prod-1 gets a new uri: both artifacts change.
  EXPECT_EQ(c.impact[0].host_name, "prod-1");
  EXPECT_EQ(c.impact[0].agent_kind, "vector");
  EXPECT_EQ(c.impact[0].agent_version, "1.2.3");
  EXPECT_EQ(c.impact[1].host_name, "dev-1");
  EXPECT_EQ(c.impact[1].owner_team_id, ops_);
  // The host row was given env alone; the availability label is added when the host map is loaded.
  EXPECT_EQ(c.impact[1].labels, (core::Labels{{"env", "dev"}, {"host.availability", "always_on"}}));
  // The two renderings differ: dev-1 is left without instances, and its empty output is still an
  // artifact.
  EXPECT_EQ(c.rendered_artifacts.size(), 2u);
  // Kind and version are equal here, so the hash alone decides the order. The strict comparison
  // also proves that no artifact is listed twice.
  for (std::size_t i = 1; i < c.rendered_artifacts.size(); ++i)
    EXPECT_LT(c.rendered_artifacts[i - 1].hash, c.rendered_artifacts[i].hash);
  for (const auto& a : c.rendered_artifacts) {
    ASSERT_TRUE(a.content);
    EXPECT_EQ(core::sha256(*a.content), a.hash);
  }

  // A render that starts failing: affected, one finding for both agents,
  // at the level schema and the version of the first agent it was found
  // for; the rest of the finding is the renderer's own.
  c = check({{"layers/base.toml", layer_text("base", "sinks.http.broken", "http://a")}});
  ASSERT_EQ(c.impact.size(), 2u);
  EXPECT_TRUE(c.impact[0].before);
  // No digest after the change means that the new rendering failed; the one before it is still
  // known.
  EXPECT_FALSE(c.impact[0].after);
  // Both agents fail with the same code and message, which together form the key for reporting
  // once.
  ASSERT_EQ(codes(c), std::vector<std::string>{"test.broken"});
  core::Diagnostic expected;
  expected.level = core::Level::schema;
  expected.severity = core::Severity::warning;
  expected.code = "test.broken";
  expected.message = "instance sinks.http.broken is broken";
  expected.file = "layers/base.toml";
  expected.agent_version = "1.2.3";
  EXPECT_EQ(c.diagnostics[0], expected);
  // A failed rendering leaves nothing to check, so no artifact is recorded.
  EXPECT_TRUE(c.rendered_artifacts.empty());

  // A change that renders the same: nobody is affected.
  c = check({{"layers/other.toml", layer_text("other", "sinks.http.x", "http://x",
                                              "{ matchLabels = { env = \"qa\" } }")}});
  // No host carries env=qa, so the new Layer reaches nobody, although its file is listed as
  // changed.
  EXPECT_TRUE(c.impact.empty());
  EXPECT_EQ(c.changed_files, std::vector<std::string>{"layers/other.toml"});
}

// The renderings report what they find beside the spec validation's
// findings, each distinct code and message once however many agents it
// breaks: a route that does not exist, one of another agent kind and a
// misspelt Secret name.
TEST_F(CheckProposedChange, RenderingsReportEachDistinctFindingOnceBesideTheSpecFindings) {
  auto t = tx();
  // The base has the Secret db; the Layer below asks for dbb, so the lookup must not settle for a
  // similar name.
  put(t, "Secret", "db", "secrets/db.toml", secret_text("db"));
  ok(t.commit());
  auto c = check({{"routes/alloy-out.toml",
                   spec_file_text("Route", "alloy-out",
                                  "agentKind = \"alloy\"\n"
                                  "output = { plugin = \"prometheus.remote_write\" }\n")},
                  {"layers/base.toml",
                   spec_file_text("Layer", "base",
                                  "agentKind = \"vector\"\nprecedence = 1\nselector = {}\n"
                                  "routes = [\"alloy-out\", \"nowhere\"]\n"
                                  "[spec.instances.\"sinks.http.out\".options]\n"
                                  "uri = \"http://a\"\npassword = { secretRef = \"dbb\" }\n")}});
  ASSERT_EQ(c.impact.size(), 2u);
  // Each mistake is enough to make the rendering fail, so neither agent has a new digest.
  EXPECT_FALSE(c.impact[0].after);
  EXPECT_FALSE(c.impact[1].after);
  std::vector<std::string> found;
  for (const auto& d : c.diagnostics) {
    // Level, code, file and message go into one text, with "-" for a missing file, so that one
    // comparison covers them all.
    found.push_back(fmt::format("{} {} {} {}", core::enum_text(d.level), d.code,
                                d.file.value_or("-"), d.message));
    if (d.level == core::Level::schema) {
      EXPECT_EQ(d.path, std::nullopt) << d.message;
    }
    EXPECT_EQ(d.host, std::nullopt) << d.message;
    EXPECT_EQ(d.secret, std::nullopt) << d.message;
    // Findings of the spec validation concern the files and name no version; those of a rendering
    // carry the version of the agent it was made for.
    EXPECT_EQ(d.agent_version,
              d.level == core::Level::schema ? std::optional<std::string>("1.2.3") : std::nullopt)
        << d.message;
  }
  // Sorted because the test is about which findings exist, not about their order.
  std::sort(found.begin(), found.end());
  // Three mistakes give six findings. The kind mismatch has the same code and message at both
  // levels and still appears twice, because the key for reporting once covers the render findings
  // only.
  EXPECT_EQ(
      found,
      (std::vector<std::string>{
          R"(schema spec.kind_mismatch layers/base.toml route "alloy-out" is not of agent kind vector)",
          "schema spec.unknown_route layers/base.toml layer base attaches unknown route "
          "nowhere",
          "schema spec.unknown_secret - secret dbb does not exist",
          R"(spec spec.kind_mismatch layers/base.toml route "alloy-out" is not of agent kind vector)",
          R"(spec spec.unknown_route layers/base.toml route "nowhere" does not exist)",
          R"(spec spec.unknown_secret layers/base.toml secret "dbb" does not exist)",
      }));
}

// An agent's own validator reports on a rendered artifact; the finding is
// placed at the host it was rendered for and at the spec file of the
// components it names.
TEST(PlaceRenderedArtifactFinding, NamesTheHostAndTheFileOfTheNamedComponents) {
  const core::Sha256Digest artifact = core::sha256("artifact");
  const core::Sha256Digest other = core::sha256("other");
  ChangeCheck check;
  const auto affected = [](std::string host, std::optional<core::Sha256Digest> after) {
    ImpactEntry entry;
    entry.host_name = std::move(host);
    entry.after = after;
    return entry;
  };
  // Unlisted hosts and other artifacts come first.
  check.impact = {affected("", artifact), affected("db-1", other), affected("web-1", std::nullopt),
                  affected("web-2", artifact), affected("web-3", artifact)};
  // Builds the provenance of an instance with the single option uri, so the file given here is the
  // only one its options came from.
  const auto from = [](std::string file) {
    spec::ProvenanceMap provenance;
    provenance[{"uri"}].push_back(
        {std::make_shared<spec::Origin>(spec::Origin{"Layer/x", std::move(file), {}, 1}),
         boost::json::value("x"), false});
    return provenance;
  };
  auto sources = std::make_shared<render::InstanceSources>();
  // One name begins with the other and they come from different files, so a search for plain
  // substrings would pick the wrong file or find two.
  sources->emplace("sinks.http.roads-forbidden", from("layers/roads.toml"));
  sources->emplace("sinks.http.roads", from("layers/base.toml"));
  sources->emplace("sources.stdin.in", from("layers/base.toml"));
  check.effective_configs.emplace(artifact, sources);
  check.effective_configs.emplace(other, sources);

  // The names are matched whole. In "incoming roads_forbidden" neither in nor roads-forbidden
  // occurs as such, so no file is named. In "'roads' and 'in' clash" both components come from
  // layers/base.toml, so that file is still unambiguous. An opening quote closed by a different
  // one does not count as quoting.
  struct Case {
    std::string message;
    std::optional<std::string> file;
  } cases[] = {
      {"x Component roads-forbidden is not allowed here: line 9 line 10 line 18",
       "layers/roads.toml"},
      {"x Sink \"roads\": unknown variant", "layers/base.toml"},
      {"x Source `in`: unknown variant", "layers/base.toml"},
      {"error in sinks.http.roads-forbidden", "layers/roads.toml"},
      // A name of plain letters counts only in quotes.
      {"no roads in here", std::nullopt},
      // Components of two files: no one file.
      {"\"roads\" and roads-forbidden clash", std::nullopt},
      {"'roads' and 'in' clash", "layers/base.toml"},
      {"x incoming roads_forbidden data is invalid", std::nullopt},
      {"x \"roads\' is invalid", std::nullopt},
      {"configuration invalid", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto finding = core::make_diagnostic(core::Level::sandbox, core::Severity::error,
                                         "sandbox.failed", c.message);
    finding.agent_kind = "vector";
    finding.agent_version = "0.58.0";
    // The hash as hex text is the link between the finding and the impact entries; without it the
    // finding is not placed.
    finding.artifact_hash = core::hex_encode(artifact);
    place_rendered_artifact_finding(check, finding);
    EXPECT_EQ(finding.host, "web-2");
    EXPECT_EQ(finding.file, c.file);
    EXPECT_EQ(finding.path, std::nullopt);
  }

  // A finding about no artifact (a skipped version) stays as it is.
  auto skipped = core::make_diagnostic(core::Level::sandbox, core::Severity::info,
                                       "sandbox.skipped", "Vector 0.58.0 was not checked: roads");
  // The message mentions roads, but the finding has no artifact hash, so the copy must still be
  // equal afterwards.
  const auto before = skipped;
  place_rendered_artifact_finding(check, skipped);
  EXPECT_EQ(skipped, before);
  // An artifact no listed host received names none.
  auto unlisted =
      core::make_diagnostic(core::Level::sandbox, core::Severity::error, "sandbox.failed", "bad");
  // The hash is well formed but belongs to no impact entry, so there is no host to name.
  unlisted.artifact_hash = core::hex_encode(core::sha256("nobody"));
  place_rendered_artifact_finding(check, unlisted);
  EXPECT_EQ(unlisted.host, std::nullopt);
}

TEST_F(CheckProposedChange, SecretsAndPlacementsAffectAgentsWhoseRenderingStaysTheSame) {
  // The doubled braces come out as single ones in the text, since the string passes through the
  // formatter; env is the only value filled in.
  const auto placement = [](std::string_view env) {
    return spec_file_text("Placement", "p",
                          fmt::format("among = {{ matchLabels = {{ env = \"{}\" }} }}\ncount = 1\n"
                                      "label = {{ role = \"leader\" }}\n",
                                      env));
  };
  auto t = tx();
  // Placement and Secret are in the base already, so the changes below modify them instead of
  // adding them.
  put(t, "Placement", "p", "placements/p.toml", placement("dev"));
  put(t, "Secret", "db", "secrets/db.toml", secret_text("db"));
  ok(
      t.execute("INSERT INTO artifact (tenant_id, hash, agent_kind, content, secret_refs, size) "
                "VALUES ($1, sha256('x'::bytea), 'vector', ''::bytea, ARRAY['db@v2'], 0)",
                tenant_));
  // Only prod-1 gets a desired artifact, the one whose references name db@v2. dev-1 has none, so a
  // change of the Secret cannot reach it this way.
  ok(t.execute("UPDATE agent_instance SET desired_artifact = sha256('x'::bytea) WHERE id = $1",
               prod_));
  ok(t.commit());

  // Changes only the grant. No Layer refers to the Secret, so the renderings stay equal, and the
  // reference stored with prod-1's artifact is the only reason for impact.
  auto c = check({{"secrets/db.toml", spec_file_text("Secret", "db",
                                                     "grant = { matchLabels = "
                                                     "{ env = \"prod\" } }\n")}});
  ASSERT_EQ(c.impact.size(), 1u);
  EXPECT_EQ(c.impact[0].host_name, "prod-1");
  EXPECT_EQ(c.impact[0].reason, "secret");
  // Both digests come from the renderings before and after the change, not from the artifact
  // stored above, which is why they agree.
  EXPECT_EQ(c.impact[0].before, c.impact[0].after);

  // Moving the selector affects the hosts of the old and of the new one.
  c = check({{"placements/p.toml", placement("prod")}});
  // dev-1 matched the old selector and prod-1 matches the new one, so both are affected although
  // no artifact changes.
  ASSERT_EQ(c.impact.size(), 2u);
  EXPECT_EQ(c.impact[0].reason, "placement");
  EXPECT_EQ(c.impact[1].reason, "placement");
}

TEST_F(CheckProposedChange, DeletedSecretsAreCheckedAgainstRevisionsAgentsStillReceive) {
  auto t = tx();
  td::testing::add_spec_revisions(t, tenant_, 4);
  put(t, "Secret", "db", "secrets/db.toml", secret_text("db"));
  // Revision 3 still names the Secret; revision 4 no longer does.
  put(t, "Layer", "uses", "layers/uses.toml",
      layer_text("uses", "sinks.http.db", "http://db", "{}",
                 "auth = { password = { secretRef = \"db\" } }\n"),
      3);
  // The end is exclusive: the Layer counts at revision 3 and is gone at revision 4. The check runs
  // on revision 2, where it does not exist yet, so the finding can come only from the revisions
  // still delivered.
  ok(t.execute("UPDATE spec_object SET valid_to = 4 WHERE tenant_id = $1 AND name = 'uses'",
               tenant_));
  ok(t.execute("UPDATE release SET revision_id = 3 WHERE tenant_id = $1 AND agent_kind = 'vector'",
               tenant_));
  const auto live_pin = core::Uuid::v7();
  ok(
      t.execute("INSERT INTO pin (id, tenant_id, agent_instance_id, revision_id, reason) "
                "VALUES ($1, $2, $3, 3, 'hold')",
                live_pin, tenant_, prod_));
  // This pin expired a minute ago. It holds the same revision as the live one, so it would show up
  // in the message if expired pins were counted.
  ok(
      t.execute("INSERT INTO pin (id, tenant_id, agent_instance_id, revision_id, reason, "
                "starts_at, expires_at) VALUES ($1, $2, $3, 3, 'old', now() - interval '1 hour', "
                "now() - interval '1 minute')",
                core::Uuid::v7(), tenant_, dev_));
  ok(t.commit());

  auto c = check({{"secrets/db.toml", std::nullopt}});
  std::vector<std::string> messages;
  // Picks out the findings under test, so others caused by the deletion do not matter.
  for (const auto& d : c.diagnostics)
    if (d.code == "spec.secret_in_use") messages.push_back(d.message);
  // One finding for the revision, not one for each reference: the release pointer comes before the
  // pin because releases are collected first.
  EXPECT_EQ(messages, std::vector<std::string>{fmt::format(
                          "secret db is referenced by r3, which agents receive through the vector "
                          "release pointer, pin {}",
                          live_pin.to_string())});
}

TEST_F(CheckProposedChange, ConnectionReferencesAndRequirementsComeLast) {
  auto t = tx();
  const auto connection = core::Uuid::v7();
  ok(
      t.execute("INSERT INTO connection (id, tenant_id, name, kind, config) VALUES ($1, $2, "
                "'inv', 'inventory', '{}')",
                connection, tenant_));
  // Assigns the label key rack to the connection; this row is what makes the Placement's label
  // below a mistake.
  ok(
      t.execute("INSERT INTO connection_label_key (tenant_id, key, connection_id) "
                "VALUES ($1, 'rack', $2)",
                tenant_, connection));
  put(t, "ApprovalPolicy", "prod", "policies/approval/prod.toml",
      spec_file_text("ApprovalPolicy", "prod", "anyHost = { matchLabels = { env = \"prod\" } }\n"));
  ok(t.commit());

  // The new uri affects both agents, and the Placement sets a label whose key belongs to the
  // connection, so one check produces requirements and a connection finding.
  auto c = check({
      {"layers/base.toml", layer_text("base", "sinks.http.out", "http://c")},
      {"placements/p.toml",
       spec_file_text("Placement", "p", "among = {}\ncount = 1\nlabel = { rack = \"r1\" }\n")},
  });
  ASSERT_FALSE(c.diagnostics.empty());
  // Being the last entry shows that the connection references are checked after all other findings
  // are in.
  const auto& last = c.diagnostics.back();
  EXPECT_EQ(last.code, "placement.connection_key");
  EXPECT_EQ(last.message, "label key rack belongs to a connection");
  EXPECT_EQ(last.file, "placements/p.toml");
  EXPECT_EQ(last.path, "spec.label");

  std::vector<std::string> kinds;
  for (const auto& r : c.requirements) kinds.push_back(r.kind + (r.team ? ":" + *r.team : ""));
  EXPECT_EQ(kinds, (std::vector<std::string>{"four_eyes", "team:ops"}));
  // The host of dev-1 belongs to ops, so that team has to approve, and only for this host; prod-1
  // has no owner team and adds no team requirement.
  EXPECT_EQ(c.requirements[1].team_id, ops_);
  EXPECT_EQ(c.requirements[1].hosts, std::vector<std::string>{"dev-1"});
}

TEST_F(CheckProposedChange, NewlyEnabledAttachmentsNeedVectorAgentsThatRunTheirPipeline) {
  // Writes a Vector configuration whose transform sets the two tags that name a pipeline and an
  // input; an artifact with this text is what the check counts as receiving them.
  const auto receiver = [](std::string_view pipeline, std::string_view input) {
    return fmt::format(
        "[transforms.in]\ntype = \"remap\"\ninputs = [\"x\"]\n"
        "source = \"\"\"\n.tags.td_pipeline = \"{}\"\n.tags.td_input = \"{}\"\n\"\"\"\n",
        pipeline, input);
  };
  auto t = tx();
  // The old artifact has no such transform; the fresh one receives input i of pipeline p.
  const auto old = ok(store::insert_artifact(t, tenant_, core::AgentKind::vector, "# old\n", {}));
  const auto fresh =
      ok(store::insert_artifact(t, tenant_, core::AgentKind::vector, receiver("p", "i"), {}));
  const auto third = create_agent(t, tenant_, "vector", "third");
  // Has no desired artifact and so receives nothing: the messages below speak of 3 agents, not 4.
  create_agent(t, tenant_, "vector", "no-desired");
  // Three receivers; one of them still runs the old configuration.
  for (const auto& [agent, applied] : std::vector<std::pair<core::Uuid, core::Sha256Digest>>{
           {prod_, fresh}, {dev_, fresh}, {third, old}})
    ok(
        t.execute("UPDATE agent_instance SET desired_artifact = $2, applied_artifact = $3 "
                  "WHERE id = $1",
                  agent, store::Bytes(fresh.begin(), fresh.end()),
                  store::Bytes(applied.begin(), applied.end())));
  // The attachments differ in name, input and the enabled flag; their pipeline is p throughout, so
  // the input decides whether there are receivers.
  const auto attachment = [](std::string_view name, std::string_view input, bool enabled) {
    return spec_file_text("Attachment", name,
                          fmt::format("pipeline = \"p\"\ninput = \"{}\"\n"
                                      "selector = {{}}\nenabled = {}\n",
                                      input, enabled));
  };
  // One attachment is enabled in the base and one is disabled, because the check looks at the step
  // from off to on.
  put(t, "Attachment", "same", "attachments/same.toml", attachment("same", "i", true));
  put(t, "Attachment", "off", "attachments/off.toml", attachment("off", "i", false));
  ok(t.commit());

  auto c = check({
      {"attachments/new.toml", attachment("new", "i", true)},
      {"attachments/other.toml", attachment("other", "j", true)},
      {"attachments/off.toml", attachment("off", "i", true)},  // enabled again
      {"attachments/same.toml", attachment("same", "i", true) + "measurements = [\"cpu\"]\n"},
      {"attachments/gone.toml", attachment("gone", "i", false)},
  });
  std::vector<std::string> messages;
  for (const auto& d : c.diagnostics) {
    // Skips the findings of other checks, so the messages hold only those about receivers.
    if (d.code != "attachment.receiver_not_applied") continue;
    EXPECT_EQ(d.path, "spec.enabled");
    messages.push_back(d.file.value_or("") + ": " + d.message);
  }
  // The files new and off are newly enabled and wait for one agent that still applies the old
  // configuration. For input j there is no receiver at all, which has its own message. The file
  // same was enabled before and gone is not enabled, so neither is reported.
  EXPECT_EQ(messages,
            (std::vector<std::string>{
                "attachments/new.toml: attachment new: 1 of 3 Vector agents that receive input i "
                "of pipeline p do not run it yet",
                "attachments/off.toml: attachment off: 1 of 3 Vector agents that receive input i "
                "of pipeline p do not run it yet",
                "attachments/other.toml: attachment other: no Vector agent receives input j of "
                "pipeline p yet; merge and roll out the pipeline first"}));
}

TEST_F(CheckProposedChange, CatalogSchemasAreCompiledOncePerBundleAndMissingOnesWarnOnce) {
  // A cache of its own starts empty, so the sizes and pointers below depend on this test alone.
  PluginSchemaCache schemas;
  settings_.schemas = &schemas;
  // Two agents of one version with different new artifacts.
  const auto change = ChangeFiles{
      {"layers/base.toml", layer_text("base", "sinks.http.out", "http://z")},
      {"layers/prod.toml",
       layer_text("prod", "sinks.http.p", "http://p", "{ matchLabels = { env = \"prod\" } }")}};
  auto warnings = [](const ChangeCheck& c) {
    std::vector<std::string> out;
    for (const auto& d : c.diagnostics)
      if (d.code == "catalog.missing") out.push_back(d.message);
    return out;
  };
  auto c = check(change);
  // Two artifacts of the same kind and version share one warning, since the pair is remembered
  // after the first.
  EXPECT_EQ(c.rendered_artifacts.size(), 2u);
  EXPECT_EQ(warnings(c),
            std::vector<std::string>{"no catalog bundle for vector 1.2.3: schema checks skipped"});
  // Without a fitting bundle there is nothing to compile, and the miss itself is not cached; that
  // is why the bundle added next is found.
  EXPECT_EQ(schemas.size(), 0u);

  const auto bundle = core::Uuid::v7();
  // The version 1.2 is not the agents' 1.2.3 but serves them as its minor release. The hash is the
  // single byte 1, which the lookup below uses.
  sql("INSERT INTO catalog_bundle (id, agent_kind, version, bundle_hash, contents) "
      "VALUES ($1, 'vector', '1.2', '\\x01', '{}')",
      bundle);
  sql("INSERT INTO plugin_schema (bundle_id, section, plugin, schema) "
      "VALUES ($1, 'sinks', 'http', '{\"type\": \"object\"}')",
      bundle);
  c = check(change);
  EXPECT_TRUE(warnings(c).empty());
  ASSERT_EQ(schemas.size(), 1u);
  const auto compiled = schemas.find(bundle, store::Bytes{1});
  ASSERT_NE(compiled, nullptr);
  c = check(change);
  // The same pointer, not merely an equal set, proves that the cached one was reused.
  EXPECT_EQ(schemas.find(bundle, store::Bytes{1}), compiled);  // not compiled again

  // A schema the compiler refuses fails the whole check, and nothing is
  // cached for the new hash.
  sql("UPDATE catalog_bundle SET bundle_hash = '\\x02' WHERE id = $1", bundle);
  // The new hash above is needed for this to be noticed: under the old one the cache would answer
  // with the set compiled earlier, and the broken schema would never be read.
  sql("UPDATE plugin_schema SET schema = '{\"type\": \"nothing\"}' WHERE bundle_id = $1", bundle);
  auto t = tx();
  // Called directly, since the helper check() would record the expected error as a test failure.
  auto failed =
      check_proposed_change(t, ProposedChange{tenant_, 2, change, std::nullopt}, settings_);
  ASSERT_FALSE(failed.has_value());
  // The refusal comes back as an internal store error and not as a finding, since the fault lies
  // in the catalog and not in the change.
  EXPECT_EQ(failed.error().kind, store::StoreError::Kind::Internal);
  EXPECT_EQ(schemas.find(bundle, store::Bytes{2}), nullptr);
}

TEST_F(CheckProposedChange, OnlyStagedValuesTheMergeCommitsPlanTheirNextVersions) {
  render::RenderInputs inputs;
  // Stands for the versions already loaded from the store; the test watches which of these entries
  // change.
  inputs.secret_versions = {{"db", 3}, {"other", 1}};
  const auto change_set = core::Uuid::v7();
  // "db" is in the base already; the change adds "fresh" and "sourced" (from
  // a connection) and drops nothing; "gone" is staged but no longer added.
  const auto base = td::testing::TreeBuilder().secret("db").secret("other").build();
  const auto changed =
      td::testing::TreeBuilder()
          .secret("db")
          .secret("other")
          .secret("fresh")
          .add("Secret", "sourced",
               "grant = {}\n[source]\nconnection = \"vault\"\npath = \"kv/sourced\"\n")
          .build();
  auto t = tx();
  // Without staged values nothing changes.
  ok(plan_staged_secret_versions(t, tenant_, change_set, base, changed, inputs));
  // The change set has no staged rows yet, so the call returns before it asks for any next
  // version.
  EXPECT_EQ(inputs.secret_versions, (spec::SecretVersions{{"db", 3}, {"other", 1}}));

  ok(
      t.execute("INSERT INTO tenant_key (tenant_id, id, nonce, wrapped_key, provider) "
                "VALUES ($1, 1, '\\x00', '\\x00', 'vault-transit')",
                tenant_));
  // Stores a sealed value under key 1 and returns its id. Every call makes a new row with its own
  // owner text, so each secret version and staged value refers to a value of its own.
  const auto sealed = [&] {
    const auto id = core::Uuid::v7();
    ok(
        t.execute("INSERT INTO sealed_value (id, tenant_id, owner, key_id, nonce, ciphertext) "
                  "VALUES ($1, $2, $3, 1, '\\x00', '\\x00')",
                  id, tenant_, id.to_string()));
    return id;
  };
  // "db" had versions 1 to 5 (the newest disabled), the others none.
  for (int version = 1; version <= 5; ++version)
    ok(
        t.execute("INSERT INTO secret_version (tenant_id, secret_name, version, value_id) "
                  "VALUES ($1, 'db', $2, $3)",
                  tenant_, version, sealed()));
  ok(
      t.execute("INSERT INTO change_set (id, tenant_id, number, title, author_id, "
                "base_revision_id, digest) VALUES ($1, $2, 1, 't', $3, 2, '\\x00')",
                change_set, tenant_, create_user("ann")));
  // Stages one value for each way a name can fare: already in the base, newly added, not added,
  // and sourced from a connection.
  for (const char* name : {"db", "fresh", "gone", "sourced"})
    ok(
        t.execute("INSERT INTO staged_secret_value (tenant_id, change_set_id, secret_name, "
                  "value_id) VALUES ($1, $2, $3, $4)",
                  tenant_, change_set, std::string(name), sealed()));
  // The next version of db would be 6 after the five above, but db is in the base already, so it
  // is not planned and its 3 stays. fresh has no versions, so it gets 1.
  ok(plan_staged_secret_versions(t, tenant_, change_set, base, changed, inputs));
  // Only "fresh" is committed by the merge; "db" keeps its latest enabled
  // version, and the others get none.
  EXPECT_EQ(inputs.secret_versions, (spec::SecretVersions{{"db", 3}, {"fresh", 1}, {"other", 1}}));
  // The remaining checks need only the two trees, so the rows can go.
  t.rollback();

  EXPECT_TRUE(commits_staged_value(base, changed, "fresh"));
  // db and other are in the base already, sourced takes its value from a connection, and gone is
  // not in the changed tree.
  for (const char* name : {"db", "other", "sourced", "gone"})
    EXPECT_FALSE(commits_staged_value(base, changed, name)) << name;
}

}  // namespace
}  // namespace td::controllers::changeset
