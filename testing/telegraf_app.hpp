/*
 * Runs the agent app as a server of its own, built from state_ once the tenant exists. The helpers
 * write tokens, agents and artifacts to the database directly, and call() sends requests to that
 * server. A test seeds rows, keeps the plain credential a helper returns, sends it through
 * bearer() and checks the reply, or the tables with value(). in_tx() and value() turn a store
 * error into an exception, which ends the test there.
 */
#pragma once
// The agent application in-process against a fresh tenant, for the tests
// of the Telegraf endpoints: enrollment tokens, enrolled Telegraf
// instances and stored artifacts, and requests shaped as Telegraf sends
// them (a bearer token, its User-Agent, gzip bodies where it sends them).

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/json/parse.hpp>

#include "td-api/agent/body_gate.hpp"
#include "td-api/agent/credentials.hpp"
#include "td-store/agents.hpp"
#include "td-store/artifacts.hpp"
#include "testing/gzip.hpp"
#include "testing/seeded_agent.hpp"
#include "testing/tenant_app.hpp"

namespace td::testing {

inline const std::string TELEGRAF_AGENT = "User-Agent: Telegraf/1.34.0 (linux)";

struct TokenSpec {
  std::string mode = "enroll";
  td::core::AgentKind kind = td::core::AgentKind::telegraf;
  bool requires_approval = false;
  // JSON text: the insert casts it to jsonb, so malformed text fails there.
  std::string labels = "{}";
  std::optional<td::core::Uuid> owner_team;
};

class TelegrafAppTest : public TenantAppTest {
 protected:
  using Uuid = td::core::Uuid;

  // configure() comes before the agent app is built, so that an override's settings reach it;
  // agents_ comes last because it reads state_->agent_body_gate.
  void SetUp() override {
    TenantAppTest::SetUp();
    configure();
    start_tenant();
    agents_.emplace(td::api::app::apply_server_layers(td::api::app::build_agent_app(state_)),
                    td::api::agent::agent_body_policy(state_->agent_body_gate));
  }
  // Settings the agent app is built with.
  virtual void configure() {}

  // body must return a StoreResult that holds a value, since that value is moved out to the
  // caller.
  template <class F>
  auto in_tx(F&& body) {
    auto r = store::transact(*pool_, store::TxScope::tenant(tenant_), body);
    if (!r) throw std::runtime_error(r.error().message);
    return std::move(*r);
  }

  // T can't be deduced, so the caller names it. Unlike in_tx() this runs in the platform scope,
  // and the exception quotes the statement that failed.
  template <class T, class... A>
  T value(std::string_view statement, const A&... args) {
    auto r = store::transact(*pool_, store::TxScope::platform(),
                             [&](store::Tx& tx) { return tx.query_value<T>(statement, args...); });
    if (!r) throw std::runtime_error(r.error().message + ": " + std::string(statement));
    return *r;
  }

  struct Token {
    Uuid id;
    std::string text;
  };

  // The row gets only the digest of the text, so a test must take the text to send from the
  // returned Token. The name contains the fresh id, which keeps several tokens apart.
  Token enrollment_token(const TokenSpec& spec = {}) {
    Token t{Uuid::v7(), td::api::agent::generate_enrollment_token()};
    sql("INSERT INTO enrollment_token (id, tenant_id, name, agent_kind, token_prefix, token_hash, "
        "mode, requires_approval, labels, owner_team_id) VALUES ($1, $2, $3, $4::agent_kind, "
        "'tdn_', $5, $6, $7, $8::jsonb, $9)",
        t.id, tenant_, "token-" + t.id.to_string(), std::string(core::enum_text(spec.kind)),
        td::api::agent::credential_digest(t.text), spec.mode, spec.requires_approval, spec.labels,
        spec.owner_team);
    return t;
  }
  // Overwrites mode on a copy; the other settings, such as requires_approval, carry over.
  Token class_token(const TokenSpec& spec = {}) {
    TokenSpec s = spec;
    s.mode = "class";
    return enrollment_token(s);
  }

  struct Agent {
    Uuid id;
    std::string credential;
  };

  // An approved Telegraf instance with its own credential.
  Agent telegraf_agent(const std::string& host = "web-" + Uuid::v7().to_string()) {
    auto seeded = in_tx([&](store::Tx& tx) {
      return seed_approved_agent(tx, tenant_, core::AgentKind::telegraf, host, host);
    });
    return {seeded.row.id, std::move(seeded.credential)};
  }

  // A stored Telegraf artifact; its hash.
  core::Bytes artifact(std::string_view text, std::vector<std::string> secrets = {}) {
    return in_tx([&](store::Tx& tx) -> store::StoreResult<core::Bytes> {
      auto digest = store::insert_artifact(tx, tenant_, core::AgentKind::telegraf, text, secrets);
      if (!digest) return store::store_fail(std::move(digest.error()));
      return core::Bytes(digest->begin(), digest->end());
    });
  }

  td::testing::HttpReply call(std::string_view method, std::string_view target,
                              std::vector<std::string> headers,
                              std::optional<std::string> body = {}) {
    return td::testing::http_fetch(
        agents_->url(target),
        {.method = std::string(method), .headers = std::move(headers), .body = std::move(body)});
  }
  static std::string bearer(std::string_view credential) {
    return "Authorization: Bearer " + std::string(credential);
  }
  // The problem document's code and detail, "code: detail".
  static std::string problem(const td::testing::HttpReply& reply) {
    // Throws if the body isn't a JSON object. With a detail but no code the result starts with the
    // colon, as ": gone".
    auto parsed = boost::json::parse(reply.body);
    const auto& o = parsed.as_object();
    std::string out = o.contains("code") ? std::string(o.at("code").as_string()) : "";
    if (o.contains("detail")) out += ": " + std::string(o.at("detail").as_string());
    return out;
  }

  // Optional because the server can't be built before SetUp has the state.
  std::optional<td::testing::InProcessServer> agents_;
};

}  // namespace td::testing
