/*
 * Exercises the validation run and the creator check against a store that holds one tenant, two
 * agents and one change set. The fixture commits a base layer, and the tests overlay files on it,
 * run the validation and read the stored rows back. The test renderer writes out the layer's
 * options, so a different uri is enough to change what both agents get. For edits during a run, a
 * second thread validates while the test's own transaction holds the change set's row.
 */
#include "td-controllers/changeset/validation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-core/encoding.hpp"
#include "td-store/spec_change_sets.hpp"
#include "td-store/spec_overlay.hpp"

#include "testing/result_matchers.hpp"
#include "testing/spec_rows.hpp"
#include "testing/store_spec.hpp"
#include "testing/test_renderers.hpp"

namespace td::controllers::changeset {
namespace {

using td::testing::ok;
using td::testing::spec_file_text;
using td::testing::SpecRow;

// Writes each composed instance with its options.
class EchoRenderer : public td::testing::ComposingRenderer {
 public:
  spec::RenderOutcome render(const spec::EffectiveConfig& config, const spec::AgentRenderContext&,
                             const spec::SecretVersions&) const override {
    std::string out;
    for (const auto& [key, instance] : config.instances)
      out += key + " " + boost::json::serialize(instance.options) + "\n";
    return out;
  }
};

// The doubled braces come out of the formatting as an empty selector, with which the layer reaches
// both agents of the fixture. `extra` lands in the options table, as that is the last one opened.
std::string layer_text(std::string_view uri, std::string_view extra = "") {
  return spec_file_text("Layer", "base",
                        fmt::format("agentKind = \"vector\"\nprecedence = 1\nselector = {{}}\n"
                                    "[spec.instances.\"sinks.http.out\".options]\nuri = \"{}\"\n{}",
                                    uri, extra));
}

class ValidationRun : public td::testing::StoreTenantTest {
 protected:
  void SetUp() override {
    StoreTenantTest::SetUp();
    table_.set(core::AgentKind::vector, std::make_shared<EchoRenderer>());
    // Own cache and renderers, so a run uses neither the cache shared by the process nor the
    // built-in renderers.
    options_.check.trees = &cache_;
    options_.check.renderers = &table_;
    options_.on_stored = [this](const core::Uuid&, const core::Uuid&) { ++announced_; };
    author_ = create_user("ann");
    auto t = tx();
    td::testing::add_spec_revisions(t, tenant_, 2);
    td::testing::put_spec_row(t, tenant_,
                              SpecRow{"Layer", "base", "layers/base.toml", layer_text("http://a"),
                                      2, std::nullopt, "vector"});
    ok(
        t.execute("INSERT INTO team (id, tenant_id, slug, display_name, source) "
                  "VALUES ($1, $2, 'ops', 'Ops', 'local')",
                  core::Uuid::v7(), tenant_));
    a_ = create_agent(t, tenant_, "vector", "a");
    b_ = create_agent(t, tenant_, "vector", "b");
    ok(t.execute("UPDATE tenant_counter SET value = 1 WHERE tenant_id = $1 AND name = 'change_set'",
                 tenant_));
    // Created without files: until a test writes one, the change set proposes nothing and a run
    // finds no impact.
    ok(store::insert_change_set(
        t, tenant_,
        store::ChangeSetCreate{change_set_, 1, "t", "", author_, std::nullopt, 2, {}, {}}));
    // The run reads through transactions of its own, so it sees the seeded rows only once they are
    // committed.
    ok(t.commit());
  }

  // The digest is brought up to date in the same transaction as the file. The run tells by the
  // digest alone whether content changed, so a write without this step would go unnoticed.
  void write(std::string_view path, store::OverlayWrite write) {
    auto t = tx();
    ok(store::write_change_set_file(t, tenant_, change_set_, path, write, std::nullopt));
    ok(store::update_change_set_digest(t, tenant_, change_set_));
    ok(t.commit());
  }

