/*
 * Drives the inventory routes end to end: each test starts a fleet, seeds hosts, agents, labels
 * and teams in the database, sends HTTP calls and compares status, body and sometimes audit rows.
 * Calls without an explicit caller act as the fixture's administrator; tests of access rights pass
 * a viewer instead. Many expectations are exact serialized JSON or exact refusal texts, so a
 * change of field order, sort order or wording shows up here. Within a test the steps build on
 * each other, as later calls rely on what earlier ones stored.
 */
#include "td-api/mgmt/hosts/routes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>

#include "testing/inventory_app.hpp"

namespace td::api::mgmt::hosts {
namespace {

using td::testing::FullReply;
using td::testing::InventoryAppTest;

// Adds small readers to the shared fixture, so that the tests can compare tags, labels and audit
// counts in one line.
class HostRoutes : public InventoryAppTest {
 protected:
  // Fetches the target afresh and returns its current tag. A status other than 200 is recorded as
  // a failure, but the helper still returns whatever header there is.
  std::string etag_of(std::string_view target) {
    auto reply = call("GET", target);
    EXPECT_EQ(reply.status, 200) << reply.raw.body;
    return reply.raw.header("etag");
  }
  std::string label(const boost::json::value& host, std::string_view key) {
    const auto* v = host.at("labels").as_object().if_contains(key);
    return v ? std::string(v->as_string()) : "<none>";
  }
  // Counts rows of all tenants for the action, so callers compare a count taken before with one
  // taken after.
  std::int64_t audits(std::string_view action) {
    return scalar<std::int64_t>("SELECT count(*) FROM audit_event WHERE action = $1",
                                std::string(action));
  }
};

TEST_F(HostRoutes, OneHostByIdOrNameWithLabelsBySourceAndAgents) {
  start_fleet();
  const auto web = host("web-01");
  // The same key comes from two sources with different values. The answer keeps both entries and
  // marks only the manual one effective, so "prod" wins over "test".
  host_label(web, "inventory", "stage", "test");
  host_label(web, "manual", "stage", "prod");
  host_label(web, "agent", "os", "linux");
  // Only this agent has a contact time, and the host's last_seen_at below takes exactly that
  // value; the telegraf agent without one does not blank it.
  agent(web, "vector", "web-01-vector", "last_seen_at = '2026-01-02T03:04:05Z'");
  agent(web, "telegraf", "web-01-telegraf");
  host("bare");

  // Asked for in upper case although stored in lower case: the lookup by name ignores case, and
  // the answer carries the stored spelling.
  auto by_name = call("GET", "/api/v1/hosts/WEB-01");
  ASSERT_EQ(by_name.status, 200) << by_name.raw.body;
  const auto& body = by_name.body.as_object();
  EXPECT_EQ(body.at("name"), "web-01");
  EXPECT_EQ(body.at("last_seen_at"), "2026-01-02T03:04:05Z");
  EXPECT_EQ(body.at("owner"), nullptr);
  EXPECT_EQ(body.at("owner_source"), nullptr);
  EXPECT_EQ(boost::json::serialize(body.at("label_sources")),
            R"([{"key":"os","value":"linux","source":"agent","effective":true},)"
            R"({"key":"stage","value":"prod","source":"manual","effective":true},)"
            R"({"key":"stage","value":"test","source":"inventory","effective":false}])");
  EXPECT_EQ(body.at("agents").as_array().size(), 2u);
  // host.name is among the effective labels although label_sources, compared in full above, does
  // not list it.
  EXPECT_EQ(label(by_name.body, "host.name"), "web-01");
  const std::string tag = by_name.raw.header("etag");
  EXPECT_EQ(tag.size(), 26u) << tag;

  auto by_id = call("GET", "/api/v1/hosts/" + web.to_string());
  EXPECT_EQ(by_id.status, 200);
  // The tag belongs to the host and not to the URL, so a tag read by name can be used in a call by
  // id.
  EXPECT_EQ(by_id.raw.header("etag"), tag);

  auto bare = call("GET", "/api/v1/hosts/bare");
  EXPECT_TRUE(bare.body.at("agents").as_array().empty());
  EXPECT_EQ(bare.body.at("last_seen_at"), nullptr);

  // A UUID is never a name; another tenant's host is not there.
  host(Uuid::v7().to_string());
  EXPECT_EQ(call("GET", "/api/v1/hosts/" + Uuid::v7().to_string()).refusal(),
            "404 not_found: host not found");
  // A host in a second tenant gets the same refusal as one that does not exist, so the answer does
  // not reveal it.
  const Uuid other = make_tenant("other");
  host("hidden", "{}", std::nullopt, other);
  EXPECT_EQ(call("GET", "/api/v1/hosts/hidden").refusal(), "404 not_found: host not found");
}

// Two hosts belong to two teams and the viewer's role covers ops only. The same limit must hold in
// the single read, in the list's total and in the label counts, where the key "y" of web-1 must
// not appear.
TEST_F(HostRoutes, AHostTheCallerMayNotReadIsAnsweredAsMissing) {
  start_fleet();
  const Uuid ops = make_team("ops");
  const Uuid web = make_team("web");
  host("ops-1", R"({"x":"1"})", ops);
  host("web-1", R"({"y":"1"})", web);
  auto viewer = owner_caller("viewer", ops);
  EXPECT_EQ(call("GET", "/api/v1/hosts/ops-1", {}, {}, &viewer).status, 200);
  EXPECT_EQ(call("GET", "/api/v1/hosts/web-1", {}, {}, &viewer).refusal(),
            "404 not_found: host not found");
  auto list = call("GET", "/api/v1/hosts", {}, {}, &viewer);
  EXPECT_EQ(list.body.at("total"), 1);
  EXPECT_EQ(boost::json::serialize(call("GET", "/api/v1/labels/keys", {}, {}, &viewer).body),
            R"({"items":[{"key":"x","hosts":1}]})");
}

// Follows one tag through its life: read, used for a change, replaced by a new one and then
// refused as stale. The tag in the PATCH answer must equal the one a later GET gives, so a client
// can chain changes without reading again.
TEST_F(HostRoutes, PatchChangesUnderIfMatchAndAnswersTheNewTag) {
  start_fleet();
  const auto h = host("web-01");
  const std::string tag = etag_of("/api/v1/hosts/web-01");

  auto changed = call("PATCH", "/api/v1/hosts/web-01", R"({"manual_labels":{"stage":"prod"}})",
                      {"If-Match: " + tag});
  ASSERT_EQ(changed.status, 200) << changed.raw.body;
  EXPECT_EQ(label(changed.body, "stage"), "prod");
  const std::string next = changed.raw.header("etag");
  EXPECT_NE(next, tag);
  EXPECT_EQ(etag_of("/api/v1/hosts/" + h.to_string()), next);
  // Sends the first tag again. The successful change already replaced it, so this is refused with
  // 412.
  EXPECT_EQ(call("PATCH", "/api/v1/hosts/web-01", R"({"manual_labels":{"stage":"dev"}})",
                 {"If-Match: " + tag})
                .refusal(),
            "412 precondition_failed: If-Match did not match");
  // In HTTP, "*" matches any current representation, so this passes without knowing the tag.
  EXPECT_EQ(
      call("PATCH", "/api/v1/hosts/web-01", R"({"manual_labels":{"stage":null}})", {"If-Match: *"})
          .status,
      200);
  // An empty patch changes nothing but is audited.
  const auto before = audits("host.update");
  // Neither a body nor an If-Match header is sent, and the call still succeeds.
  auto same = call("PATCH", "/api/v1/hosts/web-01", std::nullopt);
  EXPECT_EQ(same.status, 200) << same.raw.body;
  EXPECT_EQ(audits("host.update"), before + 1);
}

TEST_F(HostRoutes, PatchRefusals) {
  start_fleet();
  host("web-01");
  const Uuid ops = make_team("ops");
  make_team("elsewhere");
  // The administrator joins ops but not "elsewhere". That team exists, yet naming it as owner
  // below is refused with "no team elsewhere", the wording for a team that is not there.
  join_team(admin_, ops);
  auto viewer = tenant_caller("viewer");

  // All three labels are wrong in different ways, and one answer must report all of them. The
  // diagnostics come as Bad, ok, os, which is not the order of the request (Bad, os, ok).
  auto labels = call("PATCH", "/api/v1/hosts/web-01",
                     R"({"manual_labels":{"Bad":"x","os":"y","ok":"a\nb"}})");
  ASSERT_EQ(labels.refusal(), "422 label.invalid: invalid labels");
  std::vector<std::string> seen;
  for (const auto& d : labels.body.at("diagnostics").as_array())
    seen.push_back(std::string(d.at("code").as_string()) + " " +
                   std::string(d.at("message").as_string()) + " " +
                   std::string(d.at("path").as_string()));
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "label.invalid_key invalid label key Bad manual_labels.Bad",
                      "label.invalid_value invalid value of label ok manual_labels.ok",
                      "label.builtin label os is built in manual_labels.os"}));

  EXPECT_EQ(call("PATCH", "/api/v1/hosts/web-01", R"({"owner":"elsewhere"})").refusal(),
            "422 host.unknown_team: no team elsewhere");
  // A value of the wrong type and an unknown field both fail while the body is read, hence 400 and
  // not the 422 used for well-formed but unacceptable values.
  EXPECT_EQ(call("PATCH", "/api/v1/hosts/web-01", R"({"owner":5})").status, 400);
  EXPECT_EQ(call("PATCH", "/api/v1/hosts/web-01", R"({"colour":"red"})").status, 400);
  EXPECT_EQ(call("PATCH", "/api/v1/hosts/missing", "{}").refusal(),
            "404 not_found: host not found");
  // A stale tag is refused before the right to operate is asked.
  EXPECT_EQ(call("PATCH", "/api/v1/hosts/web-01", "{}", {"If-Match: \"0000\""}, &viewer).status,
            412);
  // The same viewer without If-Match gets past the tag check and is now refused for lacking
  // host.operate. This is 403 and not 404, because the viewer may read the host.
  EXPECT_EQ(call("PATCH", "/api/v1/hosts/web-01", R"({"manual_labels":{"a":"b"}})", {}, &viewer)
                .refusal(),
            "403 authz.denied: host.operate denied");

  // Setting an owner through the API also records "admin" as its source. Sending null afterwards
  // clears the owner, which differs from leaving the field out.
  auto owned = call("PATCH", "/api/v1/hosts/web-01", R"({"owner":"ops","kind":"pod"})");
  ASSERT_EQ(owned.status, 200) << owned.raw.body;
  EXPECT_EQ(owned.body.at("owner"), "ops");
  EXPECT_EQ(owned.body.at("owner_source"), "admin");
  EXPECT_EQ(owned.body.at("kind"), "pod");
  EXPECT_EQ(call("PATCH", "/api/v1/hosts/web-01", R"({"owner":null})").body.at("owner"), nullptr);
}

