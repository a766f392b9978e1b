// The audit log and the audit sinks through the real management
// application.

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <set>

#include <boost/json/parse.hpp>

#include "td-core/encoding.hpp"
#include "td-core/hash.hpp"
#include "td-core/json_write.hpp"
#include "td-api/mgmt/audit/routes.hpp"
#include "td-store/audit.hpp"
#include "td-store/secrets.hpp"
#include "testing/audit_chain.hpp"
#include "testing/tenant_app.hpp"

namespace td::api::mgmt::audit {
namespace {

using testing::HttpReply;
using testing::SeededCaller;

// Flattens a refusal into "status code detail", so one comparison pins all three, as in "412
// precondition_failed If-Match did not match". The body has to be JSON with string members code
// and detail; anything else makes the parse or the lookup throw, which fails the test.
std::string problem(const HttpReply& reply) {
  auto body = boost::json::parse(reply.body);
  return std::to_string(reply.status) + " " + std::string(body.at("code").as_string()) + " " +
         std::string(body.at("detail").as_string());
}

// Events are written straight to the store with append() and read back over HTTP with get_json(),
// seqs() and all_events(), so a test can give an event any actor or object without a route that
// would produce it. admin_ is the caller for whatever needs full sight of the log.
class AuditRoutes : public testing::TenantAppTest {
 protected:
  // The deny list goes into config_ before start_tenant(), so the application starts with it in
  // force. The administrator is made last, for the tenant that has just been started.
  void SetUp() override {
    TenantAppTest::SetUp();
    // Outbound targets in 192.0.2.0/24 are refused; others pass.
    config_.egress.deny = {*IpNetwork::parse("192.0.2.0/24")};
    start_tenant();
    admin_ = tenant_caller("admin");
  }

  // Appends one event in a transaction of its own. The tests count on seqs running from 1 in the
  // order of these calls. The assertion at the end returns from this helper only, so after a
  // failed append the calling test is marked failed but runs on.
  void append(std::string action, std::string object_kind, std::string object_id,
              std::optional<std::string> actor_id = {}, std::optional<core::Uuid> on_behalf_of = {},
              std::string actor_kind = "user") {
    auto event = store::default_audit_event();
    event.actor_kind = std::move(actor_kind);
    event.actor_id = std::move(actor_id);
    event.on_behalf_of = on_behalf_of;
    event.action = std::move(action);
    event.object_kind = std::move(object_kind);
    event.object_id = std::move(object_id);
    // The counter gives each appended event different details, so events that are otherwise alike
    // still hash different bytes.
    event.details = boost::json::object{{"n", ++appended_}};
    auto r = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
      return store::append_audit_event(tx, tenant_, event);
    });
    ASSERT_TRUE(r.has_value());
  }

  // Uses EXPECT and not ASSERT because gtest's fatal assertions need a function returning void.
  // After a wrong status the body is still parsed, and its text is in the failure message.
  boost::json::value get_json(std::string_view target, const SeededCaller& caller) {
    auto reply = get(target, {caller.bearer()});
    EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
    return boost::json::parse(reply.body);
  }

  // The seqs of one page.
  std::vector<std::int64_t> seqs(std::string_view query, const SeededCaller& caller) {
    // The query is pasted on as it is, so it is either empty or starts with its own "?".
    auto page = get_json("/api/v1/audit/events" + std::string(query), caller);
    std::vector<std::int64_t> out;
    for (const auto& e : page.at("items").as_array()) out.push_back(e.at("seq").as_int64());
    return out;
  }

