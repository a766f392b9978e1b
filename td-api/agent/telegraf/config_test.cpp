/*
 * Checks the configuration URL from both sides: the pure helpers by direct calls, and the endpoint
 * by requests against a database whose rows are set with SQL. One fixture covers callers with
 * their own instance credential; the other builds on it for class tokens, where a host or a
 * forwarded address tells callers apart. The steps within a test depend on their order, because
 * HEAD fills the fallback memory and GET records what was served, and later expectations rest on
 * both. The last tests take the database away or change credentials without telling the cache.
 */
#include "td-api/agent/telegraf/config.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>


#include "td-api/agent/serving_refresh.hpp"
#include "td-api/agent/telegraf/class_mode.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/hash.hpp"
#include "td-store/agents_enrollment.hpp"
#include "td-store/credentials.hpp"
#include "testing/pg_fixture.hpp"
#include "testing/replica_loops.hpp"
#include "testing/telegraf_app.hpp"

namespace td::api::agent::telegraf {
namespace {

using namespace td::testing;

using core::Uuid;

TEST(TelegrafConfigKeys, HostNamesKeysAndDates) {
  // Underscores pass, while a space or an empty name does not. The last name has 254 characters,
  // above the 253 that DNS allows.
  const std::pair<std::optional<std::string>, std::optional<std::string>> hosts[] = {
      {"Web-01.Example", "web-01.example"},
      {"web 01", std::nullopt},
      {"", std::nullopt},
      {"a_b-c.d", "a_b-c.d"},
      {std::nullopt, std::nullopt},
      {std::string(254, 'a'), std::nullopt}};
  for (const auto& [in, out] : hosts) EXPECT_EQ(normalize_config_host(in), out) << in.value_or("-");

  const auto token = *Uuid::parse("0190a4f2-7c1e-7aaa-8000-000000000001");
  const auto a = IpAddress::parse("192.0.2.7");
  // Host and address are both given, yet the digest below is built from the host alone: the
  // address must not enter the key.
  auto key = class_member_key(token, std::string("web-01"), a);
  ASSERT_TRUE(key);
  const auto digest = core::sha256("0190a4f2-7c1e-7aaa-8000-000000000001/host/web-01");
  // Walks the key's 16 bytes, so the rest of the 32-byte digest is left out of the comparison.
  EXPECT_TRUE(std::equal(key->begin(), key->end(), digest.begin()));
  EXPECT_NE(class_member_key(token, std::string("web-02"), a), key);
  // Without a host, members behind one address share a key.
  const auto by_address = class_member_key(token, std::nullopt, a);
  const auto v4 = core::sha256("0190a4f2-7c1e-7aaa-8000-000000000001/192.0.2.7");
  ASSERT_TRUE(by_address);
  EXPECT_TRUE(std::equal(by_address->begin(), by_address->end(), v4.begin()));
  // The address is parsed a second time, so equality has to come from its text and not from the
  // same object.
  EXPECT_EQ(class_member_key(token, std::nullopt, IpAddress::parse("192.0.2.7")), by_address);
  EXPECT_EQ(class_member_key(token, std::nullopt, std::nullopt), std::nullopt);

  // The .999 case shows that fractions are cut, not rounded: rounding would give 08:49:38. The
  // last case is the zero of the clock.
  const std::pair<const char*, const char*> dates[] = {
      {"1994-11-06T08:49:37Z", "Sun, 06 Nov 1994 08:49:37 GMT"},
      {"1994-11-06T08:49:37.999Z", "Sun, 06 Nov 1994 08:49:37 GMT"},
      {"2026-02-28T23:59:59Z", "Sat, 28 Feb 2026 23:59:59 GMT"},
      {"1970-01-01T00:00:00Z", "Thu, 01 Jan 1970 00:00:00 GMT"},
  };
  for (const auto& [time, text] : dates)
    EXPECT_EQ(last_modified_value(*core::parse_rfc3339(time)), text) << time;

  EXPECT_EQ(error_member_text(boost::json::parse(R"({"error":"bad"})")), "bad");
  EXPECT_EQ(error_member_text(boost::json::parse(R"({"error":1})")), std::nullopt);
  // A bare JSON string that happens to read "error" is no object and has no such member.
  EXPECT_EQ(error_member_text(boost::json::parse(R"("error")")), std::nullopt);
  EXPECT_EQ(error_member_text(std::nullopt), std::nullopt);
}

// Holds the empty header twice, in two outputs, so a test can tell filling every place from
// filling the first.
constexpr std::string_view CONFIG =
    "[agent]\n[[outputs.heartbeat]]\n  headers = { X-Taldrin-Artifact = \"\" }\n"
    "[[outputs.http]]\n  headers = { X-Taldrin-Artifact = \"\" }\n";

class TelegrafConfigInstance : public TelegrafAppTest {
 protected:
  // Sets columns of the agent: "desired" and "served" name artifacts.
  void set(const Agent& a, const std::string& assignments) {
    sql("UPDATE agent_instance SET " + assignments + " WHERE id = $1", a.id);
  }
  td::testing::HttpReply fetch(std::string_view method, const Agent& a,
                               std::string_view query = "") {
    return call(method, "/agent/v1/telegraf/config" + std::string(query),
                {bearer(a.credential), TELEGRAF_AGENT});
  }
  // Turns SQL NULL into 'none', so an agent that was never served compares as plain text.
  std::string served(const Agent& a) {
    return value<std::string>(
        "SELECT coalesce(encode(served_artifact, 'hex'), 'none') FROM agent_instance WHERE id = $1",
        a.id);
  }
  // The entity tag is the hex id within double quotes, which belong to the header's value.
  static std::string etag(const core::Bytes& hash) { return "\"" + core::hex_encode(hash) + "\""; }
};

TEST_F(TelegrafConfigInstance, ServedArtifactsAnswerTheStableTimeOthersTheCurrentOne) {
  const auto agent = telegraf_agent();
  const auto a = artifact(CONFIG);
  const auto b = artifact("[agent]\n# b\n");
  // The two times differ on purpose: the answer shows whether it was taken from desired_since or
  // from served_at. The .789 must vanish from the header.
  sql("UPDATE agent_instance SET desired_artifact = $2, served_artifact = $2, "
      "desired_since = '2001-02-03T04:05:06.789Z', served_at = '2001-01-01T00:00:00Z' "
      "WHERE id = $1",
      agent.id, a);
  // Polling twice shows that a HEAD does not change what the next one sees.
  for (int i = 0; i < 2; ++i) {
    auto head = fetch("HEAD", agent);
    ASSERT_EQ(head.status, 200);
    EXPECT_EQ(head.header("last-modified"), "Sat, 03 Feb 2001 04:05:06 GMT");
    EXPECT_EQ(head.header("etag"), etag(a));
    // A HEAD answer describes no body, so no content type is expected.
    EXPECT_EQ(head.header("content-type"), "");
  }
  auto get = fetch("GET", agent);
  ASSERT_EQ(get.status, 200) << get.body;
  EXPECT_EQ(get.header("content-type"), "application/toml");
  EXPECT_EQ(get.header("last-modified"), "Sat, 03 Feb 2001 04:05:06 GMT");
  EXPECT_EQ(get.header("etag"), etag(a));
  const std::string filled = "X-Taldrin-Artifact = \"" + core::hex_encode(a) + "\"";
  // First and last match differ only if the filled header occurs at least twice, once for each
  // output in CONFIG.
  EXPECT_NE(get.body.find(filled), get.body.rfind(filled));
  EXPECT_EQ(get.body.find("X-Taldrin-Artifact = \"\""), std::string::npos);
  // Nothing new was recorded.
  EXPECT_EQ(
      value<std::string>("SELECT served_at::text FROM agent_instance WHERE id = $1", agent.id),
      "2001-01-01 00:00:00+00");

  // A new desired artifact: every HEAD sees a newer time until GET served it.
  sql("UPDATE agent_instance SET desired_artifact = $2 WHERE id = $1", agent.id, b);
  // desired_since was left alone, so the moved Last-Modified can come only from served and desired
  // being different.
  auto moved = fetch("HEAD", agent);
  EXPECT_NE(moved.header("last-modified"), "Sat, 03 Feb 2001 04:05:06 GMT");
  EXPECT_EQ(moved.header("etag"), etag(b));
  auto fetched = fetch("GET", agent);
  ASSERT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, "[agent]\n# b\n");
  // The GET recorded the new artifact, and this is what makes the HEAD below stable again.
  EXPECT_EQ(served(agent), core::hex_encode(b));
  // Back to the old time although the artifact is a new one: the header follows desired_since,
  // which the update did not touch.
  EXPECT_EQ(fetch("HEAD", agent).header("last-modified"), "Sat, 03 Feb 2001 04:05:06 GMT");
}

TEST_F(TelegrafConfigInstance, WhatEachStateIsAnswered) {
  const auto a = artifact(CONFIG);
  struct Case {
    const char* name;
    std::string setup;  // SQL assignments, $2 is artifact a
    long status;
    std::string problem;
    std::string last_modified;  // "" : not checked
  };
  // Each row changes a fresh agent. The first reaches the fallback from desired to served and is
  // dated by desired_since; the quarantined one is dated by served_at. The third has a desired
  // artifact that quarantine withholds, and the last has no status event, so the default text
  // appears.
  const Case cases[] = {
      {"only a served artifact", "served_artifact = $2, desired_since = '2002-01-01T00:00:00Z'",
       200, "", "Tue, 01 Jan 2002 00:00:00 GMT"},
      {"quarantined keeps what it was served",
       "desired_artifact = NULL, served_artifact = $2, served_at = '2003-01-01T00:00:00Z', "
       "quarantined_at = now(), quarantine_reason = 'q'",
       200, "", "Wed, 01 Jan 2003 00:00:00 GMT"},
      {"quarantined before any serve",
       "desired_artifact = $2, quarantined_at = now(), quarantine_reason = 'q'", 403,
       "authz.denied: pending approval or quarantined", ""},
      {"pending approval", "desired_artifact = $2, approved_at = NULL", 403,
       "authz.denied: pending approval or quarantined", ""},
      {"nothing rendered", "sync = 'updating'", 503, "config.not_rendered: no config rendered yet",
       ""},
      {"render error without an event", "sync = 'render_error'", 503,
       "config.render_error: configuration could not be rendered; review this agent in Fleet", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new agent for each case means a new memory key, so a HEAD that succeeded in one case
    // cannot answer for a failing one.
    const auto agent = telegraf_agent();
    sql("UPDATE agent_instance SET " + c.setup + " WHERE id = $1", agent.id, a);
    // HEAD goes first because GET may record a serving, which would change the state the case set
    // up.
    for (const char* method : {"HEAD", "GET"}) {
      SCOPED_TRACE(method);
      auto reply = fetch(method, agent);
      EXPECT_EQ(reply.status, c.status);
      // The problem text is in the body, which a HEAD reply does not carry.
      if (std::string_view(method) == "GET" && c.status != 200) {
        EXPECT_EQ(problem(reply), c.problem);
      }
      if (!c.last_modified.empty()) {
        EXPECT_EQ(reply.header("last-modified"), c.last_modified);
      }
    }
  }
}

TEST_F(TelegrafConfigInstance, RenderErrorsNameTheNewestFailure) {
  const auto agent = telegraf_agent();
  sql("UPDATE agent_instance SET sync = 'render_error' WHERE id = $1", agent.id);
  // Two events of the sync field compete, and the later must win. The third comes last but belongs
  // to another field, so it must not be picked even though its detail has the same shape.
  sql("INSERT INTO agent_status_event (tenant_id, agent_instance_id, field, from_value, to_value, "
      "detail) VALUES ($1, $2, 'sync', 'updating', 'render_error', '{\"error\": \"old\"}'), "
      "($1, $2, 'sync', 'updating', 'render_error', '{\"error\": \"inputs.x: unknown plugin\"}'), "
      "($1, $2, 'health', 'a', 'render_error', '{\"error\": \"other field\"}')",
      tenant_, agent.id);
  auto reply = fetch("GET", agent);
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(problem(reply), "config.render_error: inputs.x: unknown plugin");
}

TEST_F(TelegrafConfigInstance, HeadServerErrorsAreAnsweredFromMemory) {
  const auto agent = telegraf_agent();
  const auto other = telegraf_agent();
  const auto a = artifact(CONFIG);
  // Both agents start alike, so the one difference later is which method each of them used.
  for (const auto& x : {agent, other})
    sql("UPDATE agent_instance SET desired_artifact = $2, served_artifact = $2, "
        "desired_since = '2004-01-01T00:00:00Z' WHERE id = $1",
        x.id, a);
  // This HEAD puts the agent's time into the memory that the fallback below reads.
  ASSERT_EQ(fetch("HEAD", agent).status, 200);
  ASSERT_EQ(fetch("GET", other).status, 200);  // GET leaves nothing in memory

  // Both now fail with a server error.
  for (const auto& x : {agent, other})
    sql("UPDATE agent_instance SET desired_artifact = NULL, served_artifact = NULL, "
        "sync = 'render_error' WHERE id = $1",
        x.id);
  // The resolution now ends in 503 for this agent, and the remembered time is sent instead,
  // without an ETag because the memory keeps none.
  auto remembered = fetch("HEAD", agent);
  EXPECT_EQ(remembered.status, 200);
  EXPECT_EQ(remembered.header("last-modified"), "Thu, 01 Jan 2004 00:00:00 GMT");
  EXPECT_EQ(remembered.header("etag"), "");
  EXPECT_EQ(fetch("GET", agent).status, 503);
  // The same failure as for the first agent, but no HEAD was answered before, so the error itself
  // comes through.
  EXPECT_EQ(fetch("HEAD", other).status, 503);

  // A refusal below 500 is never answered from memory.
  sql("UPDATE agent_instance SET approved_at = NULL WHERE id = $1", agent.id);
  // The memory still knows this agent. The 403 must win all the same, or an agent that lost its
  // approval would go on seeing success.
  EXPECT_EQ(fetch("HEAD", agent).status, 403);
}

TEST_F(TelegrafConfigInstance, QueryAndCredentialRefusals) {
  const auto agent = telegraf_agent();
  // A repeated parameter is refused instead of one of the two values being chosen.
  auto twice = fetch("GET", agent, "?host=a&host=b");
  EXPECT_EQ(twice.status, 400);
  EXPECT_TRUE(problem(twice).starts_with("invalid_query: ")) << problem(twice);
  auto none = call("GET", "/agent/v1/telegraf/config", {TELEGRAF_AGENT});
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(problem(none), "auth.unauthenticated: missing or invalid credentials");
  // An ordinary enrollment token exists in the database but is not a class token, so it does not
  // open this URL.
  const auto normal = enrollment_token();
  EXPECT_EQ(call("GET", "/agent/v1/telegraf/config", {bearer(normal.text), TELEGRAF_AGENT}).status,
            401);
  // A revoked class token, and one whose tenant is being deleted.
  const auto revoked = class_token();
  sql("UPDATE enrollment_token SET revoked_at = now() WHERE id = $1", revoked.id);
  EXPECT_EQ(call("GET", "/agent/v1/telegraf/config", {bearer(revoked.text), TELEGRAF_AGENT}).status,
            401);
  const auto cls = class_token();
  // Comes last because it affects the whole tenant, including the tokens used above.
  sql("UPDATE tenant SET state = 'deleting' WHERE id = $1", tenant_);
  // Compared after the request: a refused token must not leave an entry in the credential cache,
  // from which the HEAD fallback takes its ids.
  const auto cached = state_->credential_cache->size();
  EXPECT_EQ(call("GET", "/agent/v1/telegraf/config", {bearer(cls.text), TELEGRAF_AGENT}).status,
            401);
  EXPECT_EQ(state_->credential_cache->size(), cached);
}

// Class-token callers, told apart by `host` or by their source address
// (chosen here through X-Forwarded-For from the trusted loopback proxy).
class TelegrafConfigClass : public TelegrafConfigInstance {
 protected:
  void configure() override {
    // Lets X-Forwarded-For count for connections from loopback. Without it the tests could not
    // give callers different source addresses.
    config_.server.agent_proxy_from = {*IpNetwork::parse("127.0.0.0/8")};
  }

  td::testing::HttpReply ask(std::string_view method, const Token& t, std::string_view from,
                             std::string_view query = "",
                             const std::string& agent = TELEGRAF_AGENT) {
    std::vector<std::string> headers = {bearer(t.text), "X-Forwarded-For: " + std::string(from)};
    // An empty agent leaves the User-Agent line out, which is the case of a caller that does not
    // state its version.
    if (!agent.empty()) headers.push_back(agent);
    return call(method, "/agent/v1/telegraf/config" + std::string(query), std::move(headers));
  }

  // A member of the class with its own desired artifact, seen `seen_ago`
  // seconds ago from `address`.
  Uuid member(const Token& t, const std::string& host, const std::optional<core::Bytes>& desired,
              const std::string& address, int seen_ago, bool approved = true) {
    const auto a = telegraf_agent(host);
    // Binds a fresh agent to the class by its enrollment token. The CASE has no ELSE, so approved
    // = false sets approved_at to NULL. The fixed desired_since lets a test recognise a member's
    // own configuration by its date in 2005.
    sql("UPDATE agent_instance SET enrollment_token_id = $2, desired_artifact = $3, "
        "desired_since = '2005-01-01T00:00:00Z', last_source_ip = $4::inet, "
        "last_seen_at = now() - make_interval(secs => $5), "
        "approved_at = CASE WHEN $6 THEN approved_at END WHERE id = $1",
        a.id, t.id, desired, address, static_cast<double>(seen_ago), approved);
    return a.id;
  }

  std::string agent_state(const Uuid& id) {
    // Four words: sync state, reason or '-', served artifact or 'none', and the number of sync
    // events. "updating - none 0" is a member that was neither served nor marked.
    return value<std::string>(
        "SELECT sync::text || ' ' || coalesce(sync_reason::text, '-') || ' ' || "
        "coalesce(encode(served_artifact, 'hex'), 'none') || ' ' || (SELECT count(*) FROM "
        "agent_status_event e WHERE e.agent_instance_id = a.id AND e.field = 'sync') "
        "FROM agent_instance a WHERE id = $1",
        id);
  }
  std::string class_served(const Token& t) {
    // One "address=hash" per recorded serving, joined by commas in address order. host() drops the
    // network mask from the address, and a token without servings gives an empty string.
    return value<std::string>(
        "SELECT coalesce(string_agg(host(address) || '=' || encode(artifact, 'hex'), ',' ORDER BY "
        "address), '') FROM class_served WHERE enrollment_token_id = $1",
        t.id);
  }
  std::string class_default_hash(const Token& t, const std::string& version) {
    return value<std::string>(
        "SELECT encode(desired_artifact, 'hex') FROM class_default WHERE enrollment_token_id = $1 "
        "AND agent_version = $2",
        t.id, version);
  }
};

TEST_F(TelegrafConfigClass, TheClassDefaultIsRenderedOncePerVersion) {
  const auto t = class_token();
  auto first = ask("GET", t, "10.0.0.1");
  ASSERT_EQ(first.status, 200) << first.body;
  // The stored row is found under "1.34.0", so this is the version read from the fixture's default
  // User-Agent.
  const std::string hash = class_default_hash(t, "1.34.0");
  EXPECT_EQ(first.header("etag"), "\"" + hash + "\"");
  EXPECT_NE(first.body.find("X-Taldrin-Artifact = \"" + hash + "\""), std::string::npos)
      << first.body;
  // The caller is no known member, so its serving is kept under the token and its source address.
  EXPECT_EQ(class_served(t), "10.0.0.1=" + hash);
  const std::string since = first.header("last-modified");

  auto again = ask("HEAD", t, "10.0.0.1");
  // The address was served this artifact by the first GET, so the HEAD repeats the time that GET
  // stated.
  EXPECT_EQ(again.header("last-modified"), since);
  EXPECT_EQ(again.header("etag"), "\"" + hash + "\"");
  // Another address was not served yet: a newer time (or the same second).
  EXPECT_EQ(ask("GET", t, "10.0.0.2", "", "User-Agent: Telegraf/1.34.0").header("last-modified"),
            since);
  // Three requests from two addresses left one row: the default belongs to token and version, not
  // to the caller.
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM class_default"), 1);

  // Another version is another class default.
  ASSERT_EQ(ask("GET", t, "10.0.0.1", "", "User-Agent: Telegraf/v1.35.1").status, 200);
  // "v1.35.1" with its leading v is accepted as a version and gets a row of its own.
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM class_default"), 2);
}

TEST_F(TelegrafConfigClass, RefusalsOfClassCallers) {
  const auto t = class_token();
  struct Case {
    const char* name;
    std::string agent;
    long status;
    std::string problem;
  };
  // A missing header, another program and a word without a number end in the same refusal, since
  // the version selects which class default to render.
  const Case cases[] = {
      {"no User-Agent", "", 400, "class.version: User-Agent carries no Telegraf version"},
      {"another program", "User-Agent: curl/8.5.0", 400,
       "class.version: User-Agent carries no Telegraf version"},
      {"no version in the word", "User-Agent: Telegraf/latest", 400,
       "class.version: User-Agent carries no Telegraf version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = ask("GET", t, "10.0.0.1", "", c.agent);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(problem(reply), c.problem);
  }

  // Without any address and any host, nothing tells the caller apart.
  ClassCaller caller;
  // Loads the token's record to build a caller by hand. The double dereference first unwraps the
  // optional, so the token must exist.
  caller.token = in_tx([&](store::Tx& tx) -> store::StoreResult<store::EnrollmentToken> {
    auto found = store::find_enrollment_token_by_id(tx, tenant_, t.id);
    if (!found) return store::store_fail(std::move(found.error()));
    return **found;
  });
  http::Headers headers;
  headers.add("user-agent", "Telegraf/1.34.0");
  // The resolver is called directly because a request over a connection comes with a source
  // address, and this case needs none.
  auto unresolved = resolve_class_config_now(*state_, caller, headers, std::nullopt, std::nullopt);
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().code, "class.address");
  EXPECT_EQ(unresolved.error().detail, "no source address");

  // A tenant without a Telegraf release has nothing to serve yet.
  sql("DELETE FROM release WHERE tenant_id = $1 AND agent_kind = 'telegraf'", tenant_);
  // A missing release is answered as a 503 and not as a refusal, which leaves a HEAD poll open to
  // the fallback from memory.
  auto unreleased = ask("GET", t, "10.0.0.1");
  EXPECT_EQ(unreleased.status, 503);
  EXPECT_EQ(problem(unreleased), "config.not_rendered: no config rendered yet");
}

TEST_F(TelegrafConfigClass, AClassDefaultThatFailsToRenderStoresNothing) {
  // The layer's output option takes its password from a secret, and a class default with such an
  // option is expected to fail to render.
  write_spec({{"layers/base.toml",
               "apiVersion = \"v1\"\nkind = \"Layer\"\n[metadata]\nname = \"base\"\nowner = "
               "\"admins\"\n[spec]\nagentKind = \"telegraf\"\nselector = {}\nprecedence = 1\n"
               "[spec.instances.\"outputs.influxdb\".options]\npassword = { secretRef = \"db\" "
               "}\n"},
              {"secrets/db.toml", td::testing::secret_toml("db")}});
  // Moves the tenant's release on to revision 2, so that the request below meets the spec just
  // written.
  sql("UPDATE release SET revision_id = 2 WHERE tenant_id = $1 AND agent_kind = 'telegraf'",
      tenant_);
  const auto t = class_token();
  auto reply = ask("GET", t, "10.0.0.1");
  EXPECT_EQ(reply.status, 503);
  EXPECT_TRUE(problem(reply).starts_with("config.render_error: ")) << problem(reply);
  // The resolver commits only when it returns a resolution, so a failed render must leave neither
  // a class default nor an artifact row behind.
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM class_default"), 0);
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM artifact"), 0);
}

TEST_F(TelegrafConfigClass, AMemberNamedByHostGetsItsOwnWhereverItConnectsFrom) {
  const auto t = class_token();
  const auto own = artifact("[agent]\n# web-01\n");
  const auto web = member(t, "web-01", own, "10.9.9.9", 5);
  // Starts the member as marked ambiguous, to show that naming it by host lifts the mark.
  sql("UPDATE agent_instance SET sync = 'out_of_sync', sync_reason = 'ambiguous_address' "
      "WHERE id = $1",
      web);
  // The host is sent in upper case and must still match "web-01"; the unknown parameter must not
  // cause a refusal.
  auto reply = ask("GET", t, "10.0.0.1", "?host=WEB-01&other=1");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, "[agent]\n# web-01\n");
  EXPECT_EQ(reply.header("last-modified"), "Sat, 01 Jan 2005 00:00:00 GMT");
  // The mark is gone and no sync event was written for it; the serving is on the member's own row.
  EXPECT_EQ(agent_state(web), "updating - " + core::hex_encode(own) + " 0");
  // A serving recorded on the member must not be recorded for the address as well.
  EXPECT_EQ(class_served(t), "");

  // Pending approval: the class default, still recorded on the member.
  const auto pending = member(t, "web-02", own, "10.9.9.9", 5, /*approved=*/false);
  auto fallback = ask("GET", t, "10.0.0.1", "?host=web-02");
  ASSERT_EQ(fallback.status, 200);
  // The member's own artifact is withheld, and what it really received, the class default, is what
  // its row names.
  EXPECT_EQ(agent_state(pending), "updating - " + class_default_hash(t, "1.34.0") + " 0");

  // A host that is no valid host name counts as none: the address decides.
  ASSERT_EQ(ask("GET", t, "10.0.0.4", "?host=web%2001").status, 200);
  EXPECT_EQ(class_served(t), "10.0.0.4=" + class_default_hash(t, "1.34.0"));
  // Clears the recorded address, so that the last check sees the serving of its own request and
  // nothing else.
  sql("DELETE FROM class_served WHERE enrollment_token_id = $1", t.id);

  // A host of another class, or none, falls back to the address.
  const auto other = class_token();
  // The name exists, but under another token: a class caller must not reach a member of a
  // different class by naming it.
  member(other, "db-01", own, "10.9.9.9", 5);
  ASSERT_EQ(ask("GET", t, "10.0.0.3", "?host=db-01").status, 200);
  EXPECT_EQ(class_served(t), "10.0.0.3=" + class_default_hash(t, "1.34.0"));
}

TEST_F(TelegrafConfigClass, TheSourceAddressDecidesWhenItIsUnambiguous) {
  // Sets the heartbeat to 30 seconds, on which the span for "recent" depends: 10 × 30 s = 300 s,
  // between the 200 s and 400 s used below.
  write_spec({{"settings/telegraf.toml",
               "apiVersion = \"v1\"\nkind = \"Settings\"\n\n[metadata]\nname = \"telegraf\"\n"
               "owner = \"admins\"\n\n[spec.heartbeat]\ninterval = \"30s\"\n"}});
  const auto t = class_token();
  const auto own = artifact("[agent]\n# own\n");
  // Seen 200 s ago: within 10 heartbeats of 30 s; the other 400 s ago.
  const auto recent = member(t, "app-1", own, "10.0.0.5", 200);
  member(t, "app-2", artifact("[agent]\n# stale\n"), "10.0.0.5", 400);
  // app-2 falls outside the span, so one recent member is left behind the address and its own
  // configuration is served.
  auto reply = ask("GET", t, "10.0.0.5");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, "[agent]\n# own\n");
  // Recorded for the address, not on the member.
  EXPECT_EQ(class_served(t), "10.0.0.5=" + core::hex_encode(own));
  // The match rests on the address, so the member's row keeps "none" as its served artifact.
  EXPECT_EQ(agent_state(recent), "updating - none 0");
}