// Three hosts with differing stage, kind and contact time, chosen so that each filter or sort
// singles out a known subset.
TEST_F(HostRoutes, ListFiltersSortsAndPages) {
  start_fleet();
  const auto a = host("alpha", R"({"stage":"test"})");
  host("Beta", R"({"stage":"prod"})");
  host("gamma", R"({"stage":"test"})");
  sql("UPDATE host SET kind = 'pod' WHERE name = 'gamma'");
  agent(a, "vector", "a-vector", "last_seen_at = now()");

  // Keeps the order of the answer, so comparing the result checks sorting as well as membership.
  auto names = [](const FullReply& r) {
    std::vector<std::string> out;
    for (const auto& h : r.body.at("items").as_array()) out.emplace_back(h.at("name").as_string());
    return out;
  };
  auto test = call("GET", "/api/v1/hosts?selector=stage%3Dtest");
  ASSERT_EQ(test.status, 200) << test.raw.body;
  EXPECT_EQ(names(test), (std::vector<std::string>{"alpha", "gamma"}));
  EXPECT_FALSE(test.body.at("items").as_array()[0].at("last_seen_at").is_null());
  // Spaces around a kind are trimmed and empty list entries are skipped: " pod ,," comes down to
  // "pod".
  EXPECT_EQ(names(call("GET", "/api/v1/hosts?kind=%20pod%20,,")),
            std::vector<std::string>{"gamma"});
  // The search text is trimmed and matched without regard to case anywhere in the name, so " ET"
  // finds "Beta".
  EXPECT_EQ(names(call("GET", "/api/v1/hosts?q=%20ET")), std::vector<std::string>{"Beta"});
  // Only alpha has a contact time. Descending order must still put it ahead of the hosts without
  // one, although PostgreSQL by default sorts nulls first when descending.
  EXPECT_EQ(names(call("GET", "/api/v1/hosts?sort=-last_seen_at")).front(), "alpha");

  auto first = call("GET", "/api/v1/hosts?limit=2");
  // The total counts every match and not just the page: 3 with a limit of 2, and still 3 on the
  // second page, which holds one host.
  EXPECT_EQ(first.body.at("total"), 3);
  ASSERT_TRUE(first.body.at("next_cursor").is_string());
  auto second = call("GET", "/api/v1/hosts?limit=2&cursor=" +
                                std::string(first.body.at("next_cursor").as_string()));
  EXPECT_EQ(second.body.at("total"), 3);
  EXPECT_EQ(second.body.at("items").as_array().size(), 1u);
  EXPECT_EQ(second.body.at("next_cursor"), nullptr);
  // A cursor is tied to the sort it was made for. This one came from the default sort, name, so
  // using it with -name is refused instead of giving a wrong page.
  EXPECT_EQ(call("GET", "/api/v1/hosts?sort=-name&cursor=" +
                            std::string(first.body.at("next_cursor").as_string()))
                .refusal(),
            "400 invalid_cursor: the cursor belongs to sort name, not -name");

  EXPECT_EQ(call("GET", "/api/v1/hosts?selector=%3D%3D").status, 400);
  EXPECT_EQ(call("GET", "/api/v1/hosts?selector=%3D%3D").body.at("code"), "selector.invalid");
  // Sort fields and kinds are compared with their exact case. The kind message below shows the
  // trimmed value, SERVER without its spaces.
  EXPECT_EQ(call("GET", "/api/v1/hosts?sort=Name").refusal(),
            "400 invalid_query: unknown sort field Name (one of name, kind, owner, last_seen_at)");
  EXPECT_EQ(call("GET", "/api/v1/hosts?kind=pod,%20SERVER%20").refusal(),
            "400 invalid_query: unknown HostKind SERVER");
  // A repeated parameter is refused; several kinds go into one comma-separated value.
  EXPECT_EQ(call("GET", "/api/v1/hosts?kind=pod&kind=server").body.at("code"), "invalid_query");
}