  // For tests in which nobody writes during the run. It uses EXPECT because the fatal ASSERT
  // macros work only in functions that return void; after a failed run it gives a null value.
  boost::json::value run() {
    auto result = run_change_set_validation(pool(), tenant_, change_set_, options_);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
    if (!result) return boost::json::value();
    // Nothing changed while it worked: no run needs to follow.
    EXPECT_FALSE(result->changed_to);
    return result->result;
  }

  // A run while a writer holds the change set: the run waits for it at the
  // digest check, and the writer changes the content (and does `more`)
  // before it lets go.
  td::Result<ValidationRunOutcome, std::string> run_while_changed(
      const std::function<void(store::Tx&)>& more = {}) {
    auto holder = tx();
    // Taken before the thread starts, so the run cannot get past its digest check before the
    // content changes.
    ok(holder.query("SELECT 1 FROM change_set WHERE id = $1 FOR UPDATE", change_set_));
    // Atomic because two threads use it. It lets the wait below notice a run that ended without
    // coming to the lock.
    std::atomic<bool> done = false;
    td::Result<ValidationRunOutcome, std::string> result = ValidationRunOutcome{};
    std::thread runner([&] {
      result = run_change_set_validation(pool(), tenant_, change_set_, options_);
      done = true;
    });
    // The commit below must not come before the run is waiting. If it did, the run could read the
    // new content at its start and find no change at the end.
    wait_for_lock_waiter([&] { return done.load(); });
    ok(store::write_change_set_file(holder, tenant_, change_set_, "layers/base.toml",
                                    store::OverlayWrite::text(layer_text("http://c")),
                                    std::nullopt));
    ok(store::update_change_set_digest(holder, tenant_, change_set_));
    if (more) more(holder);
    // Releases the row and makes the new digest visible in one step, so the waiting run goes on
    // with the changed content in front of it.
    ok(holder.commit());
    // `result` is written by the thread without a lock, so it may be read only after the join.
    runner.join();
    return result;
  }

  store::ChangeSetRecord row() {
    auto t = tx();
    auto r = ok(store::select_change_set(t, tenant_, change_set_));
    EXPECT_TRUE(r.has_value());
    return r ? *r : store::ChangeSetRecord{};
  }

  // A table name cannot be bound as a parameter, so it is formatted into the statement; the tests
  // pass only fixed names.
  std::int64_t count(std::string_view table) {
    auto t = tx();
    return ok(t.query_value<std::int64_t>(
        fmt::format("SELECT count(*) FROM {} WHERE tenant_id = $1", table), tenant_));
  }

