// Making a credential generation ready and retiring it, against a
// stand-in Grafana Cloud whose answers a test may replace: the policy found
// or created, leftover tokens, the token text's limits, and what retiring
// deletes.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "td-api/connections/grafana_cloud_client.hpp"
#include "td-api/connections/grafana_cloud_generations.hpp"
#include "td-core/time.hpp"
#include "td-secrets/sealed.hpp"
#include "td-store/grafana_cloud.hpp"
#include "testing/fake_grafana_cloud.hpp"
#include "testing/files.hpp"
#include "testing/tenant_app.hpp"

namespace td::api::connections {
namespace {

namespace json = boost::json;
using testing::FakeVaultRequest;
using testing::FakeVaultResponse;

class CloudGenerationOps : public testing::TenantAppTest {
 protected:
  void SetUp() override {
    TenantAppTest::SetUp();
    cloud_.serve(config_, dir_.path() / "ca.pem");
    cloud_.add_token(token_);
    cloud_.add_stack(testing::FakeCloudStack{.id = "77", .slug = "acme"});
    start_tenant();
    sql("INSERT INTO connection (id, tenant_id, name, kind, config) "
        "VALUES ($1, $2, 'cloud', 'grafana-cloud', '{}'::jsonb)",
        connection_, tenant_);
  }

  // Management rows carry no value in the argument where the other signals pass "w".
  store::GrafanaCloudResource pending(std::string_view signal = "metrics") {
    auto row = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
      return store::ensure_grafana_cloud_resource(
          tx, tenant_, connection_, signal, 0,
          signal == "management" ? std::nullopt : std::optional<std::string>("w"), std::nullopt);
    });
    // The helpers throw so that they can return plain values; gtest reports the exception as a
    // failure of the running test.
    if (!row) throw std::runtime_error(row.error().message);
    return *row;
  }

  // Reads the stored state afresh, which lets a test tell what was saved from what a call
  // returned. Tests that use rows().front() rely on the connection having a single row.
  std::vector<store::GrafanaCloudResource> rows() {
    auto listed = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
      return store::list_grafana_cloud_resources(tx, tenant_, connection_);
    });
    if (!listed) throw std::runtime_error(listed.error().message);
    return *listed;
  }

  // Opens a new client on every call, with token_ and the Cloud settings held in config_.
  CloudClient client() {
    auto opened = open_cloud_client(config_.egress.deny, config_.grafana_cloud,
                                    core::WipedText(std::string_view(token_)));
    if (!opened) throw std::runtime_error(opened.error().message);
    return std::move(*opened);
  }

  // Takes the row as the caller holds it, so a test can pass an older copy than the one stored.
  td::Result<store::GrafanaCloudResource> ensure(const store::GrafanaCloudResource& row) {
    return ensure_grafana_cloud_generation(*state_, tenant_, client(), target_, row);
  }
  td::Result<void> retire(const store::GrafanaCloudResource& row) {
    return retire_grafana_cloud_generation(*state_, tenant_, client(), target_, row);
  }

  // Answers requests of `method` to `path` (without query) with `answer`.
  void answer(std::string method, std::string path,
              std::function<FakeVaultResponse(const FakeVaultRequest&)> answer) {
    // Hooks add up and the first match wins, so a second answer for the same method and path has
    // no effect until hooks_ is cleared.
    hooks_.push_back({std::move(method), std::move(path), std::move(answer)});
    cloud_.set_hook([this](const FakeVaultRequest& request) -> std::optional<FakeVaultResponse> {
      // Without a "?" find gives npos, and substr then keeps the whole path.
      const std::string path = request.path.substr(0, request.path.find('?'));
      for (const auto& hook : hooks_)
        if (hook.method == request.method && hook.path == path) return hook.answer(request);
      return std::nullopt;
    });
  }

  // "METHOD /path" of every request, without query.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& r : cloud_.requests())
      out.push_back(r.method + " " + r.path.substr(0, r.path.find('?')));
    return out;
  }

  // Each call makes a new id, so two policies built for one row share the name but differ in id.
  // The realm is stack 77, the stack_id of target_; the scopes are left to the test.
  json::object policy_of(const store::GrafanaCloudResource& row, json::array scopes) const {
    return json::object{
        {"id", core::Uuid::v7().to_string()},
        {"name", row.name},
        {"scopes", std::move(scopes)},
        {"realms", json::array{json::object{{"type", "stack"}, {"identifier", "77"}}}}};
  }

  struct Hook {
    std::string method;
    std::string path;
    std::function<FakeVaultResponse(const FakeVaultRequest&)> answer;
  };

  testing::TempDir dir_{"grafana-cloud-generations-"};
  testing::FakeGrafanaCloud cloud_;
  // Made for "1234", the same organisation id as in target_.
  const std::string token_ = testing::make_cloud_token("1234");
  const core::Uuid connection_ = core::Uuid::v7();
  const api::CloudTarget target_{"acme", "1234", "77", "prod-eu-west-2"};
  std::vector<Hook> hooks_;
};