// Paging by the newest agent contact: dated hosts newest first, then the
// hosts no agent has been seen on, by id; every page counts them all.
TEST_F(HostRoutes, PagesByLastContactRunOnIntoTheUndatedHosts) {
  start_fleet();
  const auto old = host("old");
  const auto fresh = host("fresh");
  agent(old, "vector", "old-vector", "last_seen_at = '2026-01-01T00:00:00Z'");
  agent(fresh, "vector", "fresh-vector", "last_seen_at = '2026-01-02T00:00:00Z'");
  // Creation order is not relied on: the expected order of the undated hosts is computed from
  // their ids as text, since id breaks the tie when there is no contact time.
  std::vector<Uuid> undated = {host("u1"), host("u2"), host("u3")};
  std::sort(undated.begin(), undated.end(),
            [](const Uuid& a, const Uuid& b) { return a.to_string() < b.to_string(); });

  // With five hosts, limit 1 takes five pages and limit 2 takes three. In both, a page ends
  // exactly on "old", so one cursor must lead from the last dated host into the undated ones, and
  // a later cursor must continue among them.
  for (const char* limit : {"1", "2"}) {
    SCOPED_TRACE(std::string("limit ") + limit);
    std::vector<std::string> seen;
    std::string cursor;
    // The bound keeps a cursor that never runs out from looping forever; limit 1 needs the most
    // pages, five.
    for (int page = 0; page < 10; ++page) {
      auto reply = call("GET", "/api/v1/hosts?sort=-last_seen_at&limit=" + std::string(limit) +
                                   (cursor.empty() ? "" : "&cursor=" + cursor));
      ASSERT_EQ(reply.status, 200) << reply.raw.body;
      EXPECT_EQ(reply.body.at("total"), 5);
      for (const auto& h : reply.body.at("items").as_array())
        seen.emplace_back(h.at("id").as_string());
      if (reply.body.at("next_cursor").is_null()) break;
      cursor = std::string(reply.body.at("next_cursor").as_string());
    }
    EXPECT_EQ(seen, (std::vector<std::string>{fresh.to_string(), old.to_string(),
                                              undated[0].to_string(), undated[1].to_string(),
                                              undated[2].to_string()}));
  }
}

