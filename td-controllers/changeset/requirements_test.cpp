#include "td-controllers/changeset/requirements.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json/parse.hpp>

#include "td-controllers/changeset/record.hpp"
#include "td-spec/file/read.hpp"

namespace td::controllers::changeset {
namespace {

using core::Uuid;

std::string file_text(std::string_view kind, std::string_view name, std::string_view owner,
                      std::string_view body) {
  return fmt::format(
      "apiVersion = \"v1\"\nkind = \"{}\"\n\n[metadata]\nname = \"{}\"\nowner = \"{}\"\n\n"
      "[spec]\n{}\n",
      kind, name, owner, body);
}

SharedSpecObject parsed(std::string_view path, const std::string& text) {
  auto file = spec::parse_spec_file(path, text);
  EXPECT_TRUE(file.has_value()) << path << ": "
                                << (file ? std::string() : file.error().front().message);
  if (!file) return nullptr;
  return std::make_shared<const spec::SpecObjectFile>(std::move(*file));
}

struct TreeFiles {
  std::map<std::string, std::string> files;  // path to text
};

spec::SpecTree tree_of(const std::map<std::string, std::string>& files) {
  spec::SpecTree tree;
  for (const auto& [path, text] : files)
    if (auto object = parsed(path, text)) tree.objects.emplace(path, std::move(object));
  spec::rebuild_spec_object_index(tree);
  return tree;
}

ImpactEntry impacted(std::string host, std::optional<Uuid> owner, core::Labels labels,
                     std::string kind = "vector") {
  ImpactEntry entry;
  entry.host_name = std::move(host);
  entry.agent_kind = std::move(kind);
  entry.reason = "artifact";
  entry.owner_team_id = owner;
  entry.labels = std::move(labels);
  return entry;
}

const std::string prod_policy_body = "anyHost = { matchLabels = { env = \"prod\" } }";

const Uuid team_a = *Uuid::parse("0190c0de-0000-7000-8000-0000000000aa");
const Uuid team_b = *Uuid::parse("0190c0de-0000-7000-8000-0000000000bb");
const std::vector<api::TeamIdSlug> teams = {{team_a, "alpha"}, {team_b, "beta"}};

ChangeCheck check_of(const spec::SpecTree& base, const ChangeFiles& files) {
  return build_change_check(base, files, spec::TeamNames{"alpha", "beta", "ops"});
}

std::vector<std::string> kinds_of(const std::vector<api::StoredReq>& reqs) {
  std::vector<std::string> kinds;
  for (const auto& r : reqs) kinds.push_back(r.kind + (r.team ? ":" + *r.team : ""));
  return kinds;
}

TEST(ApprovalRequirements, OnlyAMatchingPolicyAsksForReviewsButAdminPathsAlwaysDo) {
  const auto policy = file_text("ApprovalPolicy", "prod", "ops", prod_policy_body);
  const auto settings = file_text("Settings", "vector", "alpha", "");
  struct Case {
    std::string name;
    core::Labels impacted_labels;
    std::vector<std::string> kinds;
  };
  const std::vector<Case> cases = {
      {"no impacted host matches", {{"env", "dev"}}, {"admin"}},
      {"a host matches", {{"env", "prod"}}, {"four_eyes", "team:alpha", "admin"}},
  };
  for (const auto& c : cases) {
    auto base = tree_of({{"policies/approval/prod.toml", policy}});
    auto check = check_of(base, {{"settings/vector.toml", settings}});
    check.impact.push_back(impacted("h1", team_a, c.impacted_labels));
    compute_approval_requirements(check, base, teams);
    EXPECT_EQ(kinds_of(check.requirements), c.kinds) << c.name;
    const auto& admin = check.requirements.back();
    EXPECT_EQ(admin.reasons, std::vector<std::string>{"changes settings/vector.toml"});
    EXPECT_EQ(admin.files, std::vector<std::string>{"settings/vector.toml"});
  }
}

TEST(ApprovalRequirements, PoliciesTheChangeAddsOrDeletesApply) {
  const auto policy = file_text("ApprovalPolicy", "prod", "ops", prod_policy_body);
  const auto layer =
      file_text("Layer", "l", "beta", "agentKind = \"vector\"\nprecedence = 1\nselector = {}\n");
  {
    auto base = spec::SpecTree{};
    auto check = check_of(base, {{"policies/approval/prod.toml", policy}});
    check.impact.push_back(impacted("h1", std::nullopt, {{"env", "prod"}}));
    compute_approval_requirements(check, base, teams);
    EXPECT_EQ(kinds_of(check.requirements),
              (std::vector<std::string>{"four_eyes", "team:ops", "admin"}));
    EXPECT_EQ(check.requirements[0].reasons,
              std::vector<std::string>{"an ApprovalPolicy matches the impact set"});
    // "ops" is no team of the tenant: no id.
    EXPECT_FALSE(check.requirements[1].team_id);
  }
  {
    auto base = tree_of({{"policies/approval/prod.toml", policy}, {"layers/l.toml", layer}});
    auto check = check_of(base, {{"policies/approval/prod.toml", std::nullopt}});
    check.impact.push_back(impacted("h1", team_b, {{"env", "prod"}}));
    compute_approval_requirements(check, base, teams);
    ASSERT_EQ(kinds_of(check.requirements),
              (std::vector<std::string>{"four_eyes", "team:beta", "team:ops", "admin"}));
    EXPECT_EQ(check.requirements[1].team_id, team_b);
    EXPECT_EQ(check.requirements[1].reasons, std::vector<std::string>{"owns affected host h1"});
    EXPECT_EQ(check.requirements[1].files, std::vector<std::string>{});
  }
}

TEST(ApprovalRequirements, TeamReasonsAreCutAfterFiveAndHostsAfterFifty) {
  const auto policy = file_text("ApprovalPolicy", "prod", "ops", prod_policy_body);
  auto base = tree_of({{"policies/approval/prod.toml", policy}});
  ChangeFiles files;
  for (int i = 0; i < 2; ++i)
    files.emplace(fmt::format("layers/l{}.toml", i),
                  file_text("Layer", fmt::format("l{}", i), "alpha",
                            "agentKind = \"vector\"\nprecedence = 1\nselector = {}\n"));
  auto check = check_of(base, files);
  for (int i = 0; i < 60; ++i) {
    // Two agents on each host: one reason and one host per host.
    check.impact.push_back(impacted(fmt::format("h{:02}", i), team_a, {{"env", "prod"}}));
    check.impact.push_back(impacted(fmt::format("h{:02}", i), team_a, {{"env", "prod"}}, "alloy"));
  }
  compute_approval_requirements(check, base, teams);
  ASSERT_EQ(kinds_of(check.requirements), (std::vector<std::string>{"four_eyes", "team:alpha"}));
  const auto& team = check.requirements[1];
  EXPECT_EQ(team.reasons,
            (std::vector<std::string>{"owns affected host h00", "owns affected host h01",
                                      "owns affected host h02", "owns affected host h03",
                                      "owns affected host h04", "and 57 more"}));
  ASSERT_EQ(team.hosts.size(), 50u);
  EXPECT_EQ(team.hosts.front(), "h00");
  EXPECT_EQ(team.hosts.back(), "h49");
  EXPECT_EQ(team.host_count, 60u);
  EXPECT_EQ(team.files, (std::vector<std::string>{"layers/l0.toml", "layers/l1.toml"}));
}

TEST(ApprovalRequirements, AFileThatChangesOwnerNeedsBothTeams) {
  const auto policy = file_text("ApprovalPolicy", "prod", "ops", prod_policy_body);
  const auto layer = [](std::string owner) {
    return file_text("Layer", "l", owner,
                     "agentKind = \"vector\"\nprecedence = 1\nselector = {}\n");
  };
  auto base = tree_of({{"policies/approval/prod.toml", policy}, {"layers/l.toml", layer("alpha")}});
  auto check = check_of(base, {{"layers/l.toml", layer("beta")}});
  check.impact.push_back(impacted("h1", std::nullopt, {{"env", "prod"}}));
  compute_approval_requirements(check, base, teams);
  ASSERT_EQ(kinds_of(check.requirements),
            (std::vector<std::string>{"four_eyes", "team:alpha", "team:beta"}));
  EXPECT_EQ(check.requirements[1].reasons, std::vector<std::string>{"owns layers/l.toml"});
  EXPECT_EQ(check.requirements[2].reasons, std::vector<std::string>{"owns layers/l.toml"});
}

TEST(ApprovalRequirements, ExternalReferencesByPatternTheAbsentOneFirst) {
  const auto policy = [](std::string_view extra) {
    return prod_policy_body + "\nrequireExternalRef = true\n" + std::string(extra);
  };
  auto base = tree_of({
      {"policies/approval/a.toml",
       file_text("ApprovalPolicy", "a", "ops", policy("externalRefPattern = \"CHG-[0-9]+\""))},
      {"policies/approval/b.toml", file_text("ApprovalPolicy", "b", "ops", policy(""))},
      {"policies/approval/c.toml",
       file_text("ApprovalPolicy", "c", "ops", policy("externalRefPattern = \"CHG-[0-9]+\""))},
  });
  auto check = check_of(base, {});
  check.impact.push_back(impacted("h1", std::nullopt, {{"env", "prod"}}));
  compute_approval_requirements(check, base, teams);
  ASSERT_EQ(kinds_of(check.requirements),
            (std::vector<std::string>{"four_eyes", "external_ref", "external_ref"}));
  EXPECT_FALSE(check.requirements[1].pattern);
  EXPECT_EQ(check.requirements[1].reasons,
            std::vector<std::string>{"ApprovalPolicy b requires an external reference"});
  EXPECT_EQ(check.requirements[2].pattern, "CHG-[0-9]+");
  EXPECT_EQ(check.requirements[2].reasons,
            (std::vector<std::string>{"ApprovalPolicy a requires an external reference",
                                      "ApprovalPolicy c requires an external reference"}));
}

TEST(ApprovalRequirements, AdminPathsNeedTheSlashAndTheFullPrefix) {
  struct Case {
    std::string path;
    bool admin;
  };
  for (const auto& c : std::vector<Case>{{"settings/x.toml", true},
                                         {"policies/p.toml", true},
                                         {"settingsx/a.toml", false},
                                         {"a/settings/x.toml", false}}) {
    ChangeCheck check;
    check.changed_files = {c.path};
    compute_approval_requirements(check, spec::SpecTree{}, teams);
    EXPECT_EQ(!check.requirements.empty(), c.admin) << c.path;
  }
}

TEST(SecretSourcePrefix, MatchesAtASegmentBoundaryOnly) {
  struct Case {
    std::string path, prefix;
    bool granted;
  };
  const std::vector<Case> cases = {
      {"kv/team-a/db", "kv/team-a", true},
      {"kv/team-a/db", "kv/team-a/", true},
      {"kv/team-a", "kv/team-a", true},
      {"kv/team-ab/db", "kv/team-a", false},
      {"kv/team-a/../team-b/db", "kv/team-a", false},
      {"kv/team-a/./db", "kv/team-a/", false},
      {"kv/team-a/db", "", false},
      {"kv/other", "kv/team-a", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(source_path_within_prefix(c.path, c.prefix), c.granted) << c.path << " " << c.prefix;
}

TEST(CloudWriterAccess, ChecksCredentialThenSignalThenTeam) {
  const auto config = [](std::string_view text) { return boost::json::parse(text); };
  struct Case {
    std::string config, team, signal;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {R"({"owner":"alpha","management":{},"logs":{}})", "alpha", "logs", std::nullopt},
      {R"({"usable_by":["*"],"management":{},"metrics":{}})", "beta", "metrics", std::nullopt},
      {R"({"usable_by":["beta"],"management":{},"metrics":{}})", "beta", "metrics", std::nullopt},
      {R"({"owner":"alpha","logs":{}})", "beta", "logs",
       "connection gc has no management credential to create writers"},
      {R"({"owner":"alpha","management":{},"traces":{}})", "alpha", "traces",
       "connection gc provides no traces writer"},
      {R"({"owner":"alpha","management":{},"logs":"yes"})", "alpha", "logs",
       "connection gc provides no logs writer"},
      {R"({"owner":"alpha","management":{},"logs":{}})", "beta", "logs",
       "team beta may not use connection gc"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check_cloud_writer_access("gc", config(c.config), c.team, c.signal), c.refusal)
        << c.config;
}

TEST(ConnectionReferences, EachKindOfReferenceAgainstItsConnection) {
  const auto secret = [](std::string source) {
    return file_text("Secret", "s", "alpha", "grant = {}\nsource = " + source);
  };
  ConnectionsByName connections;
  connections["vault"] = {"vault", core::ConnectionKind::vault,
                          boost::json::parse(R"({"prefixes":[{"team":"alpha","prefix":"kv/a"},
                                                             {"team":"alpha","prefix":""}]})")};
  connections["ark"] = {"ark", core::ConnectionKind::cyberark,
                        boost::json::parse(R"({"prefixes":[{"team":"alpha","prefix":"safe"}]})")};
  connections["inv"] = {"inv", core::ConnectionKind::inventory, boost::json::object{}};
  connections["git"] = {"git", core::ConnectionKind::git, boost::json::object{}};
  struct Case {
    std::string path, text;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"secrets/ok.toml", secret(R"({ connection = "vault", path = "kv/a/db", key = "pw" })"), {}},
      {"secrets/nokey.toml",
       secret(R"({ connection = "vault", path = "kv/a/db" })"),
       {"a Vault source needs a key"}},
      {"secrets/out.toml",
       secret(R"({ connection = "vault", path = "kv/ab/db", key = "pw" })"),
       {"kv/ab/db is outside the paths connection vault allows team alpha"}},
      {"secrets/ark.toml", secret(R"({ connection = "ark", path = "safe/x" })"), {}},
      {"secrets/none.toml",
       secret(R"({ connection = "missing", path = "x" })"),
       {"no connection missing"}},
      {"secrets/git.toml",
       secret(R"({ connection = "git", path = "x" })"),
       {"connection git is no secret source"}},
  };
  for (const auto& c : cases) {
    auto check = check_of(spec::SpecTree{}, {{c.path, c.text}});
    check.diagnostics.clear();
    check_connection_references(check, connections, {});
    std::vector<std::string> messages;
    for (const auto& d : check.diagnostics) {
      messages.push_back(d.message);
      EXPECT_EQ(d.code, "secret.source");
      EXPECT_EQ(d.path, "spec.source");
      EXPECT_EQ(d.file, c.path);
    }
    EXPECT_EQ(messages, c.messages) << c.path;
  }
}

TEST(ConnectionReferences, InfobloxQueriesStayWithinTheOwningTeamsGrants) {
  const auto targets = [](std::string source) {
    return file_text("Targets", "t", "alpha", "source = " + source);
  };
  ConnectionsByName connections;
  connections["ipam"] = {"ipam", core::ConnectionKind::infoblox,
                         boost::json::parse(R"({"grants":[{"team":"alpha","network_views":["default"],
                                                           "networks":["10.0.0.0/8"],"names":[]}]})")};
  connections["bare"] = {"bare", core::ConnectionKind::infoblox, boost::json::object{}};
  struct Case {
    std::string source;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {R"({ connection = "ipam", object = "ipv4address", networks = ["10.1.0.0/16"] })", {}},
      {R"({ connection = "ipam", object = "ipv4address", networks = ["192.168.0.0/24"] })",
       {"connection ipam: network 192.168.0.0/24 is outside the networks granted to team alpha"}},
      {R"({ connection = "ipam", object = "record:host", name = "web-*" })",
       {"connection ipam: name pattern web-* is outside the names granted to team alpha"}},
      {R"({ connection = "bare", object = "ipv4address", networks = ["10.0.0.0/24"] })",
       {"connection bare: the connection grants team alpha nothing"}},
  };
  for (const auto& c : cases) {
    auto check = check_of(spec::SpecTree{}, {{"targets/t.toml", targets(c.source)}});
    check.diagnostics.clear();
    check_connection_references(check, connections, {});
    std::vector<std::string> messages;
    for (const auto& d : check.diagnostics) {
      messages.push_back(d.message);
      EXPECT_EQ(d.code, "targets.source");
    }
    EXPECT_EQ(messages, c.messages) << c.source;
  }
}

TEST(DeletedSecretsInUse, NamesTheRevisionAndWhatDeliversIt) {
  const auto layer = file_text("Layer", "l", "alpha",
                               "agentKind = \"vector\"\nprecedence = 1\nselector = {}\n"
                               "[spec.instances.\"sinks.http.out\".options]\n"
                               "auth = { password = { secretRef = \"db\" } }\n");
  auto tree = tree_of({{"layers/l.toml", layer}});
  ChangeCheck check;
  const std::vector<DeletedSecret> deleted = {{"secrets/db.toml", "db"},
                                              {"secrets/other.toml", "other"}};
  const std::vector<std::string> through = {"the vector release pointer", "RO-3"};
  check_deleted_secrets_in_use(check, deleted, 7, tree, through);
  ASSERT_EQ(check.diagnostics.size(), 1u);
  const auto& d = check.diagnostics[0];
  EXPECT_EQ(d.code, "spec.secret_in_use");
  EXPECT_EQ(d.level, core::Level::spec);
  EXPECT_EQ(d.file, "secrets/db.toml");
  EXPECT_FALSE(d.path);
  EXPECT_EQ(d.message,
            "secret db is referenced by r7, which agents receive through the vector release "
            "pointer, RO-3");
}

}  // namespace
}  // namespace td::controllers::changeset
