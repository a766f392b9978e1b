// A user's road from files to a change set with taldctl alone, against the
// real `taldrin serve`: pull the spec into a directory, add a Layer, see it
// in status and diff, submit it as a change set (validated on the way),
// validate it again, merge it with rollouts and follow the rollout to its
// end, and rebase working copies pulled before the merge, with and without
// a conflict.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-store/pg/db.hpp"
#include "testing/api_app.hpp"
#include "testing/script_tests.hpp"
#include "testing/store_pool.hpp"
#include "testing/taldctl_program.hpp"

namespace td::taldctl {
namespace {

using namespace td::testing;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

constexpr std::string_view kLayer =
    "apiVersion = \"v1\"\nkind = \"Layer\"\n\n[metadata]\nname = \"web\"\nowner = \"ops\"\n\n"
    "[spec]\nprecedence = 10\nagentKind = \"alloy\"\nselector = {}\n";

class WorkingCopyRoad : public ClientProgramTest {};

TEST_F(WorkingCopyRoad, PullEditSubmitMergeAndRebase) {
  ASSERT_NO_FATAL_FAILURE(serve_with_admin_token());
  const std::string& server_url = server_url_;
  const auto& admin = admin_;
  ASSERT_EQ(taldctl({"login", "--server", server_url}, token_ + "\n").status, 0);

  // The tenant's first revision, empty, into a new directory.
  const fs::path work = dir_ / "work";
  auto pulled = taldctl({"spec", "pull", "work"});
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  EXPECT_THAT(pulled.out, MatchesRegex("r[0-9]+: 0 files in .*/work\n"));
  auto clean = taldctl_in(work, {"status"});
  ASSERT_EQ(clean.status, 0) << clean.err;
  EXPECT_THAT(clean.out, MatchesRegex("base r[0-9]+\nno changes\n"));

  // Two more working copies of the same revision: one adds the same path
  // with other content, one edits something else.
  const fs::path clash = dir_ / "clash";
  const fs::path apart = dir_ / "apart";
  ASSERT_EQ(taldctl({"spec", "pull", "clash"}).status, 0);
  ASSERT_EQ(taldctl({"spec", "pull", "apart"}).status, 0);
  spit(clash / "layers" / "web.toml", std::string(kLayer) + "# mine\n");
  spit(apart / "notes" / "n.toml", "x = 1\n");

  spit(work / "layers" / "web.toml", kLayer);
  auto status = taldctl_in(work / "layers", {"status"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_THAT(status.out, MatchesRegex("base r[0-9]+\nA layers/web.toml\n"));
  auto diff = taldctl_in(work, {"diff", "layers"});
  ASSERT_EQ(diff.status, 0) << diff.err;
  EXPECT_THAT(diff.out, HasSubstr("--- a/layers/web.toml\n+++ b/layers/web.toml\n@@ -0,0 +1,"));
  EXPECT_THAT(diff.out, HasSubstr("\n+kind = \"Layer\"\n"));

  // Submit creates the change set and follows its validation: the owner
  // team is unknown, so nothing is submitted and the exit status says so.
  auto refused = taldctl_in(work, {"changeset", "submit", "-m", "Web layer"});
  EXPECT_EQ(refused.status, 3) << refused.out << refused.err;
  EXPECT_THAT(refused.err, HasSubstr("CS-1: 1 file(s)\n"));
  EXPECT_THAT(refused.out, HasSubstr("(spec.unknown_owner)\nCS-1: validation failed\n"));

  // With the team in place the same change set is validated and submitted.
  auto team = http_fetch(server_url + "/api/v1/teams",
                         {.method = "POST",
                          .headers = {admin.cookie, admin.csrf, "Content-Type: application/json"},
                          .body = R"({"slug":"ops","display_name":"Ops"})"});
  ASSERT_EQ(team.status, 201) << team.body;
  auto submitted = taldctl_in(work, {"changeset", "submit", "-m", "Web layer"});
  ASSERT_EQ(submitted.status, 0) << submitted.out << submitted.err;
  EXPECT_THAT(submitted.out,
              MatchesRegex("CS-1 [a-z_]+(, approved)?\n" + server_url + "/api/v1/change-sets/1\n"));
  // The printed link leads to the change set, for the signed-in browser.
  auto linked = http_fetch(server_url + "/api/v1/change-sets/1", {.headers = {admin.cookie}});
  ASSERT_EQ(linked.status, 200) << linked.body;
  EXPECT_EQ(boost::json::parse(linked.body).at("number"), 1);
  EXPECT_EQ(http_fetch(server_url + "/delivery/changes/1").status, 404);
  auto recorded = taldctl_in(work, {"status"});
  EXPECT_THAT(recorded.out, MatchesRegex("base r[0-9]+, change set CS-1 \\([a-z_]+ when last "
                                         "submitted\\)\nA layers/web.toml\n"));

  auto validated = taldctl_in(work, {"changeset", "validate"});
  EXPECT_EQ(validated.status, 0) << validated.out << validated.err;
  EXPECT_THAT(validated.out, HasSubstr("CS-1: validation passed\n"));
  auto shown = taldctl_in(work, {"changeset", "show", "-o", "json"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(boost::json::parse(shown.out).at("change_set").at("files_changed"), 1);

  // Merge with rollouts: a new revision; the working copy follows it.
  auto merged = taldctl_in(work, {"changeset", "merge", "--rollout"});
  ASSERT_EQ(merged.status, 0) << merged.out << merged.err;
  EXPECT_THAT(merged.out, MatchesRegex("merged CS-1 as r[0-9]+\n(rollout RO-[0-9]+ \\(alloy\\) "
                                       "[a-z_]+\n)*"));
  auto rollouts = taldctl_in(work, {"rollout", "list", "-o", "json"});
  ASSERT_EQ(rollouts.status, 0) << rollouts.err;
  const auto items = boost::json::parse(rollouts.out).at("items").as_array();
  ASSERT_EQ(items.size(), 1u) << rollouts.out << merged.out;
  const std::string ro = fmt::format("RO-{}", boost::json::serialize(items[0].at("number")));
  auto shown_rollout = taldctl_in(work, {"rollout", "show", ro});
  ASSERT_EQ(shown_rollout.status, 0) << shown_rollout.err;
  EXPECT_THAT(shown_rollout.out, HasSubstr("rollout:     " + ro + " alloy\n"));
  // No alloy agent is enrolled: the controller skips the built-in policy's
  // one stage and completes the rollout, which moves the kind's release.
  auto waited = taldctl_in(work, {"rollout", "wait", ro, "-o", "json"});
  ASSERT_EQ(waited.status, 0) << waited.out << waited.err;
  EXPECT_THAT(waited.err, HasSubstr(ro + " completed"));
  const auto done = boost::json::parse(waited.out);
  EXPECT_EQ(done.at("state"), "completed");
  const auto& stages = done.at("stages").as_array();
  ASSERT_EQ(stages.size(), 1u) << waited.out;
  EXPECT_EQ(stages[0].at("name"), "all");
  EXPECT_EQ(stages[0].at("state"), "skipped");
  auto releases = taldctl_in(work, {"releases", "-o", "json"});
  ASSERT_EQ(releases.status, 0) << releases.err;
  const auto release_list = boost::json::parse(releases.out);
  bool released = false;
  for (const auto& release : release_list.at("items").as_array()) {
    if (release.at("agent_kind") != "alloy") continue;
    released = true;
    EXPECT_EQ(release.at("rollout_id"), done.at("id")) << releases.out;
    EXPECT_EQ(release.at("revision"), done.at("to_revision")) << releases.out;
  }
  EXPECT_TRUE(released) << releases.out;
  auto rebased = taldctl_in(work, {"rebase"});
  ASSERT_EQ(rebased.status, 0) << rebased.out << rebased.err;
  EXPECT_THAT(rebased.out, HasSubstr("files updated: 0\n"));
  auto after = taldctl_in(work, {"status"});
  EXPECT_THAT(after.out, MatchesRegex("base r[0-9]+\nno changes\n"));

  // The concurrent copies: one merges cleanly, one is left with markers.
  auto clean_rebase = taldctl_in(apart, {"rebase", "-o", "json"});
  ASSERT_EQ(clean_rebase.status, 0) << clean_rebase.out << clean_rebase.err;
  const auto clean_json = boost::json::parse(clean_rebase.out);
  EXPECT_EQ(clean_json.at("changed"), boost::json::parse(R"(["layers/web.toml"])"));
  EXPECT_EQ(clean_json.at("conflicts"), boost::json::array());
  EXPECT_EQ(slurp(apart / "layers" / "web.toml"), kLayer);
  EXPECT_EQ(slurp(apart / "notes" / "n.toml"), "x = 1\n");
  auto conflicted = taldctl_in(clash, {"rebase"});
  EXPECT_EQ(conflicted.status, 3) << conflicted.out << conflicted.err;
  EXPECT_THAT(conflicted.out, HasSubstr("conflict: layers/web.toml\n"));
  EXPECT_THAT(slurp(clash / "layers" / "web.toml"), HasSubstr("<<<<<<< working copy\n"));

  server_->signal(SIGTERM);
  EXPECT_EQ(server_->wait(), 0) << server_->output();
}

// Files the server merged come back in canonical form; a working copy
// whose own edits were merged holds the same content in its own form.
TEST_F(WorkingCopyRoad, RebaseAfterOnesOwnMergeKeepsTheFilesAsWritten) {
  ASSERT_NO_FATAL_FAILURE(serve_with_admin_token());
  ASSERT_EQ(taldctl({"login", "--server", server_url_}, token_ + "\n").status, 0);
  auto team = http_fetch(server_url_ + "/api/v1/teams",
                         {.method = "POST",
                          .headers = {admin_.cookie, admin_.csrf, "Content-Type: application/json"},
                          .body = R"({"slug":"ops","display_name":"Ops"})"});
  ASSERT_EQ(team.status, 201) << team.body;
  const fs::path work = dir_ / "work";
  ASSERT_EQ(taldctl({"spec", "pull", "work"}).status, 0);
  const auto submit_and_merge = [&](const std::string& message) {
    auto submitted = taldctl_in(work, {"changeset", "submit", "-m", message});
    ASSERT_EQ(submitted.status, 0) << submitted.out << submitted.err;
    auto merged = taldctl_in(work, {"changeset", "merge"});
    ASSERT_EQ(merged.status, 0) << merged.out << merged.err;
  };
  spit(work / "layers" / "web.toml", kLayer);
  ASSERT_NO_FATAL_FAILURE(submit_and_merge("Web layer"));
  ASSERT_EQ(taldctl_in(work, {"rebase"}).status, 0);

  // An edit that canonical form places elsewhere (`description` after
  // `owner`), and a new file written with other quotes and key order.
  const std::string edited =
      "apiVersion = \"v1\"\nkind = \"Layer\"\n\n[metadata]\nname = \"web\"\n"
      "description = \"The web servers\"\nowner = \"ops\"\n\n"
      "[spec]\nprecedence = 10\nagentKind = \"alloy\"\nselector = {}\n";
  const std::string added =
      "kind = 'Layer'\napiVersion = 'v1'\n[metadata]\nowner = 'ops'\nname = 'app'\n"
      "[spec]\nselector = {}\nagentKind = 'alloy'\nprecedence = 20\n";
  spit(work / "layers" / "web.toml", edited);
  spit(work / "layers" / "app.toml", added);
  ASSERT_NO_FATAL_FAILURE(submit_and_merge("Describe the web layer, add the app layer"));
  auto pulled = taldctl({"spec", "pull", "fresh"});
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  // The server keeps its own form of both files.
  ASSERT_NE(slurp(dir_ / "fresh" / "layers" / "web.toml"), edited);
  ASSERT_NE(slurp(dir_ / "fresh" / "layers" / "app.toml"), added);

  auto rebased = taldctl_in(work, {"rebase", "-o", "json"});
  ASSERT_EQ(rebased.status, 0) << rebased.out << rebased.err;
  const auto result = boost::json::parse(rebased.out);
  EXPECT_EQ(result.at("changed"), boost::json::array()) << rebased.out;
  EXPECT_EQ(result.at("conflicts"), boost::json::array()) << rebased.out;
  EXPECT_EQ(slurp(work / "layers" / "web.toml"), edited);
  EXPECT_EQ(slurp(work / "layers" / "app.toml"), added);
  auto status = taldctl_in(work, {"status"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_THAT(status.out, MatchesRegex("base r[0-9]+\nno changes\n"));

  // A later rebase, over someone else's merge that leaves these files
  // alone: they keep the user's text and only the new file counts.
  const fs::path other = dir_ / "fresh";
  spit(other / "layers" / "db.toml",
       "apiVersion = \"v1\"\nkind = \"Layer\"\n\n[metadata]\nname = \"db\"\nowner = \"ops\"\n\n"
       "[spec]\nprecedence = 30\nagentKind = \"alloy\"\nselector = {}\n");
  auto submitted = taldctl_in(other, {"changeset", "submit", "-m", "DB layer"});
  ASSERT_EQ(submitted.status, 0) << submitted.out << submitted.err;
  auto merged = taldctl_in(other, {"changeset", "merge"});
  ASSERT_EQ(merged.status, 0) << merged.out << merged.err;
  auto later = taldctl_in(work, {"rebase"});
  ASSERT_EQ(later.status, 0) << later.out << later.err;
  EXPECT_THAT(later.out, HasSubstr("files updated: 1\n"));
  EXPECT_EQ(slurp(work / "layers" / "web.toml"), edited);
  EXPECT_EQ(slurp(work / "layers" / "app.toml"), added);
  EXPECT_TRUE(fs::exists(work / "layers" / "db.toml"));
  auto after = taldctl_in(work, {"status"});
  ASSERT_EQ(after.status, 0) << after.err;
  EXPECT_THAT(after.out, MatchesRegex("base r[0-9]+\nno changes\n"));

  server_->signal(SIGTERM);
  EXPECT_EQ(server_->wait(), 0) << server_->output();
}

// A change set changed while its validation runs, as "fix the file and
// submit again" does: the content the change set holds then gets a
// validation (the run under way reads it again once its script checks are
// answered, or, when it ended on the content it started with, a run of its
// own follows), and both submits report that one, naming the finding of
// the new file.
TEST_F(WorkingCopyRoad, ASubmitWhileTheValidationRunsValidatesTheNewContent) {
  ASSERT_NO_FATAL_FAILURE(serve_with_admin_token());
  ASSERT_EQ(taldctl({"login", "--server", server_url_}, token_ + "\n").status, 0);
  const fs::path work = dir_ / "work";
  ASSERT_EQ(taldctl({"spec", "pull", "work"}).status, 0);
  // Six Tests whose scripts take the checker about a second each: a long
  // literal, whose compile time grows with the square of its digits.
  const std::string slow = "x = " + std::string(80'000, '7') + "n;";
  for (int i = 1; i <= 6; ++i)
    spit(work / "tests" / fmt::format("t{}.toml", i), script_test_file(fmt::format("t{}", i), slow));

  auto pool = open_store_pool(*db_);
  const auto validations = [&](std::string_view where) {
    auto found = store::transact(pool, store::TxScope::platform(), [&](store::Tx& tx) {
      return tx.query_value<std::int64_t>(
          "SELECT count(*) FROM operation WHERE kind = 'change_set.validate' AND " +
          std::string(where));
    });
    EXPECT_TRUE(found) << found.error().message;
    return found ? *found : -1;
  };
  auto first = std::async(std::launch::async,
                          [&] { return taldctl_in(work, {"changeset", "submit", "-m", "Tests"}); });
  // The validation of the six is under way (its state is all there is to
  // wait on); the seventh file, which does not compile, comes in now.
  const auto until = std::chrono::steady_clock::now() + CLIENT_DEADLINE;
  bool running = false;
  while (!(running = validations("state = 'running'") == 1) &&
         std::chrono::steady_clock::now() < until &&
         first.wait_for(std::chrono::milliseconds(10)) == std::future_status::timeout) {
  }
  ASSERT_TRUE(running) << server_->output();
  spit(work / "tests" / "t7.toml", script_test_file("t7", "x = ;"));
  auto second = taldctl_in(work, {"changeset", "submit", "-m", "Tests"});
  auto first_ended = first.get();

  // At most the run under way stored nothing; one validated what the
  // change set holds.
  EXPECT_LE(validations("(result->>'stored')::boolean = false"), 1) << server_->output();
  auto change_set = boost::json::parse(
      http_fetch(server_url_ + "/api/v1/change-sets/1", {.headers = {admin_.cookie}}).body);
  EXPECT_EQ(validations(fmt::format("state = 'succeeded' AND (result->>'stored')::boolean AND "
                                    "result->>'digest' = '{}'",
                                    std::string_view(change_set.at("digest").as_string()))),
            1);
  for (const auto* run : {&first_ended, &second}) {
    EXPECT_EQ(run->status, 3) << run->out << run->err;
    EXPECT_THAT(run->out, HasSubstr("tests/t7.toml")) << run->out;
    EXPECT_THAT(run->out, HasSubstr("(test.script)\n")) << run->out;
    EXPECT_THAT(run->out, HasSubstr("CS-1: validation failed\n")) << run->out;
  }
  auto shown = taldctl_in(work, {"changeset", "show"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_THAT(shown.out, HasSubstr("tests/t7.toml"));
  EXPECT_THAT(shown.out, HasSubstr("validated:    no\n"));

  // Fixed, submitted again: it validates and goes to review.
  spit(work / "tests" / "t7.toml", script_test_file("t7", "x = 1;"));
  auto fixed = taldctl_in(work, {"changeset", "submit", "-m", "Tests"});
  EXPECT_EQ(fixed.status, 0) << fixed.out << fixed.err;
  EXPECT_THAT(fixed.out, HasSubstr("CS-1 in_review"));

  server_->signal(SIGTERM);
  EXPECT_EQ(server_->wait(), 0) << server_->output();
}

// A second submit that comes while the first one's validation still waits
// for the tenant's one operation slot joins that validation, which then
// takes the content the second one sent: the second reports its own
// content's findings, and the first says that the change set changed before
// it reports them.
TEST_F(WorkingCopyRoad, ASubmitBeforeTheValidationBeganIsToldTheContentChanged) {
  ASSERT_NO_FATAL_FAILURE(serve_with_admin_token("\n[controllers]\ntenant_operations = 1\n"));
  ASSERT_EQ(taldctl({"login", "--server", server_url_}, token_ + "\n").status, 0);
  const fs::path busy = dir_ / "busy";
  const fs::path work = dir_ / "work";
  ASSERT_EQ(taldctl({"spec", "pull", "busy"}).status, 0);
  ASSERT_EQ(taldctl({"spec", "pull", "work"}).status, 0);
  // Another change set whose validation holds the slot for a while: Tests
  // whose scripts take the checker about a second each.
  const std::string slow = "x = " + std::string(80'000, '7') + "n;";
  for (int i = 1; i <= 8; ++i)
    spit(busy / "tests" / fmt::format("s{}.toml", i), script_test_file(fmt::format("s{}", i), slow));

  auto pool = open_store_pool(*db_);
  const auto validations = [&](std::string_view where) {
    auto found = store::transact(pool, store::TxScope::platform(), [&](store::Tx& tx) {
      return tx.query_value<std::int64_t>(
          "SELECT count(*) FROM operation WHERE kind = 'change_set.validate' AND " +
          std::string(where));
    });
    EXPECT_TRUE(found) << found.error().message;
    return found ? *found : -1;
  };
  const auto until = std::chrono::steady_clock::now() + CLIENT_DEADLINE;
  const auto wait_for = [&](std::string_view where, std::future<RunResult>* pending) {
    bool seen = false;
    while (!(seen = validations(where) == 1) && std::chrono::steady_clock::now() < until &&
           (pending == nullptr ||
            pending->wait_for(std::chrono::milliseconds(10)) == std::future_status::timeout)) {
    }
    return seen;
  };
  auto held = taldctl_in(busy, {"--no-wait", "changeset", "submit", "-m", "Slow"});
  ASSERT_EQ(held.status, 0) << held.err;
  ASSERT_TRUE(wait_for("state = 'running'", nullptr)) << server_->output();

  spit(work / "tests" / "t1.toml", script_test_file("t1", "x = 1;"));
  auto first = std::async(std::launch::async,
                          [&] { return taldctl_in(work, {"changeset", "submit", "-m", "Tests"}); });
  ASSERT_TRUE(wait_for("state = 'queued'", &first)) << server_->output();
  spit(work / "tests" / "t7.toml", script_test_file("t7", "x = ;"));
  auto second = taldctl_in(work, {"changeset", "submit", "-m", "Tests"});
  auto first_ended = first.get();

  // One validation served both, on the content the second one sent.
  EXPECT_EQ(validations("object_id IN (SELECT id::text FROM change_set WHERE number = 2)"), 1)
      << server_->output();
  const std::string changed = "CS-2: changed while it was validated; validating its current content";
  EXPECT_THAT(first_ended.err, HasSubstr(changed)) << first_ended.err;
  EXPECT_THAT(second.err, ::testing::Not(HasSubstr(changed))) << second.err;
  for (const auto* run : {&first_ended, &second}) {
    EXPECT_EQ(run->status, 3) << run->out << run->err;
    EXPECT_THAT(run->out, HasSubstr("tests/t7.toml")) << run->out;
    EXPECT_THAT(run->out, HasSubstr("CS-2: validation failed\n")) << run->out;
  }

  server_->signal(SIGTERM);
  EXPECT_EQ(server_->wait(), 0) << server_->output();
}

}  // namespace
}  // namespace td::taldctl