// The literal paths beside /hosts/{id} keep their own methods: a host
// named like one of them is reached by its id only.
TEST_F(HostRoutes, HostsNamedLikeTheLiteralPathsAreReachedByIdOnly) {
  start_fleet();
  for (const char* name : {"owner", "bulk"}) {
    SCOPED_TRACE(name);
    const auto id = host(name);
    const std::string literal = std::string("/api/v1/hosts/") + name;
    // The literal path is known but has only POST, so these methods get 405. A 404 or 200 would
    // mean that the request had fallen through to the {id} routes.
    for (const char* method : {"GET", "PATCH", "DELETE"})
      EXPECT_EQ(call(method, literal, std::string("{}")).status, 405) << method;
    auto by_id = call("GET", "/api/v1/hosts/" + id.to_string());
    ASSERT_EQ(by_id.status, 200) << by_id.raw.body;
    EXPECT_EQ(by_id.body.at("name"), name);
  }
  // A single zone has only DELETE and the collection only GET and POST, so reading one zone or
  // patching the collection is a 405.
  EXPECT_EQ(call("GET", "/api/v1/network-zones/" + Uuid::v7().to_string()).status, 405);
  EXPECT_EQ(call("PATCH", "/api/v1/network-zones", std::string("{}")).status, 405);
}