// Wraps a list in the "items" member, the form in which these tests answer both the policy and the
// token listing.
FakeVaultResponse items(json::array items) {
  return {200, json::serialize(json::object{{"items", std::move(items)}}), {}};
}

TEST_F(CloudGenerationOps, APendingWriterBecomesReadyWithItsOwnPolicyAndToken) {
  const auto row = pending();
  auto ready = ensure(row);
  ASSERT_TRUE(ready) << ready.error().message;
  EXPECT_EQ(ready->state, "ready");
  // Later lines dereference all three ids, so the test has to stop here if one is missing.
  ASSERT_TRUE(ready->policy_id && ready->token_id && ready->value_id);

  const auto policies = cloud_.policies();
  ASSERT_EQ(policies.size(), 1u);
  const auto& policy = policies.begin()->second;
  EXPECT_EQ(std::string_view(policy.at("name").as_string()), row.name);
  // Exactly one scope: a metrics writer gets no right to read or to write logs.
  EXPECT_EQ(json::serialize(policy.at("scopes")), R"(["metrics:write"])");
  EXPECT_EQ(json::serialize(policy.at("realms")), R"([{"type":"stack","identifier":"77"}])");
  const auto tokens = cloud_.cloud_tokens();
  ASSERT_EQ(tokens.size(), 1u);
  const auto& token = tokens.begin()->second;
  // The expiry comes from the row as it was before the call, so it is settled when the row is made
  // and not when the token is.
  EXPECT_EQ(std::string_view(token.at("expiresAt").as_string()),
            core::format_rfc3339(row.expires_at));
  EXPECT_EQ(std::string_view(token.at("accessPolicyId").as_string()),
            ready->policy_id->to_string());

  // The token text is sealed under the generation's own owner key.
  auto opened = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
    // The last argument ties the sealed text to this one row: it is "grafana/" and the row's id,
    // and opening needs the same string.
    auto bytes = secrets::open_tenant_value(tx, *keys_, tenant_, *ready->value_id,
                                            "grafana/" + row.id.to_string());
    if (!bytes) throw std::runtime_error(bytes.error().text());
    return store::StoreResult<std::string>(
        std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  });
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, std::string(token.at("token").as_string()));

  // A ready row comes back as it is, without asking the Cloud.
  cloud_.clear_requests();
  auto again = ensure(*ready);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->token_id, ready->token_id);
  EXPECT_TRUE(calls().empty());
}

TEST_F(CloudGenerationOps, APolicyThatIsNotExactlyTheGenerationsStopsBeforeAnythingIsMade) {
  struct Case {
    const char* what;
    // A function of the row and not a fixed list, because the policy must carry a name that is
    // known only once the row exists.
    std::function<json::array(const store::GrafanaCloudResource&)> listed;
    const char* error;
  };
  // The second case has the right name and realm and includes the expected scope; a broader policy
  // is refused just as a wrong one would be.
  const Case cases[] = {
      {"two policies of the name",
       [&](const auto& row) {
         return json::array{policy_of(row, {"metrics:write"}), policy_of(row, {"metrics:write"})};
       },
       "Ambiguous owned Cloud policy"},
      {"one scope more",
       [&](const auto& row) {
         return json::array{policy_of(row, {"metrics:write", "logs:write"})};
       },
       "Owned Cloud policy differs from its expected scope/realm; reconcile it before resuming"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto row = pending();
    // The previous hook refers to the row of the previous iteration, so it is dropped before
    // another request can reach it.
    hooks_.clear();
    answer("GET", "/api/v1/accesspolicies",
           [&](const FakeVaultRequest&) { return items(c.listed(row)); });
    cloud_.clear_requests();
    auto made = ensure(row);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message, c.error);
    // The listing is the only request: nothing was created or changed before the refusal.
    EXPECT_EQ(calls(), std::vector<std::string>{"GET /api/v1/accesspolicies"});
    EXPECT_FALSE(rows().front().policy_id);
    // Removes the row so that the next case starts with a new one and rows().front() cannot pick
    // up this one.
    sql("DELETE FROM grafana_cloud_resource WHERE tenant_id = $1", tenant_);
  }
}

