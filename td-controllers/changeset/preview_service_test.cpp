// The previews with the check that `serve` installs: a change set that
// adds a Secret and stages a value for it renders against that value as
// the version it will get at the merge, shown only by name and version.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "td-controllers/changeset/preview_service.hpp"
#include "td-store/inventory.hpp"
#include "td-store/spec_change_sets.hpp"
#include "td-store/spec_overlay.hpp"
#include "td-store/tenant.hpp"
#include "testing/tenant_app.hpp"

namespace td::controllers::changeset {
namespace {

namespace json = boost::json;

// Sends real requests to a tenant app whose previews run the change-set check. The two callers
// have separate parts: keeper_ authors the change sets and stages secret values, while admin_ asks
// for the previews.
class PreviewService : public testing::TenantAppTest {
 protected:
  void SetUp() override {
    TenantAppTest::SetUp();
    // The hook is stored before start_tenant() so that the app's state already holds the preview
    // service when the first request arrives.
    prepare_state_ = [](api::state::AppState& state) {
      state.change_preview = make_preview_service(CheckSettings{});
    };
    start_tenant();
    admin_ = tenant_caller("admin", "ada");
    keeper_ = tenant_caller("secret-admin", "kim");
    // The render requests name this host as their target. Only the host is inserted, with no agent
    // on it, so a render has a target while the impact count stays at zero.
    auto made = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
      return store::upsert_host(tx, tenant_, "web01", core::HostKind::server,
                                core::HostAvailability::always_on, std::nullopt);
    });
    ASSERT_TRUE(made.has_value());
  }

  // A draft change set of the keeper over the head with these files.
  std::string change_set(const std::map<std::string, std::string>& files) {
    const auto id = core::Uuid::v7();
    // The number, the change set's row and its files are written in one transaction, and the first
    // error ends the callback and becomes its result.
    auto made = store::transact(
        *pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) -> store::StoreResult<void> {
          auto number = store::next_tenant_counter(tx, tenant_, "change_set");
          if (!number) return std::unexpected(number.error());
          store::ChangeSetCreate cs;
          cs.id = id;
          cs.number = *number;
          cs.title = "t";
          cs.author_id = keeper_.user;
          cs.base_revision_id = 1;
          cs.digest = store::Bytes(32, 0);
          // The row goes in before the files, since each file is written under the change set's
          // id.
          if (auto r = store::insert_change_set(tx, tenant_, cs); !r) return r;
          for (const auto& [path, text] : files) {
            if (auto r = store::write_change_set_file(
                    tx, tenant_, id, path, store::OverlayWrite::text(text), std::nullopt);
                !r)
              return r;
          }
          return {};
        });
    // ASSERT_TRUE can't be used here because it returns without a value and this function returns
    // a string. After a failed write the id is still returned, so later requests in the test may
    // fail as well.
    EXPECT_TRUE(made.has_value());
    return id.to_string();
  }

  testing::SeededCaller admin_;
  testing::SeededCaller keeper_;
};