TEST_F(HostRoutes, LabelKeysAndValues) {
  start_fleet();
  // Label values keep their case, so "test" and "Test" are counted apart: two hosts and one. The
  // key list counts all three hosts under the one key "stage".
  host("a", R"({"stage":"test","host.name":"a"})");
  host("b", R"({"stage":"Test","host.name":"b"})");
  host("c", R"({"stage":"test","tier":"web","host.name":"c"})");

  auto keys = call("GET", "/api/v1/labels/keys");
  EXPECT_EQ(boost::json::serialize(keys.body),
            R"({"items":[{"key":"host.name","hosts":3},{"key":"stage","hosts":3},)"
            R"({"key":"tier","hosts":1}]})");
  auto values = call("GET", "/api/v1/labels/values?key=stage");
  EXPECT_EQ(boost::json::serialize(values.body),
            R"({"items":[{"value":"Test","hosts":1},{"value":"test","hosts":2}]})");
  // The selector narrows the hosts before values are counted. Only c has tier=web, so one value
  // with a count of 1 is left.
  EXPECT_EQ(boost::json::serialize(
                call("GET", "/api/v1/labels/values?key=stage&selector=tier%3Dweb").body),
            R"({"items":[{"value":"test","hosts":1}]})");
  // A selector of spaces only acts as no filter, so both values of stage come back.
  EXPECT_EQ(call("GET", "/api/v1/labels/values?key=stage&selector=%20%20")
                .body.at("items")
                .as_array()
                .size(),
            2u);
  // A key no host carries gives an empty list, while leaving out the key parameter altogether is
  // an error.
  EXPECT_EQ(call("GET", "/api/v1/labels/values?key=nothing").body.at("items").as_array().size(),
            0u);
  EXPECT_EQ(call("GET", "/api/v1/labels/values").body.at("code"), "invalid_query");
  EXPECT_EQ(call("GET", "/api/v1/labels/values?key=a&selector=%3D").body.at("code"),
            "selector.invalid");
}

