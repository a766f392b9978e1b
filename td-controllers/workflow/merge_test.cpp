/*
 * Runs the merge workflow against a tenant's stored data and checks what it writes, what it
 * refuses and which follow-up work it starts. A test writes a base revision, inserts a change set
 * over it and calls merge, which runs the workflow in one transaction and commits only a success.
 * The outcome of validation comes from the shared check_ object, so diagnostics and requirements
 * must be put there before merging. Fake principals decide which actions are denied. The tests
 * then compare revisions, change sets, queued operations and rollouts with exact values, or for a
 * refusal the status, code and detail of the problem.
 */
#include "td-controllers/workflow/merge.hpp"

#include <gtest/gtest.h>

#include "td-core/encoding.hpp"
#include "td-store/operations.hpp"
#include "td-store/spec.hpp"
#include "testing/merge_workflow.hpp"

namespace td::controllers::workflow {
namespace {

using api::mgmt::change_sets::problem_from_change_set_error;
using testing::merge_layer_toml;
using testing::merge_secret_toml;
using testing::merge_settings_toml;

// The fixture holds what one merge needs besides the change set: the context, the user who merges
// and the outcome the check will report.
class MergeWorkflow : public testing::MergeTenantTest {
 public:
  void SetUp() override {
    start_merge_tenant();
    // The context borrows a raw pointer here; keys_ keeps the ownership and has to outlive each
    // merge.
    context_.keys = keys_.get();
    merger_ = make_user("merger");
    check_ = std::make_shared<testing::CheckOutcome>();
  }

  // Builds the request with defaults that let a merge pass: a principal without denials and the
  // digest the change set has now. Pass a digest to act as a caller with another view of the
  // change set, or a principal to deny actions or to see what was asked.
  ChangeSetResult<MergeOutcome> merge(const store::ChangeSetRecord& cs, bool start_rollout = false,
                                      std::optional<std::string> digest = {},
                                      const ActingPrincipal* principal = nullptr) {
    // Lives in this scope because the request holds only a pointer to the principal, which the
    // workflow reads during the call below.
    testing::FakePrincipal allow_all(merger_);
    MergeRequest request{tenant_, principal ? principal : &allow_all,
                         digest ? *digest : core::hex_encode(cs.digest), start_rollout};
    auto tx = tenant(tenant_);
    auto out = run_merge_workflow(tx, context_, testing::overlay_check(check_), cs, request);
    // A refused merge is left uncommitted, so whatever the workflow wrote before it failed must
    // not show up in later reads.
    if (out) {
      EXPECT_TRUE(tx.commit());
    }
    return out;
  }

  // Reads the change set in a transaction of its own, since the record a test holds is a copy from
  // before the merge. A missing row throws because the fatal gtest assertions need a function that
  // returns void.
  store::ChangeSetRecord reread(const Uuid& id) {
    auto tx = tenant(tenant_);
    auto row = store::select_change_set(tx, tenant_, id);
    if (!row || !*row) throw std::runtime_error("change set gone");
    return **row;
  }

  // "status code detail" of a refusal.
  static std::string answer(ChangeSetError error) {
    // Goes through the mapping of errors to API problems, so the expected strings pin the status
    // and code a client gets, not just the kind of error. A problem without detail leaves a
    // trailing space.
    auto problem = problem_from_change_set_error(std::move(error));
    return fmt::format("{} {} {}", problem.status, problem.code, problem.detail.value_or(""));
  }