TEST_F(TelegrafConfigClass, AnAmbiguousAddressGetsTheDefaultAndMarksTheMembers) {
  const auto t = class_token();
  // Asked from an address without members, so the default's hash is known before a member that
  // desires it is set up.
  ASSERT_EQ(ask("GET", t, "10.0.0.9").status, 200);  // renders the default
  const std::string def = class_default_hash(t, "1.34.0");
  const auto one = member(t, "m-1", artifact("[agent]\n# 1\n"), "10.0.0.7", 10);
  // Not approved, yet it counts towards the ambiguity and is marked like the approved one.
  const auto two = member(t, "m-2", artifact("[agent]\n# 2\n"), "10.0.0.7", 20, false);
  std::optional<core::Bytes> def_bytes = *core::hex_decode(def);
  // Desires exactly the class default, so what the shared address is given is already right for
  // it, and it must stay unmarked.
  const auto three = member(t, "m-3", def_bytes, "10.0.0.7", 30);
  // The second round checks that marking is not repeated: the event counts below stay at 1.
  for (int i = 0; i < 2; ++i) {
    auto reply = ask("GET", t, "10.0.0.7");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("etag"), "\"" + def + "\"");
  }
  EXPECT_EQ(agent_state(one), "out_of_sync ambiguous_address none 1");
  EXPECT_EQ(agent_state(two), "out_of_sync ambiguous_address none 1");
  // Recent and behind the same address, but without a configuration of its own that differs from
  // the default.
  EXPECT_EQ(agent_state(three), "updating - none 0");
  // The event keeps the reason and the address, from which an operator can find the members that
  // share it.
  EXPECT_EQ(value<std::string>("SELECT detail::text FROM agent_status_event WHERE "
                               "agent_instance_id = $1",
                               one),
            R"({"reason":"ambiguous_address","address":"10.0.0.7"})");
  // Named by host, the member is unambiguous again.
  ASSERT_EQ(ask("HEAD", t, "10.0.0.7", "?host=m-1").status, 200);
  // The HEAD lifts the mark but serves no content, so "none" stays, and the count of 1 shows that
  // lifting adds no event.
  EXPECT_EQ(agent_state(one), "updating - none 1");
}