  // Every event, following next_cursor.
  std::vector<boost::json::object> all_events(std::string_view limit) {
    // Collects the pages in the order they are answered, newest event first, until next_cursor is
    // null. The limit is sent again with every request, since the target is rebuilt for each page.
    std::vector<boost::json::object> out;
    std::string target = "/api/v1/audit/events?limit=" + std::string(limit);
    std::set<std::string> seen_cursors;
    for (;;) {
      auto page = get_json(target, admin_);
      for (const auto& e : page.at("items").as_array()) out.push_back(e.as_object());
      const auto& next = page.at("next_cursor");
      if (next.is_null()) break;
      // The cursor is copied out of the page, which lives for one turn of the loop only, while the
      // target built from it is used in the next.
      const std::string cursor(next.as_string());
      // insert() reports false in second for a cursor already seen, so paging that comes back to
      // an earlier place is reported as a failure.
      EXPECT_TRUE(seen_cursors.insert(cursor).second);
      target = "/api/v1/audit/events?limit=" + std::string(limit) + "&cursor=" + cursor;
    }
    return out;
  }

  SeededCaller admin_;
  std::int64_t appended_ = 0;
};


TEST_F(AuditRoutes, AnExportedChainVerifiesFromTheAnswerAlone) {
  // Seven events at a limit of 3 arrive as pages of 3, 3 and 1, so the chain is also followed
  // across two page boundaries.
  for (int i = 0; i < 7; ++i) append("thing.touch", "thing", "t" + std::to_string(i), "someone");
  const auto events = all_events("3");
  ASSERT_EQ(events.size(), 7u);

  // Oldest first: each link hashes the hash before it and the exact bytes
  // the answer carries; the hashed bytes are the listed event.
  td::testing::expect_audit_chain_verifies(events, td::testing::DetailsCompare::as_text);
}

// An event's details are listed as they were written: members in their
// order (not sorted), numbers in their texts, whether free-form or a
// route's own.
TEST_F(AuditRoutes, DetailsAreListedAsTheyWereWritten) {
  const std::string written = R"({"zeta":1,"alpha":2.5,"list":[1.0],"nested":{"y":null,"x":-0.5}})";
  // The event is built by hand because append() puts its own counter into details, and here the
  // details are the thing under test.
  auto event = store::default_audit_event();
  event.actor_kind = "system";
  event.action = "thing.touch";
  event.object_kind = "thing";
  event.object_id = "t";
  event.details = boost::json::parse(written);
  ASSERT_TRUE(store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
    return store::append_audit_event(tx, tenant_, event);
  }));
  // This creation is recorded as the second event. Its cursor_seq of 1 in the text expected below
  // is the head as it stood before the creation's own event was added.
  auto sink = send("POST", "/api/v1/audit/sinks", {admin_.bearer()},
                   R"({"kind":"syslog","config":{"address":"198.51.100.7:514"}})");
  ASSERT_EQ(sink.status, 201) << sink.body;

  // The raw body is searched, not a parsed copy, because the exact text is what matters. The first
  // search runs on into the hash member, so it also pins that details end there and that hash
  // follows directly. The second stops at the opening brace of authz, leaving the bindings
  // themselves open.
  auto reply = get("/api/v1/audit/events", {admin_.bearer()});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_NE(reply.body.find(R"("details":)" + written + R"(,"hash":")"), std::string::npos)
      << reply.body;
  // The sink's create event: its members as the route wrote them, the
  // deciding bindings last.
  const std::string created =
      R"("details":{"kind":"syslog","config":{"address":"198.51.100.7:514","tls":true},)"
      R"("credential":false,"cursor_seq":1,"authz":{)";
  EXPECT_NE(reply.body.find(created), std::string::npos) << reply.body;

  const auto page = boost::json::parse(reply.body);
  std::vector<boost::json::object> events;
  for (const auto& e : page.at("items").as_array()) events.push_back(e.as_object());
  // Two events are expected, newest first, so index 1 is the one written by hand and index 0 the
  // sink's creation.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(core::to_json_text(events[1].at("details")), written);
  td::testing::expect_audit_chain_verifies(events, td::testing::DetailsCompare::as_text);
}

