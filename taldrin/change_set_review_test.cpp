// A change set moved through review by the real `taldrin serve`: the
// administrator submits a validated change, comments on it, rebases it onto
// a later revision (back to draft) and closes it. The validation result is
// laid on the row as a validation run stores it.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "td-spec/file/read.hpp"
#include "td-store/spec.hpp"
#include "testing/api_app.hpp"
#include "testing/server_process.hpp"
#include "testing/sign_in.hpp"
#include "testing/spec_revision.hpp"
#include "testing/taldrin_program.hpp"

namespace td::taldrin {
namespace {

using namespace td::testing;

class ChangeSetReviewServed : public ProgramTest {};

TEST_F(ChangeSetReviewServed, SubmitCommentRebaseAndClose) {
  auto db = migrated_database();
  const auto management = free_loopback_port();
  ASSERT_NO_FATAL_FAILURE(serve(db, management));
  const AdminSession session(management);
  ASSERT_TRUE(session.ok());
  const auto ask = [&](std::string method, std::string_view path, std::string body = {}) {
    return session.ask(std::move(method), path, std::move(body));
  };
  const auto tenant = *core::Uuid::parse(session.who().tenant);
  auto pool = pool_on(db);
  // Writes a revision of secrets/db.toml straight to the store, without a change set, and returns
  // its number. The head is locked and the revision written in one transaction. A failure is
  // recorded without ending the test, and 0 is returned.
  const auto next_revision = [&](std::string_view description) {
    auto written = store::transact(pool, store::TxScope::tenant(tenant), [&](store::Tx& tx) {
      auto head = store::lock_revision_counter(tx, tenant);
      // The type is spelled out because every return in a lambda without a declared return type
      // must have the same one.
      if (!head) return store::StoreResult<std::int64_t>(std::unexpected(head.error()));
      auto parsed = spec::parse_spec_file("secrets/db.toml", secret_spec_text("db", description));
      store::SpecFileWrite write;
      write.object.kind = parsed->object.kind;
      write.object.name = "db";
      write.object.owner_team = "ops";
      write.canonical_text = parsed->canonical;
      store::SpecRevisionChanges changes;
      changes["secrets/db.toml"] = std::move(write);
      return store::write_spec_revision(tx, tenant, *head, {}, "db", std::nullopt, changes);
    });
    // The message is evaluated only when the check fails, so error() is not called on a result
    // that holds a value.
    EXPECT_TRUE(written.has_value()) << written.error().message;
    return written ? *written : 0;
  };
  // Gives the change set an existing file to edit. Its base holds "one", which the later conflict
  // depends on.
  next_revision("one");

  auto created = ask("POST", "/api/v1/change-sets",
                     R"({"title":"tune db","changes":[{"path":"secrets/db.toml","content":)" +
                         json_string_text(secret_spec_text("db", "two")) + "}]}");
  ASSERT_EQ(created.status, 201) << created.body;
  auto record = boost::json::parse(created.body);
  // Submitting and reviewing both send this digest, which ties them to the contents as created.
  const std::string digest(record.at("digest").as_string());
  const std::string author(record.at("author").at("id").as_string());

  // Not validated yet.
  auto early = ask("POST", "/api/v1/change-sets/CS-1/submit", R"({"digest":")" + digest + "\"}");
  EXPECT_EQ(early.status, 422) << early.body;

  // The administrator writes Secrets too; a passing validation of the digest.
  auto prepared = store::transact(pool, store::TxScope::platform(), [&](store::Tx& tx) {
    // Binds the role to the change set's author, who is the signed-in administrator. The id was
    // read from JSON as text, so the statement casts it to uuid.
    auto bound = tx.execute(
        "INSERT INTO role_binding (id, tenant_id, user_id, role, scope_kind) "
        "VALUES ($1, $2, $3::uuid, 'secret-admin', 'tenant')",
        core::Uuid::v7(), tenant, author);
    if (!bound) return store::StoreResult<void>(std::unexpected(bound.error()));
    // Copying digest into validated_digest makes the result count for the current contents. The
    // statement matches on the tenant alone, which is enough while CS-1 is its only change set.
    auto validated = tx.execute(
        "UPDATE change_set SET validated_digest = digest, "
        "validation = '{\"ok\":true,\"diagnostics\":[]}'::jsonb WHERE tenant_id = $1",
        tenant);
    if (!validated) return store::StoreResult<void>(std::unexpected(validated.error()));
    return store::StoreResult<void>{};
  });
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message;

  // The same request that was answered 422 above now passes; between the two, only the role
  // binding and the validation were added.
  auto submitted =
      ask("POST", "/api/v1/change-sets/CS-1/submit", R"({"digest":")" + digest + "\"}");
  ASSERT_EQ(submitted.status, 200) << submitted.body;
  EXPECT_EQ(boost::json::parse(submitted.body).at("state").as_string(), "in_review");

  auto comment = ask("POST", "/api/v1/change-sets/CS-1/reviews",
                     R"({"decision":"comment","digest":")" + digest + R"(","comment":"ok"})");
  ASSERT_EQ(comment.status, 201) << comment.body;
  auto reviews = ask("GET", "/api/v1/change-sets/CS-1/reviews");
  ASSERT_EQ(reviews.status, 200);
  EXPECT_EQ(boost::json::parse(reviews.body).at("items").as_array().size(), 1u);

  // Moves the head past the change set's base. The file went from "one" to "two" in the change set
  // and from "one" to "three" in the head, so the rebase must report it as a conflict.
  const std::int64_t onto = next_revision("three");
  auto rebased = ask("POST", "/api/v1/change-sets/CS-1/rebase", "{}");
  ASSERT_EQ(rebased.status, 200) << rebased.body;
  auto answer = boost::json::parse(rebased.body);
  // The rebase succeeds despite the conflict: it answers 200, takes the change set out of review,
  // moves its base to the new revision and lists the conflicting path.
  EXPECT_EQ(answer.at("change_set").at("state").as_string(), "draft");
  EXPECT_EQ(answer.at("change_set").at("base_revision").as_int64(), onto);
  EXPECT_EQ(answer.at("conflicts"), boost::json::parse(R"(["secrets/db.toml"])"));

  auto closed = ask("POST", "/api/v1/change-sets/CS-1/close");
  EXPECT_EQ(closed.status, 204) << closed.body;
  // Closing is not repeatable: the second call meets a change set that is already closed and gets
  // a conflict.
  auto again = ask("POST", "/api/v1/change-sets/CS-1/close");
  EXPECT_EQ(again.status, 409) << again.body;

  // The server must end by itself with status 0 on SIGTERM; its output is shown if it does not.
  server_->signal(SIGTERM);
  EXPECT_EQ(server_->wait(), 0) << server_->output();
}

}  // namespace
}  // namespace td::taldrin