TEST_F(TelegrafConfigClass, HeadFallbackKnowsClassMembersByTheirKey) {
  const auto t = class_token();
  // No member is called edge-1, so the class default is answered; the memory key is built from the
  // given name all the same.
  auto first = ask("HEAD", t, "10.0.0.1", "?host=edge-1");
  ASSERT_EQ(first.status, 200);
  // Records the serving for 10.0.0.1. Until then a HEAD states the current time, which would not
  // match the remembered one.
  ASSERT_EQ(ask("GET", t, "10.0.0.1", "?host=edge-1").status, 200);
  // Now that the default counts as served, the header and the memory hold the same time, and the
  // two can be compared below.
  const auto since = ask("HEAD", t, "10.0.0.1", "?host=edge-1").header("last-modified");
  // The class default can no longer be had.
  sql("DELETE FROM class_default WHERE enrollment_token_id = $1", t.id);
  sql("DELETE FROM release WHERE tenant_id = $1 AND agent_kind = 'telegraf'", tenant_);
  // Another address and another spelling give the same key, since the host is lowered first and
  // the address is left out when a host is given.
  auto remembered = ask("HEAD", t, "10.0.0.2", "?host=Edge-1");
  EXPECT_EQ(remembered.status, 200);
  EXPECT_EQ(remembered.header("last-modified"), since);
  // edge-2 was never answered, and the caller without a host is keyed by its address, so neither
  // finds an entry.
  EXPECT_EQ(ask("HEAD", t, "10.0.0.1", "?host=edge-2").status, 503);
  EXPECT_EQ(ask("HEAD", t, "10.0.0.1").status, 503);
}