TEST_F(AuditRoutes, PagesVisitEveryEventOnceNewestFirst) {
  for (int i = 0; i < 5; ++i) append("thing.touch", "thing", "t", "someone");
  // Five events at a limit of 2 need three pages: 5 and 4, then 3 and 2, then 1 alone with a null
  // cursor.
  const auto first = all_events("2");
  std::vector<std::int64_t> order;
  for (const auto& e : first) order.push_back(e.at("seq").as_int64());
  EXPECT_EQ(order, (std::vector<std::int64_t>{5, 4, 3, 2, 1}));

  // Page sizes are clamped, never refused; exactly `limit` rows is one page.
  EXPECT_EQ(seqs("?limit=0", admin_), std::vector<std::int64_t>{5});
  // Zero and negative limits both act as 1 and give the newest event alone. With five rows in the
  // log, the 5000 below shows only that a large limit is accepted, not where its upper bound lies.
  EXPECT_EQ(seqs("?limit=-4", admin_), std::vector<std::int64_t>{5});
  EXPECT_EQ(seqs("?limit=5000", admin_).size(), 5u);
  // A full page does not by itself mean that more follows: with five rows and a limit of 5 the
  // cursor has to be null, or a reader would fetch an empty page at the end.
  auto exact = get_json("/api/v1/audit/events?limit=5", admin_);
  EXPECT_TRUE(exact.at("next_cursor").is_null());

  // A page begun before new events keeps its place.
  auto page = get_json("/api/v1/audit/events?limit=2", admin_);
  // The first page held 5 and 4. Event 6 arrives before the second is asked for, and the cursor
  // must still lead to 3 and 2. Paging by a count of rows to skip would give 4 again.
  append("thing.touch", "thing", "t", "someone");
  const std::string cursor(page.at("next_cursor").as_string());
  EXPECT_EQ(seqs("?limit=2&cursor=" + cursor, admin_), (std::vector<std::int64_t>{3, 2}));

  for (std::string_view bad : {"?cursor=!!", "?cursor=YWJj", "?cursor=MQ%3D%3D"})
    EXPECT_EQ(problem(get("/api/v1/audit/events" + std::string(bad), {admin_.bearer()})),
              "400 invalid_cursor invalid cursor")
        << bad;
  // These parameters fail in different ways: a limit that is no number, a time that is no
  // timestamp, and a filter given twice. Only the status is pinned, not the wording.
  for (std::string_view bad : {"?limit=ten", "?since=yesterday", "?action=a&action=b"})
    EXPECT_EQ(get("/api/v1/audit/events" + std::string(bad), {admin_.bearer()}).status, 400) << bad;
}