  // The options point to the cache and the table, so both are declared ahead of them and destroyed
  // after them.
  render::SpecTreeCache cache_;
  render::RendererTable table_;
  ValidationRunOptions options_;
  // Counts the calls of on_stored, which shows whether a run announced its results.
  int announced_ = 0;
  const core::Uuid change_set_ = core::Uuid::v7();
  core::Uuid author_, a_, b_;
};

TEST_F(ValidationRun, APassingRunStoresItsResultsAndValidatesTheDigest) {
  write("layers/base.toml", store::OverlayWrite::text(layer_text("http://b")));
  const auto digest = core::hex_encode(row().digest);
  auto result = run();
  // The findings are the warning that no catalog bundle fits and the note
  // that the agents' validator therefore did not run: it passes.
  EXPECT_EQ(boost::json::serialize(result),
            fmt::format(R"({{"ok":true,"diagnostics":2,"impact":2,"digest":"{}","stored":true}})",
                        digest));
  auto stored = row();
  EXPECT_EQ(stored.validated_digest, stored.digest);
  // Fatal, since the lines below dereference all three.
  ASSERT_TRUE(stored.validation && stored.impact && stored.requirements);
  EXPECT_EQ(stored.validation->at("ok"), true);
  const auto& found = stored.validation->at("diagnostics").as_array();
  ASSERT_EQ(found.size(), 2u);
  // The outside validator's finding is appended to those of the check, so it comes second.
  EXPECT_EQ(found[1].at("level"), "sandbox");
  EXPECT_EQ(found[1].at("code"), "sandbox.skipped");
  EXPECT_EQ(stored.impact->at("agents_changed"), 2);
  // The agents have neither an owner team nor a stage, so both fall into one group with empty
  // keys.
  EXPECT_EQ(boost::json::serialize(stored.impact->at("groups")),
            R"([{"key":{"owner":"","stage":""},"count":2}])");
  EXPECT_TRUE(stored.requirements->as_array().empty());
  // Both agents render alike: one artifact; the before artifact was never
  // stored, so it is written as null.
  EXPECT_EQ(count("artifact"), 1);
  auto t = tx();
  auto rows = ok(store::list_change_set_impact(t, tenant_, change_set_));
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& r : rows) {
    EXPECT_FALSE(r.before_artifact);
    EXPECT_TRUE(r.after_artifact);
  }
  // One stored run makes one announcement.
  EXPECT_EQ(announced_, 1);
}

TEST_F(ValidationRun, AFailingRunKeepsTheValidatedDigest) {
  write("layers/base.toml", store::OverlayWrite::text(layer_text("http://b")));
  run();
  // Set by the passing run above, and the value that the failing run must leave alone.
  const auto validated = row().validated_digest;
  ASSERT_TRUE(validated);
  // A file that does not read: stored, but the digest stays validated at
  // the old one.
  write("layers/bad.toml", store::OverlayWrite::text("not = [toml"));
  auto result = run();
  EXPECT_EQ(result.at("ok"), false);
  // Failing the checks does not keep the results from being stored; only changed or missing
  // content does that.
  EXPECT_EQ(result.at("stored"), true);
  auto stored = row();
  EXPECT_EQ(stored.validated_digest, validated);
  // The second write moved the digest on, so the current content is not the validated one.
  EXPECT_NE(stored.digest, *validated);
  EXPECT_EQ(stored.validation->at("ok"), false);
  EXPECT_EQ(stored.validation->at("diagnostics").at(0).at("file"), "layers/bad.toml");
}

TEST_F(ValidationRun, AWriteWhileTheRunWorksDiscardsItsResults) {
  write("layers/base.toml", store::OverlayWrite::text(layer_text("http://b")));
  // A writer holds the change set while the run checks and renders.
  auto result = run_while_changed();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->result.at("stored"), false);
  EXPECT_EQ(result->result.at("ok"), true);
  auto stored = row();
  // The content it has now needs a run of its own.
  EXPECT_EQ(result->changed_to, stored.digest);
  // The result names the digest that was checked, not the one the writer left.
  EXPECT_NE(result->result.at("digest").as_string(), core::hex_encode(stored.digest));
  EXPECT_FALSE(stored.validation);
  EXPECT_FALSE(stored.validated_digest);
  EXPECT_EQ(count("change_set_impact"), 0);
  // The rendered artifact stays for later users.
  EXPECT_EQ(count("artifact"), 1);
  EXPECT_EQ(announced_, 0);
}

TEST_F(ValidationRun, AChangeSetClosedWithNewContentNeedsNoOtherRun) {
  // The state changes in the same transaction as the content, so the waiting run sees both at
  // once: the digest differs, and the change set is no longer open.
  auto result = run_while_changed([&](store::Tx& holder) {
    ok(holder.execute("UPDATE change_set SET state = 'closed', closed_at = now() WHERE id = $1",
                      change_set_));
  });
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->result.at("stored"), false);
  // Empty although the digest changed, because a closed change set is in neither of the two states
  // that ask for a follow-up.
  EXPECT_FALSE(result->changed_to);
}

TEST_F(ValidationRun, AChangeSetThatIsGoneFailsTheRun) {
  // A new id matches no row, so the first read already ends the run.
  auto result = run_change_set_validation(pool(), tenant_, core::Uuid::v7(), options_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "change set gone");
  EXPECT_EQ(boost::json::serialize(validation_failure_problem(result.error())),
            R"({"type":"about:blank","title":"Validation failed to run","status":500,)"
            R"("code":"validation.error","detail":"change set gone"})");
}