TEST_F(HostRoutes, ZonesLabelTheHostsInTheirRanges) {
  start_fleet();
  const auto inner = host("inner");
  agent(inner, "vector", "inner-v", "last_source_ip = '10.1.2.3'");
  const auto outer = host("outer");
  agent(outer, "vector", "outer-v", "last_source_ip = '10.7.0.1'");

  // The id in the body is accepted without an error, and the spaces around the CIDR are trimmed
  // before it is stored.
  auto wide = call("POST", "/api/v1/network-zones",
                   R"({"id":"ignored","cidr":" 10.0.0.0/8 ","labels":{"dc":"a"}})");
  ASSERT_EQ(wide.status, 201) << wide.raw.body;
  EXPECT_EQ(wide.body.at("cidr"), "10.0.0.0/8");
  auto narrow =
      call("POST", "/api/v1/network-zones", R"({"cidr":"10.1.0.0/16","labels":{"dc":"b"}})");
  ASSERT_EQ(narrow.status, 201) << narrow.raw.body;
  // Both zones set "dc", and the longer prefix wins for inner: "b" from the /16 over "a" from the
  // /8. Outer is not in the /16 and keeps "a".
  EXPECT_EQ(label(call("GET", "/api/v1/hosts/inner").body, "dc"), "b");
  EXPECT_EQ(label(call("GET", "/api/v1/hosts/outer").body, "dc"), "a");

  auto listed = call("GET", "/api/v1/network-zones");
  ASSERT_EQ(listed.body.at("items").as_array().size(), 2u);
  EXPECT_EQ(listed.body.at("items").as_array()[0].at("cidr"), "10.0.0.0/8");

  const std::string narrow_id(narrow.body.at("id").as_string());
  EXPECT_EQ(call("DELETE", "/api/v1/network-zones/" + narrow_id).status, 204);
  // Deleting the narrow zone does not leave inner unlabelled: the labels are applied again, and
  // the wide zone now supplies "a".
  EXPECT_EQ(label(call("GET", "/api/v1/hosts/inner").body, "dc"), "a");
  // Only inner changed its labels, so the audit event counts one host; outer had "a" before and
  // after.
  EXPECT_EQ(scalar<std::string>("SELECT details->>'hosts_changed' FROM audit_event WHERE "
                                "action = 'network_zone.delete'"),
            "1");
  EXPECT_EQ(call("DELETE", "/api/v1/network-zones/" + narrow_id).refusal(),
            "404 not_found: network zone not found");
  // An id that is not a UUID gets the same 404 as an unknown one, not a 400.
  EXPECT_EQ(call("DELETE", "/api/v1/network-zones/not-a-uuid").refusal(),
            "404 not_found: network zone not found");

  // IPv6 networks are accepted too and are answered in lower case.
  auto six = call("POST", "/api/v1/network-zones", R"({"cidr":"2001:DB8::/32","labels":{}})");
  EXPECT_EQ(six.body.at("cidr"), "2001:db8::/32");
  // A /32 leaves no host bits, so a single address counts as a valid zone.
  EXPECT_EQ(call("POST", "/api/v1/network-zones", R"({"cidr":"10.1.2.3/32","labels":{}})").status,
            201);
}

