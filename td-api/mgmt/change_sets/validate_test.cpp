// The validation request through the real management application: it
// queues one operation per change set and answers 202.

#include "td-api/mgmt/change_sets/validate.hpp"

#include <gtest/gtest.h>

#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "td-store/operations.hpp"
#include "testing/tenant_app.hpp"

namespace td::api::mgmt::change_sets {
namespace {

using testing::HttpReply;
using testing::secret_toml;
using testing::SeededCaller;

// Each test starts from a written spec with the Secret "a" and an open change set by the author
// that adds the Secret "b". Nothing has asked for a validation yet, so the count of queued
// operations starts at zero.
class ValidateRoute : public testing::TenantAppTest {
 protected:
  void SetUp() override {
    TenantAppTest::SetUp();
    start_tenant();
    write_spec({{"secrets/a.toml", secret_toml("a")}});
    author_ = tenant_caller("author", "Ann");
    // The TOML goes through serialize so that its quotes and line breaks are escaped into a JSON
    // string; pasted in raw, they would break the hand-written body.
    auto reply = send("POST", "/api/v1/change-sets", {author_.bearer()},
                      R"({"title":"t","changes":[{"path":"secrets/b.toml","content":)" +
                          boost::json::serialize(boost::json::value(secret_toml("b"))) + "}]}");
    ASSERT_EQ(reply.status, 201) << reply.body;
    auto cs = boost::json::parse(reply.body);
    id_ = std::string(cs.at("id").as_string());
    digest_ = std::string(cs.at("digest").as_string());
  }

  HttpReply validate(std::string_view ref, const SeededCaller& caller) {
    return send("POST", "/api/v1/change-sets/" + std::string(ref) + "/validate", {caller.bearer()},
                "");
  }

  // Filters by kind alone, in platform scope, so an operation counts whatever its state or change
  // set.
  std::int64_t queued_count() {
    std::int64_t n = 0;
    auto r = store::transact(*pool_, store::TxScope::platform(), [&](store::Tx& tx) {
      auto v = tx.query_value<std::int64_t>(
          "SELECT count(*) FROM operation WHERE kind = 'change_set.validate'");
      if (v) n = *v;
      return store::StoreResult<void>{};
    });
    EXPECT_TRUE(r.has_value());
    return n;
  }

  SeededCaller author_;
  std::string id_;
  std::string digest_;
};

// Asks twice, by uuid and by number, and expects the same operation id and a single row. The
// stored row is then read directly, to check the object id and the params kept for the later run.
TEST_F(ValidateRoute, QueuesOneOperationPerChangeSetWhateverTheReference) {
  auto first = validate(id_, author_);
  ASSERT_EQ(first.status, 202) << first.body;
  auto op = boost::json::parse(first.body);
  const std::string op_id(op.at("id").as_string());
  EXPECT_EQ(first.header("location"), "/api/v1/operations/" + op_id);
  EXPECT_EQ(op.at("kind"), "change_set.validate");
  EXPECT_EQ(op.at("state"), "queued");

  // The number names the same change set: the queued operation comes back.
  auto again = validate("CS-1", author_);
  ASSERT_EQ(again.status, 202) << again.body;
  EXPECT_EQ(boost::json::parse(again.body).at("id").as_string(), op_id);
  EXPECT_EQ(queued_count(), 1);

  // Filled inside the transaction but compared outside it, once the read is known to have
  // succeeded.
  std::string object_id, params;
  auto stored = store::transact(*pool_, store::TxScope::platform(), [&](store::Tx& tx) {
    auto row = tx.query_one("SELECT object_id, params::text FROM operation WHERE id = $1",
                            *core::Uuid::parse(op_id));
    if (!row) return store::StoreResult<void>(std::unexpected(row.error()));
    object_id = row->get<std::string>(0).value_or("");
    params = row->get<std::string>(1).value_or("");
    return store::StoreResult<void>{};
  });
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(object_id, id_);
  // Compared as parsed JSON, so spacing and key order in the stored text do not matter. The
  // credential is {"token":null} because the author calls with a bearer token that has no role
  // restriction.
  EXPECT_EQ(boost::json::parse(params),
            boost::json::parse(R"({"digest":")" + digest_ + R"(","credential":{"token":null}})"));
}

TEST_F(ValidateRoute, ClosedChangeSetsAndUnknownOnesAreRefused) {
  // Sets the state directly in the table, so the test depends on no closing route. It touches
  // every change set of the tenant, here the one from SetUp.
  sql("UPDATE change_set SET state = 'closed', closed_at = now() WHERE tenant_id = $1", tenant_);
  auto closed = validate(id_, author_);
  EXPECT_EQ(closed.status, 409);
  EXPECT_EQ(boost::json::parse(closed.body).at("code"), "change_set.state");
  // SetUp creates a single change set, CS-1, so CS-9 names none.
  EXPECT_EQ(validate("CS-9", author_).status, 404);
  // Neither refusal may leave an operation behind.
  EXPECT_EQ(queued_count(), 0);
}

// One principal for each branch, plus the edge case of an empty role list. Comparing serialized
// text also pins the order of the roles and their spelling, such as "operator" for operator_.
TEST(OperationCredential, RecordsHowTheCallerAuthenticated) {
  auth::Principal session;
  session.session = auth::SessionCredential{};
  auth::Principal token;
  token.token = core::Uuid::v7();
  auth::Principal restricted = token;
  restricted.allowed_roles = std::vector<authz::Role>{authz::Role::operator_, authz::Role::viewer};
  auth::Principal nothing = token;
  // An empty list differs from an absent one: it must come out as [], since null would record a
  // token without restriction.
  nothing.allowed_roles = std::vector<authz::Role>{};
  EXPECT_EQ(boost::json::serialize(operation_credential_json(session)), R"({"session":true})");
  EXPECT_EQ(boost::json::serialize(operation_credential_json(token)), R"({"token":null})");
  EXPECT_EQ(boost::json::serialize(operation_credential_json(restricted)),
            R"({"token":["operator","viewer"]})");
  EXPECT_EQ(boost::json::serialize(operation_credential_json(nothing)), R"({"token":[]})");
}

}  // namespace
}  // namespace td::api::mgmt::change_sets
