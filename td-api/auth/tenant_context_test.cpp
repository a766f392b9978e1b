/*
 * Checks the parts of the tenant context that need no database: the request id, the client
 * address, the assistant chat header, and the takeover of a context stored in the request. The
 * first three call the reading functions directly with tables of inputs. The last drives the
 * coroutine on a local io_context, and its stored context keeps it away from the blocking pool.
 */
#include "td-api/auth/tenant_context.hpp"
#include "testing/unit_app_state.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>


namespace td::api::auth {
namespace {

TEST(RequestId, KeptWhenAcceptableElseANewTimeOrderedId) {
  const std::string longest(128, 'a');
  struct Case {
    std::optional<std::string> header;
    bool kept;
  };
  // The length limit is inclusive: 128 characters are kept and 129 are replaced. An empty id is
  // replaced just like an absent one.
  const Case cases[] = {
      {"abc-123_+./:=", true}, {longest, true},       {longest + "a", false}, {"", false},
      {"has space", false},    {std::nullopt, false}, {"caf\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("<none>"));
    http::Headers h;
    if (c.header) h.add("x-request-id", *c.header);
    const std::string id = read_request_id(h);
    if (c.kept) {
      EXPECT_EQ(id, *c.header);
    } else {
      const auto uuid = Uuid::parse(id);
      ASSERT_TRUE(uuid) << id;
      // The round trip shows that the new id is in the canonical text form; the high four bits of
      // byte 6 hold the UUID version.
      EXPECT_EQ(uuid->to_string(), id);
      EXPECT_EQ(uuid->bytes[6] >> 4, 7);
    }
  }
}

TEST(ClientAddress, ForwardedForReadFromTheRightPastTrustedProxiesOnly) {
  Config config;
  config.server.management_proxy_from = {*IpNetwork::parse("10.0.0.0/8")};
  const auto state = td::testing::unit_test_state(config);
  // Built from the default configuration, which trusts no proxy networks.
  const auto untrusting = td::testing::unit_test_state();
  struct Case {
    const char* name;
    const state::AppState* state;
    std::optional<const char*> peer;
    std::optional<const char*> forwarded;
    std::optional<const char*> client;
  };
  const Case cases[] = {
      {"trusted peer", state.get(), "10.0.0.9", "198.51.100.7, 10.0.0.5", "198.51.100.7"},
      {"untrusted peer", state.get(), "192.0.2.1", "198.51.100.7, 10.0.0.5", "192.0.2.1"},
      {"no trusted networks", untrusting.get(), "10.0.0.9", "198.51.100.7", "10.0.0.9"},
      {"spoofed left part skipped", state.get(), "10.0.0.9", "1.1.1.1, 203.0.113.4", "203.0.113.4"},
      {"junk pieces skipped", state.get(), "10.0.0.9", "198.51.100.7, junk, 10.1.1.1",
       "198.51.100.7"},
      {"only trusted addresses", state.get(), "10.0.0.9", "10.0.0.5", "10.0.0.9"},
      {"no header", state.get(), "10.0.0.9", std::nullopt, "10.0.0.9"},
      {"unreadable header", state.get(), "10.0.0.9", "198.51.100.7\x01", "10.0.0.9"},
      {"no peer", state.get(), std::nullopt, "198.51.100.7", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r;
    if (c.peer) r.peer = http::PeerAddress{*IpAddress::parse(*c.peer), 1234};
    if (c.forwarded) r.headers.add("X-Forwarded-For", *c.forwarded);
    const auto client = read_client_address(*c.state, r);
    if (c.client) {
      ASSERT_TRUE(client);
      EXPECT_EQ(client->to_string(), *c.client);
    } else {
      EXPECT_FALSE(client);
    }
  }
}

TEST(AssistantChatHeader, VisibleAsciiAndAnyStandardUuidForm) {
  const std::string id = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  const std::string accepted[] = {id, " " + id + "\t", "{" + id + "}", "urn:uuid:" + id,
                                  "0190a1b2c3d47e5f8a9b0c1d2e3f4a5b"};
  for (const auto& v : accepted) {
    SCOPED_TRACE(v);
    EXPECT_EQ(parse_assistant_chat_header(v), Uuid::parse(id));
  }
  // substr(1) leaves 35 characters, one short of a UUID. The last value starts with a UTF-8
  // no-break space, which is not trimmed as white space.
  const std::string refused[] = {"", "  ", id + "\x01", "x" + id, id.substr(1), "\xc2\xa0" + id};
  for (const auto& v : refused) {
    SCOPED_TRACE(v);
    EXPECT_FALSE(parse_assistant_chat_header(v));
  }
}

TEST(CachedContext, AStoredContextIsTakenOverUncheckedAndOnlyOnce) {
  boost::asio::io_context io;
  const auto state = td::testing::unit_test_state();
  http::Request r;
  TenantAuth stored;
  stored.state = state;
  stored.request_id = "outer";
  r.extensions.insert(stored);
  // The gate is not applied to a taken-over context, and no database is
  // asked (this state has none).
  r.extensions.insert(Gated{Action::tenant_admin});
  auto first =
      boost::asio::co_spawn(io, extract_tenant_context_cached(r, state), boost::asio::use_future);
  // co_spawn only queues the coroutine; run executes it to its end on this thread, so the future
  // is ready before get is called.
  io.run();
  auto result = first.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->request_id, "outer");
  // The stored context had no action, so the mark was neither checked nor copied into it.
  EXPECT_FALSE(result->action);
  EXPECT_FALSE(r.extensions.contains<TenantAuth>());
}

}  // namespace
}  // namespace td::api::auth
