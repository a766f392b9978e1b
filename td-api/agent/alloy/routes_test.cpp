// The Alloy endpoints served by the agent application, spoken to over HTTP
// as an Alloy collector speaks: JSON enrollment, then binary messages of
// the remote-configuration service built field by field.

#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/json.hpp>

#include "td-alloy-syntax/parse.hpp"
#include "td-alloy/proto.hpp"
#include "td-api/agent/alloy/get_config.hpp"
#include "td-api/agent/credentials.hpp"
#include "td-core/encoding.hpp"
#include "td-store/agents.hpp"
#include "td-store/agents_sessions.hpp"
#include "td-store/artifacts.hpp"
#include "testing/alloy_wire.hpp"
#include "testing/gzip.hpp"
#include "testing/store_agents.hpp"
#include "testing/tenant_app.hpp"

namespace td::api::agent::alloy {
namespace {

using core::Uuid;
using td::testing::HttpReply;

// Protobuf's base-128 integer: seven bits a byte, lowest group first, with the top bit set while
// more bytes follow. 300 becomes ac 02: the low seven bits 2c with the top bit added, then the
// remaining 2. Zero skips the loop and still gives one byte, 00.
std::string varint(std::uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}
// A length-delimited field. The tag holds the field number shifted left by three, plus wire type
// 2, then come the length and the bytes: bytes_field(1, "ab") is 0a 02 61 62. Nested messages are
// made by passing encoded fields as the value of an outer one.
std::string bytes_field(std::uint32_t number, std::string_view value) {
  return varint((number << 3) | 2) + varint(value.size()) + std::string(value);
}
// Wire type 0 adds nothing to the shifted field number, so varint_field(1, 3) is 08 03.
std::string varint_field(std::uint32_t number, std::uint64_t value) {
  return varint(number << 3) + varint(value);
}
// One entry of a protobuf map, which on the wire is a nested message with the key in field 1 and
// the value in field 2. Several attributes are sent by concatenating several such fields, as the
// registration test does.
std::string attribute(std::string_view k, std::string_view v) {
  return bytes_field(2, bytes_field(1, k) + bytes_field(2, v));
}
// The collector's effective configuration: a map nested inside field 6 with the single key "main",
// whose value carries the body. The tests send it as proof that the configuration named by the
// hash in field 3 was loaded.
std::string loaded_config(std::string_view body) {
  return bytes_field(6, bytes_field(1, bytes_field(1, bytes_field(1, "main") +
                                                          bytes_field(2, bytes_field(1, body)))));
}
// A status in field 5 with code 3, which the server takes as FAILED, and the collector's error
// text beside it.
std::string failed_status(std::string_view message) {
  return bytes_field(5, varint_field(1, 3) + bytes_field(2, message));
}
// The same status field with code 1, taken as APPLIED, and no message.
std::string applied_status() { return bytes_field(5, varint_field(1, 1)); }

using td::testing::gzip;

// The decoded GetConfig response. Protobuf leaves fields at their default value out of the
// message, so a field missing from the answer keeps the initial value here: empty text, or false
// for not_modified.
struct ConfigAnswer {
  std::string content;
  std::string hash;
  bool not_modified = false;
};

// Picks the three response fields out by number and ignores the rest. A body that does not decode
// throws, because a function that returns a value cannot use the ASSERT macros; GoogleTest then
// reports the exception as a failure of the running test.
ConfigAnswer read_answer(const HttpReply& reply) {
  auto fields = td::alloy::decode_collector_proto_message(reply.body);
  if (!fields) throw std::runtime_error("answer does not decode: " + fields.error());
  ConfigAnswer out;
  for (const auto& f : *fields) {
    if (f.number == 1) out.content = std::string(f.bytes);
    if (f.number == 2) out.hash = std::string(f.bytes);
    if (f.number == 3) out.not_modified = f.value != 0;
  }
  return out;
}

struct Enrolled {
  std::string id;     // the external id Alloy sends as its collector id
  std::string token;  // tdy_…
  // Primary key of the agent_instance row, which the SQL of the tests uses. It is looked up by the
  // external id above and is not part of the enrollment answer that the helper reads.
  Uuid instance;
};

// The default desired configuration. Its token placeholder is replaced when it is served:
// GetConfigServesThenAnswersNotModified finds the instance's own bearer token in its place.
constexpr std::string_view ARTIFACT =
    "prometheus.remote_write \"default\" {\n\tendpoint {\n\t\turl = \"https://sink\"\n"
    "\t\tbearer_token = \"@{taldrin/token}\"\n\t}\n}\n";

// Values that differ from the defaults, so that the enrollment answer shows where they came from:
// the interval becomes "2m" instead of "1m", and the last two lines become two command-line flags.
constexpr std::string_view SETTINGS_TEXT =
    "apiVersion = \"v1\"\nkind = \"Settings\"\n[metadata]\nname = \"alloy\"\nowner = "
    "\"platform\"\n[spec]\npollInterval = \"2m\"\nstabilityLevel = \"public-preview\"\n"
    "communityComponents = true\n";

// Serves the agent application in process for a test tenant. Tests act over HTTP as a collector
// would and then read the database to see what was recorded. The usual order is enroll(), which
// yields the token and the row id, then desire(), then call("GetConfig", ...). Without desire() a
// poll has nothing to serve and ends in 503.
class AlloyRoutes : public td::testing::TenantAppTest {
 protected:
  // The URL is set before the tenant starts, and the agent application is built last because it
  // takes the state_ of the started tenant. The two slashes at the end of the URL are deliberate:
  // the enrollment test expects them gone from the address it is given.
  void SetUp() override {
    TenantAppTest::SetUp();
    config_.server.agent_url = "https://agents.example:8444//";
    start_tenant();
    agents_.emplace(td::testing::served_agent_app(state_));
  }

  // Reads a single value in a platform-scoped transaction, so a lookup need not name the tenant. A
  // database error is thrown and ends the test. Queries whose result may be null coalesce it to a
  // marker such as '(none)' themselves.
  template <class T, class... A>
  T value(std::string_view statement, const A&... args) {
    auto r = store::transact(*pool_, store::TxScope::platform(),
                             [&](store::Tx& tx) { return tx.query_value<T>(statement, args...); });
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  }

  // Inserts an enrollment token directly and returns its clear text, which the row does not hold:
  // it has the digest instead. The name takes eight characters after the four-character prefix to
  // tell the tokens of one test apart. With requires_approval the enrollment is answered 202 and
  // the instance stays pending.
  std::string enrollment_token(bool requires_approval = false) {
    const std::string text = generate_enrollment_token();
    sql("INSERT INTO enrollment_token (id, tenant_id, name, agent_kind, token_prefix, token_hash, "
        "requires_approval) VALUES ($1, $2, $3, 'alloy'::agent_kind, 'tdn_', $4, $5)",
        Uuid::v7(), tenant_, "token-" + text.substr(4, 8), credential_digest(text),
        requires_approval);
    return text;
  }

  // Returns the reply whatever its status is, so that refusals can be examined by the caller.
  HttpReply post(std::string_view path, std::string body, std::vector<std::string> headers) {
    return td::testing::http_fetch(
        agents_->url(path),
        {.method = "POST", .headers = std::move(headers), .body = std::move(body)});
  }

  // An empty token leaves the Authorization header out altogether.
  // EnrollmentBodyIsJudgedBeforeTheToken relies on this to send a body with no credential.
  HttpReply enroll_reply(const std::string& token, std::string body,
                         std::vector<std::string> headers = {}) {
    headers.push_back("Content-Type: application/json");
    if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
    return post("/agent/v1/alloy/enroll", std::move(body), std::move(headers));
  }

  // Enrolls with a fresh token and throws unless the server accepted it, so later steps can rely
  // on the result. Both 201 and 202 count as accepted, the second for an instance that awaits
  // approval. The host name is pasted into the JSON without escaping and must therefore be plain
  // text. Tests with several instances give each its own host name.
  Enrolled enroll(bool requires_approval = false, std::string_view host = "alloy-1") {
    auto reply = enroll_reply(enrollment_token(requires_approval),
                              R"({"hostname":")" + std::string(host) + R"("})");
    if (reply.status != 201 && reply.status != 202)
      throw std::runtime_error("enroll: " + reply.body);
    auto answer = boost::json::parse(reply.body);
    if (!answer.is_object()) throw std::runtime_error("enroll answer: " + reply.body);
    const std::string id(answer.at("instance_id").as_string());
    return {id, std::string(answer.at("token").as_string()),
            value<Uuid>("SELECT id FROM agent_instance WHERE external_id = $1", id)};
  }

  // Sends one remote-configuration call with the message bytes as the body. The body is a
  // std::string and may hold zero bytes, but one written as a plain string literal would end at
  // its first zero byte.
  HttpReply call(std::string_view method, const std::string& token, std::string body,
                 std::string content_type = "application/proto",
                 std::vector<std::string> headers = {}) {
    // An empty value makes the client leave the header out.
    headers.push_back(content_type.empty() ? "Content-Type:" : "Content-Type: " + content_type);
    if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
    return post("/agent/v1/alloy/collector.v1.CollectorService/" + std::string(method),
                std::move(body), std::move(headers));
  }

  // Stores the artifact and makes it the instance's desired one.
  std::string desire(const Enrolled& e, std::string_view content = ARTIFACT,
                     std::vector<std::string> secrets = {}) {
    // The transaction returns the artifact's hash once the text is stored, and the update below
    // then points the instance at it. The column takes raw bytes while the protocol uses text,
    // hence the lower-case hex string that is returned, 64 digits long. The secrets argument lists
    // the references used in the text, such as "db@v1"; the tests with a secret placeholder pass
    // both.
    auto r = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
      return store::insert_artifact(tx, tenant_, core::AgentKind::alloy, content, secrets);
    });
    if (!r) throw std::runtime_error(r.error().message);
    core::Bytes hash(r->begin(), r->end());
    sql("UPDATE agent_instance SET desired_artifact = $2 WHERE id = $1", e.instance, hash);
    return core::hex_encode(hash);
  }

  std::string facts(const Enrolled& e) {
    return value<std::string>(
        "SELECT coalesce(facts -> 'alloy', 'null')::text FROM agent_instance "
        "WHERE id = $1",
        e.instance);
  }
  // The ->> operator gives SQL null for a missing member and for a JSON null alike, so both read
  // as '(none)'. Tests that must tell the two apart ask for jsonb_typeof instead.
  std::string alloy_fact(const Enrolled& e, std::string_view member) {
    return value<std::string>(
        "SELECT coalesce(facts -> 'alloy' ->> $2, '(none)') FROM agent_instance WHERE id = $1",
        e.instance, std::string(member));
  }
  // Counts the entries that reports of failed loads leave in the instance's log. Comparing the
  // count before and after a repeated report shows that it was logged once.
  std::int64_t log_entries(const Enrolled& e) {
    return value<std::int64_t>(
        "SELECT count(*) FROM agent_log_entry WHERE agent_instance_id = $1 AND source = "
        "'remotecfg'",
        e.instance);
  }