// A token's text cannot be taken from a listing, so leftovers of an earlier attempt are deleted
// and a new token is made in their place.
TEST_F(CloudGenerationOps, LeftoverTokensAreDeletedBeforeTheNewOne) {
  const auto row = pending();
  auto listed_tokens = [&](const FakeVaultRequest& request) {
    const auto at = request.path.find("accessPolicyId=");
    // 15 is the length of "accessPolicyId=" and 36 that of a UUID in text form. The policy id is
    // echoed back so that the leftovers belong to the policy just made.
    const std::string policy = request.path.substr(at + 15, 36);
    json::array leftovers;
    for (int i = 0; i < 2; ++i)
      leftovers.push_back(json::object{
          {"id", core::Uuid::v7().to_string()}, {"name", row.name}, {"accessPolicyId", policy}});
    return items(std::move(leftovers));
  };
  answer("GET", "/api/v1/tokens", listed_tokens);
  auto ready = ensure(row);
  ASSERT_TRUE(ready) << ready.error().message;
  // Token calls, each DELETE without its id.
  std::vector<std::string> seen;
  for (const auto& call : calls()) {
    if (call.find("/api/v1/tokens") == std::string::npos) continue;
    const auto id_at = call.find("/api/v1/tokens/");
    // Keeps the 15 characters of "/api/v1/tokens/" and cuts the random id behind it, so the calls
    // can be compared with fixed text.
    seen.push_back(id_at == std::string::npos ? call : call.substr(0, id_at + 15));
  }
  // The order counts: both deletions come before the POST, so the new token is never among those
  // deleted.
  EXPECT_EQ(seen, (std::vector<std::string>{"GET /api/v1/tokens", "DELETE /api/v1/tokens/",
                                            "DELETE /api/v1/tokens/", "POST /api/v1/tokens"}));

  // A listed token of another name is not the generation's.
  sql("DELETE FROM grafana_cloud_resource WHERE tenant_id = $1", tenant_);
  const auto other = pending();
  hooks_.clear();
  answer("GET", "/api/v1/tokens", [&](const FakeVaultRequest& request) {
    const auto at = request.path.find("accessPolicyId=");
    return items(json::array{json::object{{"id", core::Uuid::v7().to_string()},
                                          {"name", "someone-else"},
                                          {"accessPolicyId", request.path.substr(at + 15, 36)}}});
  });
  auto refused = ensure(other);
  ASSERT_FALSE(refused);
  // A token under another name stops the work instead of being deleted, since it may belong to
  // something else.
  EXPECT_EQ(refused.error().message, "Unexpected token in owned-name lookup");
}

