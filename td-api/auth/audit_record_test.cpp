/*
 * Checks the audit event field by field: who is named as actor, how the policy section joins the
 * handler's details, and what is left out when there is no decision or address. Each test takes a
 * TenantAuth from the fixture, changes the part it is about and builds events from it. Details are
 * compared as JSON text, so the order of members counts as well as their values.
 */
#include "td-api/auth/audit_record.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "td-core/json_write.hpp"
#include "testing/unit_app_state.hpp"

namespace td::api::auth {
namespace {

// Holds the ids and the application state that the expectations are compared with. auth() gives a
// plain user request, so a test sets only what makes its case differ.
class AuditRecord : public ::testing::Test {
 protected:
  TenantAuth auth() {
    TenantAuth a;
    a.state = state_;
    a.principal.user.id = user_;
    a.request_id = "req-1";
    a.client_address = IpAddress::parse("2001:db8::7");
    return a;
  }
  // Read from the same state that the auth points to, so the expected JSON follows the policy
  // package in use.
  std::string package() const { return state_->tenant_authz->version(); }

  std::shared_ptr<state::AppState> state_ = td::testing::unit_test_state();
  Uuid user_ = Uuid::v7();
  Uuid object_ = Uuid::v7();
};

TEST_F(AuditRecord, ActorByPrecedenceAssistantThenMcpThenUser) {
  const Uuid chat = Uuid::v7(), call = Uuid::v7();
  struct Case {
    const char* name;
    // Whether assistant_chat is set on the auth; `mcp` does the same for mcp_call. The last row
    // sets both to pin which one wins.
    bool chat;
    bool mcp;
    std::string kind;
    std::string actor;
    bool on_behalf;
  };
  const Case cases[] = {
      {"user", false, false, "user", user_.to_string(), false},
      {"assistant", true, false, "assistant", chat.to_string(), true},
      {"mcp", false, true, "mcp", call.to_string(), true},
      {"assistant wins over mcp", true, true, "assistant", chat.to_string(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TenantAuth a = auth();
    if (c.chat) a.assistant_chat = chat;
    if (c.mcp) a.mcp_call = McpCall{call};
    const auto event =
        build_audit_event(a, "change_set.create", "change_set", object_, boost::json::object());
    EXPECT_EQ(event.actor_kind, c.kind);
    EXPECT_EQ(event.actor_id, c.actor);
    // A user acting directly has nobody to act for, so the field must be unset and not repeat the
    // user's id.
    EXPECT_EQ(event.on_behalf_of, c.on_behalf ? std::optional<Uuid>(user_) : std::nullopt);
    EXPECT_EQ(event.action, "change_set.create");
    EXPECT_EQ(event.object_kind, "change_set");
    EXPECT_EQ(event.object_id, object_.to_string());
    EXPECT_EQ(event.request_id, "req-1");
    ASSERT_TRUE(event.source_ip);
    EXPECT_EQ(store::format_ip_address(*event.source_ip), "2001:db8::7");
    // The client address is IPv6, so a single host has all 128 bits as its prefix.
    EXPECT_EQ(event.source_ip->prefix, 128);
  }
}

TEST_F(AuditRecord, AuthzSectionFollowsTheHandlersDetailsWithSortedPolicies) {
  TenantAuth a = auth();
  // Ids go in as b, a and then a again; the expected text has them sorted and without the repeat.
  a.decisions->add(std::vector<std::string>{"b", "a"});
  a.decisions->add(std::vector<std::string>{"a"});
  auto event = build_audit_event(a, "x.y", "x", object_, boost::json::parse(R"({"from":1})"));
  EXPECT_EQ(core::to_json_text(event.details),
            R"({"from":1,"authz":{"package":")" + package() + R"(","bindings":["a","b"]}})");

  // A member the handler named authz is replaced where it stands.
  event =
      build_audit_event(a, "x.y", "x", object_, boost::json::parse(R"({"authz":"mine","to":2})"));
  EXPECT_EQ(core::to_json_text(event.details),
            R"({"authz":{"package":")" + package() + R"(","bindings":["a","b"]},"to":2})");

  // Details that are not an object must come out as they went in, which is why the input is also
  // the expected text.
  for (const char* text : {"null", "[1]", R"("t")"}) {
    SCOPED_TRACE(text);
    event = build_audit_event(a, "x.y", "x", object_, boost::json::parse(text));
    EXPECT_EQ(core::to_json_text(event.details), text);
  }
}

// Without decisions the section is still written, with an empty list, so a reader can tell it from
// details that could not take one.
TEST_F(AuditRecord, NoDecisionsAndNoAddress) {
  TenantAuth a = auth();
  a.client_address.reset();
  const auto event = build_audit_event(a, "x.y", "x", object_, boost::json::object());
  EXPECT_FALSE(event.source_ip);
  EXPECT_EQ(core::to_json_text(event.details),
            R"({"authz":{"package":")" + package() + R"(","bindings":[]}})");
  EXPECT_TRUE(package().starts_with("1.0.0-rc.9+"));
  // The fixed part has 11 characters and 16 follow it, so the version is 27 long.
  EXPECT_EQ(package().size(), std::string("1.0.0-rc.9+").size() + 16);
}

}  // namespace
}  // namespace td::api::auth
