// The merge request through the real management application, with the
// merge workflow installed as `serve` installs it and a check of the
// proposed change built here.

#include <gtest/gtest.h>

#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "td-controllers/workflow/service.hpp"
#include "td-core/encoding.hpp"
#include "td-store/audit.hpp"
#include "testing/merge_workflow.hpp"
#include "testing/tenant_app.hpp"

namespace td::controllers::workflow {
namespace {

using testing::HttpReply;
using testing::merge_layer_toml;
using testing::merge_secret_toml;

// Joins status, code and detail so that one comparison covers all three, as in "409
// change_set.state change set is merged". Use it on error replies only: a body without `code` or
// `detail` makes `at` throw.
std::string problem(const HttpReply& reply) {
  auto body = boost::json::parse(reply.body);
  return std::to_string(reply.status) + " " + std::string(body.at("code").as_string()) + " " +
         std::string(body.at("detail").as_string());
}

// Works on a copy without `authz`, so that the tests can compare the remaining details exactly and
// the row itself stays whole.
boost::json::value details_of(const store::AuditRow& row) {
  boost::json::object details = row.details.as_object();
  details.erase("authz");
  return details;
}

// Runs merges over HTTP with a check whose outcome the test controls. Tests create a change set
// through the API, put it in review by SQL, stage values if they need any, and then look at the
// reply, the audit rows and the revision counter.
class MergeRoute : public testing::TenantAppTest {
 protected:
  void SetUp() override {
    testing::TenantAppTest::SetUp();
    check_ = std::make_shared<testing::CheckOutcome>();
    // Set before `start_tenant()`, so that the application starts with the merge service in place.
    // The hook and the fixture share one `CheckOutcome`, which lets a test alter the outcome while
    // the application runs. The keys come from the application's state, so the merge can open what
    // `stage` seals.
    prepare_state_ = [check = check_](api::state::AppState& state) {
      MergeContext context;
      context.keys = state.keys.get();
      state.change_set_merge = make_merge_service(context, testing::overlay_check(check));
    };
    start_tenant();
    admin_ = tenant_caller("admin", "ada");
  }

  // A change set created through the API, then put in review with a
  // validation of its digest; returns (id, digest).
  std::pair<std::string, std::string> change_set_in_review(
      const std::vector<std::pair<std::string, std::string>>& files,
      std::optional<std::string> external_ref = {}) {
    boost::json::array changes;
    for (const auto& [path, text] : files) changes.push_back({{"path", path}, {"content", text}});
    boost::json::object body{{"title", "Move web"}, {"changes", changes}};
    if (external_ref) body["external_ref"] = *external_ref;
    auto reply =
        send("POST", "/api/v1/change-sets", {admin_.bearer()}, boost::json::serialize(body));
    EXPECT_EQ(reply.status, 201) << reply.body;
    auto json = boost::json::parse(reply.body);
    const std::string id(json.at("id").as_string());
    // Skips the submit and validation requests. The validated digest must equal the current one,
    // and the state must be `in_review`, the only one the merge accepts.
    sql("UPDATE change_set SET state = 'in_review', validated_digest = digest, "
        "submitted_at = now() WHERE id = $1",
        *core::Uuid::parse(id));
    return {id, std::string(json.at("digest").as_string())};
  }

  // Values staged by `by` for each name, sealed for the change set.
  void stage(const std::string& id, std::initializer_list<std::string> names,
             const core::Uuid& by) {
    // A fatal assertion in this helper ends the helper only; the calling test goes on and fails
    // later at what it expected of the staged values.
    const auto cs = *core::Uuid::parse(id);
    auto tx = store::begin_tenant_tx(*pool_, tenant_);
    ASSERT_TRUE(tx);
    for (const std::string& name : names) {
      // Each value is sealed under an owner made from the change set and the name, and its text
      // follows from the name: `a` holds "v-a".
      auto sealed =
          secrets::seal_tenant_value(*tx, *keys_, tenant_, format_staged_secret_owner(cs, name),
                                     secrets::as_bytes("v-" + name));
      ASSERT_TRUE(sealed);
      ASSERT_TRUE(store::stage_secret_value(*tx, tenant_, cs, name, *sealed, std::nullopt, by));
    }
    ASSERT_TRUE(tx->commit());
  }