TEST_F(AuditRoutes, FiltersMatchExactly) {
  // The same user is the actor of event 1 and the one event 3 was done on behalf of, so an
  // actor_id filter has to look at both columns to find 3 and 1.
  const core::Uuid ada = core::Uuid::v7();
  append("thing.create", "thing", "a", ada.to_string());             // 1
  append("thing.delete", "thing", "b", "other");                     // 2
  append("chat.say", "chat", "a", "assistant-1", ada, "assistant");  // 3
  // This event's object_id really is the text CS-1, yet the filter for it below expects an empty
  // page. A prefix followed by digits is thus looked up as a change set's number and not compared
  // with the stored text.
  append("thing.create", "widget", "CS-1", "other");                 // 4
  struct Case {
    std::string query;
    std::vector<std::int64_t> seqs;
  };
  // Filters given together must all hold: "other" acted in events 2 and 4, and adding the action
  // thing.delete leaves 2. Case counts too, so "Thing" finds nothing.
  const Case cases[] = {
      {"?object_kind=thing", {2, 1}},
      {"?object_kind=Thing", {}},
      {"?action=thing.create", {4, 1}},
      {"?object_id=a", {3, 1}},
      {"?actor_id=" + ada.to_string(), {3, 1}},
      {"?actor_id=other&action=thing.delete", {2}},
      // No change set has number 1: an empty page, not an error.
      {"?object_id=CS-1", {}},
      // Letters after the prefix are matched literally.
      {"?object_id=CS-x", {}},
      {"?since=2000-01-01T00:00:00Z", {4, 3, 2, 1}},
      {"?since=2999-01-01T00:00:00Z", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(seqs(c.query, admin_), c.seqs) << c.query;
}

TEST_F(AuditRoutes, NonAdministratorsSeeOnlyTheirOwnEvents) {
  // The viewer acted in event 1 and stands behind the assistant of event 3; event 2 belongs to
  // somebody else. Asking for another actor gives an empty page and not a refusal.
  const auto viewer = tenant_caller("viewer");
  const std::string own = viewer.user.to_string();
  append("thing.create", "thing", "a", own);                                 // 1
  append("thing.create", "thing", "b", "other");                             // 2
  append("chat.say", "chat", "c", "assistant-1", viewer.user, "assistant");  // 3
  std::string upper = own;
  // The cast through unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF, and plain char may be signed.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string query;
    std::vector<std::int64_t> seqs;
  };
  const Case cases[] = {
      {"", {3, 1}},
      {"?actor_id=" + own, {3, 1}},
      {"?actor_id=other", {}},
      {"?actor_id=" + upper, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(seqs(c.query, viewer), c.seqs) << c.query;
  // The administrator gets event 2 for the very query that was empty for the viewer, which shows
  // that the caller's role made the difference and not a lack of rows.
  EXPECT_EQ(seqs("?actor_id=other", admin_), std::vector<std::int64_t>{2});
}

TEST_F(AuditRoutes, LabelsNameObjectsWhileTheyExist) {
  const core::Uuid team = make_team("web");
  // Both events carry the same id, but only the first calls it a team. The label therefore has to
  // depend on object_kind as well as on the id: the newer event, at index 0, gets none.
  append("team.update", "team", team.to_string(), "someone");
  append("thing.touch", "thing", team.to_string(), "someone");
  auto page = get_json("/api/v1/audit/events", admin_);
  const auto& items = page.at("items").as_array();
  EXPECT_FALSE(items.at(0).as_object().contains("object_label"));
  EXPECT_EQ(items.at(1).at("object_label").as_string(), "web");
  // Deleting the row with SQL adds no event, so the team's event keeps index 1. Its label is then
  // left out altogether, which shows that labels are looked up when the log is read and not stored
  // with the event.
  sql("DELETE FROM team WHERE id = $1", team);
  auto after = get_json("/api/v1/audit/events", admin_);
  EXPECT_FALSE(after.at("items").as_array().at(1).as_object().contains("object_label"));
}

TEST_F(AuditRoutes, ActorsAreNamedByTheUserBehindThem) {
  const auto alice = tenant_caller("viewer", "alice");
  const std::string id = alice.user.to_string();
  append("thing.create", "thing", "a", id);                                        // 1
  append("chat.say", "chat", "c", "chat-1", alice.user, "assistant");              // 2
  append("thing.touch", "thing", "b", "grant-1", alice.user, "mcp");               // 3
  append("thing.sync", "thing", "d", std::nullopt, std::nullopt, "system");        // 4
  append("thing.create", "thing", "e", core::Uuid::v7().to_string());              // 5: no such user
  append("thing.create", "thing", "f", "not-a-uuid");                              // 6
  auto page = get_json("/api/v1/audit/events", admin_);
  // A missing actor_name is kept as nullopt, so a single comparison covers both the names that
  // must be there and those that must not.
  std::map<std::int64_t, std::optional<std::string>> named;
  for (const auto& item : page.at("items").as_array()) {
    const auto& event = item.as_object();
    const auto* name = event.if_contains("actor_name");
    named[event.at("seq").as_int64()] =
        name ? std::optional<std::string>(name->as_string()) : std::nullopt;
  }
  // Events 2 and 3 have actor ids that are not users, so their name comes from on_behalf_of. Event
  // 6 shows that an actor id which is no UUID leaves the name out and does not break the page.
  const std::map<std::int64_t, std::optional<std::string>> expected = {
      {1, "alice"}, {2, "alice"}, {3, "alice"}, {4, std::nullopt}, {5, std::nullopt},
      {6, std::nullopt}};
  EXPECT_EQ(named, expected);
}

// ---- sinks --------------------------------------------------------------------------

TEST_F(AuditRoutes, SinkCursorsStartAtTheChainsEnd) {
  for (int i = 0; i < 3; ++i) append("thing.touch", "thing", "t", "someone");
  // The extra members are spliced in before the closing brace, so a text that is not empty must
  // start with its own comma.
  auto create = [&](std::string_view extra) {
    return send(
        "POST", "/api/v1/audit/sinks", {admin_.bearer()},
        R"({"kind":"syslog","config":{"address":"198.51.100.7:514"})" + std::string(extra) + "}");
  };
  struct Case {
    std::string extra;
    std::int64_t cursor;
    std::int64_t lag;
  };
  // Each create appends an event, moving the head by one.
  const Case cases[] = {
      {"", 3, 0},
      {R"(,"start_after_seq":0)", 0, 4},
      {R"(,"start_after_seq":null)", 5, 0},
      {R"(,"start_after_seq":99)", 6, 0},
  };
  for (const auto& c : cases) {
    auto reply = create(c.extra);
    ASSERT_EQ(reply.status, 201) << reply.body;
    auto sink = boost::json::parse(reply.body);
    EXPECT_EQ(sink.at("cursor_seq").as_int64(), c.cursor) << c.extra;
    EXPECT_EQ(sink.at("lag").as_int64(), c.lag) << c.extra;
    EXPECT_EQ(core::to_json_text(sink.at("config")),
              R"({"address":"198.51.100.7:514","tls":true})");
    EXPECT_FALSE(sink.at("credential_set").as_bool());
    EXPECT_FALSE(reply.header("etag").empty());
  }
  EXPECT_EQ(problem(create(R"(,"start_after_seq":-1)")),
            "422 audit_sink.invalid_start start_after_seq must be at least 0");
  EXPECT_EQ(problem(create(R"(,"credential":"Bearer x")")),
            "422 audit_sink.credential only webhook sinks take a credential");
  // A null credential counts as none given when a sink is created, so even a syslog sink accepts
  // it. An update treats null as a removal, which a syslog sink refuses.
  EXPECT_EQ(create(R"(,"credential":null)").status, 201);
  // A creation needs a body, unlike an update, where an empty body is taken as a patch without
  // changes.
  EXPECT_EQ(send("POST", "/api/v1/audit/sinks", {admin_.bearer()}, "").status, 400);
  EXPECT_EQ(problem(send("POST", "/api/v1/audit/sinks", {admin_.bearer()},
                         R"({"kind":"syslog","config":{"address":"192.0.2.1:514"}})")),
            "422 egress.denied 192.0.2.1 resolves to 192.0.2.1, which egress.deny forbids");

  // Five creations succeeded, four from the table and one with a null credential. The refused ones
  // must have left neither a sink nor an event: three events and five creations put the head at 8,
  // and 8 less the first sink's cursor of 3 is the lag of 5.
  auto list = get_json("/api/v1/audit/sinks", admin_);
  const auto& items = list.at("items").as_array();
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items.at(0).at("cursor_seq").as_int64(), 3);
  // The head moved on with every create since.
  EXPECT_EQ(items.at(0).at("lag").as_int64(), 5);
}

TEST_F(AuditRoutes, WebhookCredentialsAreSealedRotatedAndRemoved) {
  auto created = send("POST", "/api/v1/audit/sinks", {admin_.bearer()},
                      R"({"kind":"webhook","config":{"url":"https://198.51.100.7/hook"},)"
                      R"("credential":"Bearer credential-marker"})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.body.find("credential-marker"), std::string::npos);
  auto sink = boost::json::parse(created.body);
  EXPECT_TRUE(sink.at("credential_set").as_bool());
  const std::string id(sink.at("id").as_string());
  const std::string target = "/api/v1/audit/sinks/" + id;
  const std::string etag = created.header("etag");

  // Lists the owners of the tenant's sealed values and, on each call, also checks that the
  // credential's text does not show up in the stored bytes.
  auto sealed_owners = [&] {
    auto values = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
      return store::list_sealed_values(tx, tenant_);
    });
    std::vector<std::string> owners;
    for (const auto& v : *values) {
      owners.push_back(v.owner);
      EXPECT_EQ(std::string(v.ciphertext.begin(), v.ciphertext.end()).find("credential-marker"),
                std::string::npos);
    }
    return owners;
  };
  EXPECT_EQ(sealed_owners(), std::vector<std::string>{"audit_sink/" + id});

  // Rotation keeps the sealed value's id, so the tag stays.
  auto rotated = send("PATCH", target, {admin_.bearer(), "If-Match: " + etag},
                      R"({"credential":"Bearer newer"})");
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  EXPECT_EQ(rotated.header("etag"), etag);

  // A stale tag is refused before anything else is looked at.
  auto stale = send("PATCH", target, {admin_.bearer(), "If-Match: \"000000000000000000000000\""},
                    R"({"config":[]})");
  EXPECT_EQ(problem(stale), "412 precondition_failed If-Match did not match");

  // "If-Match: *" matches whatever tag the sink has now. Removing the credential takes away the
  // sealed value, so here the tag does change.
  auto removed = send("PATCH", target, {admin_.bearer(), "If-Match: *"}, R"({"credential":null})");
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_NE(removed.header("etag"), etag);
  EXPECT_FALSE(boost::json::parse(removed.body).at("credential_set").as_bool());
  EXPECT_TRUE(sealed_owners().empty());

  // An empty patch changes nothing and is still recorded.
  auto empty = send("PATCH", target, {admin_.bearer()}, "");
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.header("etag"), removed.header("etag"));
  // This update sends no If-Match, so the header is optional. It changes the config and sets a
  // credential again after the removal above.
  auto changed = send("PATCH", target, {admin_.bearer()},
                      R"({"config":{"url":"http://198.51.100.8/"},"credential":"c"})");
  ASSERT_EQ(changed.status, 200) << changed.body;

  auto rows = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
    store::AuditEventFilter filter;
    filter.object_id = id;
    return store::list_audit_events(tx, tenant_, filter);
  });
  ASSERT_TRUE(rows.has_value());
  // The stored details, members in the order the routes wrote them (the
  // deciding bindings, written last, left out).
  std::vector<std::pair<std::string, std::string>> details;
  // Rows come newest first, so they are walked backwards to match the expected list, which runs in
  // the order things happened.
  for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
    auto d = it->details.as_object();
    // Boost.JSON's erase by key moves the last member into the gap and could so upset the order
    // compared below. Since authz is checked to be the last member, taking it out leaves the
    // others in place.
    ASSERT_EQ(std::prev(d.end())->key(), "authz") << it->action;
    d.erase("authz");
    details.emplace_back(it->action, core::to_json_text(d));
  }
  // There is no entry for the stale update, because a refused request records nothing. The
  // creation has cursor_seq 0 as the log was empty before it. The last entry says "rotated"
  // although the sink had no credential just then, and puts credential before config although the
  // request had them the other way round.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"audit_sink.create", R"({"kind":"webhook","config":{"url":"https://198.51.100.7/hook"},)"
                            R"("credential":true,"cursor_seq":0})"},
      {"audit_sink.update", R"({"credential":"rotated"})"},
      {"audit_sink.update", R"({"credential":"removed"})"},
      {"audit_sink.update", "{}"},
      {"audit_sink.update", R"({"credential":"rotated","config":{"url":"http://198.51.100.8/"}})"},
  };
  EXPECT_EQ(details, expected);

  // The update before set a credential again, so this deletion has a sealed value to take away
  // along with the sink. Afterwards a well-formed id that is gone answers 404, while an id that
  // cannot be read answers 400.
  EXPECT_EQ(send("DELETE", target, {admin_.bearer()}).status, 204);
  EXPECT_TRUE(sealed_owners().empty());
  EXPECT_EQ(problem(send("DELETE", target, {admin_.bearer()})),
            "404 not_found audit sink not found");
  EXPECT_EQ(problem(send("PATCH", target, {admin_.bearer()}, "{}")),
            "404 not_found audit sink not found");
  EXPECT_EQ(send("DELETE", "/api/v1/audit/sinks/nope", {admin_.bearer()}).status, 400);
}