  // A tap served to the instance itself, queued until its next poll.
  Uuid tap(const Enrolled& e, std::string_view body) {
    // The row needs an existing user as its creator, so the tenant's admin stands in for whoever
    // opens the tap. The expiry lies an hour ahead, which keeps the session claimable for the
    // whole test. The returned id matters to callers because it becomes part of the served hash.
    const auto user = tenant_caller("admin").user;
    auto r = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
      store::NewAgentSession session;
      session.agent_instance_id = e.instance;
      session.body = boost::json::parse(body);
      session.created_by = user;
      session.expires_at = core::now() + std::chrono::hours(1);
      return store::insert_agent_session(tx, tenant_, session);
    });
    if (!r) throw std::runtime_error(r.error().message);
    return r->id;
  }

  // taldrin_agent_reports_total of Alloy agents in this process.
  long polls_counted() const {
    // Reads the counter out of the rendered metrics text. The search string ends with the blank
    // that separates labels from value, so the number starts right behind the match. A series that
    // is not there yet counts as 0. The counter belongs to the process, so callers compare two
    // readings rather than expect an absolute figure.
    const std::string text = state_->metrics.render();
    const std::string series = R"(taldrin_agent_reports_total{kind="alloy"} )";
    const auto at = text.find(series);
    if (at == std::string::npos) return 0;
    return std::stol(text.substr(at + series.size()));
  }

  // The artifact recorded as last served, in the same hex form that desire() returns, or 'none'
  // while there is none.
  std::string served_artifact(const Enrolled& e) {
    return value<std::string>(
        "SELECT coalesce(encode(served_artifact, 'hex'), 'none') FROM agent_instance WHERE id = $1",
        e.instance);
  }

  // Optional because the server can be built only after SetUp() has a started tenant; it is empty
  // until then.
  std::optional<td::testing::InProcessServer> agents_;
};

// The whole answer to an unchanged poll: the hash in field 2, then 18 01, which is field 3 with
// the value 1. The content field is absent, not empty.
std::string encode_expected_not_modified(const std::string& hash) {
  return bytes_field(2, hash) + "\x18\x01";
}

// Expected error body, compared as text, so the order of the members and the lack of blanks count.
// The message is not escaped and must hold no quotes or backslashes.
std::string connect_error(std::string_view code, std::string_view message) {
  return R"({"code":")" + std::string(code) + R"(","message":")" + std::string(message) + R"("})";
}

// Checks the complete enrollment answer for a Linux host with settings in place. The settings are
// written before the request, since the interval and the flags of the answer come from them.
TEST_F(AlloyRoutes, EnrollmentAnswersWhatTheHostNeeds) {
  write_spec({{"settings/alloy.toml", std::string(SETTINGS_TEXT)}});
  auto reply = enroll_reply(enrollment_token(),
                            R"({"hostname":"web-1","os":"linux","arch":"x86_64","beyla":true,)"
                            R"("ca_file":"/etc/ca.pem","alloy_version":"v1.5.0"})");
  ASSERT_EQ(reply.status, 201) << reply.body;
  auto answer = boost::json::parse(reply.body).as_object();
  const std::string id(answer.at("instance_id").as_string());
  const std::string token(answer.at("token").as_string());
  EXPECT_TRUE(token.starts_with("tdy_"));
  // Both slashes at the end of the configured agent URL are dropped before the path is added.
  EXPECT_EQ(answer.at("url"), "https://agents.example:8444/agent/v1/alloy");
  EXPECT_EQ(answer.at("poll_interval"), "2m");
  EXPECT_EQ(answer.at("assurance"), "low");
  EXPECT_EQ(answer.at("pending_approval"), false);
  EXPECT_EQ(answer.at("flags"), boost::json::parse(R"(["--stability.level=public-preview",)"
                                                   R"("--feature.community-components.enabled"])"));
  // The bootstrap file is compared in full because the host writes it as it stands. The interval
  // "2m" appears here in seconds, as "120s", and the tls_config block is there because the request
  // named a ca_file.
  EXPECT_EQ(
      answer.at("bootstrap").as_string(),
      "// Written by Taldrin enrollment. Alloy fetches its config from Taldrin;\n"
      "// nothing else belongs in this file. Readable only by administrators and the "
      "service account.\n\nremotecfg {\n\turl = \"https://agents.example:8444/agent/v1/alloy\"\n"
      "\tid = \"" +
          id +
          "\"\n\tname = \"web-1\"\n\tpoll_frequency = \"120s\"\n"
          "\tbearer_token = \"" +
          token +
          "\"\n\n\ttls_config {\n\t\tca_file = \"/etc/ca.pem\"\n"
          "\t}\n}\n");
  EXPECT_EQ(
      answer.at("default_env").as_string(),
      "CONFIG_FILE=\"/etc/alloy/taldrin.alloy\"\nCUSTOM_ARGS=\"--stability.level=public-preview "
      "--feature.community-components.enabled\"\n");
  EXPECT_NE(answer.at("drop_in").as_string().find("LimitMEMLOCK=infinity\n"), std::string::npos);
  // The facts keep four of the six members sent: ca_file and alloy_version are not among them. The
  // order is that of jsonb, which sorts keys by length first: os, arch, beyla, hostname.
  EXPECT_EQ(value<std::string>("SELECT facts::text FROM agent_instance WHERE external_id = $1", id),
            R"({"os": "linux", "arch": "x86_64", "beyla": true, "hostname": "web-1"})");
  // The beyla choice is also kept as a label on the host that the instance is linked to, not just
  // in the instance's own facts.
  EXPECT_EQ(value<std::string>("SELECT labels ->> 'alloy.beyla' FROM host h JOIN agent_instance a "
                               "ON a.host_id = h.id WHERE a.external_id = $1",
                               id),
            "true");
}

// Covers what changes the form of the answer: the operating system, the Accept header and whether
// the token asks for approval. No settings are written, so the defaults of one minute and the
// generally-available stability level apply.
TEST_F(AlloyRoutes, EnrollmentFormsByHostAndAcceptHeader) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> headers;
    bool requires_approval;
    int status;
    // Whether the answer is expected to be the bare bootstrap text instead of a JSON object.
    bool plain;
  };
  // The near misses carry the rules. The operating system is compared without regard to case but
  // as a whole word, so "WINDOWS" counts and "windows10" does not. text/plain is honoured when it
  // stands second in the list, while a value with a non-ASCII byte falls back to JSON. Pending
  // enrollments take either form and differ in the status 202.
  const std::vector<Case> cases = {
      {"windows in capitals",
       R"({"hostname":"w1","os":"WINDOWS","beyla":true})",
       {},
       false,
       201,
       false},
      {"windows10 is not windows", R"({"hostname":"w2","os":"windows10"})", {}, false, 201, false},
      {"plain text listed second",
       R"({"hostname":"p1"})",
       {"Accept: application/json, text/plain"},
       false,
       201,
       true},
      {"non-ASCII accept gets JSON",
       R"({"hostname":"p2"})",
       {"Accept: text/plain\xc3\xa9"},
       false,
       201,
       false},
      {"pending in JSON", R"({"hostname":"q1"})", {}, true, 202, false},
      {"pending in plain text", R"({"hostname":"q2"})", {"Accept: text/plain"}, true, 202, true},
  };
  for (const auto& c : cases) {
    auto reply = enroll_reply(enrollment_token(c.requires_approval), c.body, c.headers);
    ASSERT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    if (c.plain) {
      EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8") << c.name;
      EXPECT_TRUE(reply.body.starts_with("// Written by Taldrin enrollment.")) << c.name;
      // One minute is written as "60s", and the token follows on the next line. These requests
      // name no ca_file, so the check below expects no tls_config block.
      EXPECT_NE(reply.body.find("\tpoll_frequency = \"60s\"\n\tbearer_token = \"tdy_"),
                std::string::npos)
          << c.name;
      EXPECT_EQ(reply.body.find("tls_config"), std::string::npos) << c.name;
      continue;
    }
    auto answer = boost::json::parse(reply.body).as_object();
    EXPECT_EQ(answer.at("pending_approval"), c.requires_approval) << c.name;
    EXPECT_EQ(answer.at("poll_interval"), "1m") << c.name;
    EXPECT_EQ(answer.at("flags"),
              boost::json::parse(R"(["--stability.level=generally-available"])"));
    // Picks out the first case by the start of its name. "windows10 is not windows" does not match
    // because a digit follows the word, so renaming a case can change what is expected of it.
    const bool windows = std::string_view(c.name).starts_with("windows in");
    // A Windows host gets neither an environment file nor a service drop-in: both members are
    // present but empty. For the other hosts both hold text.
    EXPECT_EQ(answer.at("default_env").as_string().empty(), windows) << c.name;
    EXPECT_EQ(answer.at("drop_in").as_string().empty(), windows) << c.name;
    EXPECT_EQ(answer.at("drop_in").as_string().find("AmbientCapabilities"), std::string::npos);
    if (windows) {
      const std::string id(answer.at("instance_id").as_string());
      // The request asked for beyla, yet the stored fact is false: on Windows the wish is not
      // taken over.
      EXPECT_EQ(value<std::string>("SELECT (facts -> 'beyla')::text FROM agent_instance WHERE "
                                   "external_id = $1",
                                   id),
                "false");
    }
  }
}

// The two bodies are sent with no credential and still get 400: one lacks the hostname, the other
// has a member the endpoint does not know. Only a body that passes this check reaches the token,
// where the unknown token then gives 401.
TEST_F(AlloyRoutes, EnrollmentBodyIsJudgedBeforeTheToken) {
  for (const std::string body : {R"({"os":"linux"})", R"({"hostname":"a","version":"1"})"}) {
    auto reply = enroll_reply("", body);
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_EQ(boost::json::parse(reply.body).at("code"), "invalid_body") << reply.body;
  }
  auto unauthenticated = enroll_reply("tdn_nope", R"({"hostname":"a"})");
  EXPECT_EQ(unauthenticated.status, 401);
  EXPECT_EQ(boost::json::parse(unauthenticated.body).at("code"), "auth.unauthenticated");
}