TEST_F(ValidationRun, NoImpactDeletesTheRowsAndCountsZero) {
  {
    auto t = tx();
    // A leftover row for one agent, without any artifact. The run has no files to check and still
    // has to remove it.
    ok(store::replace_change_set_impact(t, tenant_, change_set_,
                                        std::vector<store::ImpactEntry>{{a_, {}, {}}}));
    ok(t.commit());
  }
  auto result = run();
  EXPECT_EQ(result.at("impact"), 0);
  EXPECT_EQ(count("change_set_impact"), 0);
  EXPECT_EQ(count("artifact"), 0);
  // The summary is written with a zero and is not left out.
  EXPECT_EQ(row().impact->at("agents_changed"), 0);
}

TEST_F(ValidationRun, TheCreatorMustStillReadTheTenantWithTheRecordedCredential) {
  auto policies = authz::load_tenant_authz_package();
  ASSERT_TRUE(policies.has_value()) << policies.error().message;
  {
    auto t = platform_tx();
    ok(t.execute("INSERT INTO tenant_member (tenant_id, user_id, source) VALUES ($1, $2, 'local')",
                 tenant_, author_));
    // The creator holds the author role and no other, so each token list below can only keep that
    // role or take it away.
    ok(
        t.execute("INSERT INTO role_binding (id, tenant_id, user_id, role, scope_kind) "
                  "VALUES ($1, $2, $3, 'author', 'tenant')",
                  core::Uuid::v7(), tenant_, author_));
    ok(t.commit());
  }
  const auto denied = [](std::string_view detail) {
    return boost::json::serialize(boost::json::object{{"type", "about:blank"},
                                                      {"title", "Forbidden"},
                                                      {"status", 403},
                                                      {"code", "authz.denied"},
                                                      {"detail", detail}});
  };
  struct Case {
    // `credential` is the JSON put into the operation's params. An empty `problem` means that the
    // creator is accepted.
    std::string credential;
    std::optional<core::Uuid> creator;
    std::optional<std::string> problem;
  };
  // ["author","viewer"] passes because one of its roles is held. ["admin"] reads well but shares
  // no role with the user, while "author" as plain text and the list with "nobody" do not read and
  // so allow nothing. The unknown user fails before any role is looked at.
  const std::vector<Case> cases = {
      {R"({"session":true})", author_, std::nullopt},
      {R"({"token":null})", author_, std::nullopt},
      {R"({"token":["author","viewer"]})", author_, std::nullopt},
      // Restricted to roles the user no longer holds, or to none.
      {R"({"token":["admin"]})", author_, denied("the creator no longer has a role in the tenant")},
      {R"({"token":[]})", author_, denied("the creator no longer has a role in the tenant")},
      {R"({"token":"author"})", author_, denied("the creator no longer has a role in the tenant")},
      {R"({"token":["author","nobody"]})", author_,
       denied("the creator no longer has a role in the tenant")},
      {R"({"session":true})", core::Uuid::v7(), denied("the creator is gone")},
  };
  for (const auto& c : cases) {
    store::ClaimedOperation operation;
    // Calls the check directly and not through the handler, so the tenant and the creator, which
    // it dereferences, have to be set here.
    operation.tenant_id = tenant_;
    operation.kind = std::string(VALIDATE_KIND);
    operation.object_id = change_set_.to_string();
    operation.created_by = c.creator;
    operation.params = boost::json::object{{"credential", boost::json::parse(c.credential)}};
    auto problem = check_validation_creator(&*policies, pool(), operation);
    EXPECT_EQ(problem ? std::optional(boost::json::serialize(*problem)) : std::nullopt, c.problem)
        << c.credential;
  }
  // Without policies the evaluation fails: 500 without a detail.
  store::ClaimedOperation operation;
  operation.tenant_id = tenant_;
  operation.created_by = author_;
  // The user is found and the bindings are loaded before the missing policies are noticed, so this
  // ends as a failed evaluation and not as a denial.
  auto failed = check_validation_creator(nullptr, pool(), operation);
  ASSERT_TRUE(failed);
  EXPECT_EQ(boost::json::serialize(*failed),
            R"({"type":"about:blank","title":"Internal Server Error","status":500,)"
            R"("code":"authz.evaluation_failed"})");
}

}  // namespace
}  // namespace td::controllers::changeset
