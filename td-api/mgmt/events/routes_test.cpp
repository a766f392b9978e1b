// The events module through the real management application: the event
// stream as a client reads it, the operation reads by credential, and the
// request's own tenant.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "td-api/mgmt/events/routes.hpp"
#include "td-api/openapi/document.hpp"
#include "td-core/json_write.hpp"
#include "td-store/pg/notify.hpp"
#include "testing/api_app.hpp"

namespace td::api::mgmt::events {
namespace {

using testing::HttpReply;
using testing::SeededCaller;
using Uuid = core::Uuid;
using namespace std::chrono_literals;

// Only guards against a hang; nothing is measured.
constexpr auto kGuard = 30s;

// A body that is not JSON fails the test but does not stop it: the error-code form of parse
// returns a null value, which callers then get.
boost::json::value json_of(const HttpReply& reply) {
  boost::system::error_code ec;
  auto v = boost::json::parse(reply.body, ec);
  EXPECT_FALSE(ec) << reply.body;
  return v;
}

// The error code of a refusal. A body that is no object, or has no "code" member, gives an empty
// string, so a comparison with the expected code fails with a readable message.
std::string code_of(const HttpReply& reply) {
  auto v = json_of(reply);
  if (auto* c = v.is_object() ? v.as_object().if_contains("code") : nullptr)
    return std::string(c->as_string());
  return "";
}

// A client that keeps its connection open and reads what arrives.
class StreamClient {
 public:
  // Connects to the loopback address and sends one request. `header` is a single complete header
  // line without its line end; the constructor adds that and the empty line that closes the
  // request head.
  StreamClient(std::uint16_t port, std::string target, std::string header) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // With a receive timeout a silent server makes recv return an error after 30 seconds, so
    // read_until gives up and the test fails on its expectations instead of hanging.
    timeval guard{static_cast<time_t>(kGuard.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + header + "\r\n\r\n";
    EXPECT_EQ(::send(fd_, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  }
  ~StreamClient() { close(); }
  // Resetting fd_ lets this be called by hand and again by the destructor without closing a
  // descriptor number that may have been reused in between.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Reads until `text` has arrived (or the connection ends); all read so far.
  std::string read_until(std::string_view text) {
    char buf[4096];
    // The search covers everything read so far, not just the latest chunk, so a text split over
    // two recv calls is found, and one that arrived during an earlier call returns at once.
    while (seen_.find(text) == std::string::npos) {
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero means the server closed the connection; a negative value is an error or the timeout.
      // Either way the caller gets what had arrived.
      if (n <= 0) break;
      seen_.append(buf, static_cast<std::size_t>(n));
    }
    return seen_;
  }

 private:
  int fd_ = -1;
  // Kept across calls, so a later read_until returns the response head and the earlier messages
  // too.
  std::string seen_;
};

// Adds a real database listener to the application fixture, so a notification travels from
// PostgreSQL through the hub to the HTTP stream.
class EventsRoutes : public testing::ApiAppTest {
 protected:
  void SetUp() override {
    ApiAppTest::SetUp();
    // The application has to be started first, because the listener below feeds the hub held by
    // its state.
    start();
    std::promise<void> listening;
    // A promise may be fulfilled only once, and this one is local to SetUp. Should the callback
    // run again, the shared flag makes it skip the inner lambda, so it touches neither a spent nor
    // a destroyed promise.
    auto once = std::make_shared<std::once_flag>();
    store::ListenerOptions notify;
    notify.connect_params = pool_->direct_options.params;
    notify.on_listening = [&listening, once] {
      std::call_once(*once, [&] { listening.set_value(); });
    };
    notify_.emplace(state_->notifications, notify);
    // PostgreSQL delivers a notification only to sessions that are already listening. Without this
    // wait a test could publish too early and its event would be lost.
    ASSERT_EQ(listening.get_future().wait_for(kGuard), std::future_status::ready);
  }
  // Ends the listener while the state and the hub it feeds still exist.
  void TearDown() override { notify_.reset(); }

  // Published inside a committed transaction, as handlers do.
  void publish(const Uuid& tenant, std::string_view topic, std::string_view id) {
    // The JSON is put together by hand without escaping, so topic and id must be plain text with
    // no quotes or backslashes.
    const std::string payload = R"({"tenant":")" + tenant.to_string() + R"(","topic":")" +
                                std::string(topic) + R"(","kind":"x.changed","id":")" +
                                std::string(id) + R"(","ts":"2026-01-01T00:00:00Z"})";
    sql("SELECT pg_notify('td_events', $1)", payload);
  }

