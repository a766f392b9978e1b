/*
 * Tests the commit of staged secret values against a real tenant database, and the owner text
 * those values are sealed under. Each database test creates a change set, stages values, runs the
 * step with small base and merged trees written as TOML, and then inspects the returned lists and
 * the remaining rows. Stored versions are opened again with the tenant's keys, which shows that
 * they were re-sealed under the right owner.
 */
#include "td-controllers/workflow/staged_secrets.hpp"

#include <gtest/gtest.h>

#include "td-controllers/workflow/steps.hpp"
#include "td-secrets/sealed.hpp"
#include "td-store/secrets.hpp"
#include "testing/merge_workflow.hpp"

namespace td::controllers::workflow {
namespace {

using testing::merge_secret_toml;
using testing::spec_tree_of;

// The fixture has the same name as the result struct, which is why the struct is written with its
// namespace inside the class.
class StagedSecretsCommit : public testing::MergeTenantTest {
 protected:
  void SetUp() override { start_merge_tenant(); }

  // Plays the part of the merge: it commits the transaction only when the step succeeds, so a
  // failed step leaves no writes behind.
  td::Result<workflow::StagedSecretsCommit, api::ServiceError> commit(
      const core::Uuid& change_set, const testing::SpecTexts& base,
      const testing::SpecTexts& merged) {
    auto tx = tenant(tenant_);
    auto out = commit_staged_secrets(tx, keys_.get(), tenant_, change_set, *spec_tree_of(base),
                                     *spec_tree_of(merged));
    if (out) {
      EXPECT_TRUE(tx.commit());
    }
    return out;
  }