TEST_F(CloudGenerationOps, TheTokenTextMustFitAndHoldNoControlCharacter) {
  struct Case {
    std::string text;
    bool ready;
  };
  // The limit is inclusive and counts bytes. The literals are split before "b" because a hex
  // escape swallows every hex digit after it. The bytes c2 85 are U+0085, a control character,
  // while c3 a9 is a printable letter, so a byte above 7f is not refused by itself.
  const Case cases[] = {
      {std::string(CLOUD_TOKEN_LIMIT, 'a'), true},
      {std::string(CLOUD_TOKEN_LIMIT + 1, 'a'), false},
      {"glc_a\tb", false},
      {"glc_a\x7f"
       "b",
       false},
      {"glc_a\xc2\x85"
       "b",
       false},
      {"glc_caf\xc3\xa9", true},
  };
  for (const auto& c : cases) {
    // Prints a length in place of the long texts, which would flood the failure output.
    SCOPED_TRACE(c.text.size() > 40 ? std::to_string(c.text.size()) + " bytes" : c.text);
    const auto row = pending();
    hooks_.clear();
    answer("POST", "/api/v1/tokens", [&](const FakeVaultRequest& request) {
      // Echoes what was asked for, so name and policy match and the token text alone decides the
      // outcome. The accepted cases show that an answer without expiresAt is good enough.
      auto asked = json::parse(request.body).as_object();
      asked.erase("expiresAt");
      asked["id"] = core::Uuid::v7().to_string();
      asked["token"] = c.text;
      return FakeVaultResponse{200, json::serialize(asked), {}};
    });
    auto made = ensure(row);
    EXPECT_EQ(made.has_value(), c.ready);
    const auto stored = rows().front();
    if (c.ready) {
      EXPECT_EQ(stored.state, "ready");
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().message, "Invalid Cloud token value");
      // A refused token leaves the row pending, so it can be tried again; the policy id was saved
      // before the token was asked for and stays.
      EXPECT_EQ(stored.state, "pending");
      EXPECT_FALSE(stored.token_id);
      EXPECT_TRUE(stored.policy_id);
    }
    sql("DELETE FROM grafana_cloud_resource WHERE tenant_id = $1", tenant_);
  }
}

TEST_F(CloudGenerationOps, RetiringDeletesOnlyWhatCarriesTheGenerationsName) {
  // No policy of the name: nothing is deleted in the Cloud, not even the
  // stored token, and the row is retired with its sealed value gone.
  auto ready = ensure(pending());
  ASSERT_TRUE(ready) << ready.error().message;
  answer("GET", "/api/v1/accesspolicies", [](const FakeVaultRequest&) { return items({}); });
  cloud_.clear_requests();
  ASSERT_TRUE(retire(*ready));
  // The stored token id alone is not enough to delete anything: with no policy of the name, the
  // listing is the only call.
  EXPECT_EQ(calls(), std::vector<std::string>{"GET /api/v1/accesspolicies"});
  auto retired = rows().front();
  EXPECT_EQ(retired.state, "retired");
  EXPECT_FALSE(retired.value_id);
  // The ids outlive the retirement as a record of what was used; only the sealed value is dropped.
  EXPECT_EQ(retired.policy_id, ready->policy_id);
  EXPECT_EQ(retired.token_id, ready->token_id);
  // The row no longer points to the value, so the table is asked directly whether the value itself
  // was deleted.
  auto values = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
    return tx.query_value<std::int64_t>("SELECT count(*) FROM sealed_value WHERE id = $1",
                                        *ready->value_id);
  });
  ASSERT_TRUE(values) << values.error().message;
  EXPECT_EQ(*values, 0);
  sql("DELETE FROM grafana_cloud_resource WHERE tenant_id = $1", tenant_);

  // A policy of the name with another id than the stored one: refused,
  // the row unchanged.
  hooks_.clear();
  cloud_.set_hook(nullptr);
  auto second = ensure(pending());
  ASSERT_TRUE(second) << second.error().message;
  // policy_of gives the policy a new id, so its name, scope and realm match while the id differs
  // from the stored one.
  answer("GET", "/api/v1/accesspolicies",
         [&](const FakeVaultRequest&) { return items({policy_of(*second, {"metrics:write"})}); });
  auto differs = retire(*second);
  ASSERT_FALSE(differs);
  EXPECT_EQ(differs.error().message, "Owned Cloud policy ID differs");
  EXPECT_EQ(rows().front().state, "ready");
  EXPECT_TRUE(rows().front().value_id);

  // The stored token already gone in the Cloud counts as deleted.
  hooks_.clear();
  cloud_.set_hook(nullptr);
  for (const auto& [id, token] : cloud_.cloud_tokens()) {
    auto gone = cloud_delete(client(), "/api/v1/tokens/" + id, target_);
    ASSERT_TRUE(gone) << gone.error().message;
  }
  // Works on the row that was refused above: with the real listing back, the ids agree and
  // retiring can be repeated.
  ASSERT_TRUE(retire(*second));
  EXPECT_EQ(rows().front().state, "retired");
  // The missing token does not end the work early; the policy is still deleted after it.
  EXPECT_FALSE(cloud_.policies().contains(second->policy_id->to_string()));
}

}  // namespace
}  // namespace td::api::connections