using td::testing::DatabaseOutage;
using td::testing::ReplicaLoops;

// Tries a condition every 20 ms for up to 30 seconds, for effects that reach the cache from
// another thread. The condition is tested before the deadline, so one that already holds returns
// at once.
template <class F>
bool eventually(F&& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The database goes away: the notification session is lost and announces
// that anything may have changed. HEAD polls answered before keep their
// Last-Modified; a credential revoked before the outage gets the failure.
TEST_F(TelegrafConfigClass, HeadPollsKeepTheirLastAnswerWhileTheDatabaseIsGone) {
  // Lives until the end of the test, so it runs before, during and after the outage in the inner
  // block.
  ReplicaLoops loops(state_);
  auto& cache = *state_->credential_cache;
  const auto a = artifact(CONFIG);
  const auto kept = telegraf_agent();
  const auto deleted = telegraf_agent();
  for (const auto* agent : {&kept, &deleted})
    sql("UPDATE agent_instance SET desired_artifact = $2, served_artifact = $2, "
        "desired_since = '2001-02-03T04:05:06Z' WHERE id = $1",
        agent->id, a);
  const auto member = class_token();
  const auto revoked = class_token();
  const std::string remembered = "Sat, 03 Feb 2001 04:05:06 GMT";
  // These four HEADs give every caller a cached credential and a remembered time. Failures of the
  // revoked ones later are thus due to the revocation and not to an empty memory.
  ASSERT_EQ(fetch("HEAD", kept).header("last-modified"), remembered);
  ASSERT_EQ(fetch("HEAD", deleted).status, 200);
  const auto member_since = ask("HEAD", member, "10.0.0.1", "?host=edge-1").header("last-modified");
  // An empty header here would let the comparison during the outage pass without proving anything.
  ASSERT_NE(member_since, "");
  ASSERT_EQ(ask("HEAD", revoked, "10.0.0.1", "?host=edge-1").status, 200);

  // Revoked while the database is up: every replica is told, as the
  // management routes tell them.
  in_tx([&](store::Tx& tx) { return store::delete_agent_instance(tx, tenant_, deleted.id); });
  // The revocation and its notice share one transaction, so replicas are told about it only if it
  // took effect.
  in_tx([&](store::Tx& tx) -> store::StoreResult<bool> {
    if (auto done = store::set_enrollment_token_revoked(tx, tenant_, revoked.id); !done)
      return std::unexpected(std::move(done.error()));
    if (auto told = store::notify_credential_revoked(tx, revoked.id); !told)
      return std::unexpected(std::move(told.error()));
    return true;
  });
  // Notices arrive with a delay. If the outage began before they did, the cache would still know
  // both credentials and the fallback would answer for them.
  ASSERT_TRUE(eventually([&] {
    return !cache.last_known(core::sha256(deleted.credential)) &&
           !cache.last_known(core::sha256(revoked.text));
  }));

  {
    // The outage lasts as long as this block; leaving it brings the database back.
    DatabaseOutage outage(db_.name);
    // The lost session's announcement reached the cache: nothing is
    // trusted for authentication, but what was known stays known.
    ASSERT_TRUE(eventually([&] { return !cache.peek(core::sha256(kept.credential)); }));
    // The two lookups differ here: peek has nothing to authenticate with, while last_known still
    // gives the ids the fallback needs.
    ASSERT_TRUE(cache.last_known(core::sha256(kept.credential)));
    // Asked twice, since an answer from memory must not use up the entry.
    for (int i = 0; i < 2; ++i) {
      auto head = fetch("HEAD", kept);
      EXPECT_EQ(head.status, 200);
      EXPECT_EQ(head.header("last-modified"), remembered);
      // The member is known by its name, so the changed address and capital letter must not
      // matter.
      auto by_member = ask("HEAD", member, "10.0.0.2", "?host=Edge-1");
      EXPECT_EQ(by_member.status, 200);
      EXPECT_EQ(by_member.header("last-modified"), member_since);
    }
    // The requests are sent while the table is built, all of them within the outage. The edge-2
    // row has a known credential but no remembered time; the first two have a time but no known
    // credential.
    const std::pair<const char*, td::testing::HttpReply> refused[] = {
        {"deleted instance", fetch("HEAD", deleted)},
        {"revoked class token", ask("HEAD", revoked, "10.0.0.1", "?host=edge-1")},
        {"member never answered", ask("HEAD", member, "10.0.0.1", "?host=edge-2")},
        {"GET is not answered from memory", fetch("GET", kept)},
    };
    for (const auto& [name, reply] : refused) {
      SCOPED_TRACE(name);
      // Any server error will do: what counts is that no 200 from memory is given.
      EXPECT_GE(reply.status, 500);
      EXPECT_LE(reply.status, 599);
    }
  }

  // Back: the credential is confirmed again before it is trusted.
  ASSERT_TRUE(eventually([&] { return fetch("HEAD", kept).status == 200 &&
                                      cache.peek(core::sha256(kept.credential)).has_value(); }));
  // With the database back, the same callers get a definite 401 in place of a server error.
  EXPECT_EQ(fetch("HEAD", deleted).status, 401);
  EXPECT_EQ(ask("HEAD", revoked, "10.0.0.1", "?host=edge-1").status, 401);
}

// A credential that the database refuses is not answered from memory
// later, even when its revocation was never announced to this replica.
TEST_F(TelegrafConfigInstance, ARefusedCredentialIsForgottenForTheFallback) {
  const auto agent = telegraf_agent();
  sql("UPDATE agent_instance SET desired_artifact = $2, served_artifact = $2, "
      "desired_since = '2001-02-03T04:05:06Z' WHERE id = $1",
      agent.id, artifact(CONFIG));
  // Fills the cache and the memory, without which the check at the end would hold from the start.
  ASSERT_EQ(fetch("HEAD", agent).status, 200);
  // Announces that anything may have changed, so the cached entry no longer authenticates and the
  // next request has to ask the database.
  apply_cache_payload(*state_->credential_cache, "*");
  // Changed behind this replica's back.
  sql("UPDATE agent_instance SET credential_hash = $2 WHERE id = $1", agent.id,
      credential_digest(generate_agent_credential(core::AgentKind::telegraf)));
  // The digest in the row no longer matches, so the database refuses the credential; a 401 is
  // below 500 and does not reach the fallback.
  EXPECT_EQ(fetch("HEAD", agent).status, 401);
  // With the entry gone there is no owner id to build a key from, so a later outage cannot bring
  // the remembered time back.
  EXPECT_FALSE(state_->credential_cache->last_known(core::sha256(agent.credential)));
}

// A class token revoked behind this replica's back (the notice lost) is
// refused by the database and then not answered from memory either.
TEST_F(TelegrafConfigClass, ARevokedClassTokenIsForgottenForTheFallback) {
  const auto token = class_token();
  ASSERT_EQ(ask("HEAD", token, "10.0.0.1", "?host=edge-1").status, 200);
  // Without this the cached entry could authenticate the token, and the revocation below would go
  // unseen.
  apply_cache_payload(*state_->credential_cache, "*");
  sql("UPDATE enrollment_token SET revoked_at = now() WHERE id = $1", token.id);
  EXPECT_EQ(ask("HEAD", token, "10.0.0.1", "?host=edge-1").status, 401);
  // The remembered time for edge-1 may remain, but no credential leads to it through this token
  // any more.
  EXPECT_FALSE(state_->credential_cache->last_known(core::sha256(token.text)));
}

}  // namespace
}  // namespace td::api::agent::telegraf