TEST_F(AlloyRoutes, RegistrationRecordsTheCollector) {
  auto e = enroll(/*requires_approval=*/true);  // pending instances register too
  // Puts older facts in place so that the merge shows: registration must replace "os" and leave
  // the unrelated "x" alone.
  sql("UPDATE agent_instance SET facts = jsonb_set(facts, '{alloy}', '{\"os\":\"old\",\"x\":1}') "
      "WHERE id = $1",
      e.instance);
  const std::string body = bytes_field(1, e.id) + attribute("collector.version", "v1.5.1") +
                           attribute("collector.os", "linux") + bytes_field(3, "alloy-1");
  // The media type application/protobuf is accepted as well, though the answer is labelled
  // application/proto. An empty body is a valid protobuf message with no fields set, so it is the
  // complete successful answer.
  auto reply = call("RegisterCollector", e.token, body, "application/protobuf");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(reply.header("content-type"), "application/proto");
  EXPECT_EQ(reply.header("cache-control"), "no-store");
  EXPECT_EQ(alloy_fact(e, "os"), "linux");
  EXPECT_EQ(alloy_fact(e, "x"), "1");
  // The trailing Z marks the recorded time as UTC.
  const std::string registered = alloy_fact(e, "registered_at");
  EXPECT_TRUE(registered.ends_with("Z")) << registered;
  EXPECT_EQ(value<std::string>("SELECT coalesce(version_raw, '') FROM agent_instance WHERE id = $1",
                               e.instance),
            "v1.5.1");

  // Without "collector.os" the stored one is replaced by null.
  ASSERT_EQ(call("RegisterCollector", e.token, bytes_field(1, e.id)).status, 200);
  // Asks for the JSON type because alloy_fact() would read '(none)' for a null and for a missing
  // member alike.
  EXPECT_EQ(value<std::string>("SELECT jsonb_typeof(facts -> 'alloy' -> 'os') FROM agent_instance "
                               "WHERE id = $1",
                               e.instance),
            "null");

  // The id in an unregister message is not compared with the caller's, unlike in
  // RegisterCollector. The token decides which instance is marked, and the earlier registration
  // time stays beside the new mark.
  auto unregistered = call("UnregisterCollector", e.token, bytes_field(1, "someone-else"));
  ASSERT_EQ(unregistered.status, 200) << unregistered.body;
  EXPECT_EQ(unregistered.body, "");
  EXPECT_NE(alloy_fact(e, "unregistered_at"), "(none)");
  EXPECT_NE(alloy_fact(e, "registered_at"), "(none)");
}

// Sends refused calls of the three methods and compares the JSON error text exactly. Although the
// calls speak binary protobuf, refusals come back as application/json, and after the whole table
// nothing may have been recorded for the instance.
TEST_F(AlloyRoutes, ServiceRefusalsAreConnectErrors) {
  auto e = enroll();
  const std::string media =
      "remotecfg.media_type: the Connect binary codec (application/proto) is expected";
  struct Case {
    const char* name;
    std::string method;
    std::string token;
    std::string content_type;
    std::string body;
    int status;
    std::string answer;
  };
  // The order of the checks shows in the cases. A missing credential with a wrong media type gives
  // 401, so the credential is judged before the type. The byte 0b is field 1 with wire type 3,
  // which is refused. 0a 05 announces five bytes where two follow; its literal is split before
  // "ab" because both letters would otherwise be read as part of the hex escape. 08 01 sends the
  // id as a number where a string is expected.
  const std::vector<Case> cases = {
      {"wrong id", "RegisterCollector", e.token, "application/proto", bytes_field(1, "other"), 400,
       connect_error("invalid_argument",
                     "remotecfg.id: remotecfg id other is not this "
                     "instance's (" +
                         e.id + "); enroll again")},
      {"empty id", "RegisterCollector", e.token, "application/proto", "", 400,
       connect_error("invalid_argument", "remotecfg.id: remotecfg id  is not this instance's (" +
                                             e.id + "); enroll again")},
      {"JSON codec", "RegisterCollector", e.token, "application/json", "{}", 415,
       connect_error("internal", media)},
      {"capital letters", "GetConfig", e.token, "Application/Proto", "", 415,
       connect_error("internal", media)},
      {"16 bytes", "UnregisterCollector", e.token, "application/prot", "", 415,
       connect_error("internal", media)},
      {"no content type", "GetConfig", e.token, "", "", 415, connect_error("internal", media)},
      {"no credential, wrong type", "GetConfig", "", "application/json", "", 401,
       connect_error("unauthenticated", "auth.unauthenticated: missing or invalid credentials")},
      {"vector credential", "RegisterCollector", "tdv_abc", "application/proto", "", 401,
       connect_error("unauthenticated", "auth.unauthenticated: missing or invalid credentials")},
      {"wire type 3", "RegisterCollector", e.token, "application/proto",
       bytes_field(1, e.id) + "\x0b", 400,
       connect_error("invalid_argument", "remotecfg.invalid: wire type 3")},
      {"bad GetConfig", "GetConfig", e.token, "application/proto", std::string("\x0a\x05") + "ab",
       400, connect_error("invalid_argument", "remotecfg.invalid: truncated field")},
      {"bad unregister", "UnregisterCollector", e.token, "application/proto", "\x08\x01", 400,
       connect_error("invalid_argument", "remotecfg.invalid: expected a string")},
  };
  for (const auto& c : cases) {
    auto reply = call(c.method, c.token, c.body, c.content_type);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.header("content-type"), "application/json") << c.name;
    EXPECT_EQ(reply.body, c.answer) << c.name;
  }
  // None of the refused calls left a mark, including those that came with the instance's valid
  // token.
  EXPECT_EQ(alloy_fact(e, "registered_at"), "(none)");
  EXPECT_EQ(alloy_fact(e, "unregistered_at"), "(none)");
}

// Follows one collector through its first polls: nothing rendered, the full configuration, then
// the short answer once it names the hash it holds. The steps build on each other, as the second
// poll sends back what the first returned.
TEST_F(AlloyRoutes, GetConfigServesThenAnswersNotModified) {
  auto e = enroll();
  // Nothing rendered yet: 503, and the status recording still stands.
  auto early = call("GetConfig", e.token,
                    bytes_field(1, e.id) + attribute("collector.version", "v1.6.0") +
                        attribute("collector.os", "linux"));
  EXPECT_EQ(early.status, 503);
  EXPECT_EQ(early.body,
            connect_error("unavailable", "config.not_rendered: no config rendered yet"));
  EXPECT_EQ(alloy_fact(e, "os"), "linux");
  EXPECT_EQ(value<std::string>("SELECT coalesce(version_raw, '') FROM agent_instance WHERE id = $1",
                               e.instance),
            "v1.6.0");

  // From here on there is a desired artifact. The next poll sends no hash and so must get the full
  // text; it is also compressed, which checks that a gzip request body is unpacked.
  const std::string hash = desire(e);
  auto first = call("GetConfig", e.token, gzip(bytes_field(1, e.id)), "application/proto",
                    {"Content-Encoding: gzip"});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header("content-type"), "application/proto");
  auto served = read_answer(first);
  EXPECT_EQ(served.hash, hash);
  EXPECT_FALSE(served.not_modified);
  // The placeholder in the artifact has become this instance's own token, while the hash remains
  // that of the stored text with the placeholder in it.
  EXPECT_NE(served.content.find("bearer_token = \"" + e.token + "\""), std::string::npos)
      << served.content;
  // What was served is recorded twice: as text in the facts, where a tap suffix can follow the
  // hash, and as the artifact's bytes in the column.
  EXPECT_EQ(alloy_fact(e, "served"), hash);
  EXPECT_EQ(value<std::string>("SELECT encode(served_artifact, 'hex') FROM agent_instance WHERE "
                               "id = $1",
                               e.instance),
            hash);

  // Names the served hash and also sends the loaded text. The first makes the answer "not
  // modified"; the second proves the load, which fills the "loaded" fact and the applied_artifact
  // column.
  auto again = call("GetConfig", e.token,
                    bytes_field(1, e.id) + bytes_field(3, hash) + loaded_config(served.content));
  ASSERT_EQ(again.status, 200);
  auto unchanged = read_answer(again);
  EXPECT_TRUE(unchanged.not_modified);
  EXPECT_EQ(unchanged.hash, hash);
  EXPECT_EQ(unchanged.content, "");
  // Checks the raw bytes: 12 is field 2 with a length, 40 is that length in hex, 64 digits, and 18
  // 01 sets field 3 to true. No content field is sent.
  EXPECT_EQ(again.body, std::string("\x12\x40") + hash + "\x18\x01");
  EXPECT_EQ(alloy_fact(e, "loaded"), hash);
  EXPECT_EQ(value<std::string>("SELECT encode(applied_artifact, 'hex') FROM agent_instance WHERE "
                               "id = $1",
                               e.instance),
            hash);

  // Upper-case digits are another text: the whole configuration again.
  std::string upper = hash;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which a plain char may hold.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto shouted = read_answer(call("GetConfig", e.token, bytes_field(3, upper)));
  EXPECT_FALSE(shouted.not_modified);
  EXPECT_EQ(shouted.hash, hash);
}

TEST_F(AlloyRoutes, GetConfigRefusesInstancesThatMayNotReceive) {
  // A pending instance is refused although it names the very hash that is desired, so the check of
  // its standing comes before the comparison that would answer "not modified".
  auto pending = enroll(/*requires_approval=*/true, "pending-1");
  const std::string hash = desire(pending);
  auto refused = call("GetConfig", pending.token, bytes_field(3, hash));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body,
            connect_error("permission_denied", "authz.denied: pending approval or quarantined"));

  auto quarantined = enroll(false, "quarantined-1");
  desire(quarantined);
  sql("UPDATE agent_instance SET quarantined_at = now(), quarantine_reason = 'test' WHERE id = $1",
      quarantined.instance);
  // Quarantined before its first poll: nothing was ever served to it, so there is nothing it could
  // keep and it gets 403 like the pending one.
  EXPECT_EQ(call("GetConfig", quarantined.token, "").status, 403);

  // A quarantined instance keeps what it was last served.
  auto kept = enroll(false, "quarantined-2");
  // The order matters here. The first text is served by a poll, the second becomes desired
  // afterwards, and then the quarantine starts. The answer must be the served text, not the
  // desired one.
  const std::string old_hash = desire(kept, "// first\n");
  ASSERT_EQ(call("GetConfig", kept.token, "").status, 200);
  desire(kept, "// second\n");
  sql("UPDATE agent_instance SET quarantined_at = now(), quarantine_reason = 'test' WHERE id = $1",
      kept.instance);
  auto answer = read_answer(call("GetConfig", kept.token, ""));
  EXPECT_EQ(answer.hash, old_hash);
  EXPECT_EQ(answer.content, "// first\n");

  // ... without any secret value: a configuration that takes one is
  // refused with the text of any secret it may not receive.
  auto secretive = enroll(false, "quarantined-3");
  desire(secretive, "x = \"@{taldrin:db@v1}\"\n", {"db@v1"});
  // The served artifact is set by hand, since a poll could not have got this far: the secret does
  // not exist in this test, and an answer that cannot be completed is not recorded as served.
  sql("UPDATE agent_instance SET served_artifact = desired_artifact, quarantined_at = now(), "
      "quarantine_reason = 'test' WHERE id = $1",
      secretive.instance);
  auto withheld = call("GetConfig", secretive.token, "");
  EXPECT_EQ(withheld.status, 503);
  EXPECT_EQ(withheld.body,
            connect_error("unavailable",
                          "config.secret_unavailable: secret db@v1 is not deliverable to this "
                          "agent"));
}