  // Returns the plaintext of a version, or a text in angle brackets when the version is missing or
  // does not open, so that a failed comparison shows the cause.
  std::string open_version(const std::string& name, std::int32_t version) {
    auto tx = tenant(tenant_);
    auto row = store::find_secret_version(tx, tenant_, name, version);
    if (!row || !*row) return "<no version>";
    // The owner is spelled out instead of taken from the production formatter, so a change of that
    // format makes the test fail.
    auto plain = secrets::open_tenant_value(tx, *keys_, tenant_, (*row)->value_id,
                                            fmt::format("secret/{}/{}", name, version));
    if (!plain) return "<" + plain.error().text() + ">";
    return std::string(plain->begin(), plain->end());
  }
};

TEST_F(StagedSecretsCommit, WithoutStagedValuesNothingHappens) {
  auto cs = insert_change_set(head_revision());
  auto out = commit(cs.id, {}, {{"secrets/a.toml", merge_secret_toml("a")}});
  ASSERT_TRUE(out) << api::problem_from_service_error(out.error()).detail.value_or("");
  EXPECT_TRUE(out->committed.empty());
  EXPECT_TRUE(out->discarded.empty());
}

// Only a value for a Secret the change adds, without a source, becomes a
// version; the rest are dropped with their sealed values.
TEST_F(StagedSecretsCommit, CommitsValuesOfAddedSecretsAndDiscardsTheRest) {
  const std::string sourced =
      "\n[spec.source]\nconnection = \"vault\"\npath = \"kv/app\"\nkey = \"pw\"\n";
  const testing::SpecTexts base = {{"secrets/old.toml", merge_secret_toml("old")}};
  const testing::SpecTexts merged = {
      {"secrets/old.toml", merge_secret_toml("old")},
      {"secrets/a_new.toml", merge_secret_toml("a_new")},
      {"secrets/b_new.toml", merge_secret_toml("b_new")},
      {"secrets/sourced.toml", merge_secret_toml("sourced", "admins", sourced)},
  };
  auto cs = insert_change_set(head_revision());
  const auto stager = make_user("stager");
  // Staged with b_new before a_new, while the expected result lists a_new first: the order follows
  // the names, not the time of staging.
  stage_value(cs.id, "b_new", "bee", format_staged_secret_owner(cs.id, "b_new"), "second", stager);
  stage_value(cs.id, "a_new", "ay", format_staged_secret_owner(cs.id, "a_new"), "first", stager);
  // Three different reasons to discard: old is already in the base, gone is in neither tree, and
  // sourced is added but takes its value from a connection.
  stage_value(cs.id, "old", "stale");
  stage_value(cs.id, "gone", "never added");
  stage_value(cs.id, "sourced", "from vault");
  // Versions that survive an earlier Secret of the name are continued.
  sql("INSERT INTO sealed_value (id, tenant_id, owner, key_id, nonce, ciphertext) "
      "SELECT $2, $1, 'earlier', key_id, nonce, ciphertext FROM sealed_value "
      "WHERE tenant_id = $1 LIMIT 1",
      tenant_, core::Uuid::v7());
  // Gives b_new the versions 1 to 3, all sharing the copied sealed value, so the staged value must
  // become version 4. That copy is never opened; it only gives the rows a value to refer to.
  sql("INSERT INTO secret_version (tenant_id, secret_name, version, value_id) "
      "SELECT $1, 'b_new', v, id FROM sealed_value, generate_series(1, 3) v "
      "WHERE tenant_id = $1 AND owner = 'earlier'",
      tenant_);

  auto out = commit(cs.id, base, merged);
  ASSERT_TRUE(out) << api::problem_from_service_error(out.error()).detail.value_or("");
  EXPECT_EQ(out->committed, (std::vector<CommittedSecret>{{"a_new", 1}, {"b_new", 4}}));
  EXPECT_EQ(out->discarded, (std::vector<std::string>{"gone", "old", "sourced"}));

  EXPECT_EQ(open_version("a_new", 1), "ay");
  EXPECT_EQ(open_version("b_new", 4), "bee");
  auto tx = tenant(tenant_);
  auto written = store::find_secret_version(tx, tenant_, "a_new", 1);
  ASSERT_TRUE(written && *written);
  EXPECT_EQ((*written)->comment, std::optional<std::string>("first"));
  // The recorded creator is the user who staged the value, and the comment is the one given at
  // staging.
  EXPECT_EQ((*written)->created_by, std::optional<core::Uuid>(stager));
  tx.rollback();
  EXPECT_EQ(count("SELECT count(*) FROM staged_secret_value WHERE tenant_id = $1"), 0);
  // The staged ciphertexts must be gone as well as the staging rows that pointed at them.
  EXPECT_EQ(count("SELECT count(*) FROM sealed_value WHERE tenant_id = $1 "
                  "AND owner LIKE 'staged/%'"),
            0);
  EXPECT_EQ(count("SELECT count(*) FROM secret_version WHERE tenant_id = $1 "
                  "AND secret_name IN ('old', 'gone', 'sourced')"),
            0);
}

// A staged row whose sealed value belongs to another change set does not
// open: the step fails and the caller commits nothing.
TEST_F(StagedSecretsCommit, ValueSealedForAnotherOwnerFailsTheCommit) {
  auto cs = insert_change_set(head_revision());
  auto other = insert_change_set(head_revision());
  // The row belongs to cs but its value is sealed for the other change set, so opening it under
  // the owner derived from cs must fail.
  stage_value(cs.id, "a", "x", format_staged_secret_owner(other.id, "a"));
  auto out = commit(cs.id, {}, {{"secrets/a.toml", merge_secret_toml("a")}});
  ASSERT_FALSE(out);
  // Checks which alternative the error holds before its text, so a store error could not pass for
  // the expected one.
  const auto* error = std::get_if<secrets::SecretsError>(&out.error());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->text(), "decryption failed");
}

TEST(StagedSecretOwner, NamesTheChangeSetAndTheSecret) {
  const auto id = core::Uuid::parse("0190c2a8-7e5f-7abc-8def-0123456789ab");
  ASSERT_TRUE(id);
  EXPECT_EQ(format_staged_secret_owner(*id, "db_pw"),
            "staged/0190c2a8-7e5f-7abc-8def-0123456789ab/db_pw");
}

}  // namespace
}  // namespace td::controllers::workflow