  // `id` may be the change set's UUID or its short form such as "CS-1"; the tests use both.
  HttpReply merge(const std::string& id, const std::string& body) {
    return send("POST", "/api/v1/change-sets/" + id + "/merge", {admin_.bearer()}, body);
  }

  std::vector<store::AuditRow> audit_rows() {
    auto rows = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
      store::AuditEventFilter filter;
      // Tests compare row counts before and after a merge, which holds only while the tenant has
      // no more than 100 events.
      filter.limit = 100;
      return store::list_audit_events(tx, tenant_, filter);
    });
    EXPECT_TRUE(rows.has_value());
    auto out = rows ? *rows : std::vector<store::AuditRow>{};
    // Ascending by sequence number, so that an index taken before a merge marks where its new rows
    // begin.
    std::ranges::sort(out, {}, &store::AuditRow::seq);
    return out;
  }

  // The number of the tenant's latest revision, read straight from the table; a failed query reads
  // as -1.
  std::int64_t revision_counter() {
    auto n = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
      return tx.query_value<std::int64_t>(
          "SELECT value FROM tenant_counter WHERE tenant_id = $1 AND name = 'revision'", tenant_);
    });
    return n ? *n : -1;
  }

  std::shared_ptr<testing::CheckOutcome> check_;
  testing::SeededCaller admin_;
};