// Follows one staged value through render, validate and impact. The Secret is new in this change
// set, so its first version is 1 and the reference must appear as tok@v1 although nothing has been
// merged.
TEST_F(PreviewService, AStagedValueRendersAsTheVersionItWillGet) {
  // The layer applies to web01 because its selector sets no conditions and its agentKind matches
  // the one in the render request. The sink's token refers to the Secret by name only, so the
  // version in the output has to come from the planning step.
  const std::string layer =
      "apiVersion = \"v1\"\nkind = \"Layer\"\n\n[metadata]\nname = \"web\"\nowner = "
      "\"admins\"\n\n[spec]\nprecedence = 10\nagentKind = \"vector\"\nselector = {}\n\n"
      "[spec.instances.\"sinks.http.out\".options]\ninputs = [\"in\"]\nuri = \"https://x\"\n"
      "auth = { strategy = \"bearer\", token = { secretRef = \"tok\" } }\n"
      "\n[spec.instances.\"sources.stdin.in\".options]\n";
  const std::string id =
      change_set({{"secrets/tok.toml", testing::secret_toml("tok")}, {"layers/web.toml", layer}});
  // The value is staged through the API by the caller with the secret-admin role. Its text is
  // distinctive so that a leak into a preview can be found by a plain search.
  auto staged = send("PUT", "/api/v1/change-sets/" + id + "/secrets/tok", {keeper_.bearer()},
                     R"({"value":"staged-plaintext-marker"})");
  ASSERT_EQ(staged.status, 200) << staged.body;

  const auto ask = [&](std::string_view which, const std::string& body) {
    return send("POST", fmt::format("/api/v1/preview/{}", which),
                {admin_.bearer(), "Content-Type: application/json"}, body);
  };
  auto reply = ask("render", R"({"change_set_id":")" + id +
                                 R"(","target":{"host":"web01","agent_kind":"vector"}})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto answer = json::parse(reply.body);
  EXPECT_EQ(answer.at("secret_refs"), json::parse(R"(["tok@v1"])")) << reply.body;
  EXPECT_THAT(std::string(answer.at("content").as_string()),
              ::testing::HasSubstr("<secret:tok@v1>"));
  // The search covers the whole reply, not just the rendered content, so a leak through a
  // diagnostic would fail too.
  EXPECT_EQ(reply.body.find("staged-plaintext"), std::string::npos);

  // The same change checked as its validation would check it.
  reply = ask("validate", R"({"change_set_id":")" + id + R"("})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  answer = json::parse(reply.body);
  // The two files are the Secret and the layer written by change_set().
  EXPECT_EQ(answer.at("checked").at("files"), 2);
  EXPECT_EQ(answer.at("checked").at("artifacts"), 0);  // no agent yet
  reply = ask("impact", R"({"change_set_id":")" + id + R"("})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(json::parse(reply.body).at("agents_changed"), 0);
}

// A value staged for a Secret that the change set no longer adds as the
// merge would commit it (it now comes from a connection) gets no version:
// the merge discards it.
TEST_F(PreviewService, AStagedValueTheMergeDiscardsGetsNoVersion) {
  const std::string layer =
      "apiVersion = \"v1\"\nkind = \"Layer\"\n\n[metadata]\nname = \"web\"\nowner = "
      "\"admins\"\n\n[spec]\nprecedence = 10\nagentKind = \"vector\"\nselector = {}\n\n"
      "[spec.instances.\"sinks.http.out\".options]\ninputs = [\"in\"]\nuri = \"https://x\"\n"
      "auth = { strategy = \"bearer\", token = { secretRef = \"tok\" } }\n"
      "\n[spec.instances.\"sources.stdin.in\".options]\n";
  const std::string id =
      change_set({{"secrets/tok.toml", testing::secret_toml("tok")}, {"layers/web.toml", layer}});
  auto staged = send("PUT", "/api/v1/change-sets/" + id + "/secrets/tok", {keeper_.bearer()},
                     R"({"value":"staged-plaintext-marker"})");
  ASSERT_EQ(staged.status, 200) << staged.body;
  // The order matters: the value is staged while the file still declares a plain Secret, and only
  // then is the same path rewritten with a source. This leaves a staged value behind that no
  // longer fits the file.
  auto sourced = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
    return store::write_change_set_file(
        tx, tenant_, *core::Uuid::parse(id), "secrets/tok.toml",
        store::OverlayWrite::text(testing::secret_toml(
            "tok", "admins", "[spec.source]\nconnection = \"vault\"\npath = \"kv/tok\"\n")),
        std::nullopt);
  });
  ASSERT_TRUE(sourced.has_value());

  auto reply =
      send("POST", "/api/v1/preview/render", {admin_.bearer(), "Content-Type: application/json"},
           R"({"change_set_id":")" + id + R"(","target":{"host":"web01","agent_kind":"vector"}})");
  // An unset secret does not fail the request. The reply is still 200, with a null artifact hash
  // and the problem reported as render.secret_unset.
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto answer = json::parse(reply.body);
  EXPECT_EQ(answer.at("secret_refs"), json::array()) << reply.body;
  EXPECT_EQ(answer.at("artifact_hash"), nullptr) << reply.body;
  EXPECT_THAT(reply.body, ::testing::HasSubstr("render.secret_unset"));
  // Searching the whole body also rules out the version showing up in the content or a diagnostic,
  // which the empty secret_refs list alone would not prove.
  EXPECT_EQ(reply.body.find("tok@v1"), std::string::npos);
}

}  // namespace
}  // namespace td::controllers::changeset