  MergeContext context_;
  Uuid merger_;
  // Handed to overlay_check at each merge. A test may change the object or replace the pointer, as
  // long as it does so before calling merge.
  std::shared_ptr<testing::CheckOutcome> check_;
};

// The overlay covers four situations at once: web changes its kind, old is deleted through
// nullopt, same is listed with identical text, and db is a new secret with a staged value.
TEST_F(MergeWorkflow, WritesTheNextRevisionFromTheChangedFiles) {
  const auto base = write_revision({
      {"layers/web.toml", merge_layer_toml("web", "vector")},
      {"layers/old.toml", merge_layer_toml("old", "vector")},
      {"layers/same.toml", merge_layer_toml("same", "alloy")},
  });
  auto cs = insert_change_set(base, {
                                        {"layers/web.toml", merge_layer_toml("web", "alloy")},
                                        {"layers/old.toml", std::nullopt},
                                        {"layers/same.toml", merge_layer_toml("same", "alloy")},
                                        {"secrets/db.toml", merge_secret_toml("db")},
                                    });
  stage_value(cs.id, "db", "s3cret");

  auto out = merge(cs);
  ASSERT_TRUE(out) << answer(out.error());
  EXPECT_EQ(out->revision, base + 1);
  EXPECT_TRUE(out->rollouts.empty());
  // The first value stored for db becomes version 1.
  EXPECT_EQ(out->secrets.committed, (std::vector<CommittedSecret>{{"db", 1}}));

  auto tx = tenant(tenant_);
  auto revision = store::select_spec_revision(tx, tenant_, out->revision);
  ASSERT_TRUE(revision && *revision);
  EXPECT_EQ((*revision)->message, fmt::format("{} (CS-{})", cs.title, cs.number));
  // The revision is credited to the author of the change set, although merger_ performed the
  // merge.
  EXPECT_EQ((*revision)->created_by, std::optional<Uuid>(author_));
  auto files = store::select_spec_files_at_revision(tx, tenant_, out->revision);
  ASSERT_TRUE(files);
  std::vector<std::string> paths;
  // Collects path and content hash of the files now in the tree, to recompute the tree hash
  // independently of the workflow.
  std::vector<store::SpecTreeEntry> entries;
  for (const auto& f : *files) {
    paths.push_back(f.path);
    entries.push_back({f.path, core::sha256(f.content)});
  }
  EXPECT_EQ(paths,
            (std::vector<std::string>{"layers/same.toml", "layers/web.toml", "secrets/db.toml"}));
  // The unchanged file keeps its row from before, yet counts in the hash.
  auto same = store::select_spec_object_history_by_path(tx, tenant_, "layers/same.toml", 10);
  ASSERT_TRUE(same);
  // One row in the history means that listing a file with unchanged text did not close its row and
  // open another.
  EXPECT_EQ(same->size(), 1u);
  EXPECT_EQ(store::digest_bytes(store::compute_spec_tree_hash(entries)), (*revision)->tree_hash);
  // Ends this read before reread opens its own transaction.
  tx.rollback();

  const auto merged = reread(cs.id);
  EXPECT_EQ(merged.state, core::ChangeSetState::merged);
  EXPECT_EQ(merged.merged_revision_id, std::optional<std::int64_t>(out->revision));
  // Committing the secret must also clear its staged value, so none is left behind for the tenant.
  EXPECT_EQ(count("SELECT count(*) FROM staged_secret_value WHERE tenant_id = $1"), 0);
}

// A Layer moved to another file: its old row is closed before the new one
// opens, so the object is never open twice.
TEST_F(MergeWorkflow, MovesAnObjectBetweenFiles) {
  // The names are chosen so that the new path sorts before the old one. A merge that simply walked
  // the paths in order would insert layers/a.toml while the row of layers/z.toml was still open.
  const auto base = write_revision({{"layers/z.toml", merge_layer_toml("web", "vector")}});
  auto cs =
      insert_change_set(base, {{"layers/z.toml", std::nullopt},
                               {"layers/a.toml", merge_layer_toml("web", "vector", "", "ops")}});
  auto out = merge(cs);
  ASSERT_TRUE(out) << answer(out.error());
  EXPECT_EQ(count("SELECT count(*) FROM spec_object WHERE tenant_id = $1 AND name = 'web' "
                  "AND valid_to IS NULL"),
            1);
  // The one open row must be the new one, with the owner team from the new text; the count above
  // alone would also accept the old row.
  EXPECT_EQ(count("SELECT count(*) FROM spec_object WHERE tenant_id = $1 AND name = 'web' "
                  "AND path = 'layers/a.toml' AND valid_to IS NULL AND owner_team = 'ops'"),
            1);
}

// Each refusal leaves the tenant as it was: no revision, the change set in
// review.
TEST_F(MergeWorkflow, RefusalsWriteNothing) {
  const auto base = write_revision({{"layers/web.toml", merge_layer_toml("web", "vector")}});
  const testing::SpecTexts overlay = {{"layers/web.toml", merge_layer_toml("web", "alloy")}};
  // Takes the digest from a separate draft with the same base and overlay and turns its hex
  // letters to upper case. The cast to unsigned char is needed because std::toupper is undefined
  // for negative values.
  const std::string upper_digest = [&] {
    auto cs = insert_change_set(base, overlay, "draft");
    std::string hex = core::hex_encode(cs.digest);
    for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex;
  }();
  // One refusal: the state to insert, a change made just before the merge, an optional digest and
  // denial, and the exact answer expected. Fields a case leaves out keep a setup that does not
  // itself cause a refusal.
  struct Case {
    std::string name;
    std::string state = "in_review";
    // Does nothing by default, so the loop can call it without testing for an empty function.
    std::function<void(MergeWorkflow&)> arrange = [](MergeWorkflow&) {};
    std::optional<std::string> digest;
    // Returns true for an action to refuse. Only the case of the file that is not editable sets
    // it.
    std::function<bool(authz::TenantAction, const authz::AuthzResource&)> deny;
    std::string want;
  };
  // Error severity is what makes this finding block; WarningsDoNotStopAMerge covers the milder
  // one.
  const auto error_finding = core::make_diagnostic(core::Level::spec, core::Severity::error,
                                                   "spec.secret_in_use", "secret db is in use");
  const std::vector<Case> cases = {
      {.name = "draft", .state = "draft", .want = "409 change_set.state change set is draft"},
      {.name = "closed", .state = "closed", .want = "409 change_set.state change set is closed"},
      {.name = "merged", .state = "merged", .want = "409 change_set.state change set is merged"},
      {.name = "upper-case digest",
       .digest = upper_digest,
       .want = "409 change_set.digest_mismatch the change set changed since you read it"},
      {.name = "error finding",
       .arrange = [&](MergeWorkflow& t) { t.check_->diagnostics = {error_finding}; },
       .want = "422 change_set.invalid validation fails against the current state"},
      {.name = "approval missing",
       .arrange =
           [](MergeWorkflow& t) {
             // No review is inserted for the change set, so a single team requirement is enough to
             // leave it unapproved.
             t.check_->requirements = {{.kind = "team", .team = "web-owners"}};
           },
       .want = "409 change_set.not_approved the approvals do not satisfy the requirements"},
      {.name = "file not editable",
       .deny = [](authz::TenantAction a,
                  const authz::AuthzResource&) { return a == authz::TenantAction::spec_edit; },
       .want = "403 authz.denied not allowed to edit layers/web.toml"},
      // Last: it moves the head.
      {.name = "stale base",
       .arrange = [](MergeWorkflow& t) { t.write_revision({}); },
       .want = fmt::format("409 change_set.stale_base the base r{} is not the latest revision "
                           "r{}; rebase",
                           base, base + 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh outcome keeps the finding or requirement of one case from deciding the next.
    check_ = std::make_shared<testing::CheckOutcome>();
    auto cs = insert_change_set(base, overlay, c.state);
    c.arrange(*this);
    // Read after arrange, because the stale base case writes a revision itself. The comparison
    // below then measures the merge alone.
    const auto head = head_revision();
    testing::FakePrincipal principal(merger_, c.deny);
    auto out = merge(cs, false, c.digest, &principal);
    ASSERT_FALSE(out);
    EXPECT_EQ(answer(out.error()), c.want);
    EXPECT_EQ(head_revision(), head);
    // Compares with the state the case inserted, so a draft must stay a draft and a closed change
    // set closed.
    EXPECT_EQ(reread(cs.id).state, cs.state);
  }
}

TEST_F(MergeWorkflow, WarningsDoNotStopAMerge) {
  const auto base = write_revision({});
  auto cs = insert_change_set(base, {{"layers/web.toml", merge_layer_toml("web", "vector")}});
  // Differs from the blocking finding in RefusalsWriteNothing by its severity, and the merge goes
  // through to the next revision.
  check_->diagnostics = {core::make_diagnostic(core::Level::schema, core::Severity::warning,
                                               "catalog.missing", "no catalog bundle")};
  auto out = merge(cs);
  ASSERT_TRUE(out) << answer(out.error());
  EXPECT_EQ(out->revision, base + 1);
}

// The requirements recomputed by the check decide, and replace the stored
// ones on the merged change set.
TEST_F(MergeWorkflow, RecomputedRequirementsDecideAndAreStored) {
  const auto base = write_revision({});
  auto cs = insert_change_set(base, {{"layers/web.toml", merge_layer_toml("web", "vector")}});
  const auto reviewer = make_user("reviewer");
  // The approval carries the current digest of the change set and acts for web-owners, the team
  // that the check is about to require. That match lets the merge pass.
  sql("INSERT INTO change_set_review (id, tenant_id, change_set_id, reviewer_id, decision, "
      "digest, acting_teams) VALUES ($1, $2, $3, $4, 'approve', $5, ARRAY['web-owners'])",
      Uuid::v7(), tenant_, cs.id, reviewer, cs.digest);
  // Set after the change set was inserted, so the requirement can reach the merge only through the
  // check.
  check_->requirements = {{.kind = "team", .team = "web-owners", .reasons = {"owns web"}}};
  auto out = merge(cs);
  ASSERT_TRUE(out) << answer(out.error());
  const auto merged = reread(cs.id);
  ASSERT_TRUE(merged.requirements);
  // The comparison is on JSON text, so key order and the absence of spaces count too.
  EXPECT_EQ(core::to_json_text(*merged.requirements),
            R"([{"kind":"team","team":"web-owners","reasons":["owns web"]}])");
}

// Pairs an enabled with a disabled connection for both kinds. Secrets a and b share vault, c names
// a disabled connection and d one that does not exist; the alerting settings concern grafana. Five
// files thus give two runs.
TEST_F(MergeWorkflow, QueuesRunsOfTheConnectionsTheChangeConcerns) {
  auto connection = [&](const std::string& name, const std::string& kind, bool enabled) {
    const Uuid id = Uuid::v7();
    sql("INSERT INTO connection (id, tenant_id, name, kind, config, enabled) "
        "VALUES ($1, $2, $3, $4::connection_kind, '{}', $5)",
        id, tenant_, name, kind, enabled);
    return id;
  };
  const auto vault = connection("vault", "vault", true);
  connection("vault-off", "vault", false);
  const auto grafana = connection("grafana", "grafana", true);
  connection("grafana-off", "grafana", false);
  const std::string from_vault = "\n[spec.source]\nconnection = \"vault\"\npath = \"kv/a\"\n";
  const std::string from_off = "\n[spec.source]\nconnection = \"vault-off\"\npath = \"kv/a\"\n";
  const std::string from_missing = "\n[spec.source]\nconnection = \"nowhere\"\npath = \"kv/a\"\n";
  const auto base = write_revision({});
  auto cs = insert_change_set(
      base, {
                {"secrets/a.toml", merge_secret_toml("a", "admins", from_vault)},
                {"secrets/b.toml", merge_secret_toml("b", "admins", from_vault)},
                {"secrets/c.toml", merge_secret_toml("c", "admins", from_off)},
                {"secrets/d.toml", merge_secret_toml("d", "admins", from_missing)},
                {"settings/alerting.toml", merge_settings_toml("alerting")},
            });
  auto out = merge(cs);
  ASSERT_TRUE(out) << answer(out.error());
  auto tx = tenant(tenant_);
  auto rows = tx.query(
      "SELECT object_id FROM operation WHERE tenant_id = $1 "
      "AND kind = 'connection.run' ORDER BY object_id",
      tenant_);
  ASSERT_TRUE(rows);
  std::vector<std::string> queued;
  // A null object id becomes "?", which matches no connection and fails the comparison visibly.
  for (const auto& row : *rows) queued.push_back(row.get<std::string>(0).value_or("?"));
  std::vector<std::string> want = {vault.to_string(), grafana.to_string()};
  // The query orders by object id, so the expected ids are sorted as well instead of relying on
  // the order of creation.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(queued, want);
}

TEST_F(MergeWorkflow, SettingsOtherThanAlertingQueueNothing) {
  sql("INSERT INTO connection (id, tenant_id, name, kind, config) "
      "VALUES ($1, $2, 'g', 'grafana', '{}')",
      Uuid::v7(), tenant_);
  const auto base = write_revision({});
  auto cs = insert_change_set(base, {{"settings/tests.toml", merge_settings_toml("tests")}});
  auto out = merge(cs);
  ASSERT_TRUE(out) << answer(out.error());
  // Counts operations of any kind, so the grafana connection must not be touched by settings named
  // tests.
  EXPECT_EQ(count("SELECT count(*) FROM operation WHERE tenant_id = $1"), 0);
}

// Moving v from vector to alloy affects both kinds, since one loses a layer and the other gains
// it. The new layer t affects telegraf, which is busy. That leaves alloy and vector, in order of
// name.
TEST_F(MergeWorkflow, StartsOneRolloutPerAffectedKindWithoutAnActiveOne) {
  const auto base = write_revision({{"layers/v.toml", merge_layer_toml("v", "vector")}});
  auto cs = insert_change_set(base, {{"layers/v.toml", merge_layer_toml("v", "alloy")},
                                     {"layers/t.toml", merge_layer_toml("t", "telegraf")}});
  // An active telegraf rollout keeps that kind out.
  sql("INSERT INTO rollout (id, tenant_id, number, agent_kind, from_revision_id, "
      "to_revision_id, guardrails) VALUES ($1, $2, 100, 'telegraf', 1, 1, '{}')",
      Uuid::v7(), tenant_);
  testing::FakePrincipal principal(merger_);
  auto out = merge(cs, true, {}, &principal);
  ASSERT_TRUE(out) << answer(out.error());
  ASSERT_EQ(out->rollouts.size(), 2u);
  EXPECT_EQ(out->rollouts[0].agent_kind, core::AgentKind::alloy);
  EXPECT_EQ(out->rollouts[1].agent_kind, core::AgentKind::vector);
  // Numbers are drawn in the order of the plans, so the two rollouts are consecutive.
  EXPECT_EQ(out->rollouts[1].number, out->rollouts[0].number + 1);
  for (const auto& rollout : out->rollouts) {
    EXPECT_EQ(rollout.from_revision_id, 1);  // the release, not the base
    EXPECT_EQ(rollout.to_revision_id, out->revision);
    // The merged tree holds no rollout policy, hence no policy name, empty guardrails and the
    // single stage checked below.
    EXPECT_EQ(rollout.policy_name, std::nullopt);
    EXPECT_EQ(rollout.created_by, std::optional<Uuid>(merger_));
    EXPECT_EQ(core::to_json_text(rollout.guardrails), "{}");
  }
  // One stage at index 0 for each of the two rollouts makes two rows.
  EXPECT_EQ(count("SELECT count(*) FROM rollout_stage WHERE tenant_id = $1 AND idx = 0 "
                  "AND name = 'all' AND selector::text = '{}' AND gate::text = '{}' "
                  "AND bake_time = interval '0'"),
            2);
}

// The same denial is harmless in the first merge and fatal in the second. What differs is whether
// a kind is left after those with an active rollout are removed.
TEST_F(MergeWorkflow, RolloutsNeedTheRightToStartThemOnlyWhenSomeKindNeedsOne) {
  const auto base = write_revision({});
  auto deny_write = [](authz::TenantAction a, const authz::AuthzResource&) {
    return a == authz::TenantAction::rollout_write;
  };
  sql("INSERT INTO rollout (id, tenant_id, number, agent_kind, from_revision_id, "
      "to_revision_id, guardrails) VALUES ($1, $2, 100, 'vector', 1, 1, '{}')",
      Uuid::v7(), tenant_);
  {
    auto cs = insert_change_set(base, {{"layers/v.toml", merge_layer_toml("v", "vector")}});
    testing::FakePrincipal principal(merger_, deny_write);
    auto out = merge(cs, true, {}, &principal);
    ASSERT_TRUE(out) << answer(out.error());
    EXPECT_TRUE(out->rollouts.empty());
    // An allowed merge alone would not prove this: the right must not even have been asked for.
    EXPECT_EQ(std::ranges::count(principal.asked, "rollout.write"), 0);
  }
  // Based on base + 1 because the first merge succeeded and moved the head. It adds alloy, which
  // has no active rollout, so the denial now applies.
  auto cs = insert_change_set(base + 1, {{"layers/a.toml", merge_layer_toml("a", "alloy")}});
  testing::FakePrincipal principal(merger_, deny_write);
  auto out = merge(cs, true, {}, &principal);
  ASSERT_FALSE(out);
  EXPECT_EQ(answer(out.error()), "403 authz.denied needs role operator");
  // The refusal takes the whole merge with it, not just the rollout.
  EXPECT_EQ(head_revision(), base + 1);
}

}  // namespace
}  // namespace td::controllers::workflow

namespace td::controllers::workflow {
namespace {

// The hosts whose agents render differently from the kind's release need
// rollout.operate; one denial names how many of them were refused.
TEST_F(MergeWorkflow, RolloutsNeedTheRightToOperateTheChangedHosts) {
  const auto base = write_revision({});
  make_agent(tenant_, "web-01", "vector");
  const auto second = make_agent(tenant_, "web-02", "vector");
  // An alloy agent is outside the change to a vector layer, so its host must not be counted in the
  // "1 of 2" below.
  make_agent(tenant_, "db-01", "alloy");
  Uuid denied_host;
  {
    auto tx = tenant(tenant_);
    // The denial is keyed on the host, while make_agent returns the id of the agent, so the host
    // id is looked up first.
    auto host = tx.query_value<Uuid>("SELECT host_id FROM agent_instance WHERE id = $1", second);
    ASSERT_TRUE(host);
    denied_host = *host;
  }
  auto cs = insert_change_set(
      base,
      {{"layers/v.toml",
        merge_layer_toml("v", "vector", "[spec.instances.\"sources.stdin.in\"]\noptions = {}\n")}});
  // Refuses rollout_operate on that one host and nothing else; rollout_write passes, so planning
  // gets as far as the hosts.
  testing::FakePrincipal principal(
      merger_, [&](authz::TenantAction a, const authz::AuthzResource& r) {
        return a == authz::TenantAction::rollout_operate && r.local_id == denied_host.to_string();
      });
  auto out = merge(cs, true, {}, &principal);
  ASSERT_FALSE(out);
  EXPECT_EQ(answer(out.error()),
            "403 authz.denied rollout.operate denied on 1 of 2 hosts (e.g. web-02)");
  EXPECT_EQ(head_revision(), base);
}

}  // namespace
}  // namespace td::controllers::workflow
