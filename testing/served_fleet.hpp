#pragma once
// For end-to-end tests of a fleet on the real `taldrin serve`: the served
// program with the agent_url enrollment hands out and its administrator
// signed in; agents' calls at the agent listener; a second person who
// approves change sets; a change set taken through review and merge.

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-core/encoding.hpp"
#include "td-core/hash.hpp"
#include "td-core/uuid.hpp"
#include "td-store/pg/db.hpp"
#include "testing/api_app.hpp"
#include "testing/served_program.hpp"
#include "testing/server_process.hpp"
#include "testing/sign_in.hpp"

namespace td::testing {

// Seeds a person "bob" of `tenant` who approves change sets, with an API
// token; the Authorization header that token makes. Throws when the rows
// cannot be written.
inline std::string seed_approver(store::StorePool& pool, const core::Uuid& tenant) {
  const auto bob = core::Uuid::v7();
  const std::string token = "tdk_" + core::hex_encode(core::sha256(bob.to_string()));
  const auto hash = core::sha256(token);
  auto seeded = store::transact(pool, store::TxScope::platform(), [&](store::Tx& tx) {
    for (auto statement : {
             "INSERT INTO app_user (id, kind, issuer, subject, display_name) "
             "VALUES ($1, 'human', 'local', 'bob', 'Bob')",
             "INSERT INTO tenant_member (tenant_id, user_id, source) VALUES ($2, $1, 'local')",
             "INSERT INTO role_binding (id, tenant_id, user_id, role, scope_kind) "
             "VALUES (gen_random_uuid(), $2, $1, 'approver', 'tenant')",
         })
      if (auto r = tx.execute(statement, bob, tenant); !r)
        return store::StoreResult<bool>(std::unexpected(r.error()));
    if (auto r = tx.execute(
            "INSERT INTO api_token (id, tenant_id, name, token_prefix, token_hash, user_id) "
            "VALUES (gen_random_uuid(), $1, 'bob', $2, $3, $4)",
            tenant, token.substr(0, 8), store::Bytes(hash.begin(), hash.end()), bob);
        !r)
      return store::StoreResult<bool>(std::unexpected(r.error()));
    return store::StoreResult<bool>(true);
  });
  if (!seeded) throw std::runtime_error("seeding the approver: " + seeded.error().message);
  return "Authorization: Bearer " + token;
}

// A change set of one file, and who approves it.
struct ChangeToMerge {
  int number = 1;  // CS-<number>
  std::string title;
  std::string path;      // such as "layers/out.toml"
  std::string content;   // the file's text
  std::string approver;  // an Authorization header, as seed_approver makes
  // Text of the server's output that shows the validation ran; when
  // empty, the change set's own line of a validation that passed.
  std::string validated = "change set validated";
};

// Creates, validates, submits, has approved and merges the change set,
// starting a rollout; `merged` (when given) gets the merge's answer. Call
// it as ASSERT_NO_FATAL_FAILURE(merge_change_set(...)).
inline void merge_change_set(const AdminSession& admin, ServerProcess& server,
                             const ChangeToMerge& change, HttpReply* merged = nullptr) {
  namespace json = boost::json;
  const std::string name = fmt::format("CS-{}", change.number);
  auto created =
      admin.ask("POST", "/api/v1/change-sets",
                R"({"title":)" + json::serialize(json::value(change.title)) +
                    R"(,"changes":[{"path":)" + json::serialize(json::value(change.path)) +
                    R"(,"content":)" + json::serialize(json::value(change.content)) + "}]}");
  ASSERT_EQ(created.status, 201) << created.body;
  const auto made = json::parse(created.body);
  const std::string digest(made.at("digest").as_string());
  const std::string validated = change.validated.empty()
                                    ? std::string(made.at("id").as_string()) + "\",\"ok\":true"
                                    : change.validated;
  ASSERT_EQ(admin.ask("POST", "/api/v1/change-sets/" + name + "/validate").status, 202);
  ASSERT_TRUE(server.wait_for(validated)) << server.output();
  auto submitted = admin.ask("POST", "/api/v1/change-sets/" + name + "/submit",
                             R"({"digest":")" + digest + "\"}");
  ASSERT_EQ(submitted.status, 200) << submitted.body;
  auto approved = http_fetch(admin.url("/api/v1/change-sets/" + name + "/reviews"),
                             {.method = "POST",
                              .headers = {change.approver, "Content-Type: application/json"},
                              .body = R"({"decision":"approve","digest":")" + digest + "\"}"});
  ASSERT_EQ(approved.status, 201) << approved.body;
  auto answer = admin.ask("POST", "/api/v1/change-sets/" + name + "/merge",
                          R"({"digest":")" + digest + R"(","start_rollout":true})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  if (merged) *merged = std::move(answer);
}