  // Adds a queued operation and returns its id. Without a tenant the tenant_id column is null,
  // which makes it an operation of the platform.
  Uuid insert_operation(const std::optional<Uuid>& tenant, std::string_view object) {
    const Uuid id = Uuid::v7();
    sql("INSERT INTO operation (id, tenant_id, kind, object_id, state, params) "
        "VALUES ($1, $2, 'test.kind', $3, 'queued', '{}')",
        id, tenant, object);
    return id;
  }

  std::optional<store::NotificationListener> notify_;
};

TEST_F(EventsRoutes, AnEventPublishedAfterACommitReachesTheStream) {
  SeededCaller acme = seed_tenant_caller("acme", "viewer");
  SeededCaller other = seed_tenant_caller("other", "viewer");
  StreamClient client(server_->port(), "/api/v1/events?topics=agents,rollouts", acme.bearer());
  // The head is awaited before anything is published, since a stream replays nothing from before
  // it was open.
  const std::string head = client.read_until("\r\n\r\n");
  EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos) << head;
  EXPECT_NE(head.find("text/event-stream"), std::string::npos) << head;
  EXPECT_NE(head.find("no-cache"), std::string::npos) << head;

  // The two unwanted notifications go first. They are delivered in commit order, so once "r1" has
  // been read they have already been passed over, and their absence is conclusive without waiting
  // any longer.
  publish(*other.tenant, "agents", "not-mine");
  publish(*acme.tenant, "secrets", "not-asked");
  publish(*acme.tenant, "rollouts", "r1");
  const std::string all = client.read_until("\"r1\"");
  EXPECT_EQ(all.find("not-mine"), std::string::npos);
  EXPECT_EQ(all.find("not-asked"), std::string::npos);
  // The whole message is compared: the tenant named in the payload is not passed on to the client.
  EXPECT_NE(
      all.find(
          R"(data: {"topic":"rollouts","kind":"x.changed","id":"r1","ts":"2026-01-01T00:00:00Z"})"),
      std::string::npos)
      << all;
}

TEST_F(EventsRoutes, RequestsThatCannotStreamAreRefusedFirst) {
  SeededCaller acme = seed_tenant_caller("acme", "viewer");
  struct Case {
    std::string target;
    std::vector<std::string> headers;
    long status;
    const char* code;
  };
  // Topic names are case-sensitive, one bad name refuses the whole list, and a repeated parameter
  // is an invalid query rather than a longer list. Each refusal is an ordinary JSON reply with its
  // own status, not a stream that opens and then ends.
  const Case cases[] = {
      {"/api/v1/events", {}, 401, "auth.unauthenticated"},
      {"/api/v1/events?topics=Agents", {acme.bearer()}, 400, "invalid_topic"},
      {"/api/v1/events?topics=agents,Bogus", {acme.bearer()}, 400, "invalid_topic"},
      {"/api/v1/events?topics=agents&topics=tests", {acme.bearer()}, 400, "invalid_query"},
  };
  for (const auto& c : cases) {
    auto reply = get(c.target, c.headers);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(code_of(reply), c.code) << c.target;
  }
  // The same token that was accepted above is refused once its tenant is suspended.
  sql("UPDATE tenant SET state = 'suspended' WHERE id = $1", *acme.tenant);
  EXPECT_EQ(code_of(get("/api/v1/events", {acme.bearer()})), "tenant.suspended");
}

TEST_F(EventsRoutes, OperationsAreSeenByTheirOwnersOnly) {
  SeededCaller acme = seed_tenant_caller("acme", "viewer");
  SeededCaller other = seed_tenant_caller("other", "viewer");
  const Uuid admin = make_user("root", /*platform_admin=*/true);
  // Membership and a role give the administrator a footing inside acme, so that the same user can
  // be tried with a platform token and with one for the tenant.
  add_member(*acme.tenant, admin);
  bind_role(*acme.tenant, admin, "viewer");
  const std::string admin_platform = "Authorization: Bearer " + issue_token(std::nullopt, admin);
  const std::string admin_in_acme = "Authorization: Bearer " + issue_token(acme.tenant, admin);
  const Uuid plain = make_user("plain");
  const std::string plain_platform = "Authorization: Bearer " + issue_token(std::nullopt, plain);

  const Uuid of_acme = insert_operation(acme.tenant, "a");
  const Uuid of_other = insert_operation(other.tenant, "b");
  const Uuid of_platform = insert_operation(std::nullopt, "p");
  // A well-formed id that is never inserted, to compare with ids that exist but belong to someone
  // else.
  const Uuid missing = Uuid::v7();

  struct Case {
    const char* caller;
    std::string header;
    const Uuid* id;
    long status;
  };
  // Another tenant's operation and a missing one both give 404, so an answer does not reveal that
  // an id exists. An administrator's platform token reads platform operations only, while the same
  // user's token for acme reads those of acme and of the platform. A platform token of an ordinary
  // user gets 403 whatever the id.
  const Case cases[] = {
      {"tenant member, own", acme.bearer(), &of_acme, 200},
      {"tenant member, other tenant", acme.bearer(), &of_other, 404},
      {"tenant member, platform", acme.bearer(), &of_platform, 404},
      {"tenant member, missing", acme.bearer(), &missing, 404},
      {"platform admin, platform", admin_platform, &of_platform, 200},
      {"platform admin, a tenant's", admin_platform, &of_acme, 404},
      {"admin in a tenant, own tenant", admin_in_acme, &of_acme, 200},
      {"admin in a tenant, platform", admin_in_acme, &of_platform, 200},
      {"admin in a tenant, other tenant", admin_in_acme, &of_other, 404},
      {"platform token of a non-admin", plain_platform, &of_platform, 403},
      {"nobody", "", &of_platform, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caller);
    // An empty header stands for a request with no credentials at all, not for one with a blank
    // header line.
    auto reply = get("/api/v1/operations/" + c.id->to_string(),
                     c.header.empty() ? std::vector<std::string>{} : std::vector{c.header});
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 200) {
      auto op = json_of(reply).as_object();
      EXPECT_EQ(op.at("id").as_string(), c.id->to_string());
      EXPECT_FALSE(op.contains("tenant_id") || op.contains("created_by"));
    }
    // Code and detail are the same for hidden and for missing operations; a different wording
    // would give the difference away.
    if (c.status == 404) {
      EXPECT_EQ(code_of(reply), "not_found");
      EXPECT_EQ(json_of(reply).at("detail"), "operation not found");
    }
  }
  // A session that chose neither a tenant nor the platform.
  const std::string undecided = open_session(
      R"({"user":")" + admin.to_string() +
      R"(","tenant":null,"platform":false,"csrf":"k","created":"2026-01-01T00:00:00Z"})");
  auto choose =
      get("/api/v1/operations/" + of_platform.to_string(), {"Cookie: td_session=" + undecided});
  EXPECT_EQ(choose.status, 403);
  EXPECT_EQ(code_of(choose), "auth.platform_session_required");
  // The id is read before anyone is identified.
  EXPECT_EQ(get("/api/v1/operations/not-a-uuid").status, 400);

  // A tenant's queued operation says what it waits for; a platform one,
  // held by no tenant's slots, does not.
  auto waiting = json_of(get("/api/v1/operations/" + of_acme.to_string(), {acme.bearer()}));
  // Nothing runs for acme and this is its first queued operation, hence zero for both `running`
  // and `ahead`.
  EXPECT_EQ(boost::json::serialize(waiting.at("queue")), R"({"running":0,"slots":2,"ahead":0})");
  EXPECT_FALSE(json_of(get("/api/v1/operations/" + of_platform.to_string(), {admin_platform}))
                   .as_object()
                   .contains("queue"));

  // What the worker writes shows as it is.
  sql("UPDATE operation SET state = 'failed', progress = 0.3, finished_at = now(), "
      "error = '{\"code\":\"x\"}' WHERE id = $1",
      of_acme);
  auto failed_reply = get("/api/v1/operations/" + of_acme.to_string(), {acme.bearer()});
  // The raw text is searched because a parsed number would hide its spelling: 3E-1 would be equal
  // to 0.3.
  EXPECT_NE(failed_reply.body.find(R"("progress":0.3,)"), std::string::npos) << failed_reply.body;
  auto failed = json_of(failed_reply);
  EXPECT_EQ(failed.at("state"), "failed");
  EXPECT_EQ(boost::json::serialize(failed.at("error")), R"({"code":"x"})");
  EXPECT_TRUE(failed.as_object().contains("finished_at"));
  // A member without a value is left out rather than written as null.
  EXPECT_FALSE(failed.as_object().contains("result"));
}