TEST_F(AlloyRoutes, OnlyAFailedStatusIsAReloadFailure) {
  auto e = enroll();
  const std::string hash = desire(e);
  ASSERT_EQ(call("GetConfig", e.token, "").status, 200);
  // Puts the sync state, its reason, the health and its message into one line, so that a single
  // comparison shows whether a poll changed any of them.
  auto state = [&] {
    return value<std::string>(
        "SELECT sync::text || ' ' || coalesce(sync_reason, '-') || ' ' || health::text || ' ' || "
        "coalesce(health_message, '-') FROM agent_instance WHERE id = $1",
        e.instance);
  };

  // The state right after the first poll, taken before any status is reported; the silent polls
  // below must leave exactly this.
  const std::string healthy = state();
  // Counts the changes into out_of_sync. Together with the log entries it shows that a repeated
  // report adds nothing.
  auto status_events = [&] {
    return value<std::int64_t>(
        "SELECT count(*) FROM agent_status_event WHERE "
        "agent_instance_id = $1 AND field = 'sync' AND to_value = "
        "'out_of_sync'",
        e.instance);
  };

  // A collector leaves its status unset while nothing changed, and one of
  // the older protocol never sends its effective configuration: the served
  // hash polled again that way reports no failure.
  for (int poll = 0; poll < 2; ++poll)
    ASSERT_EQ(call("GetConfig", e.token, bytes_field(3, hash)).status, 200);
  // The two polls named the served hash without a status and without a loaded configuration. That
  // counts neither as a failure nor as news.
  EXPECT_EQ(state(), healthy);
  EXPECT_EQ(alloy_fact(e, "failure"), "(none)");
  EXPECT_EQ(log_entries(e), 0);
  EXPECT_EQ(status_events(), 0);

  // A FAILED status is a failure, recorded once.
  ASSERT_EQ(call("GetConfig", e.token, bytes_field(3, hash) + failed_status("bad block")).status,
            200);
  // One report reaches four places: the sync state with its reason, the health with the prefixed
  // message, the "failure" fact with the bare text, and a log entry.
  EXPECT_EQ(state(), "out_of_sync reload_failed degraded reload failed: bad block");
  EXPECT_EQ(alloy_fact(e, "failure"), "bad block");
  EXPECT_EQ(log_entries(e), 1);
  EXPECT_EQ(status_events(), 1);

  // Polls with the status unset again keep what was reported last.
  for (int poll = 0; poll < 2; ++poll)
    ASSERT_EQ(call("GetConfig", e.token, bytes_field(3, hash)).status, 200);
  EXPECT_EQ(state(), "out_of_sync reload_failed degraded reload failed: bad block");
  EXPECT_EQ(log_entries(e), 1);
  EXPECT_EQ(status_events(), 1);

  // A FAILED status with another text is a new failure.
  ASSERT_EQ(call("GetConfig", e.token, bytes_field(3, hash) + failed_status("bad port")).status,
            200);
  // The count goes from 1 to 2 because the text differs from the recorded one, and the fact now
  // holds the newer text.
  EXPECT_EQ(log_entries(e), 2);
  EXPECT_EQ(alloy_fact(e, "failure"), "bad port");

  // A FAILED status for a hash that was not served records nothing.
  ASSERT_EQ(call("GetConfig", e.token, bytes_field(3, "00ff") + failed_status("other")).status,
            200);
  EXPECT_EQ(log_entries(e), 2);

  // Proof of a load clears the failure.
  ASSERT_EQ(call("GetConfig", e.token, bytes_field(3, hash) + loaded_config("x")).status, 200);
  // The loaded text "x" is not what was served and still counts: the poll is judged by the hash it
  // names, and that hash is what "loaded" records.
  EXPECT_EQ(alloy_fact(e, "failure"), "(none)");
  EXPECT_EQ(alloy_fact(e, "loaded"), hash);
}

// A collector of the public protocol cannot send its effective
// configuration: an APPLIED status for the hash it was served is its proof
// of load, and clears a failure it reported before.
TEST_F(AlloyRoutes, AnAppliedStatusForTheServedHashProvesTheLoad) {
  auto e = enroll();
  const std::string hash = desire(e);
  ASSERT_EQ(call("GetConfig", e.token, "").status, 200);
  // Includes the applied artifact, or 'none', because this test is about when that column is
  // filled.
  auto state = [&] {
    return value<std::string>(
        "SELECT sync::text || ' ' || coalesce(sync_reason, '-') || ' ' || "
        "coalesce(encode(applied_artifact, 'hex'), 'none') FROM agent_instance WHERE id = $1",
        e.instance);
  };
  ASSERT_EQ(call("GetConfig", e.token, bytes_field(3, hash) + failed_status("bad block")).status,
            200);
  // The failed load left the applied artifact empty; the APPLIED report further down is what fills
  // it.
  EXPECT_EQ(state(), "out_of_sync reload_failed none");

  // APPLIED for a hash that was not served proves nothing.
  ASSERT_EQ(call("GetConfig", e.token, bytes_field(3, "00ff") + applied_status()).status, 200);
  EXPECT_EQ(state(), "out_of_sync reload_failed none");
  EXPECT_EQ(alloy_fact(e, "failure"), "bad block");

  auto applied = call("GetConfig", e.token, bytes_field(3, hash) + applied_status());
  ASSERT_EQ(applied.status, 200);
  // The report and the answer are independent: the poll records the load and is still told that
  // nothing changed.
  EXPECT_TRUE(read_answer(applied).not_modified);
  EXPECT_EQ(state(), "in_sync - " + hash);
  EXPECT_EQ(alloy_fact(e, "loaded"), hash);
  EXPECT_EQ(alloy_fact(e, "failure"), "(none)");
  // Three events in the order they were written: the failure moved sync from updating to
  // out_of_sync, then one proof wrote the applied artifact and moved sync to in_sync. A dash
  // stands for no earlier value. The APPLIED for the unserved hash left no event.
  EXPECT_EQ(value<std::string>("SELECT string_agg(field || ':' || coalesce(from_value, '-') || "
                               "'>' || to_value, ',' ORDER BY id) FROM agent_status_event WHERE "
                               "agent_instance_id = $1 AND field IN ('sync', 'applied')",
                               e.instance),
            "sync:updating>out_of_sync,applied:->" + hash + ",sync:out_of_sync>in_sync");

  // The status repeated (or left unset) changes nothing.
  for (const std::string& more : {applied_status(), std::string()})
    ASSERT_EQ(call("GetConfig", e.token, bytes_field(3, hash) + more).status, 200);
  // A repeated APPLIED and a poll with no status leave the state alone. The single log entry is
  // the one from the failure at the start.
  EXPECT_EQ(state(), "in_sync - " + hash);
  EXPECT_EQ(log_entries(e), 1);
}

// A collector that restarts asks without a hash and is served the
// configuration it had loaded: a FAILED for that hash, the one last proven
// loaded, records nothing. A failed load of a hash whose loaded text
// differs is recorded, but leaves the applied artifact as it is: with the
// desired artifact applied, neither the sync nor its events change.
TEST_F(AlloyRoutes, AFailedStatusForTheLoadedHashRecordsNothing) {
  auto e = enroll();
  const std::string hash = desire(e);
  // Five values in one line: sync, its reason, the applied artifact, health and its message. A
  // later comparison with the saved line covers them together.
  auto state = [&] {
    return value<std::string>(
        "SELECT sync::text || ' ' || coalesce(sync_reason, '-') || ' ' || "
        "coalesce(encode(applied_artifact, 'hex'), 'none') || ' ' || health::text || ' ' || "
        "coalesce(health_message, '-') FROM agent_instance WHERE id = $1",
        e.instance);
  };
  // Level and message of the remotecfg entries, joined in the order they were written, or an empty
  // text when there are none.
  auto log_text = [&] {
    return value<std::string>(
        "SELECT coalesce(string_agg(level || ' ' || message, ',' ORDER BY id), '') "
        "FROM agent_log_entry WHERE agent_instance_id = $1 AND source = 'remotecfg'",
        e.instance);
  };
  // The sync and applied changes as one text. It has no fallback for null, so it is meant for use
  // after the first event exists.
  auto events = [&] {
    return value<std::string>(
        "SELECT string_agg(field || ':' || coalesce(from_value, '-') || '>' || to_value, ',' "
        "ORDER BY id) FROM agent_status_event WHERE agent_instance_id = $1 "
        "AND field IN ('sync', 'applied')",
        e.instance);
  };
  ASSERT_EQ(call("GetConfig", e.token, "").status, 200);
  ASSERT_EQ(call("GetConfig", e.token, bytes_field(3, hash) + applied_status()).status, 200);
  ASSERT_EQ(alloy_fact(e, "loaded"), hash);
  // Health reads "pending" although the configuration is applied: polls set it when they record a
  // failure, and otherwise it waits for a heartbeat, which this test does not send.
  const std::string running = "in_sync - " + hash + " pending -";
  ASSERT_EQ(state(), running);
  const std::string before = events();
  // Here the applied event comes before the sync event, and both result from the one APPLIED poll
  // above.
  ASSERT_EQ(before, "applied:->" + hash + ",sync:updating>in_sync");

  // The restart: no hash, the full answer with the same hash, then a
  // FAILED for it. The facts keep only what the poll records.
  auto again = read_answer(call("GetConfig", e.token, ""));
  EXPECT_FALSE(again.not_modified);
  EXPECT_EQ(again.hash, hash);
  EXPECT_EQ(alloy_fact(e, "served"), hash);
  EXPECT_EQ(alloy_fact(e, "handed"), "(none)");
  const std::string failure = "loading config: component \"prometheus.exporter.unix.host\" does "
                              "not exist";
  // Sent twice, so that neither a first nor a repeated report slips through. The hash is the one
  // recorded as "loaded", which is why both are passed over.
  for (int poll = 0; poll < 2; ++poll)
    ASSERT_EQ(call("GetConfig", e.token, bytes_field(3, hash) + failed_status(failure)).status,
              200);
  EXPECT_EQ(state(), running);
  EXPECT_EQ(log_text(), "");
  EXPECT_EQ(alloy_fact(e, "failure"), "(none)");
  EXPECT_EQ(alloy_fact(e, "loaded"), hash);
  EXPECT_EQ(events(), before);

  // The collector last proved another text (the tapped configuration, say):
  // a FAILED for the plain hash is a failed load, logged once, with the
  // health degraded; the artifact it had applied stays applied and in sync.
  sql("UPDATE agent_instance SET facts = jsonb_set(facts, '{alloy,loaded}', to_jsonb($2::text)) "
      "WHERE id = $1",
      e.instance, hash + "+tap.0190c8e2-7a3b-7c4d-8e5f-000000000001");
  for (int poll = 0; poll < 2; ++poll)
    ASSERT_EQ(call("GetConfig", e.token, bytes_field(3, hash) + failed_status(failure)).status,
              200);
  // Sync stays in_sync because the desired artifact is still the applied one. The failure shows in
  // the health, the fact and the log instead, with one entry for the two identical reports.
  EXPECT_EQ(state(), "in_sync - " + hash + " degraded reload failed: " + failure);
  EXPECT_EQ(log_text(), "ERROR " + failure);
  EXPECT_EQ(alloy_fact(e, "failure"), failure);
  EXPECT_EQ(events(), before);

  // Proof of a load clears the failure.
  ASSERT_EQ(call("GetConfig", e.token, bytes_field(3, hash) + applied_status()).status, 200);
  EXPECT_EQ(alloy_fact(e, "failure"), "(none)");
  EXPECT_EQ(alloy_fact(e, "loaded"), hash);
  // The proof puts "loaded" back to the plain hash but writes no event, since the applied artifact
  // and the sync state already had these values.
  EXPECT_EQ(events(), before);
}