TEST_F(HostRoutes, ZoneRefusals) {
  start_fleet();
  // An empty refusal means that only the code invalid_body is checked, because the full text of a
  // body error is not pinned here.
  struct Case {
    std::string body;
    std::string refusal;
  };
  const Case cases[] = {
      {R"({"cidr":"10.1.0.1","labels":{}})", R"(422 zone.invalid_cidr: "10.1.0.1" is not a CIDR)"},
      {R"({"cidr":" 10.1.0.0/33","labels":{}})",
       R"(422 zone.invalid_cidr: " 10.1.0.0/33" is not a CIDR)"},
      {R"({"cidr":"10.1.2.3/16","labels":{}})",
       "422 zone.invalid_cidr: 10.1.2.3/16 has host bits set; the network is 10.1.0.0/16"},
      {R"({"cidr":"10.1.0.0/16","labels":{"dc":1}})", ""},
      {R"({"cidr":"10.1.0.0/16","labels":{},"name":"x"})", ""},
      {R"({"cidr":"10.1.0.0/16","labels":{"os":"x","Bad":"y","ok":"z"}})",
       "422 label.invalid: invalid labels"},
  };
  for (const auto& c : cases) {
    auto reply = call("POST", "/api/v1/network-zones", c.body);
    if (c.refusal.empty())
      EXPECT_EQ(reply.body.at("code"), "invalid_body") << c.body;
    else
      EXPECT_EQ(reply.refusal(), c.refusal) << c.body;
  }
  auto labels = call("POST", "/api/v1/network-zones",
                     R"({"cidr":"10.1.0.0/16","labels":{"os":"x","Bad":"y","ok":"z"}})");
  // Two of the three labels are at fault, and "Bad" is reported before "os" although the body has
  // them the other way round. These messages put the names in quotes, unlike those for a host's
  // manual labels.
  const auto& found = labels.body.at("diagnostics").as_array();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].at("message"), "invalid label key \"Bad\"");
  EXPECT_EQ(found[0].at("path"), "labels.Bad");
  EXPECT_EQ(found[1].at("message"), "label \"os\" is built in");

  // Succeeds only because the refused bodies above, several with this same CIDR, stored nothing.
  // The repeat then conflicts with 409.
  EXPECT_EQ(call("POST", "/api/v1/network-zones", R"({"cidr":"10.1.0.0/16","labels":{}})").status,
            201);
  EXPECT_EQ(
      call("POST", "/api/v1/network-zones", R"({"cidr":"10.1.0.0/16","labels":{}})").refusal(),
      "409 network_zone.exists: a network zone with this CIDR exists");
  auto viewer = tenant_caller("viewer");
  // A CIDR not used before, so that the 403 cannot be mistaken for a conflict with an existing
  // zone.
  EXPECT_EQ(
      call("POST", "/api/v1/network-zones", R"({"cidr":"10.2.0.0/16","labels":{}})", {}, &viewer)
          .status,
      403);
}

TEST_F(HostRoutes, ForgetRevokesTheAgentsAndBulkReportsPerHost) {
  start_fleet();
  const auto gone = host("gone");
  // Both agents carry a credential hash, and forgetting the host must remove their rows along with
  // the host's labels.
  const auto v = agent(gone, "vector", "gone-v", "credential_hash = '\\x01'");
  const auto t = agent(gone, "telegraf", "gone-t", "credential_hash = '\\x02'");
  host_label(gone, "manual", "a", "b");

  EXPECT_EQ(call("DELETE", "/api/v1/hosts/GONE").status, 204);
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM agent_instance WHERE id = ANY($1)",
                                 std::vector<Uuid>{v, t}),
            0);
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM host_label WHERE host_id = $1", gone), 0);
  // The authz part is cut out first, so the agent ids searched for must be in the event's own
  // details.
  const auto details = scalar<std::string>(
      "SELECT (details::jsonb - 'authz')::text FROM audit_event WHERE action = 'host.forget'");
  EXPECT_NE(details.find(v.to_string()), std::string::npos) << details;
  EXPECT_NE(details.find(t.to_string()), std::string::npos) << details;
  EXPECT_EQ(call("DELETE", "/api/v1/hosts/gone").refusal(), "404 not_found: host not found");

  const auto a = host("a");
  const auto b = host("b");
  const Uuid missing = Uuid::v7();
  // The missing id stands between two real ones. The call as a whole answers 200, each id gets its
  // own result in request order, and b after the failed entry must still be labelled.
  auto bulk = call("POST", "/api/v1/hosts/bulk",
                   fmt::format(R"({{"action":"labels","ids":["{}","{}","{}"],)"
                               R"("manual_labels":{{"stage":"test"}}}})",
                               a.to_string(), missing.to_string(), b.to_string()));
  ASSERT_EQ(bulk.status, 200) << bulk.raw.body;
  const auto& items = bulk.body.at("items").as_array();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].at("problem"), nullptr);
  EXPECT_EQ(items[1].at("problem").at("status"), 404);
  EXPECT_EQ(items[1].at("problem").at("detail"), "host not found");
  // The action is one of its two names, byte for byte.
  for (const char* action : {"Labels", "FORGET", "delete", "label", ""}) {
    auto refused = call("POST", "/api/v1/hosts/bulk",
                        fmt::format(R"({{"action":"{}","ids":["{}"]}})", action, a.to_string()));
    EXPECT_EQ(refused.status, 400) << action;
    // The message repeats the value as it was sent, so "Labels" is not folded to the accepted
    // spelling.
    EXPECT_NE(refused.raw.body.find(
                  fmt::format("unknown variant `{}`, expected `labels` or `forget`", action)),
              std::string::npos)
        << refused.raw.body;
  }
  EXPECT_EQ(items[2].at("problem"), nullptr);
  EXPECT_EQ(label(call("GET", "/api/v1/hosts/b").body, "stage"), "test");

  // The labels action needs at least one label to set, so leaving out manual_labels is refused for
  // the whole request.
  EXPECT_EQ(call("POST", "/api/v1/hosts/bulk",
                 fmt::format(R"({{"action":"labels","ids":["{}"]}})", a.to_string()))
                .refusal(),
            "400 invalid_body: manual_labels must not be empty");
  std::string many = R"({"action":"forget","ids":[)";
  // Builds 1001 ids, one more than the limit. None of them exists, but the count is refused before
  // any per-host result is given.
  for (int i = 0; i < 1001; ++i) many += (i ? ",\"" : "\"") + Uuid::v7().to_string() + "\"";
  EXPECT_EQ(call("POST", "/api/v1/hosts/bulk", many + "]}").refusal(),
            "400 invalid_body: ids must name 1 to 1000 objects");
  // Forgetting ignores manual_labels instead of refusing them, and the host is gone afterwards.
  auto forget =
      call("POST", "/api/v1/hosts/bulk",
           fmt::format(R"({{"action":"forget","ids":["{}"],"manual_labels":{{"x":"y"}}}})",
                       a.to_string()));
  EXPECT_EQ(forget.body.at("items").as_array()[0].at("problem"), nullptr) << forget.raw.body;
  EXPECT_EQ(call("GET", "/api/v1/hosts/a").status, 404);
}