// A poll is one request of the tenant's rate, as every request is; a
// platform caller's poll is none.
TEST_F(EventsRoutes, APollCountsOnceAgainstTheTenantsRequestRate) {
  SeededCaller acme = seed_tenant_caller("acme", "viewer");
  const Uuid admin = make_user("root", /*platform_admin=*/true);
  const std::string admin_platform = "Authorization: Bearer " + issue_token(std::nullopt, admin);
  const Uuid of_acme = insert_operation(acme.tenant, "a");
  const Uuid of_platform = insert_operation(std::nullopt, "p");
  const auto counted = [&](const Uuid& id, const std::string& header) {
    // The counter is compared before and after, so requests made earlier in the test do not
    // matter.
    const std::uint64_t before = state_->rate_table->counted();
    EXPECT_EQ(get("/api/v1/operations/" + id.to_string(), {header}).status, 200);
    return state_->rate_table->counted() - before;
  };
  EXPECT_EQ(counted(of_acme, acme.bearer()), 1u);
  EXPECT_EQ(counted(of_platform, admin_platform), 0u);
  // A request that ends in 404 is counted once as well, just like a successful poll.
  const std::uint64_t before = state_->rate_table->counted();
  EXPECT_EQ(get("/api/v1/change-sets/CS-1", {acme.bearer()}).status, 404);
  EXPECT_EQ(state_->rate_table->counted() - before, 1u);
}