// What a collector's FAILED says after a poll that failed is the error of
// that call as its Connect client writes it: the code alone, or the code,
// ": " and the call's own text (the transport's, an answer's status, this
// server's refusal, the call's context). Anything else is the error of a
// load.
TEST(AlloyFetchError, IsTheConnectErrorOfTheFailedCall) {
  // The way Go's HTTP client names a request in its errors: method and quoted URL. Several rows
  // below put it between the Connect code and the cause.
  const std::string call =
      "Post \"https://td.example:8444/agent/v1/alloy/collector.v1.CollectorService/GetConfig\"";
  // Pairs a FAILED text with whether it is the error of a call. The near misses show how narrow
  // the match is: a server code counts only under the right Connect code, so
  // "auth.unauthenticated" passes after "unauthenticated" and not after "unavailable". "503
  // Service Unavailable" passes while "99 problems" does not. A bare "unavailable" is enough, but
  // the older collectors' words need a call error behind them.
  const std::pair<std::string, bool> cases[] = {
      // The transport's text of the call.
      {"unavailable: " + call + ": dial tcp 10.0.0.5:8444: connect: connection refused", true},
      {"unavailable: " + call + ": read tcp 10.0.0.9:51234->10.0.0.5:8444: read: connection "
       "reset by peer",
       true},
      {"unavailable: " + call + ": http2: server sent GOAWAY and closed the connection; "
       "LastStreamID=1, ErrCode=NO_ERROR, debug=\"\"",
       true},
      {"unavailable: " + call + ": EOF", true},
      {"deadline_exceeded: " + call + ": context deadline exceeded", true},
      {"deadline_exceeded: " + call + ": context deadline exceeded (Client.Timeout exceeded "
       "while awaiting headers)",
       true},
      {"canceled: context canceled", true},
      {"unavailable: EOF", true},
      // The status of an answer without a Connect body, or the server's
      // own refusal.
      {"unavailable: HTTP status 503 Service Unavailable", true},
      {"unavailable: 503 Service Unavailable", true},
      {"internal: protocol error: invalid content-type: \"text/html\"", true},
      {"unauthenticated: auth.unauthenticated: missing or invalid credentials", true},
      {"unavailable: overloaded: try again later", true},
      {"permission_denied: authz.denied: pending approval or quarantined", true},
      {"unavailable: config.not_rendered: no config rendered yet", true},
      {"internal: remotecfg.media_type: the Connect binary codec (application/proto) is "
       "expected",
       true},
      {"internal: internal: the server could not complete the request", true},
      {"resource_exhausted: tenant.limit_exceeded: api_rate exceeded", true},
      // A code alone.
      {"canceled", true},
      {"unavailable", true},
      // Older collectors' words before it.
      {"failed to fetch remote config: unavailable: connection refused", true},
      {"failed to fetch remote config: unavailable: " + call + ": EOF", true},

      // The error of a configuration that did not load, whatever word it
      // begins with.
      {"loading config: component \"prometheus.exporter.unix.host\" does not exist", false},
      {"1:1: illegal character U+0040 '@'", false},
      {"bad block", false},
      {"", false},
      {"internal: component \"prometheus.remote_write.default\" failed to evaluate", false},
      {"invalid_argument: decoding configuration: field \"url\" is required", false},
      {"unavailable: module \"taldrin\" failed to load", false},
      {"internal: 3:17: unrecognized attribute name \"urls\"", false},
      {"unauthenticated: missing or invalid credentials", false},
      // A load error that names a component, a module or a file as this
      // server names its codes: none is one of them, or not under the
      // Connect code of its status.
      {"internal: prometheus.remote_write.default: failed to build component: missing url", false},
      {"unavailable: module.git.shared: failed to pull repository: authentication required",
       false},
      {"invalid_argument: config.alloy: 3:14: unrecognized attribute name \"urls\"", false},
      {"internal: discovery.kubernetes.pods: no such file or directory", false},
      {"unavailable: local.file.token: open /var/run/token: permission denied", false},
      {"invalid_argument: overloaded: a component named so", false},
      {"unavailable: auth.unauthenticated: not how this server answers it", false},
      {"failed to fetch remote configXYZ", false},
      {"failed to fetch remote config", false},
      {"failed to fetch remote config: component \"x\" does not exist", false},
      // Not a code of Connect, or not written as its client writes one.
      {"unavailable:no blank", false},
      {"Unavailable: connection refused", false},
      {"deadline exceeded: context deadline exceeded", false},
      {"unavailablex: connection refused", false},
      {"unavailable: 99 problems", false},
  };
  // Prints the text of a row that fails, since the rows have no names.
  for (const auto& [text, fetch] : cases) EXPECT_EQ(is_alloy_fetch_error(text), fetch) << text;
}

// A collector whose poll failed (while the server restarts, a replica
// drains, a time-out) reports the failed call with FAILED and the hash it
// runs in its next poll that gets through: it still runs that hash, also
// right after it was handed over, and a failed load recorded before keeps
// its own text until a load is proven.
TEST_F(AlloyRoutes, AFailedFetchIsNoFailedReload) {
  auto e = enroll();
  const std::string hash = desire(e);
  // The same five values as in the test above: sync, reason, applied artifact, health, health
  // message. Every poll that must change nothing is checked against a saved copy.
  auto state = [&] {
    return value<std::string>(
        "SELECT sync::text || ' ' || coalesce(sync_reason, '-') || ' ' || "
        "coalesce(encode(applied_artifact, 'hex'), 'none') || ' ' || health::text || ' ' || "
        "coalesce(health_message, '-') FROM agent_instance WHERE id = $1",
        e.instance);
  };
  // Three forms of a failed call: a refused connection, a time-out and the wording of older
  // collectors. The first two are written as the Connect client puts them, with the request
  // between code and cause.
  const std::string refused =
      "unavailable: Post \"https://127.0.0.1:8444/agent/v1/alloy/collector.v1.CollectorService/"
      "GetConfig\": dial tcp 127.0.0.1:8444: connect: connection refused";
  const std::string timed_out =
      "deadline_exceeded: Post \"https://127.0.0.1:8444/agent/v1/alloy/"
      "collector.v1.CollectorService/GetConfig\": context deadline exceeded";
  const std::string older = "failed to fetch remote config: unavailable: connection refused";

  // Handed over, and the poll that would have said APPLIED failed: the
  // next one reports that, then APPLIED.
  ASSERT_EQ(call("GetConfig", e.token, "").status, 200);
  // Handed over but not proven: sync is "updating" and nothing is applied. The failed call
  // reported next must leave it so, where a load failure would have turned it to out_of_sync.
  const std::string handed = state();
  ASSERT_EQ(handed, "updating - none pending -");
  auto reported = call("GetConfig", e.token, bytes_field(3, hash) + failed_status(refused));
  ASSERT_EQ(reported.status, 200);
  EXPECT_TRUE(read_answer(reported).not_modified);
  EXPECT_EQ(state(), handed);
  ASSERT_EQ(call("GetConfig", e.token, bytes_field(3, hash) + applied_status()).status, 200);
  const std::string running = state();
  ASSERT_EQ(running, "in_sync - " + hash + " pending -");

  // Each form of a failed call, for the hash it runs and long proven, and
  // a FAILED of another text then, are no report on a load either.
  for (const std::string& text : {refused, timed_out, older, std::string("deadline")}) {
    ASSERT_EQ(call("GetConfig", e.token, bytes_field(3, hash) + failed_status(text)).status, 200);
    EXPECT_EQ(state(), running) << text;
  }
  EXPECT_EQ(log_entries(e), 0);
  EXPECT_EQ(alloy_fact(e, "failure"), "(none)");

  // A new configuration fails to load, then failed calls: the load's
  // failure stands, logged once, until a load is proven; the configuration
  // applied before stays applied.
  const std::string next = desire(e, "// next\n");
  ASSERT_EQ(read_answer(call("GetConfig", e.token, "")).hash, next);
  const std::string served = state();
  ASSERT_EQ(call("GetConfig", e.token, bytes_field(3, next) + failed_status(older)).status, 200);
  // The older collectors' text is recognised as a failed call even for this unproven hash, so the
  // state stays as it was right after serving.
  EXPECT_EQ(state(), served);
  ASSERT_EQ(call("GetConfig", e.token, bytes_field(3, next) + failed_status("bad block")).status,
            200);
  // The failed load concerns the new artifact, while the applied one is still the first. That is
  // why the old hash stands in the middle of this text.
  const std::string failed =
      "out_of_sync reload_failed " + hash + " degraded reload failed: bad block";
  EXPECT_EQ(state(), failed);
  // Failed calls after a real failure neither replace its text nor clear it, and add no log entry.
  for (const std::string& text : {timed_out, refused}) {
    ASSERT_EQ(call("GetConfig", e.token, bytes_field(3, next) + failed_status(text)).status, 200);
    EXPECT_EQ(state(), failed) << text;
    EXPECT_EQ(alloy_fact(e, "failure"), "bad block") << text;
  }
  EXPECT_EQ(log_entries(e), 1);
  ASSERT_EQ(call("GetConfig", e.token, bytes_field(3, next) + applied_status()).status, 200);
  EXPECT_EQ(alloy_fact(e, "failure"), "(none)");
  // The proof clears the sync reason and the failure fact, but the health keeps the old message. A
  // poll does not reset the health; that is left to a heartbeat.
  EXPECT_EQ(state(), "in_sync - " + next + " degraded reload failed: bad block");
}