TEST_F(AuditRoutes, SinkUpdatesKeepToTheirKind) {
  // Created with tls false, which is not the default, so that a config reset by a later update
  // would be noticed.
  auto created = send("POST", "/api/v1/audit/sinks", {admin_.bearer()},
                      R"({"kind":"syslog","config":{"address":"198.51.100.7:514","tls":false}})");
  ASSERT_EQ(created.status, 201);
  const std::string target =
      "/api/v1/audit/sinks/" + std::string(boost::json::parse(created.body).at("id").as_string());
  struct Case {
    std::string body;
    std::string expected;
  };
  // An update cannot name a kind, so its config is checked against the kind the sink was created
  // with: a webhook's url is refused here by the syslog rules.
  const Case cases[] = {
      {R"({"credential":null})", "422 audit_sink.credential only webhook sinks take a credential"},
      {R"({"credential":"x"})", "422 audit_sink.credential only webhook sinks take a credential"},
      {R"({"config":{"url":"https://198.51.100.7/"}})",
       "422 audit_sink.invalid_config a syslog config has only address and tls"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(problem(send("PATCH", target, {admin_.bearer()}, c.body)), c.expected) << c.body;
  // The kind is turned down as an unknown field while the body is read, hence 400 and not the 422
  // of the checks above.
  auto refused = send("PATCH", target, {admin_.bearer()}, R"({"kind":"webhook"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("unknown field `kind`, expected `config` or `credential`"),
            std::string::npos)
      << refused.body;
  // A null config keeps the stored one.
  auto kept = send("PATCH", target, {admin_.bearer()}, R"({"config":null})");
  ASSERT_EQ(kept.status, 200);
  EXPECT_EQ(core::to_json_text(boost::json::parse(kept.body).at("config")),
            R"({"address":"198.51.100.7:514","tls":false})");

  // Unlike the event log, which shows a viewer their own entries, the list of sinks is refused
  // outright to a caller without tenant.admin.
  const auto viewer = tenant_caller("viewer");
  EXPECT_EQ(problem(get("/api/v1/audit/sinks", {viewer.bearer()})),
            "403 authz.denied no role grants tenant.admin");
}

// The answers that carry a sink's tag say so, as an update's If-Match
// needs it.
TEST(AuditSinkDescriptions, CreationAndUpdateDeclareTheirETag) {
  // Only the descriptions are read and no handler runs, so no state is passed. Building the router
  // must therefore never look into the state.
  const auto router = audit_routes(nullptr);
  std::set<std::string> tagged;
  // An answer that is not a Response held in place is passed over by get_if. Comparing the whole
  // set also catches a tag declared on an answer that should not have one.
  for (const auto& route : router.routes())
    for (const auto& [status, answer] : route.operation.responses)
      if (const auto* response = std::get_if<openapi::Response>(&answer))
        if (response->headers.contains("ETag")) tagged.insert(*route.operation.id + " " + status);
  EXPECT_EQ(tagged, (std::set<std::string>{"createAuditSink 201", "updateAuditSink 200"}));
}

}  // namespace
}  // namespace td::api::mgmt::audit