TEST_F(EventsRoutes, TheRequestsTenantShowsItsLimitsAndUsage) {
  // The changed configuration takes effect through a second start(), which therefore comes before
  // the requests.
  config_.tenants.default_limits = boost::json::parse(R"({"agents":100})");
  start();
  SeededCaller acme = seed_tenant_caller("acme", "viewer");
  // The tenant's own limits are laid over the defaults. "2GiB" is read as 2 * 1024^3 = 2147483648
  // bytes; 1.5 is no usable count of agents, so the default of 100 stays.
  sql(R"(UPDATE tenant SET limits = '{"object_bytes":"2GiB","agents":1.5}' WHERE id = $1)",
      *acme.tenant);
  // One chat of 11 stored bytes is the only usage, so chat_bytes is 11 and the other figures are
  // 0.
  sql("INSERT INTO chat (id, tenant_id, owner_id, stored_bytes) VALUES ($1, $2, $3, 11)",
      Uuid::v7(), *acme.tenant, acme.user);
  auto reply = get("/api/v1/tenant", {acme.bearer()});
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto t = json_of(reply).as_object();
  EXPECT_EQ(t.at("slug"), "acme");
  EXPECT_EQ(t.at("state"), "active");
  EXPECT_EQ(boost::json::serialize(t.at("limits")), R"({"agents":100,"object_bytes":2147483648})");
  EXPECT_EQ(boost::json::serialize(t.at("usage")),
            R"({"agents":0,"object_bytes":0,"chat_bytes":11})");
  EXPECT_TRUE(reply.header("etag").empty());
}

// The operation's summary names the stream; its answer says what each
// message holds.
TEST(EventsDescription, TheStreamIsTheAnswerOfTheOperation) {
  // No state is needed, since only the descriptions of the routes are read and no handler runs.
  const auto document = openapi::to_json(openapi::build_openapi_document(
      mgmt::events::events_routes(nullptr).routes()));
  // In a JSON pointer "~1" stands for a slash inside a key, so this finds the path
  // "/api/v1/events".
  const auto& op = document.at_pointer("/paths/~1api~1v1~1events/get").as_object();
  EXPECT_EQ(op.at("summary"), "Server-Sent Events with change notifications.");
  EXPECT_FALSE(op.contains("description"));
  EXPECT_EQ(core::to_json_text(op.at("responses").at("200")),
            R"({"description":"SSE stream; each event is a JSON `Event`.","content":)"
            R"({"text/event-stream":{"schema":{"$ref":"#/components/schemas/Event"}}}})");
}

}  // namespace
}  // namespace td::api::mgmt::events