// The served program with agent_url set to its agent listener and its
// administrator signed in (admin_).
class ServedFleetTest : public ServedProgramTest {
 protected:
  std::string extra_config() const override {
    return fmt::format("agent_url = \"http://127.0.0.1:{}/\"\n", agent_);
  }

  void SetUp() override {
    ServedProgramTest::SetUp();
    if (HasFatalFailure()) return;
    admin_.emplace(management_);
    ASSERT_TRUE(admin_->ok());
  }

  HttpReply ask(std::string method, std::string_view path, std::string body = {}) const {
    return admin_->ask(std::move(method), path, std::move(body));
  }

  // The parsed answer of a GET on the management listener, which is
  // expected to answer `status`.
  boost::json::value read(std::string_view path, long status = 200) const {
    auto reply = ask("GET", path);
    EXPECT_EQ(reply.status, status) << path << " " << reply.body;
    boost::system::error_code ec;
    auto value = boost::json::parse(reply.body, ec);
    EXPECT_FALSE(ec) << reply.body;
    return value;
  }

  // The list's item of the agent of that external id, or null.
  static boost::json::value item_of(const boost::json::value& page, std::string_view external_id) {
    for (const auto& item : page.at("items").as_array())
      if (item.at("external_id").as_string() == external_id) return item;
    return nullptr;
  }

  // Waits for the server's background work (reconciles, rollout steps):
  // true once `done` holds, false after 90 seconds.
  static bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  HttpReply agent_post(std::string_view path, std::string body,
                       std::vector<std::string> headers) const {
    return http_fetch(agent_url(path),
                      {.method = "POST", .headers = std::move(headers), .body = std::move(body)});
  }

  // Enrolls an agent of that kind with the token and a JSON body; the
  // agent listener's answer.
  HttpReply enroll_agent(std::string_view kind, const std::string& token, std::string body,
                         std::vector<std::string> headers = {}) const {
    headers.insert(headers.begin(),
                   {"Authorization: Bearer " + token, "Content-Type: application/json"});
    return agent_post("/agent/v1/" + std::string(kind) + "/enroll", std::move(body),
                      std::move(headers));
  }

  HttpReply vector_config(const std::string& credential) const {
    return http_fetch(agent_url("/agent/v1/vector/config"),
                      {.headers = {"Authorization: Bearer " + credential}});
  }

  // A call of the Alloy collector service with a protobuf body.
  HttpReply alloy_call(std::string_view method, const std::string& credential,
                       std::string body) const {
    return agent_post("/agent/v1/alloy/collector.v1.CollectorService/" + std::string(method),
                      std::move(body),
                      {"Content-Type: application/proto", "Authorization: Bearer " + credential});
  }

  // Appoints a viewer: a service account "watcher" bound to the viewer
  // role tenant-wide, with an API token; `header` gets its Authorization
  // header. Call it as ASSERT_NO_FATAL_FAILURE(appoint_viewer(header)).
  void appoint_viewer(std::string& header) const {
    header = appoint_service_account(*admin_, "watcher", "viewer").header;
    ASSERT_FALSE(header.empty());
  }

  std::optional<AdminSession> admin_;
};

}  // namespace td::testing