// A load failure whose text begins with a Connect code, or with the older
// collectors' words, but names a component, a module, a line and column or
// a field, is a failed reload: recorded and logged.
TEST_F(AlloyRoutes, ALoadFailureThatBeginsWithACodeIsRecorded) {
  auto e = enroll();
  const std::string hash = desire(e);
  // These texts start like the error of a call and must still be recorded. They repeat rows that
  // AlloyFetchError expects to be no fetch error, checked here through the whole request.
  const std::string texts[] = {
      "internal: component \"prometheus.remote_write.default\" failed to evaluate",
      "invalid_argument: decoding configuration: field \"url\" is required",
      "unavailable: module \"taldrin\" failed to load",
      "internal: 3:17: unrecognized attribute name \"urls\"",
      "failed to fetch remote configXYZ",
  };
  std::int64_t logged = 0;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // Served a new configuration, it cannot load it.
    const std::string served = desire(e, "// " + std::to_string(logged) + "\n");
    ASSERT_EQ(read_answer(call("GetConfig", e.token, "")).hash, served);
    ASSERT_EQ(call("GetConfig", e.token, bytes_field(3, served) + failed_status(text)).status, 200);
    EXPECT_EQ(alloy_fact(e, "failure"), text);
    // The counter is raised inside the comparison: each round must add exactly one entry.
    EXPECT_EQ(log_entries(e), ++logged);
    // Proves the load, so the next round starts with no recorded failure.
    ASSERT_EQ(call("GetConfig", e.token, bytes_field(3, served) + applied_status()).status, 200);
    EXPECT_EQ(alloy_fact(e, "failure"), "(none)");
  }
}

TEST_F(AlloyRoutes, ARunningTapChangesTheServedHashUntilItHasItsSamples) {
  auto e = enroll();
  const std::string hash = desire(e);
  const Uuid session = tap(e, R"({"points":["tap_0"],"seconds":600,"max_events":10})");
  // The served hash during a tap: the artifact's hash, "+tap." and the session id. The suffix
  // makes the hash differ from the one the collector holds, so it takes the answer as a new
  // configuration and reloads.
  const std::string tapped = hash + "+tap." + session.to_string();

  // The artifact has no place for a tap branch: it is served as it is,
  // and the hash still names the tap so that Alloy reloads when it ends.
  auto first = read_answer(call("GetConfig", e.token, bytes_field(3, hash)));
  EXPECT_FALSE(first.not_modified);
  EXPECT_EQ(first.hash, tapped);
  EXPECT_NE(first.content.find("bearer_token = \"" + e.token + "\""), std::string::npos);
  // The poll itself claimed the queued session and set it running; no other step is needed.
  EXPECT_EQ(value<std::string>("SELECT state::text FROM agent_session WHERE id = $1", session),
            "running");
  EXPECT_EQ(alloy_fact(e, "served"), tapped);
  // Once the collector names the tapped hash, the comparison is made with the suffix included, and
  // the answer is short again.
  EXPECT_TRUE(read_answer(call("GetConfig", e.token, bytes_field(3, tapped))).not_modified);

  // A full session counts as none: back to the plain hash.
  sql("UPDATE agent_session SET sample_count = 10 WHERE id = $1", session);
  // The count has reached the session's max_events of 10, so the tap is over for the server. The
  // tapped hash that the collector still names no longer matches, and the full plain configuration
  // is served.
  auto after = read_answer(call("GetConfig", e.token, bytes_field(3, tapped)));
  EXPECT_FALSE(after.not_modified);
  EXPECT_EQ(after.hash, hash);

  // A session without points is claimed but changes nothing.
  auto other = enroll(false, "alloy-2");
  // A second instance keeps the first one's session out of the way. Its session names no points,
  // so no suffix is added to the hash although the poll still sets the session running.
  const std::string other_hash = desire(other, "// other\n");
  const Uuid pointless = tap(other, R"({"seconds":600,"max_events":10})");
  auto plain = read_answer(call("GetConfig", other.token, ""));
  EXPECT_EQ(plain.hash, other_hash);
  EXPECT_EQ(value<std::string>("SELECT state::text FROM agent_session WHERE id = $1", pointless),
            "running");
}

// Guards a shortcut: a poll that repeats what is already recorded must still look for a queued
// tap, or a steady collector would not get to run one.
TEST_F(AlloyRoutes, APollWithNothingToRecordStillClaimsAQueuedTap) {
  auto e = enroll();
  const std::string hash = desire(e);
  // A complete poll with id, version, system, hash and loaded configuration. The same bytes are
  // sent throughout the test, so a change in the answer can come only from the server's side.
  const std::string steady = bytes_field(1, e.id) + attribute("collector.version", "v1.6.0") +
                             attribute("collector.os", "linux") + bytes_field(3, hash) +
                             loaded_config("// loaded\n");
  // The first polls record what the collector says; then it says nothing new.
  for (int round = 0; round < 3; ++round)
    ASSERT_TRUE(read_answer(call("GetConfig", e.token, steady)).not_modified);
  // Counts the status events of all fields, so no write of that kind can go unnoticed.
  const auto events = [&] {
    return value<std::int64_t>(
        "SELECT count(*) FROM agent_status_event WHERE agent_instance_id = $1", e.instance);
  };
  const std::int64_t before = events();
  ASSERT_TRUE(read_answer(call("GetConfig", e.token, steady)).not_modified);
  // Confirms the starting point: one more identical poll adds no event. The tap is queued only
  // after this.
  EXPECT_EQ(events(), before);
  EXPECT_EQ(alloy_fact(e, "loaded"), hash);

  const Uuid session = tap(e, R"({"points":["tap_0"],"seconds":600,"max_events":10})");
  auto tapped = read_answer(call("GetConfig", e.token, steady));
  EXPECT_FALSE(tapped.not_modified);
  EXPECT_EQ(tapped.hash, hash + "+tap." + session.to_string());
  EXPECT_EQ(value<std::string>("SELECT state::text FROM agent_session WHERE id = $1", session),
            "running");
  // Claiming the tap changed the session and the answer, but wrote no status event for the
  // instance.
  EXPECT_EQ(events(), before);
}

TEST_F(AlloyRoutes, ConnectHeadersChangeNothingAndOnlyReadPollsAreCounted) {
  auto e = enroll();
  const std::string hash = desire(e);
  // Read after the enrollment and before the first poll; the end of the test compares the
  // difference.
  const long before = polls_counted();
  for (const std::vector<std::string>& headers : {std::vector<std::string>{},
                                                  {"Connect-Protocol-Version: 1"},
                                                  {"Connect-Protocol-Version: 7"}}) {
    // No header, version 1 and version 7 must give the same bytes. The value of the header is not
    // judged, and it is not echoed in the answer.
    auto reply = call("GetConfig", e.token, bytes_field(3, hash), "application/proto", headers);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("connect-protocol-version"), "");
    EXPECT_EQ(reply.body, encode_expected_not_modified(hash));
  }
  // Refused before the token is read: not a poll.
  EXPECT_EQ(call("GetConfig", e.token, "\x0b").status, 400);
  EXPECT_EQ(call("GetConfig", "", "").status, 401);
  // The three polls of the loop count. The undecodable message with 400 and the call without a
  // credential with 401 do not.
  EXPECT_EQ(polls_counted() - before, 3);
}

// A secret value with quotes, backslashes and line breaks reads back from
// the served configuration as that one string.
TEST_F(AlloyRoutes, HostileSecretValuesStayInsideTheirString) {
  // Unescaped, this value would close the string after "pa", end the surrounding block and open a
  // local.file block of its own.
  const std::string hostile = "pa\"ss\\word\nline2\"\n}\nlocal.file \"x\" {\n";
  // The spec and version 1 of the value must both exist before the poll, because the placeholder
  // in the artifact names "db@v1".
  write_spec({{"secrets/db.toml", td::testing::secret_toml("db")}});
  write_secret_value("db", 1, hostile);
  auto e = enroll();
  desire(e,
         "prometheus.remote_write \"default\" {\n\tendpoint {\n\t\turl = \"https://sink\"\n"
         "\t\tbasic_auth {\n\t\t\tusername = \"u\"\n\t\t\tpassword = \"@{taldrin:db@v1}\"\n"
         "\t\t}\n\t}\n}\n",
         {"db@v1"});
  auto reply = call("GetConfig", e.token, "");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto served = read_answer(reply).content;
  // Reading the served text with the parser, rather than searching it, shows what a collector
  // would make of it.
  auto parsed = td::alloy::parse_alloy(served);
  ASSERT_TRUE(parsed.has_value()) << served;
  // One top-level block is the remote_write block alone. If the value had broken out of its
  // string, a second block would show up here or the parse above would have failed.
  ASSERT_EQ(parsed->size(), 1u) << served;
  const auto* endpoint = (*parsed)[0].as_block()->body.at(0).as_block();
  ASSERT_NE(endpoint, nullptr) << served;
  // Position 1, because url comes first in the endpoint's body and basic_auth second. A change to
  // the artifact's layout has to be followed here.
  const auto* auth = endpoint->body.at(1).as_block();
  ASSERT_NE(auth, nullptr) << served;
  // Exactly username and password: nothing from the value has become an attribute of its own.
  ASSERT_EQ(auth->body.size(), 2u) << served;
  const auto* password = auth->attribute("password");
  ASSERT_NE(password, nullptr) << served;
  // The password must have parsed as a plain string, not as some other expression. Its unescaped
  // value is then compared with the original.
  const auto* text = std::get_if<td::alloy::AlloyValue::String>(&password->v);
  ASSERT_NE(text, nullptr) << served;
  EXPECT_EQ(text->value, hostile);
}

// Alloy older than the oldest version rendered for enrolls with no flags,
// which the reconcile pass sets, and its poll is answered as any other
// with nothing rendered.
TEST_F(AlloyRoutes, AnAgentTooOldToBeRenderedForEnrollsUnflaggedAndGetsNothingRendered) {
  auto reply = enroll_reply(enrollment_token(), R"({"hostname":"old-1","alloy_version":"1.18.2"})");
  ASSERT_EQ(reply.status, 201) << reply.body;
  const auto answer = boost::json::parse(reply.body);
  const std::string token(answer.at("token").as_string());
  const std::string external(answer.at("instance_id").as_string());
  // An empty array joins to an empty text, so this compares the flags with none at all.
  EXPECT_EQ(value<std::string>("SELECT array_to_string(flags, ',') FROM agent_instance "
                               "WHERE external_id = $1",
                               external),
            "");
  // No artifact was made desired for this agent, so the refusal is the same one that a current
  // agent gets before its first rendering.
  auto refused = call("GetConfig", token, "");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body,
            connect_error("unavailable", "config.not_rendered: no config rendered yet"));
}