// Covers a merge with all its side effects: one changed Layer to roll out, two Secrets with staged
// values, and one staged value that no file asks for.
TEST_F(MergeRoute, MergesWithRolloutsAndAuditsEverythingItDid) {
  auto [id, digest] =
      change_set_in_review({{"layers/web.toml", merge_layer_toml("web", "vector")},
                            {"secrets/a.toml", merge_secret_toml("a", "acme-admins")},
                            {"secrets/b.toml", merge_secret_toml("b", "acme-admins")}},
                           "CHG-7");
  // Changing Secrets takes secret-admin, which admin does not hold.
  bind_role(tenant_, admin_.user, "secret-admin");
  // Staged out of name order, and `gone` has no Secret file. The audit rows below must still list
  // `a` before `b`, and `gone` must turn up as discarded rather than written. Another user stages
  // the values, so stager and merger differ.
  stage(id, {"b", "a", "gone"}, make_user("stager"));
  const auto before = revision_counter();
  // Marks the end of what the setup logged; the rows from this index on belong to the merge.
  auto audit_before = audit_rows().size();

  auto reply = merge(id, R"({"digest":")" + digest + R"(","start_rollout":true})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto json = boost::json::parse(reply.body).as_object();
  EXPECT_EQ(json.at("revision").as_int64(), before + 1);
  const auto& rollouts = json.at("rollouts").as_array();
  ASSERT_EQ(rollouts.size(), 1u);
  const auto& rollout = rollouts[0].as_object();
  EXPECT_EQ(rollout.at("agent_kind").as_string(), "vector");
  EXPECT_EQ(rollout.at("to_revision").as_int64(), before + 1);
  EXPECT_EQ(rollout.at("state").as_string(), "running");
  EXPECT_EQ(rollout.at("stages").as_array().size(), 1u);
  // Rollouts list change sets by number, not by id; this is the tenant's first, hence 1.
  EXPECT_EQ(boost::json::serialize(rollout.at("change_sets")), "[1]");

  auto audits = audit_rows();
  // Four rows: one rollout, two secret writes and the merge itself. The discarded value gets no
  // row of its own and is named in the merge's details.
  ASSERT_EQ(audits.size(), audit_before + 4);
  std::vector<std::string> actions;
  for (std::size_t i = audit_before; i < audits.size(); ++i) actions.push_back(audits[i].action);
  // The order is part of the expectation: the merge's own row closes the list, after the rows for
  // what it did.
  EXPECT_EQ(actions, (std::vector<std::string>{"rollout.create", "secret.write", "secret.write",
                                               "change_set.merge"}));
  // Stored as jsonb: compared as values, whatever the member order.
  EXPECT_EQ(details_of(audits[audit_before]),
            boost::json::parse(fmt::format(
                R"({{"from":1,"to":{},"change_set":1,"external_refs":["CHG-7"]}})", before + 1)));
  EXPECT_EQ(audits[audit_before].object_id, std::string(rollout.at("id").as_string()));
  EXPECT_EQ(audits[audit_before + 1].object_id, "a");
  // Version 1, because this merge gives the Secret its first value.
  EXPECT_EQ((details_of(audits[audit_before + 1])),
            boost::json::parse(R"({"version":1,"change_set":1})"));
  EXPECT_EQ(audits[audit_before + 2].object_id, "b");
  EXPECT_EQ(audits[audit_before + 3].object_id, id);
  // The merge's row refers to its rollout by number, whereas the rollout's own row above carries
  // the id.
  EXPECT_EQ(
      (details_of(audits[audit_before + 3])),
      boost::json::parse(fmt::format(R"({{"revision":{},"rollouts":[{}],"external_ref":"CHG-7",)"
                                     R"("discarded_secret_values":["gone"]}})",
                                     before + 1, rollout.at("number").as_int64())));
  EXPECT_EQ(audits[audit_before + 3].actor_id, std::optional<std::string>(admin_.user.to_string()));

  // Reads the change set back through the API, which shows that the merge was committed and not
  // merely answered.
  auto read = get("/api/v1/change-sets/" + id, {admin_.bearer()});
  auto cs_json = boost::json::parse(read.body).as_object();
  EXPECT_EQ(cs_json.at("state").as_string(), "merged");
  EXPECT_EQ(cs_json.at("merged_revision").as_int64(), before + 1);
}

// Leaves out `start_rollout` and addresses the change set by its short form. The answer must still
// carry an empty list of rollouts.
TEST_F(MergeRoute, WithoutRolloutsTheAnswerAndTheRecordSayNone) {
  auto [id, digest] =
      change_set_in_review({{"layers/web.toml", merge_layer_toml("web", "vector")}});
  auto reply = merge("CS-1", R"({"digest":")" + digest + R"("})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(boost::json::parse(reply.body).at("rollouts").as_array().size(), 0u);
  auto audits = audit_rows();
  ASSERT_FALSE(audits.empty());
  EXPECT_EQ(audits.back().action, "change_set.merge");
  // Absent things are written out: an empty list for rollouts and discarded values, null for the
  // external reference. A reader of the log can rely on the members being there.
  EXPECT_EQ((details_of(audits.back())),
            boost::json::parse(fmt::format(R"({{"revision":{},"rollouts":[],"external_ref":null,)"
                                           R"("discarded_secret_values":[]}})",
                                           revision_counter())));
  EXPECT_EQ(std::ranges::count(audits, std::string("rollout.create"), &store::AuditRow::action), 0);
}

// Runs several refusals against one change set. That works only because none of them may alter it,
// which the end of the test confirms.
TEST_F(MergeRoute, RefusalsLeaveTheChangeSetInReview) {
  auto [id, digest] =
      change_set_in_review({{"layers/web.toml", merge_layer_toml("web", "vector")}});
  const auto before = revision_counter();
  struct Case {
    std::string name;
    std::string target;
    std::string body;
    std::string want;
  };
  // The same digest in capitals, to pin that the comparison is by exact text and does not fold
  // case.
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // `want` is matched as a prefix, so the first case pins only status and code, while the others
  // spell out the detail too. The stale digest has 64 digits, so it is well formed and fails on
  // comparison, not on its shape.
  const std::vector<Case> cases = {
      {"no digest", id, R"({"start_rollout":true})", "400 invalid_body"},
      {"stale digest", id, R"({"digest":")" + std::string(64, '0') + R"("})",
       "409 change_set.digest_mismatch the change set changed since you read it"},
      {"upper-case digest", id, R"({"digest":")" + upper + R"("})",
       "409 change_set.digest_mismatch the change set changed since you read it"},
      {"unknown change set", "CS-99", R"({"digest":")" + digest + R"("})",
       "404 not_found change set not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = merge(c.target, c.body);
    EXPECT_TRUE(problem(reply).starts_with(c.want)) << problem(reply);
  }
  // No refusal may use up a revision number.
  EXPECT_EQ(revision_counter(), before);
  auto read = get("/api/v1/change-sets/" + id, {admin_.bearer()});
  EXPECT_EQ(boost::json::parse(read.body).at("state").as_string(), "in_review");
}

// Submit asks the merge's check which hosts the change reaches now, not
// the impact the validation stored (none here), and refuses a caller who
// may not configure one of them.
TEST_F(MergeRoute, SubmitJudgesTheHostsTheChangeReachesNow) {
  const core::Uuid web = make_team("web");
  const core::Uuid db = make_team("db");
  testing::SeededCaller web_author;
  web_author.tenant = tenant_;
  web_author.user = make_user("web-author");
  add_member(tenant_, web_author.user);
  // The author role is bound to team `web` alone, so this user's rights stop at what that team
  // owns. The host of team `db` below lies outside them.
  sql("INSERT INTO role_binding (id, tenant_id, user_id, role, scope_kind, scope_team_id) "
      "VALUES ($1, $2, $3, 'author', 'owner', $4)",
      core::Uuid::v7(), tenant_, web_author.user, web);
  web_author.token = issue_token(tenant_, web_author.user);

  boost::json::array changes;
  changes.push_back(
      {{"path", "layers/web.toml"}, {"content", merge_layer_toml("web", "vector", "", "web")}});
  auto created = send("POST", "/api/v1/change-sets", {admin_.bearer()},
                      boost::json::serialize(boost::json::object{{"title", "Web"},
                                                                 {"changes", changes}}));
  ASSERT_EQ(created.status, 201) << created.body;
  const auto record = boost::json::parse(created.body);
  const std::string id(record.at("id").as_string());
  const std::string digest(record.at("digest").as_string());
  // Marks the digest as validated without findings but leaves the state alone, since moving to
  // `in_review` is the step under test.
  sql("UPDATE change_set SET validated_digest = digest, "
      "validation = '{\"ok\":true,\"diagnostics\":[]}'::jsonb WHERE id = $1",
      *core::Uuid::parse(id));

  // The members are host id, host name, owning team, labels and agent kind. The two hosts differ
  // in the owning team, which is what decides the cases below.
  const ImpactedAgent web_host{core::Uuid::v7(), "web-0", web, {}, "vector"};
  const ImpactedAgent db_host{core::Uuid::v7(), "db-0", db, {}, "vector"};
  struct Case {
    std::string name;
    std::vector<ImpactedAgent> reached;
    std::string want;
  };
  // The order matters: the refused submit comes first and must leave the change set submittable,
  // while the accepted one moves it to `in_review`.
  const std::vector<Case> cases = {
      {"a host of another team", {web_host, db_host},
       "403 authz.denied not allowed to change the config of host db-0"},
      {"only the caller's hosts", {web_host}, "200 in_review"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Changes the impact the running application's check reports, with nothing stored for the
    // change set. The same request thus gets a different answer only because the reached hosts
    // differ.
    check_->impact = c.reached;
    auto reply = send("POST", "/api/v1/change-sets/" + id + "/submit", {web_author.bearer()},
                      R"({"digest":")" + digest + R"("})");
    // A success has a state and no problem code, so the two kinds of reply are read differently
    // and then compared as one string.
    const auto body = boost::json::parse(reply.body);
    const std::string got =
        reply.status == 200 ? "200 " + std::string(body.at("state").as_string()) : problem(reply);
    EXPECT_EQ(got, c.want);
  }
}

// The reconcile request goes out at the commit; the change events after
// it, secret versions first.
TEST_F(MergeRoute, AnnouncesTheMergeAfterTheCommit) {
  auto [id, digest] =
      change_set_in_review({{"secrets/a.toml", merge_secret_toml("a", "acme-admins")},
                            {"secrets/b.toml", merge_secret_toml("b", "acme-admins")},
                            {"secrets/c.toml", merge_secret_toml("c", "acme-admins")}});
  bind_role(tenant_, admin_.user, "secret-admin");
  // `c` has a file but no staged value, so no version is made for it and no event may name it. `b`
  // is staged first to show that the events follow the names.
  stage(id, {"b", "a"}, admin_.user);
  // Must listen before the merge is sent: PostgreSQL delivers a notification only to sessions
  // already listening when it is committed.
  testing::NotifyListener listener(db_.app_conninfo, {"td_events", "td_cache"});
  auto reply = merge(id, R"({"digest":")" + digest + R"("})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // An end mark for the listener. PostgreSQL delivers notifications in the order of their commits,
  // so whatever the merge sent before it answered arrives ahead of this one, and the wait needs no
  // timed pause.
  sql("SELECT pg_notify('td_cache', 'marker')");
  std::vector<std::string> heard;
  for (const auto& [channel, payload] : listener.notes_until({"td_cache", "marker"})) {
    // Payloads on `td_cache` are plain text and are kept as they are; those on `td_events` are
    // JSON and are reduced to topic, kind and id.
    if (channel == "td_cache") {
      heard.push_back(payload);
      continue;
    }
    auto event = boost::json::parse(payload).as_object();
    heard.push_back(fmt::format("{} {} {}", std::string(event.at("topic").as_string()),
                                std::string(event.at("kind").as_string()),
                                std::string(event.at("id").as_string())));
  }
  // The complete list, in order, so an extra or repeated notice fails the test as well as a
  // missing one.
  EXPECT_EQ(heard, (std::vector<std::string>{
                       "reconcile:" + tenant_.to_string(), "secrets secret.version_created a",
                       "secrets secret.version_created b", "change-sets merged " + id}));
}

// Two merges of one tenant from one base: the revision counter lock lets
// one through; the other finds its base stale and writes nothing. The same
// change set merged twice at once merges once.
TEST_F(MergeRoute, ConcurrentMergesOfOneTenantMergeOnce) {
  auto first = change_set_in_review({{"layers/a.toml", merge_layer_toml("a", "vector")}});
  auto second = change_set_in_review({{"layers/b.toml", merge_layer_toml("b", "alloy")}});
  // Both change sets were created before either merge, so they share this revision as their base.
  const auto before = revision_counter();
  auto merge_of = [&](const std::pair<std::string, std::string>& cs) {
    return merge(cs.first, R"({"digest":")" + cs.second + R"(","start_rollout":true})");
  };
  HttpReply one, two;
  // Each thread writes a reply of its own, and both are joined before either is read, so the
  // replies need no lock.
  std::thread a([&] { one = merge_of(first); });
  std::thread b([&] { two = merge_of(second); });
  a.join();
  b.join();
  // Either thread may win. Sorting the statuses makes the expectation independent of which one
  // does.
  std::vector<std::string> answers = {std::to_string(one.status), std::to_string(two.status)};
  std::ranges::sort(answers);
  EXPECT_EQ(answers, (std::vector<std::string>{"200", "409"}));
  const HttpReply& refused = one.status == 409 ? one : two;
  // With the counter at 1 before the race, the loser reads "the base r1 is not the latest revision
  // r2; rebase".
  EXPECT_EQ(problem(refused),
            fmt::format("409 change_set.stale_base the base r{} is not the latest revision r{}; "
                        "rebase",
                        before, before + 1));
  EXPECT_EQ(revision_counter(), before + 1);
  // The loser must leave no merge row in the log either.
  EXPECT_EQ(
      std::ranges::count(audit_rows(), std::string("change_set.merge"), &store::AuditRow::action),
      1);

  auto third = change_set_in_review({{"layers/c.toml", merge_layer_toml("c", "vector")}});
  // Its base is now stale too; put it on the head so that only the race decides.
  sql("UPDATE change_set SET base_revision_id = $2 WHERE id = $1", *core::Uuid::parse(third.first),
      before + 1);
  // Both threads now send the same change set with the same digest, so only one of them can still
  // find it in review.
  std::thread c([&] { one = merge_of(third); });
  std::thread d([&] { two = merge_of(third); });
  c.join();
  d.join();
  answers = {std::to_string(one.status), std::to_string(two.status)};
  std::ranges::sort(answers);
  EXPECT_EQ(answers, (std::vector<std::string>{"200", "409"}));
  // The loser is refused for the state and not for a stale base: the state is judged first, and by
  // then it shows the winner's merge.
  EXPECT_EQ(problem(one.status == 409 ? one : two), "409 change_set.state change set is merged");
  // Two races with one winner each: the counter has moved by two, not four.
  EXPECT_EQ(revision_counter(), before + 2);
}

// `serve` installs the workflow; a state without one has no merge route.
class MergeRouteAbsent : public testing::TenantAppTest {};

// This fixture sets no `prepare_state_`, so the application starts without a merge service.
TEST_F(MergeRouteAbsent, WithoutTheWorkflowThereIsNoMergeRoute) {
  start_tenant();
  auto admin = tenant_caller("admin");
  auto reply =
      send("POST", "/api/v1/change-sets/CS-1/merge", {admin.bearer()}, R"({"digest":"00"})");
  EXPECT_EQ(reply.status, 404) << reply.body;
}

}  // namespace
}  // namespace td::controllers::workflow

namespace td::controllers::workflow {
namespace {

// The merge as `serve` installs it, with the real check of the change.
class MergeRouteWithTheCheck : public testing::TenantAppTest {
 protected:
  // Uses the installer itself in place of a check built by the test, so the findings come from the
  // real check of the files.
  void SetUp() override {
    testing::TenantAppTest::SetUp();
    prepare_state_ = [](api::state::AppState& state) { install_merge_service(state); };
    start_tenant();
    admin_ = tenant_caller("admin", "ada");
  }

  // Creates a change set of one file and puts it in review by SQL, marking its digest as
  // validated. No validation has looked at the file, so only the merge's own check can find a
  // fault in it.
  std::pair<std::string, std::string> in_review(const std::string& path, const std::string& text) {
    boost::json::array changes;
    changes.push_back({{"path", path}, {"content", text}});
    boost::json::object body{{"title", "Checked"}, {"changes", changes}};
    auto reply =
        send("POST", "/api/v1/change-sets", {admin_.bearer()}, boost::json::serialize(body));
    EXPECT_EQ(reply.status, 201) << reply.body;
    auto json = boost::json::parse(reply.body);
    const std::string id(json.at("id").as_string());
    sql("UPDATE change_set SET state = 'in_review', validated_digest = digest, "
        "submitted_at = now() WHERE id = $1",
        *core::Uuid::parse(id));
    return {id, std::string(json.at("digest").as_string())};
  }

  testing::SeededCaller admin_;
};

// The first merge shows that the real check lets a sound Layer through. The second shows that a
// matching validated digest is not enough: the merge checks again and refuses.
TEST_F(MergeRouteWithTheCheck, MergesAChangeThatStillChecksAndRefusesOneThatDoesNot) {
  auto good = in_review("layers/web.toml", merge_layer_toml("web", "vector"));
  auto reply = send("POST", "/api/v1/change-sets/" + good.first + "/merge", {admin_.bearer()},
                    R"({"digest":")" + good.second + R"("})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto revision = boost::json::parse(reply.body).at("revision").as_int64();

  // A Layer that names a Secret no file declares no longer checks.
  auto bad = in_review(
      "layers/db.toml",
      merge_layer_toml("db", "vector",
                       "[spec.instances.\"sinks.http.out\".options]\ninputs = [\"in\"]\n"
                       "uri = \"https://x\"\nauth = { strategy = \"bearer\", token = { secretRef = "
                       "\"nowhere\" } }\n"));
  // Puts the base on the revision the first merge made. The base is compared before the change is
  // checked, so a stale one would be refused with 409 and the check would never run.
  sql("UPDATE change_set SET base_revision_id = $2 WHERE id = $1", *core::Uuid::parse(bad.first),
      revision);
  auto refused = send("POST", "/api/v1/change-sets/" + bad.first + "/merge", {admin_.bearer()},
                      R"({"digest":")" + bad.second + R"("})");
  // An error among the findings becomes 422 with a code of its own, apart from the 409 of state,
  // digest and base conflicts.
  EXPECT_EQ(refused.status, 422) << refused.body;
  auto json = boost::json::parse(refused.body).as_object();
  EXPECT_EQ(json.at("code").as_string(), "change_set.invalid");
  EXPECT_EQ(json.at("detail").as_string(), "validation fails against the current state");
}

}  // namespace
}  // namespace td::controllers::workflow