TEST_F(HostRoutes, OwnersOfTheHostsASelectorMatches) {
  start_fleet();
  const Uuid ops = make_team("ops");
  join_team(admin_, ops);
  host("a", R"({"stage":"prod"})");
  host("b", R"({"stage":"prod"})", ops);
  // Host b already belongs to ops but with another source. The first call must therefore list b as
  // changed although its owner stays the same, because the source becomes "admin".
  sql("UPDATE host SET owner_source = 'enrollment' WHERE name = 'b'");
  host("c", R"({"stage":"test"})");

  auto set = call("POST", "/api/v1/hosts/owner", R"({"selector":"stage=prod","owner":"ops"})");
  ASSERT_EQ(set.status, 200) << set.raw.body;
  EXPECT_EQ(boost::json::serialize(set.body), R"({"hosts":["a","b"]})");
  // The same request again finds owner and source already as wanted, so no host is listed: the
  // answer names changed hosts, not matched ones.
  EXPECT_EQ(
      boost::json::serialize(
          call("POST", "/api/v1/hosts/owner", R"({"selector":"stage=prod","owner":"ops"})").body),
      R"({"hosts":[]})");
  EXPECT_EQ(call("GET", "/api/v1/hosts/b").body.at("owner_source"), "admin");
  // Without an owner in the body the owner is cleared. Both owned hosts are listed, while c, which
  // had none, is not.
  EXPECT_EQ(boost::json::serialize(call("POST", "/api/v1/hosts/owner", R"({"selector":""})").body),
            R"({"hosts":["a","b"]})");
  EXPECT_EQ(call("POST", "/api/v1/hosts/owner", R"({"selector":"=="})").body.at("code"),
            "host.invalid_selector");
  EXPECT_EQ(call("POST", "/api/v1/hosts/owner", R"({"selector":"","owner":"nobody"})").refusal(),
            "422 host.unknown_team: no team nobody");
  auto viewer = tenant_caller("viewer");
  // Setting owners in bulk takes tenant administration, so the viewer is refused outright and gets
  // no shortened list.
  EXPECT_EQ(call("POST", "/api/v1/hosts/owner", R"({"selector":""})", {}, &viewer).refusal(),
            "403 authz.denied: no role grants tenant.admin");
}

}  // namespace
}  // namespace td::api::mgmt::hosts