TEST_F(AlloyRoutes, NothingIsRecordedAsServedForAnAnswerThatCannotBeSent) {
  auto withheld = enroll(false, "secretive-1");
  // The artifact takes a secret that this test does not create, so the answer cannot be completed.
  desire(withheld, "x = \"@{taldrin:db@v1}\"\n", {"db@v1"});
  auto refused = call("GetConfig", withheld.token, "");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, connect_error("unavailable",
                                        "config.secret_unavailable: secret db@v1 is not "
                                        "deliverable to this agent"));
  // Both places that record a served configuration stay empty. Otherwise the instance would count
  // as having received a text that was never sent.
  EXPECT_EQ(served_artifact(withheld), "none");
  EXPECT_EQ(alloy_fact(withheld, "served"), "(none)");

  // An empty text is refused before it could be recorded as served.
  auto empty = enroll(false, "empty-1");
  // The empty text can be stored and made desired; the refusal comes at the poll, as a 500 with a
  // general message.
  desire(empty, "");
  auto failed = call("GetConfig", empty.token, "");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, connect_error("internal", "internal: internal error"));
  EXPECT_EQ(served_artifact(empty), "none");
}

namespace wire = td::testing::alloy_wire;

// Puts the code and the detail of a problem answer into one text for comparison. Without a detail
// the result ends in ": ". The heartbeat endpoint answers in this form, not with the Connect
// errors of the remote-configuration calls.
std::string problem_code(const HttpReply& reply) {
  auto body = boost::json::parse(reply.body).as_object();
  return std::string(body.at("code").as_string()) + ": " +
         std::string(body.contains("detail") ? body.at("detail").as_string() : "");
}

// One series of the component gauge with a single sample. The controller label matters: the
// heartbeat test shows that series of "taldrin.config" are counted and those of another controller
// are not.
std::string running_components(std::string_view health_type, double value,
                               std::string_view controller = "taldrin.config") {
  return wire::series({{"__name__", "alloy_component_controller_running_components"},
                       {"controller_id", std::string(controller)},
                       {"health_type", std::string(health_type)}},
                      {{value, 1000}});
}

// Adds the two endpoints that take telemetry to the fixture: the heartbeat, a snappy-packed
// remote-write request, and the tap records, an OpenTelemetry export in JSON. The tests follow the
// same pattern as before, sending over HTTP and then reading the rows.
class AlloyIntake : public AlloyRoutes {
 protected:
  // The headers announce snappy, but the body is sent as given, so callers must pack it
  // themselves, as wire::remote_write_body() does. That also lets a test send a broken one.
  HttpReply heartbeat(const std::string& token, std::string body) {
    std::vector<std::string> headers = {"Content-Type: application/x-protobuf",
                                        "Content-Encoding: snappy"};
    if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
    return post("/agent/v1/alloy/heartbeat", std::move(body), std::move(headers));
  }

  // Evaluates any SQL expression over the instance's row and returns it as text, with '(none)' for
  // null. The expression is pasted into the statement and is meant for constants in the tests.
  std::string column(const Enrolled& e, std::string_view expression) {
    return value<std::string>("SELECT coalesce((" + std::string(expression) +
                                  ")::text, '(none)') FROM agent_instance "
                                  "WHERE id = $1",
                              e.instance);
  }

  // A tap session of the instance, already running.
  Uuid running_tap(const Enrolled& e, std::string_view body) {
    // Sets the session running by hand, with its end an hour ahead, instead of letting a GetConfig
    // poll claim it. Tap tests therefore need no artifact.
    const Uuid session = tap(e, body);
    sql("UPDATE agent_session SET state = 'running', claimed_at = now(), "
        "ends_at = now() + interval '1 hour' WHERE id = $1",
        session);
    return session;
  }

  // The session is passed as text and not as a Uuid, so that a test can also send something that
  // is not one.
  HttpReply tap_post(const std::string& token, const std::string& session, std::string_view signal,
                     std::string body, std::vector<std::string> headers = {}) {
    headers.push_back("Content-Type: application/json");
    if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
    return post("/agent/v1/alloy/tap/" + session + "/v1/" + std::string(signal), std::move(body),
                std::move(headers));
  }

  // Returns the stored events in order, each as its sequence number, a blank and the JSON text.
  // They are gathered into one JSON array because value() reads a single value; a session without
  // samples gives an empty list.
  std::vector<std::string> samples(const Uuid& session) {
    const auto list = boost::json::parse(value<std::string>(
        "SELECT coalesce(json_agg(seq || ' ' || event::text ORDER BY seq), '[]')::text "
        "FROM tap_sample WHERE session_id = $1",
        session));
    std::vector<std::string> out;
    for (const auto& item : list.as_array()) out.emplace_back(item.as_string());
    return out;
  }

  // The session's sample count and stored bytes as "count/bytes", for example "0/0" for an
  // untouched session.
  std::string counters(const Uuid& session) {
    return value<std::string>(
        "SELECT sample_count || '/' || sample_bytes FROM agent_session WHERE id = $1", session);
  }
};

// One log record per tap point index.
std::string logs_export(std::initializer_list<int> indexes, std::string_view secret = "s3cret") {
  std::string records;
  for (int index : indexes) {
    if (!records.empty()) records += ",";
    records += R"({"body":{"stringValue":"line )" + std::to_string(index) +
               R"("},"attributes":[{"key":"taldrin_tap","value":{"intValue":")" +
               std::to_string(index) + R"("}},{"key":"password","value":{"stringValue":")" +
               std::string(secret) + R"("}}]})";
  }
  return R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[)" + records + "]}]}]}";
}

TEST_F(AlloyIntake, HeartbeatRecordsVersionHealthAndFacts) {
  auto e = enroll();
  // Registers first, so that the facts already hold a member that the heartbeat does not send; the
  // test checks later that it survived.
  ASSERT_EQ(
      call("RegisterCollector", e.token, bytes_field(1, e.id) + attribute("collector.os", "linux"))
          .status,
      200);
  // Mixes series that count with some that must not. The 9 exited components belong to another
  // controller and are left out, so the total stays at 1. The memory series has two samples, of
  // which the second, 2048, is expected. "up" is not used at all.
  const std::string body = wire::remote_write_body({
      wire::series({{"__name__", "alloy_build_info"}, {"version", "v1.6.0"}}, {{1, 5}}),
      running_components("healthy", 7),
      running_components("unhealthy", 2),
      running_components("exited", 1),
      running_components("exited", 9, "some.other.module"),
      wire::series(
          {{"__name__", "alloy_resources_process_resident_memory_bytes"}, {"subprocess", "beyla"}},
          {{1000, 1}, {2048, 2}}),
      wire::series({{"__name__", "up"}}, {{1, 1}}),
  });
  auto reply = heartbeat(e.token, body);
  ASSERT_EQ(reply.status, 204) << reply.body;
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(column(e, "version_raw"), "v1.6.0");
  EXPECT_EQ(column(e, "health"), "degraded");
  // The message names the counts that are wrong, 2 unhealthy and 1 exited, and leaves out the 7
  // healthy ones. Those still appear in the facts.
  EXPECT_EQ(column(e, "health_message"), "components: 2 unhealthy, 1 exited");
  EXPECT_EQ(column(e, "facts -> 'alloy' -> 'components'"),
            R"({"exited": 1, "healthy": 7, "unhealthy": 2})");
  // Cast to a number, so the comparison does not depend on how the value was written in the JSON.
  EXPECT_EQ(column(e, "(facts -> 'alloy' ->> 'beyla_memory')::float8"), "2048");
  EXPECT_EQ(alloy_fact(e, "os"), "linux");  // other members stay

  // A request without series says nothing of health: an empty one, or
  // the metadata-only request a remote-write sender posts between its
  // samples. The degraded agent stays as it was.
  const std::string metadata_only = wire::snappy_literals(wire::bytes_field(
      3, wire::varint_field(1, 1) + wire::bytes_field(2, "alloy_build_info") +
             wire::bytes_field(4, "Alloy build information.")));
  for (const std::string& body : {wire::remote_write_body({}), metadata_only}) {
    ASSERT_EQ(heartbeat(e.token, body).status, 204);
    EXPECT_EQ(column(e, "version_raw"), "v1.6.0");
    EXPECT_EQ(column(e, "health"), "degraded");
    EXPECT_EQ(column(e, "health_message"), "components: 2 unhealthy, 1 exited");
    EXPECT_EQ(column(e, "facts -> 'alloy' -> 'components'"),
              R"({"exited": 1, "healthy": 7, "unhealthy": 2})");
    EXPECT_EQ(column(e, "(facts -> 'alloy' ->> 'beyla_memory')::float8"), "2048");
  }
  // Credentials still count.
  EXPECT_EQ(heartbeat("tdy_nobody", metadata_only).status, 401);

  // Series that hold nothing of the table: healthy, zero counts, no Beyla.
  ASSERT_EQ(heartbeat(e.token, wire::remote_write_body({wire::series({{"__name__", "up"}}, {})}))
                .status,
            204);
  // Unlike a request with no series, this one has a series, so it counts as a full report. The
  // missing component figures then mean zero, and the earlier trouble is cleared.
  EXPECT_EQ(column(e, "health"), "healthy");
  EXPECT_EQ(column(e, "health_message"), "(none)");
  EXPECT_EQ(column(e, "facts -> 'alloy' -> 'components'"),
            R"({"exited": 0, "healthy": 0, "unhealthy": 0})");
  // A JSON null is stored here, replacing the earlier 2048.
  EXPECT_EQ(column(e, "jsonb_typeof(facts -> 'alloy' -> 'beyla_memory')"), "null");
}

TEST_F(AlloyIntake, HeartbeatIsJudgedBeforeTheCredential) {
  auto e = enroll();
  struct Case {
    const char* what;
    std::string body;
    std::string problem;
  };
  // Each body breaks at a different layer. A snappy block starts with its unpacked length, so an
  // empty body ends inside that number. The second declares 4 bytes, but its literal tag, which
  // stores the length minus one, brings just the 2 bytes "ab". The third unpacks well, but sends
  // field 1 as a number where a series message belongs.
  const std::vector<Case> cases = {
      {"empty body", "", "heartbeat.invalid: truncated varint"},
      {"shorter than declared", wire::varint(4) + std::string(1, 1 << 2) + "ab",
       "heartbeat.invalid: snappy length mismatch"},
      {"series not a message", wire::snappy_literals(wire::varint_field(1, 3)),
       "heartbeat.invalid: expected a message"},
  };
  for (const auto& c : cases)
    for (const std::string& token : {std::string(), std::string("tdy_nobody"), e.token}) {
      // The same answer is expected without a token, with an unknown one and with a valid one,
      // which shows that the body is judged first.
      auto reply = heartbeat(token, c.body);
      EXPECT_EQ(reply.status, 400) << c.what;
      EXPECT_EQ(problem_code(reply), c.problem) << c.what;
    }
  // A well-formed request with no series passes the body check, so the 401 below comes from the
  // credential alone.
  const std::string good = wire::remote_write_body({});
  EXPECT_EQ(heartbeat("", good).status, 401);
  EXPECT_EQ(heartbeat("tdv_notalloy", good).status, 401);
  // The broken bodies sent with the instance's valid token did not touch its health.
  EXPECT_EQ(column(e, "health"), "pending");
}

TEST_F(AlloyIntake, AFailedReloadOutranksTheComponents) {
  auto e = enroll();
  desire(e);
  // Sets up the recorded failure directly, without the polls that would lead to it. The desired
  // artifact from above is not applied, so the failure still stands.
  sql("UPDATE agent_instance SET sync = 'out_of_sync', sync_reason = 'reload_failed', "
      "facts = '{\"alloy\":{\"failure\":\"line 2: unknown component\"}}' WHERE id = $1",
      e.instance);
  const std::string body = wire::remote_write_body({running_components("exited", 2)});
  ASSERT_EQ(heartbeat(e.token, body).status, 204);
  EXPECT_EQ(column(e, "health"), "degraded");
  // The two exited components would have given "components: 2 exited", but the reload failure
  // takes the message. The heartbeat leaves the failure fact as it is.
  EXPECT_EQ(column(e, "health_message"), "reload failed: line 2: unknown component");
  EXPECT_EQ(alloy_fact(e, "failure"), "line 2: unknown component");

  // Once the desired artifact is applied the components decide again.
  sql("UPDATE agent_instance SET applied_artifact = desired_artifact WHERE id = $1", e.instance);
  ASSERT_EQ(heartbeat(e.token, body).status, 204);
  // The same heartbeat now reports the components, although the failure fact and the sync reason
  // are unchanged. What decides is that the applied artifact equals the desired one.
  EXPECT_EQ(column(e, "health_message"), "components: 2 exited");
}

// A poll sets the health only when it records a failure: the load proved
// after a FAILED report clears the sync state at once, and the health waits
// for the next heartbeat (docs/agents/alloy.md §3).
TEST_F(AlloyIntake, AfterAFailedReloadTheHeartbeatClearsTheHealth) {
  auto e = enroll();
  const std::string hash = desire(e);
  ASSERT_EQ(call("GetConfig", e.token, "").status, 200);
  auto state = [&] {
    return column(e,
                  "sync::text || ' ' || coalesce(sync_reason, '-') || ' ' || health::text || ' ' "
                  "|| coalesce(health_message, '-')");
  };
  ASSERT_EQ(call("GetConfig", e.token, bytes_field(3, hash) + failed_status("bad block")).status,
            200);
  EXPECT_EQ(state(), "out_of_sync reload_failed degraded reload failed: bad block");

  ASSERT_EQ(call("GetConfig", e.token, bytes_field(3, hash) + applied_status()).status, 200);
  // Between the proof and the next heartbeat the two halves disagree on purpose: in sync, yet
  // still degraded with the old message.
  EXPECT_EQ(state(), "in_sync - degraded reload failed: bad block");

  ASSERT_EQ(heartbeat(e.token, wire::remote_write_body({running_components("healthy", 3)})).status,
            204);
  // The heartbeat reports healthy components and no failure stands any more, so both the health
  // and its message are reset.
  EXPECT_EQ(state(), "in_sync - healthy -");
}

TEST_F(AlloyIntake, TapRecordsAreStoredWithinTheSessionsLimits) {
  auto e = enroll();
  // Records are matched by their index to point_components: 0 is loki.process.default and 1 is
  // loki.source.file. The session takes three events and redacts the password attribute.
  const Uuid session = running_tap(
      e, R"({"points":["a","b"],"max_events":3,"redact":["password"],"point_components":[)"
         R"({"component":"loki.process.default","type":"loki.process","signal":"logs"},)"
         R"({"component":"loki.source.file","type":"loki.source.file","signal":"logs"}]})");
  // Uses up one of the three places, so that the limit is reached in the middle of the next post.
  sql("UPDATE agent_session SET sample_count = 1 WHERE id = $1", session);
  const std::string id = session.to_string();

  // Index 2 names no point: nothing is stored and the counters stay.
  auto dropped = tap_post(e.token, id, "logs", logs_export({2}));
  EXPECT_EQ(dropped.status, 200);
  EXPECT_EQ(dropped.body, "{}");
  EXPECT_EQ(counters(session), "1/0");

  // Two records fit of three (the session already holds one).
  auto reply = tap_post(e.token, id, "logs", td::testing::gzip(logs_export({1, 0, 1})),
                        {"Content-Encoding: gzip"});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{}");
  EXPECT_EQ(reply.header("content-type"), "application/json");
  const auto stored = samples(session);
  ASSERT_EQ(stored.size(), 2u);
  // Stored as written, in the record's member order.
  EXPECT_EQ(stored[0], R"(1 {"component_id":"loki.source.file","component_kind":"loki",)"
                       R"("component_type":"loki.source.file","event":{"signal":"logs","log":{)"
                       R"("body":"line 1","timeUnixNano":null,"severityText":null,)"
                       R"("attributes":{"password":"<redacted>"}}}})");
  // The second sample is the record with index 0, so records keep their order in the post and are
  // not sorted by point.
  EXPECT_TRUE(stored[1].starts_with("2 ")) << stored[1];
  EXPECT_NE(stored[1].find(R"("component_id":"loki.process.default")"), std::string::npos);
  // The count is now the full 3. The byte total is left open, as it depends on the exact length of
  // the stored events.
  EXPECT_TRUE(counters(session).starts_with("3/")) << counters(session);

  // Full: still answered, nothing more stored.
  EXPECT_EQ(tap_post(e.token, id, "logs", logs_export({0})).status, 200);
  EXPECT_EQ(samples(session).size(), 2u);
}

// A post whose records all name no point never reaches the session: no
// lock, no notice. One that does reaches it, stored or not, and wakes
// whoever watches the session.
TEST_F(AlloyIntake, OnlyAPostWithSamplesWakesTheTapsWatchers) {
  auto e = enroll();
  const Uuid session = running_tap(
      e, R"({"max_events":1,"point_components":[{"component":"loki.process.default"}]})");
  const std::string id = session.to_string();
  // Listens before the first post, since notifications sent earlier would not reach it.
  testing::PayloadListener watchers(db_, "agent_actions");
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> notices;
    std::size_t samples;
  };
  // The order matters, as the cases share one session: the sample counts are totals, while the
  // notices are those that came with the one post. The last case stores nothing and still wakes
  // the watchers, because its record names a point.
  const Case cases[] = {
      {"no record names a point", logs_export({1, 2}), {}, 0},
      {"one record stored", logs_export({0}), {id}, 1},
      {"the session is full", logs_export({0}), {id}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(tap_post(e.token, id, "logs", c.body).status, 200);
    EXPECT_EQ(watchers.payloads(), c.notices);
    EXPECT_EQ(samples(session).size(), c.samples);
  }
}

// A collector cannot do anything useful with a refused tap record, so posts that cannot be stored
// get the same 200 and "{}" as good ones. What tells them apart is the database, which must show
// no sample.
TEST_F(AlloyIntake, TapPostsThatCannotBeStoredAreStillTaken) {
  auto e = enroll();
  auto other = enroll(false, "alloy-2");
  const std::string points =
      R"({"max_events":10,"point_components":[{"component":"loki.process.default"}]})";
  const Uuid mine = running_tap(e, points);
  const Uuid theirs = running_tap(other, points);
  const Uuid ended = running_tap(e, points);
  // Ended by time alone: its state still says running, so the check has to look at ends_at.
  sql("UPDATE agent_session SET ends_at = now() - interval '1 second' WHERE id = $1", ended);

  struct Case {
    const char* what;
    Uuid session;
    std::string signal;
    std::string body;
    std::vector<std::string> headers;
  };
  // The first three use a session that does not fit, the rest a valid one with an unusable signal
  // or body. The last is a correct export followed by 4 MiB of blanks, which JSON allows, so its
  // size is the sole reason for dropping it.
  const std::vector<Case> cases = {
      {"another instance's session", theirs, "logs", logs_export({0}), {}},
      {"an ended session", ended, "logs", logs_export({0}), {}},
      {"no such session", Uuid::v7(), "logs", logs_export({0}), {}},
      {"unknown signal", mine, "profiles", logs_export({0}), {}},
      {"records of another signal", mine, "metrics", logs_export({0}), {}},
      {"not JSON", mine, "logs", "{", {}},
      {"trailing data", mine, "logs", logs_export({0}) + " x", {}},
      {"not gzip", mine, "logs", logs_export({0}), {"Content-Encoding: gzip"}},
      {"too large", mine, "logs", logs_export({0}) + std::string(4 << 20, ' '), {}},
  };
  for (const auto& c : cases) {
    auto reply = tap_post(e.token, c.session.to_string(), c.signal, c.body, c.headers);
    EXPECT_EQ(reply.status, 200) << c.what;
    EXPECT_EQ(reply.body, "{}") << c.what;
  }
  // Checks the sessions that exist, including the other instance's: no samples, and counters still
  // at zero.
  for (const Uuid& s : {mine, theirs, ended}) {
    EXPECT_TRUE(samples(s).empty());
    EXPECT_EQ(counters(s), "0/0");
  }

  // Two things are still refused: a missing credential with 401 and a session id that is not a
  // UUID with 400. The leniency covers what is posted, not who posts it or a malformed path.
  EXPECT_EQ(tap_post("", mine.to_string(), "logs", logs_export({0})).status, 401);
  EXPECT_EQ(tap_post(e.token, "not-a-uuid", "logs", logs_export({0})).status, 400);
  // Exactly 4 MiB is read.
  std::string exact = logs_export({0});
  // Pads with blanks to exactly 4194304 bytes, the largest body that is read. The export inside
  // stays valid, so this time its one record is stored.
  exact += std::string((std::size_t{4} << 20) - exact.size(), ' ');
  EXPECT_EQ(tap_post(e.token, mine.to_string(), "logs", exact).status, 200);
  EXPECT_EQ(samples(mine).size(), 1u);
}

}  // namespace
}  // namespace td::api::agent::alloy
