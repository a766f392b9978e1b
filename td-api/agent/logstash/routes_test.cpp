// The Logstash endpoints served by the agent application, spoken to over
// HTTP with the bodies and headers Logstash and its tap runtime send.

#include <gtest/gtest.h>
#include <zlib.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <boost/json.hpp>

#include "td-api/agent/credentials.hpp"
#include "td-api/agent/logstash/handlers.hpp"
#include "td-api/telemetry/store.hpp"
#include "td-core/encoding.hpp"
#include "td-store/agents_sessions.hpp"
#include "td-store/artifacts.hpp"
#include "testing/api_app.hpp"
#include "testing/fake_http.hpp"
#include "testing/gzip.hpp"

namespace td::api::agent::logstash {
namespace {

using core::Uuid;
using td::testing::HttpReply;

using td::testing::gzip;

// Throws on text that is not JSON, so a malformed reply fails the test with an exception instead
// of a comparison. The values it returns compare objects without regard to member order.
boost::json::value json(std::string_view text) { return boost::json::parse(text); }

// A problem answer's status, code and detail.
struct Problem {
  long status;
  std::string code;
  std::string detail;
  // Compares all three members at once, and the stream operator below lets a failed EXPECT_EQ
  // print both sides in readable form.
  friend bool operator==(const Problem&, const Problem&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Problem& p) {
    return os << p.status << " " << p.code << " \"" << p.detail << "\"";
  }
};

// Parses without throwing, because some replies under test may carry no problem at all. A body
// that is not a JSON object comes back whole as the detail, with a placeholder code, so the
// mismatch message shows what the server really sent.
Problem problem(const HttpReply& reply) {
  boost::system::error_code ec;
  auto body = boost::json::parse(reply.body, ec);
  if (ec || !body.is_object()) return {reply.status, "<no problem body>", reply.body};
  const auto& o = body.get_object();
  // A member that is absent or not a string reads as an empty string, so a reply without a detail
  // equals an expected detail of "".
  auto text = [&](std::string_view k) {
    const auto* v = o.if_contains(k);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  return {reply.status, text("code"), text("detail")};
}

// Node statistics as the module-owned heartbeat output posts them.
std::string stats(std::string_view status = "green", std::string_view pipelines = "{}") {
  // The status is wrapped in quotes here, but the pipelines argument is pasted in raw and must
  // itself be valid JSON text. The default of {} describes a node with no main pipeline.
  return std::string(R"({"id":"node-1","name":"ls","ephemeral_id":"e","version":"8.14.1",)") +
         R"("status":")" + std::string(status) + R"(","pipelines":)" + std::string(pipelines) + "}";
}

// The ids matter to the tests below: beats_in and es are used as tap points, and their plugin
// names, beats and elasticsearch, are expected back as component types.
constexpr std::string_view PIPELINE = R"(
input { beats { id => "beats_in" port => 5044 } }
filter { mutate { id => "tidy" add_field => { "a" => "b" } } }
output { elasticsearch { id => "es" hosts => ["http://es:9200"] } }
)";

// The token is the plain credential the agent sends as a bearer header. The instance is the row's
// primary key, which differs from the instance_id in the enrollment answer: that one is matched
// against external_id.
struct Enrolled {
  std::string token;
  Uuid instance;
};

// Requests travel over HTTP to an in-process server, while the helpers arrange and inspect state
// straight in the database. A test usually enrolls an agent, sets its artifacts or queues a tap,
// sends a request, and then reads the rows back.
class LogstashRoutes : public td::testing::ApiAppTest {
 protected:
  void SetUp() override {
    ApiAppTest::SetUp();
    // The enrollment test expects exactly one slash after the port in config_url, so both trailing
    // slashes have to be trimmed when the URL is built.
    config_.server.agent_url = "https://ctl.example:8444//";
    start();
    // Telemetry is written to the fake server, which keeps the requests it receives, so a test can
    // read forwarded series out of their bodies.
    auto telemetry = telemetry::TelemetryStore::open(telemetry_.url("/vm"), std::nullopt);
    if (!telemetry) throw std::runtime_error(telemetry.error());
    state_->telemetry_store = *telemetry;
    // The server is built last, from a state that already holds the telemetry store. It sits in an
    // optional because state_ is not ready when the fixture is constructed.
    agents_.emplace(td::testing::served_agent_app(state_));
    tenant_ = make_tenant("acme");
    user_ = make_user("watcher");
  }

  // Reads a single value in a transaction of its own and throws on a database error, which fails
  // the test with the database's message. T has to fit the column: count(*) is read as a 64-bit
  // integer, and enum columns are cast to text in the statement.
  template <class T, class... A>
  T value(std::string_view statement, const A&... args) {
    auto r = store::transact(*pool_, store::TxScope::platform(),
                             [&](store::Tx& tx) { return tx.query_value<T>(statement, args...); });
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  }
  boost::json::value facts(const Enrolled& agent) {
    // The cast to text and the parse turn the column into a JSON value, so expectations need not
    // follow the member order in which the database prints it.
    return json(
        value<std::string>("SELECT facts::text FROM agent_instance WHERE id = $1", agent.instance));
  }

  std::string enrollment_token(bool requires_approval = false, std::string_view mode = "enroll",
                               core::AgentKind kind = core::AgentKind::logstash) {
    // Only the digest goes into the table; the plain text is returned for the Authorization header
    // and cannot be read back later.
    const std::string text = generate_enrollment_token();
    // The name takes eight characters after the first four, the length of the 'tdn_' prefix stored
    // beside it, so tokens made in one test get different names.
    sql("INSERT INTO enrollment_token (id, tenant_id, name, agent_kind, token_prefix, token_hash, "
        "requires_approval, mode) VALUES ($1, $2, $3, $4::agent_kind, 'tdn_', $5, $6, $7)",
        Uuid::v7(), tenant_, "token-" + text.substr(4, 8), std::string(core::enum_text(kind)),
        credential_digest(text), requires_approval, std::string(mode));
    return text;
  }

  HttpReply call(std::string method, std::string_view target, std::optional<std::string> body,
                 std::vector<std::string> headers = {}) {
    // A request without a body gets no content type. Compressed bodies are labelled JSON too, and
    // the caller adds the Content-Encoding header itself.
    if (body) headers.push_back("Content-Type: application/json");
    return td::testing::http_fetch(
        agents_->url(target),
        {.method = std::move(method), .headers = std::move(headers), .body = std::move(body)});
  }
  HttpReply post(std::string_view target, std::string body, std::vector<std::string> headers = {}) {
    return call("POST", target, std::move(body), std::move(headers));
  }

  // Hands back the raw reply whatever its status, for tests that examine refusals or the answer's
  // text; enroll() builds on it and insists on success.
  HttpReply enroll_reply(const std::string& token, std::string body) {
    return post("/agent/v1/logstash/enroll", std::move(body), {"Authorization: Bearer " + token});
  }
  // Each call makes a fresh enrollment token, so agents enrolled in one test do not share one. A
  // test that needs two separate instances must pass different host names.
  Enrolled enroll(std::string body = R"({"hostname":"ls-1","os":"linux"})") {
    auto reply = enroll_reply(enrollment_token(), std::move(body));
    // Only 201 counts as enrolled. The 202 of a token that requires approval throws here as well,
    // so tests about pending agents use enroll_reply() directly.
    if (reply.status != 201) throw std::runtime_error("enroll: " + reply.body);
    auto answer = json(reply.body);
    Enrolled out{std::string(answer.at("token").as_string()), Uuid{}};
    // The answer names the instance by its external id, while the SQL in the tests works on the
    // primary key, so it is looked up once here.
    out.instance = value<Uuid>("SELECT id FROM agent_instance WHERE external_id = $1",
                               std::string(answer.at("instance_id").as_string()));
    return out;
  }

  HttpReply heartbeat(const Enrolled& agent, std::string body,
                      std::vector<std::string> headers = {}) {
    headers.push_back("Authorization: Bearer " + agent.token);
    return post("/agent/v1/logstash/heartbeat", std::move(body), std::move(headers));
  }
  // The query is appended as given and must bring its own question mark, as in "?have=none".
  HttpReply tap_state(const Enrolled& agent, std::string_view query = "") {
    return call("GET", "/agent/v1/logstash/tap/state" + std::string(query), std::nullopt,
                {"Authorization: Bearer " + agent.token});
  }
  HttpReply tap_events(const Enrolled& agent, std::string body) {
    return post("/agent/v1/logstash/tap/events", std::move(body),
                {"Authorization: Bearer " + agent.token});
  }

  // Stores the text as an artifact of the test tenant and returns its hash as bytes, ready for
  // set_artifacts() or for hex encoding into the X-Taldrin-Artifact header. One test stores the
  // same text several times, so repeated content has to be accepted.
  core::Bytes artifact(std::string_view content) {
    auto r = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
      return store::insert_artifact(tx, tenant_, core::AgentKind::logstash, content, {});
    });
    if (!r) throw std::runtime_error(r.error().message);
    return core::Bytes(r->begin(), r->end());
  }
  // Also puts sync back to updating with no reason. That gives a known starting point: a later
  // move to out_of_sync then shows up as one change with updating as its old value.
  void set_artifacts(const Enrolled& agent, const std::optional<core::Bytes>& desired,
                     const std::optional<core::Bytes>& applied) {
    sql("UPDATE agent_instance SET desired_artifact = $2, applied_artifact = $3, sync = 'updating', "
        "sync_reason = NULL "
        "WHERE id = $1",
        agent.instance, desired, applied);
  }

  // Only inserts the session. The tap does not run until its agent asks for the tap state, which
  // the tests do explicitly where they need a running tap.
  Uuid queue_tap(const Enrolled& agent, std::string_view body) {
    auto r = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
      store::NewAgentSession s;
      s.agent_instance_id = agent.instance;
      s.body = json(body);
      s.created_by = user_;
      // One hour is far beyond the "seconds" in the tap bodies used here, 60 at most, so a tap
      // that ends during a test does so because of its own duration and not this expiry.
      s.expires_at = core::now() + std::chrono::hours(1);
      return store::insert_agent_session(tx, tenant_, s);
    });
    if (!r) throw std::runtime_error(r.error().message);
    return r->id;
  }
  std::vector<boost::json::value> samples(const Uuid& tap) {
    // json_agg over no rows gives NULL, which could not be read as a string; coalesce turns it
    // into an empty array. Ordering by seq lets tests rely on the storing order, for instance when
    // they look at the last sample.
    auto all = json(value<std::string>(
        "SELECT coalesce(json_agg(event ORDER BY seq), '[]')::text FROM tap_sample "
        "WHERE session_id = $1",
        tap));
    return {all.as_array().begin(), all.as_array().end()};
  }

  // Declared before agents_ and therefore destroyed after it, so the telemetry endpoint outlives
  // the server that writes to it.
  td::testing::FakeHttpServer telemetry_;
  std::optional<td::testing::InProcessServer> agents_;
  Uuid tenant_;
  Uuid user_;
};

// ---------------------------------------------------------------- enrollment

TEST_F(LogstashRoutes, EnrollmentAnswersTheCredentialAndTheManagedBlocks) {
  // The mixed-case os is accepted as Linux, and the facts checked further down must still hold it
  // exactly as it was sent.
  auto reply = enroll_reply(
      enrollment_token(),
      R"({"hostname":"ls-1","os":"LiNuX","arch":"x86_64","logstash_version":"8.14.1"})");
  ASSERT_EQ(reply.status, 201) << reply.body;
  auto answer = json(reply.body);
  const std::string token(answer.at("token").as_string());
  EXPECT_TRUE(token.starts_with("tdl_"));
  // The agent's own credential is a path segment of the URL, so the environment block, which
  // repeats the URL, carries the credential too.
  const std::string url = "https://ctl.example:8444/agent/v1/logstash/" + token + "/pipeline.conf";
  // Comparing JSON objects ignores the order of members, so the keys are collected in the order
  // they arrived to pin down both the set of members and their sequence.
  std::vector<std::string> keys;
  for (const auto& member : answer.as_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"instance_id", "token", "config_url", "poll_interval",
                                            "assurance", "pending_approval", "settings_block",
                                            "environment"}));
  EXPECT_EQ(answer.at("config_url"), boost::json::value(url));
  EXPECT_EQ(answer.at("poll_interval"), boost::json::value("1m"));
  EXPECT_EQ(answer.at("assurance"), boost::json::value("low"));
  EXPECT_EQ(answer.at("pending_approval"), boost::json::value(false));
  // Compared as a whole, including the markers and the final line break. The 60s interval is the
  // poll_interval of 1m expressed in seconds.
  EXPECT_EQ(answer.at("settings_block"),
            boost::json::value("# BEGIN taldrin (written by Taldrin enrollment, "
                               "docs/agents/logstash.md \u00a72)\n"
                               "path.config: \"${TALDRIN_CONFIG_URL}\"\n"
                               "config.reload.automatic: true\n"
                               "config.reload.interval: 60s\n"
                               "config.support_escapes: true\n"
                               "# END taldrin\n"));
  // RUBYOPT makes Ruby load net/http at start. Without a ca_file in the request there is no
  // SSL_CERT_FILE line between it and the end marker.
  EXPECT_EQ(answer.at("environment"),
            boost::json::value("# BEGIN taldrin\nTALDRIN_CONFIG_URL=" + url +
                               "\nRUBYOPT=-rnet/http\n# END taldrin\n"));

  // The facts as reported; the pipeline URL the agent fetches works.
  const Enrolled agent{token, value<Uuid>("SELECT id FROM agent_instance WHERE external_id = $1",
                                          std::string(answer.at("instance_id").as_string()))};
  // The Logstash version is not among the facts; it goes to the instance's own version column,
  // checked next.
  EXPECT_EQ(facts(agent), json(R"({"hostname":"ls-1","os":"LiNuX","arch":"x86_64"})"));
  EXPECT_EQ(value<std::string>("SELECT version FROM agent_instance WHERE id = $1", agent.instance),
            "8.14.1");
}

TEST_F(LogstashRoutes, EnrollmentVariants) {
  {  // No os: null in the facts; a ca_file becomes SSL_CERT_FILE.
    // An os given as null and an arch left out altogether end up the same: both are null in the
    // stored facts, and the enrollment is still accepted.
    auto reply = enroll_reply(enrollment_token(),
                              R"({"hostname":"ls-2","ca_file":"/etc/ssl/ctl.pem","os":null})");
    ASSERT_EQ(reply.status, 201) << reply.body;
    const std::string env(json(reply.body).at("environment").as_string());
    EXPECT_TRUE(
        env.ends_with("\nRUBYOPT=-rnet/http\nSSL_CERT_FILE=/etc/ssl/ctl.pem\n# END taldrin\n"))
        << env;
    EXPECT_EQ(json(value<std::string>(
                  "SELECT facts::text FROM agent_instance WHERE facts->>'hostname' = 'ls-2'")),
              json(R"({"hostname":"ls-2","os":null,"arch":null})"));
  }
  {  // A token that requires approval: 202, pending.
    auto reply = enroll_reply(enrollment_token(true), R"({"hostname":"ls-3"})");
    // The instance is created even though approval is outstanding; the status and the
    // pending_approval flag tell the two outcomes apart.
    ASSERT_EQ(reply.status, 202) << reply.body;
    EXPECT_EQ(json(reply.body).at("pending_approval"), boost::json::value(true));
  }
  {  // Values given as an array in field order.
    // The order is hostname, instance_id, os, arch, logstash_version, ca_file. The nulls in second
    // and last place therefore leave instance_id and ca_file unset.
    auto reply = enroll_reply(enrollment_token(), R"(["ls-4",null,"linux","arm64","8.15.0",null])");
    EXPECT_EQ(reply.status, 201) << reply.body;
  }
  {  // gzip.
    auto reply = post("/agent/v1/logstash/enroll", gzip(R"({"hostname":"ls-5"})"),
                      {"Authorization: Bearer " + enrollment_token(), "Content-Encoding: gzip"});
    EXPECT_EQ(reply.status, 201) << reply.body;
  }
}

TEST_F(LogstashRoutes, EnrollmentRefusalsLeaveNoInstance) {
  // The names appear in the same order that the array form of the body uses. The text is compared
  // literally, so adding or reordering a field changes the expected message.
  const std::string fields =
      "expected one of `hostname`, `instance_id`, `os`, `arch`, `logstash_version`, `ca_file`";
  struct Case {
    std::string name;
    std::optional<std::string> token;  // none: no Authorization header
    std::string body;
    Problem expected;
  };
  // Columns count from 1 and point at where parsing stopped. In the first body the closing quote
  // of "version" is character 25; in the second the closing brace is character 14. The first case
  // has no token yet answers 400, so the body is judged before the credential. The \n in the
  // ca_file case is a JSON escape that decodes to a real line break, which would otherwise start a
  // second line in the environment block.
  const std::vector<Case> cases = {
      {"an unknown key, even without a token",
       std::nullopt,
       R"({"hostname":"h","version":"8"})",
       {400, "invalid_body", "unknown field `version`, " + fields + " at line 1 column 25"}},
      {"no hostname",
       enrollment_token(),
       R"({"os":"linux"})",
       {400, "invalid_body", "missing field `hostname` at line 1 column 14"}},
      {"not JSON",
       enrollment_token(),
       "{",
       {400, "invalid_body", "EOF while parsing an object at line 1 column 1"}},
      {"a line break in ca_file",
       enrollment_token(),
       R"({"hostname":"h","ca_file":"/a\nSSL_CERT_FILE=/b"})",
       {400, "invalid_body", "ca_file contains a control character"}},
      {"no token",
       std::nullopt,
       R"({"hostname":"h"})",
       {401, "auth.unauthenticated", "missing or invalid credentials"}},
      {"an unknown token",
       "tdn_nope",
       R"({"hostname":"h"})",
       {401, "auth.unauthenticated", "missing or invalid credentials"}},
      {"windows",
       enrollment_token(),
       R"({"hostname":"h","os":"windows"})",
       {400, "logstash.os", "Logstash is enrolled on Linux hosts"}},
      {"linux with a suffix",
       enrollment_token(),
       R"({"hostname":"h","os":"linux-gnu"})",
       {400, "logstash.os", "Logstash is enrolled on Linux hosts"}},
      // Class tokens exist for Telegraf only: here a token of another kind.
      {"a class token",
       enrollment_token(false, "class", core::AgentKind::telegraf),
       R"({"hostname":"h"})",
       {401, "auth.unauthenticated", "missing or invalid credentials"}},
      {"an invalid host name",
       enrollment_token(),
       R"({"hostname":"h 1"})",
       {400, "enroll.hostname", "invalid host name"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> headers;
    // A case without a token sends no Authorization header at all, which is different from sending
    // one with an unknown token; both must give the same 401.
    if (c.token) headers.push_back("Authorization: Bearer " + *c.token);
    auto reply = post("/agent/v1/logstash/enroll", c.body, headers);
    EXPECT_EQ(problem(reply), c.expected) << c.name;
  }
  // One count after the loop covers all the cases, since none of them may leave a row behind and
  // nothing else in this test enrolls an agent.
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM agent_instance"), 0);
}

TEST_F(LogstashRoutes, TheReloadIntervalFollowsTheHeadRevisionsSettings) {
  struct Case {
    std::string poll_interval;  // as written in the settings
    std::string reload;         // the settings block's interval line
  };
  // 5m is written as 300 seconds, and 0s is raised to 1 second. The answer's poll_interval, in
  // contrast, repeats the text of the settings unchanged.
  const Case cases[] = {
      {"5m", "config.reload.interval: 300s\n"},
      {"0s", "config.reload.interval: 1s\n"},

  };
  std::int64_t revision = 0;
  for (const auto& c : cases) {
    // The number serves as the revision id, as the start of the object's validity and as the host
    // name suffix, so each round has a newer revision and a host of its own.
    ++revision;
    const std::string file =
        "apiVersion = \"v1\"\nkind = \"Settings\"\n[metadata]\n"
        "name = \"logstash\"\nowner = \"ops\"\n[spec]\npollInterval = \"" +
        c.poll_interval + "\"\n";
    // The hash is computed by the database from the same bytes in this statement and in the
    // spec_object insert below, which is how the object finds its content.
    sql("INSERT INTO spec_blob (tenant_id, hash, content) VALUES ($1, sha256($2::bytea), $2::bytea)",
        tenant_, file);
    sql("INSERT INTO spec_revision (tenant_id, id, tree_hash, message) VALUES ($1, $2, '\\x00', "
        "'m')",
        tenant_, revision);
    // A row with no valid_to is the current one. The first round matches nothing; the second
    // closes the first round's row at revision 2, so only the new settings remain open.
    sql("UPDATE spec_object SET valid_to = $2 WHERE tenant_id = $1 AND valid_to IS NULL", tenant_,
        revision);
    sql("INSERT INTO spec_object (tenant_id, kind, name, path, blob_hash, owner_team, valid_from) "
        "VALUES ($1, 'Settings', 'logstash', 'settings/logstash.toml', sha256($2::bytea), 'ops', "
        "$3)",
        tenant_, file, revision);
    auto reply = enroll_reply(enrollment_token(),
                              R"({"hostname":"ls-)" + std::to_string(revision) + R"("})");
    ASSERT_EQ(reply.status, 201) << reply.body;
    auto answer = json(reply.body);
    EXPECT_EQ(answer.at("poll_interval"), boost::json::value(c.poll_interval));
    // The expected text includes the line break, so it matches the complete interval line and not
    // just the start of a longer value.
    EXPECT_NE(std::string(answer.at("settings_block").as_string()).find(c.reload),
              std::string::npos)
        << answer.at("settings_block");
  }
}

// A self-signed certificate of a new P-256 key, as DER.
std::string ec_certificate_der() {
  // The unique_ptrs free the key and the certificate through OpenSSL's own functions when the
  // helper returns.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from now for 3600 seconds, so the certificate is neither expired nor from the future
  // while the test runs.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  // Using the subject as the issuer makes it self-signed. No name entries are added, so both names
  // are empty.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  // Signing comes last because the signature covers the fields set above; a change after this
  // point would invalidate it.
  X509_sign(cert.get(), key.get(), EVP_sha256());
  unsigned char* out = nullptr;
  // Given a null output pointer, i2d_X509 allocates the buffer itself and returns its length. The
  // bytes are copied into the string before the buffer goes back through OPENSSL_free.
  const int size = i2d_X509(cert.get(), &out);
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(size));
  OPENSSL_free(out);
  return der;
}

// The TLS layer attaches the client's chain to the request; the handler is
// called the way the router calls it.
TEST_F(LogstashRoutes, AClientCertificateWithoutAnRsaKeyIsRefusedBeforeEnrollment) {
  namespace asio = boost::asio;
  // Fills in by hand what the router would otherwise provide, and uses a valid token and body, so
  // the certificate is the one thing left to refuse.
  auto enroll_with = [&](std::string der) {
    http::Request request;
    request.method = "POST";
    request.target = request.path = "/agent/v1/logstash/enroll";
    request.headers.add("authorization", "Bearer " + enrollment_token());
    request.headers.add("content-type", "application/json");
    request.body = R"({"hostname":"ls-cert"})";
    request.client_certs = std::make_shared<http::ClientCertChain>(http::ClientCertChain{der});
    // Kept in a local variable so that the handler object stays alive for as long as the coroutine
    // it starts is running.
    auto handler = logstash_enroll_handler(state_);
    asio::io_context io;
    auto future = asio::co_spawn(io, handler(request), asio::use_future);
    // Runs the coroutine to its end on this thread, so the get() below does not block; an
    // exception thrown by the handler is rethrown there.
    io.run();
    return future.get();
  };
  auto refused = enroll_with(ec_certificate_der());
  const Problem cert_key{400, "logstash.cert_key",
                         "Logstash's http output reads RSA client keys only; enroll with an RSA "
                         "certificate"};
  // Only the status and body matter to problem(), so the direct response is repacked as an
  // HttpReply with an empty third member.
  EXPECT_EQ(problem({refused.status, refused.body, ""}), cert_key);
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM agent_instance"), 0);
  // Bytes that cannot be parsed as a certificate get the same answer as a certificate with the
  // wrong kind of key, and also leave no instance.
  auto garbled = enroll_with("not a certificate");
  EXPECT_EQ(problem({garbled.status, garbled.body, ""}), cert_key);
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM agent_instance"), 0);
}

// ----------------------------------------------------------------- heartbeat

TEST_F(LogstashRoutes, HeartbeatBodiesAreJudgedBeforeTheCredential) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> headers;
    Problem expected;
  };
  // The first three cases carry no credential and still answer 400, so the body is read first; a
  // valid document is needed to reach the 401. For "nope" the parser sees an n, expects null and
  // stops at the o, which is column 2.
  const std::vector<Case> cases = {
      {"neither id nor version",
       R"({"name":"ls","pipelines":{}})",
       {},
       {400, "heartbeat.invalid", "not a Logstash stats document: no id or version"}},
      {"not JSON",
       "nope",
       {},
       {400, "heartbeat.invalid",
        "not a Logstash stats document: expected ident at line 1 column 2"}},
      {"a gzip body that does not inflate",
       "not gzip",
       {"Content-Encoding: gzip"},
       {400, "invalid_body", ""}},
      {"a valid body without a credential",
       stats(),
       {},
       {401, "auth.unauthenticated", "missing or invalid credentials"}},
      {"an unknown credential",
       stats(),
       {"Authorization: Bearer tdl_unknown"},
       {401, "auth.unauthenticated", "missing or invalid credentials"}},
  };
  for (const auto& c : cases) {
    auto reply = post("/agent/v1/logstash/heartbeat", c.body, c.headers);
    auto got = problem(reply);
    // An empty expected detail means the text is not pinned down: only status and code are
    // compared, as for the gzip case.
    if (c.expected.detail.empty()) got.detail.clear();
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST_F(LogstashRoutes, HeartbeatRecordsVersionHealthAndFacts) {
  const Enrolled agent = enroll();
  struct Case {
    std::string status;
    std::string health;
  };
  // The last entry shows that the status is matched case by case: "Red" is not "red" and counts as
  // healthy.
  const Case cases[] = {
      {"green", "healthy"}, {"yellow", "degraded"}, {"red", "failed"}, {"Red", "healthy"}};
  for (const auto& c : cases) {
    auto reply = heartbeat(agent, stats(c.status));
    ASSERT_EQ(reply.status, 202) << reply.body;
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(
        value<std::string>("SELECT health::text FROM agent_instance WHERE id = $1", agent.instance),
        c.health)
        << c.status;
  }
  EXPECT_EQ(value<std::string>("SELECT version FROM agent_instance WHERE id = $1", agent.instance),
            "8.14.1");
  // Without a main pipeline: only node_id joins the enrollment facts.
  EXPECT_EQ(facts(agent),
            json(R"({"hostname":"ls-1","os":"linux","arch":null,"node_id":"node-1"})"));

  // Version only, gzip: node_id becomes null; the main pipeline gives the
  // hash and the input total without the server's own inputs.
  const std::string body =
      R"({"version":"8.15.0","pipelines":{"other":{"hash":"x"},"main":{"hash":"h1","plugins":{)"
      R"("inputs":[{"id":"beats_in","name":"beats","events":{"out":1000}},)"
      R"({"id":"taldrin_tap_state","name":"http_poller","events":{"out":7}}]}}}})";
  // The "other" pipeline comes first in the body, so the result depends on the name "main" and not
  // on position. Had the server's own poller been counted, the total would be 1007.
  auto reply = heartbeat(agent, gzip(body), {"Content-Encoding: gzip"});
  ASSERT_EQ(reply.status, 202) << reply.body;
  auto now = facts(agent);
  // A statistics document without an id overwrites the stored node-1 with null instead of keeping
  // the old value.
  EXPECT_EQ(now.at("node_id"), boost::json::value(nullptr));
  EXPECT_EQ(now.at("pipeline_hash"), boost::json::value("h1"));
  EXPECT_EQ(now.at("input_events").at("total"), boost::json::value(1000));
  // The earlier heartbeats had no main pipeline and so no input total, which leaves nothing to
  // compute a rate from.
  EXPECT_EQ(now.at("input_events").at("per_second"), boost::json::value(nullptr));
  EXPECT_EQ(value<std::string>("SELECT version FROM agent_instance WHERE id = $1", agent.instance),
            "8.15.0");
}

// The error is pasted in as raw JSON, so "{}" stands for an error without a message. The
// timestamps are fixed: two posts of this body report one and the same failure.
std::string failing_reload(std::string_view last_error = R"({"message":"bad pipeline"})") {
  return stats("green",
               std::string(R"({"main":{"hash":"h","reloads":{"successes":1,"failures":1,)") +
                   R"("last_error":)" + std::string(last_error) +
                   R"(,"last_success_timestamp":"2024-05-01T10:00:00Z",)"
                   R"("last_failure_timestamp":"2024-05-01T10:00:05Z"},"plugins":{}}})");
}

TEST_F(LogstashRoutes, AFailedReloadOfTheDesiredArtifactIsRecordedOnce) {
  const Enrolled agent = enroll();
  const auto desired = artifact(PIPELINE);
  const auto older = artifact("input { stdin { id => \"old\" } }");
  set_artifacts(agent, desired, older);
  // The agent reports that it still runs the older artifact while another one is desired, so the
  // failed reload is about the desired one.
  const std::string header = "X-Taldrin-Artifact: " + core::hex_encode(older);
  // Posting the identical report twice is the point of the test: the event and log queries below
  // would return two entries joined by a semicolon if the second were recorded again.
  for (int round = 0; round < 2; ++round) {
    auto reply = heartbeat(agent, failing_reload(), {header});
    ASSERT_EQ(reply.status, 202) << reply.body;
  }
  // The node itself reports green; the failed reload alone lowers the health to degraded.
  EXPECT_EQ(value<std::string>("SELECT health::text || ' ' || health_message FROM agent_instance "
                               "WHERE id = $1",
                               agent.instance),
            "degraded reload failed: bad pipeline");
  EXPECT_EQ(value<std::string>("SELECT sync::text || ' ' || sync_reason::text FROM agent_instance "
                               "WHERE id = $1",
                               agent.instance),
            "out_of_sync reload_failed");
  EXPECT_EQ(
      value<std::string>("SELECT string_agg(coalesce(from_value, '-') || '>' || to_value || ' ' || "
                         "detail::text, ';') FROM agent_status_event WHERE agent_instance_id = $1 "
                         "AND field = 'sync'",
                         agent.instance),
      R"(updating>out_of_sync {"reason":"reload_failed"})");
  EXPECT_EQ(value<std::string>("SELECT string_agg(level || ' ' || source || ' ' || message, ';') "
                               "FROM agent_log_entry WHERE agent_instance_id = $1",
                               agent.instance),
            "ERROR pipeline bad pipeline");
  EXPECT_EQ(facts(agent).at("reload_failure_at"), boost::json::value("2024-05-01T10:00:05Z"));
}

TEST_F(LogstashRoutes, AReloadFailureThatIsNotAboutTheDesiredArtifactChangesNothing) {
  struct Case {
    std::string name;
    bool applied_is_desired;
    std::string last_error;
    std::string status;
    std::string expected;  // health, message
    long log_entries;
  };
  // Only the first case leaves the health and the log alone: there the desired artifact is already
  // the applied one. In the other two they differ, so the failure is recorded. Red outranks the
  // degraded that a failed reload would give, and an error without a message leaves the health
  // message null.
  const Case cases[] = {
      {"the failed reload concerned an older artifact", true, R"({"message":"bad"})", "green",
       "healthy -", 0},
      {"red stays failed, with the message", false, R"({"message":"bad"})", "red",
       "failed reload failed: bad", 1},
      {"no message: degraded without one", false, "{}", "green", "degraded -", 1},
  };
  int host = 0;
  for (const auto& c : cases) {
    // Hosts of their own: the same host name would re-enroll one instance.
    const Enrolled agent = enroll(R"({"hostname":"ls-)" + std::to_string(++host) + R"("})");
    const auto desired = artifact(PIPELINE);
    const auto older = artifact("input { stdin { id => \"old\" } }");
    // No artifact header is sent in this test, so the applied artifact is whatever is written
    // here.
    set_artifacts(agent, desired, c.applied_is_desired ? desired : older);
    std::string body = failing_reload(c.last_error);
    // The first "green" in the body is the status value, which stands before the pipelines. Its
    // five characters are swapped for the case's status; for green that changes nothing.
    body.replace(body.find("green"), 5, c.status);
    ASSERT_EQ(heartbeat(agent, body).status, 202) << c.name;
    EXPECT_EQ(value<std::string>("SELECT health::text || ' ' || coalesce(health_message, '-') "
                                 "FROM agent_instance WHERE id = $1",
                                 agent.instance),
              c.expected)
        << c.name;
    EXPECT_EQ(
        value<std::int64_t>("SELECT count(*) FROM agent_log_entry WHERE agent_instance_id = $1",
                            agent.instance),
        c.log_entries)
        << c.name;
    if (c.log_entries == 1) {
      // The log entry needs some text, so an error without a message is logged with a general
      // phrase even though the health message stays empty.
      EXPECT_EQ(value<std::string>("SELECT message FROM agent_log_entry WHERE "
                                   "agent_instance_id = $1",
                                   agent.instance),
                c.last_error == "{}" ? "the reload failed" : "bad")
          << c.name;
    }
  }
}

TEST_F(LogstashRoutes, HeartbeatsAreCounted) {
  const Enrolled agent = enroll();
  // Reads the counter out of the rendered metrics text: it finds the series with its label and
  // parses the number after it. A series that is not there yet counts as 0.
  auto counted = [&] {
    const std::string text = state_->metrics.render();
    const std::string series = R"(taldrin_agent_reports_total{kind="logstash"} )";
    const auto at = text.find(series);
    return at == std::string::npos ? 0L : std::stol(text.substr(at + series.size()));
  };
  // The counter is compared as a difference, so whatever was counted before this point does not
  // matter. Of the two posts only the authenticated one may add to it.
  const long before = counted();
  ASSERT_EQ(heartbeat(agent, stats()).status, 202);
  ASSERT_EQ(post("/agent/v1/logstash/heartbeat", stats()).status, 401);
  EXPECT_EQ(counted() - before, 1);
}

// Only the received count varies, which makes it possible to tell from a forwarded value which
// heartbeat it came from. The sent count stays at 3, and the codec is there to be left out.
std::string with_plugins(std::uint64_t received) {
  return stats("green", R"({"main":{"plugins":{"inputs":[{"id":"beats_in","name":"beats",)"
                        R"("events":{"in":)" +
                            std::to_string(received) +
                            R"(,"out":3}}],"codecs":[{"id":"plain_1","name":"plain"}]}}})");
}

TEST_F(LogstashRoutes, PluginCountersOfTheAppliedArtifactBecomeTelemetry) {
  const Enrolled agent = enroll();
  const auto applied = artifact(PIPELINE);
  // As long as a SHA-256 hash, 32 bytes, but not the hash of an artifact stored here, so the
  // header is well formed and still matches nothing.
  const auto unknown = core::Bytes(32, 7);
  set_artifacts(agent, applied, applied);
  // Not forwarded: no artifact header, then a hash the tenant has no
  // artifact of (it is not recorded as applied).
  ASSERT_EQ(heartbeat(agent, with_plugins(1)).status, 202);
  ASSERT_EQ(heartbeat(agent, with_plugins(2), {"X-Taldrin-Artifact: " + core::hex_encode(unknown)})
                .status,
            202);
  // The only heartbeat whose header names a stored artifact, and so the only one whose counters
  // may reach the telemetry server.
  ASSERT_EQ(heartbeat(agent, with_plugins(10), {"X-Taldrin-Artifact: " + core::hex_encode(applied)})
                .status,
            202);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // The heartbeat's reply does not say when the telemetry write arrives, so the test polls for it,
  // for a minute at most. The assertion after the loop turns a timeout into a failure.
  while (telemetry_.requests().empty() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(telemetry_.requests().empty());
  const std::string body = telemetry_.requests().front().body;
  EXPECT_NE(body.find(R"({"__name__":"logstash_component_received_events_total",)"
                      R"("component_id":"beats_in","component_type":"beats",)"
                      R"("td_agent_id":")" +
                      agent.instance.to_string()),
            std::string::npos)
      << body;
  // 10 is the received count of the third heartbeat. The values 1 and 2 checked below belong to
  // the two that must not be forwarded.
  EXPECT_NE(body.find(R"("values":[10.0])"), std::string::npos) << body;
  EXPECT_EQ(body.find(R"("values":[1.0])"), std::string::npos) << body;
  EXPECT_EQ(body.find(R"("values":[2.0])"), std::string::npos) << body;
  EXPECT_NE(body.find("taldrin_logstash_telemetry_timestamp_seconds"), std::string::npos);
  EXPECT_EQ(body.find("plain_1"), std::string::npos);
}

// ----------------------------------------------------------------------- taps

TEST_F(LogstashRoutes, TapStateQueriesAreReadBeforeTheCredential) {
  // A wait that is not a number, one that is negative and one given twice. None of the requests
  // carries a credential, so a 400 shows that the query is checked first.
  for (std::string_view query : {"?wait=abc", "?wait=-1", "?wait=1&wait=2"}) {
    auto reply = call("GET", "/agent/v1/logstash/tap/state" + std::string(query), std::nullopt);
    EXPECT_EQ(reply.status, 400) << query;
    EXPECT_EQ(problem(reply).code, "invalid_query") << query;
  }
  EXPECT_EQ(problem(call("GET", "/agent/v1/logstash/tap/state", std::nullopt)),
            (Problem{401, "auth.unauthenticated", "missing or invalid credentials"}));
}

TEST_F(LogstashRoutes, TheStateStartsAQueuedTapAndDescribesIt) {
  const Enrolled agent = enroll();
  auto none = tap_state(agent);
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.body, R"({"etag":"none","tap":null})");

  // Merges a measured input of 1000 events per second into the facts, keeping the enrollment
  // facts. With a limit of 10 per one-second interval, the rate of 0.08 expected below is eight
  // times the share of 10 in 1000.
  sql("UPDATE agent_instance SET facts = facts || "
      R"('{"input_events":{"total":5,"at":"2024-05-01T10:00:00Z","per_second":1000}}'::jsonb )"
      "WHERE id = $1",
      agent.instance);
  const Uuid tap = queue_tap(
      agent, R"({"points":["beats_in","into:es"],"interval_ms":1000,"limit":10,"max_events":50,)"
             R"("redact":["Email"],"seconds":60})");
  // "none" is the etag of having no tap. A queued tap makes the state differ from it, so the tap
  // is described.
  auto reply = tap_state(agent, "?have=none");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto answer = json(reply.body);
  EXPECT_EQ(answer.at("etag"), boost::json::value(tap.to_string()));
  // A reference into the answer, so the erase below removes the member from the answer itself. The
  // time left depends on the clock; it is checked against its bounds and then dropped so the rest
  // can be compared exactly.
  auto& t = answer.at("tap").as_object();
  const double left = t.at("seconds_left").as_double();
  EXPECT_GT(left, 0);
  EXPECT_LE(left, 60);
  t.erase("seconds_left");
  // The stored interval of 1000 milliseconds is answered in seconds as 1.0, and the duration
  // appears only as the time left.
  EXPECT_EQ(boost::json::value(t),
            json(R"({"id":")" + tap.to_string() +
                 R"(","points":["beats_in","into:es"],"interval":1.0,"limit":10,"rate":0.08,)"
                 R"("max_events":50,"redact":["Email"]})"));
  // Nothing else in the test touches the session's state: asking for it moved the tap from queued
  // to running.
  EXPECT_EQ(value<std::string>("SELECT state::text FROM agent_session WHERE id = $1", tap),
            "running");
  // The same etag without a wait answers at once with the same tap.
  EXPECT_EQ(json(tap_state(agent, "?have=" + tap.to_string()).body).at("etag"),
            boost::json::value(tap.to_string()));
}

TEST_F(LogstashRoutes, AWaitingStateAnswersWhenATapIsQueued) {
  const Enrolled agent = enroll();
  // The poll blocks for up to 20 seconds, so it runs on a thread of its own while this one queues
  // the tap.
  auto waiting =
      std::async(std::launch::async, [&] { return tap_state(agent, "?wait=20&have=none"); });
  // Creates the agent's waiter if the poll has not done so yet; either way both sides share it.
  // Waiting for a sleeper ensures that the wake below reaches a poll that is really asleep.
  auto waiter = state_->waiters->get_or_create(agent.instance);
  while (waiter->sleepers() == 0) std::this_thread::yield();
  const Uuid tap = queue_tap(agent, R"({"points":["beats_in"],"seconds":30})");
  // The tap is committed before the wake. In the other order the poll could wake, find nothing and
  // go back to sleep.
  state_->waiters->wake(agent.instance);
  auto reply = waiting.get();
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(json(reply.body).at("etag"), boost::json::value(tap.to_string()));
}

TEST_F(LogstashRoutes, AWaitOnARunningTapEndsWhenTheTapDoes) {
  const Enrolled agent = enroll();
  const Uuid tap = queue_tap(agent, R"({"points":["beats_in"],"seconds":1})");
  // This first request starts the tap and with it the one second it may run; it also confirms the
  // etag used by the poll below.
  ASSERT_EQ(json(tap_state(agent).body).at("etag"), boost::json::value(tap.to_string()));
  // Nothing wakes this poll: it answers once the tap's end has passed.
  auto reply = tap_state(agent, "?wait=20&have=" + tap.to_string());
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"etag":"none","tap":null})");
}

TEST_F(LogstashRoutes, TapEventsAreFilteredRedactedAndStoredWithinTheLimits) {
  const Enrolled agent = enroll();
  const auto applied = artifact(PIPELINE);
  set_artifacts(agent, applied, applied);
  const Uuid tap = queue_tap(agent, R"({"points":["beats_in","into:es"],"max_events":5,)"
                                    R"("redact":["Email"],"seconds":60})");
  ASSERT_EQ(tap_state(agent).status, 200);  // starts it

  // Builds one event record. The event is pasted in raw and may be any JSON value, and the "extra"
  // member is one the server has to ignore.
  auto record = [&](std::string_view point, std::string_view event, const Uuid& id) {
    return R"({"tap":")" + id.to_string() + R"(","point":")" + std::string(point) +
           R"(","event":)" + std::string(event) + R"(,"extra":1})";
  };
  // Of the five records two survive. "into:" names no component, "nowhere" is not a tapped point,
  // and the last record carries the id of another tap. The key Email is redacted whatever its case
  // and at any depth shown here, so both user.email and EMAIL are masked.
  const std::string batch = "[" + record("into:es", R"({"user":{"email":"a@b","name":"x"}})", tap) +
                            "," + record("into:", "{}", tap) + "," + record("nowhere", "{}", tap) +
                            "," + record("beats_in", R"({"EMAIL":"c@d","n":1})", tap) + "," +
                            record("beats_in", "{}", Uuid::v7()) + "]";
  auto reply = tap_events(agent, batch);
  ASSERT_EQ(reply.status, 202) << reply.body;
  // Stored as JSON documents: member order is the database's.
  EXPECT_EQ(samples(tap), (std::vector<boost::json::value>{
                              json(R"({"component_id":"es","component_kind":"outputs",)"
                                   R"("component_type":"elasticsearch","point":"into:es",)"
                                   R"("event":{"user":{"email":"<redacted>","name":"x"}}})"),
                              json(R"({"component_id":"beats_in","component_kind":"inputs",)"
                                   R"("component_type":"beats","point":"beats_in",)"
                                   R"("event":{"EMAIL":"<redacted>","n":1}})")}));

  // Of a batch of four, three fit under max_events 5; a full tap takes none.
  std::string four = "[";
  // The events are the bare numbers 0 to 3, so a stored sample shows which record of the batch it
  // was.
  for (int i = 0; i < 4; ++i) four += (i ? "," : "") + record("beats_in", std::to_string(i), tap);
  four += "]";
  ASSERT_EQ(tap_events(agent, four).status, 202);
  EXPECT_EQ(samples(tap).size(), 5u);
  // Two samples were stored before, so 0, 1 and 2 bring the total to 5 and 3 is left out. The
  // batch is cut off, not refused: the answer is still 202.
  EXPECT_EQ(samples(tap).back().at("event"), boost::json::value(2));
  ASSERT_EQ(tap_events(agent, four).status, 202);
  EXPECT_EQ(samples(tap).size(), 5u);
  // The count kept on the session agrees with the rows stored, even after a batch that added
  // nothing.
  EXPECT_EQ(value<std::int32_t>("SELECT sample_count FROM agent_session WHERE id = $1", tap), 5);

  // Another agent posting to this tap stores nothing.
  const Enrolled other = enroll(R"({"hostname":"ls-9"})");
  // The other agent gets the same applied artifact, so the point would resolve; what keeps the
  // record out is that the tap belongs to someone else.
  set_artifacts(other, applied, applied);
  ASSERT_EQ(tap_events(other, "[" + record("beats_in", "{}", tap) + "]").status, 202);
  EXPECT_EQ(samples(tap).size(), 5u);
}

TEST_F(LogstashRoutes, TapEventRefusals) {
  const Enrolled agent = enroll();
  // Exactly 4 MiB is read (and then refused as no array); one byte more is not.
  std::string big(4 * 1024 * 1024, ' ');
  big[0] = '[';
  big[big.size() - 1] = ']';
  // Brackets around spaces form an empty array of 4194304 bytes, which is within the limit and is
  // accepted with nothing to store.
  EXPECT_EQ(tap_events(agent, big).status, 202);
  // This request has no credential and still answers 413, so the size is checked before the agent
  // is identified.
  EXPECT_EQ(problem(post("/agent/v1/logstash/tap/events", big + " ")),
            (Problem{413, "tap.size", "tapped events exceed 4 MiB"}));

  struct Case {
    std::string body;
    std::string detail;
  };
  // Where the detail is empty only the status and code are compared. The last two cases are an
  // object in place of the array and a record that gives "point" twice.
  const Case cases[] = {
      {R"([{"tap":"0190a0a0-0000-7000-8000-000000000000","point":"p"}])",
       "[0]: missing field `event`"},
      {R"([{"tap":"not-a-uuid","point":"p","event":{}}])", ""},
      // Only the hyphenated form names a tap.
      {R"([{"tap":"{0190a0a0-0000-7000-8000-000000000000}","point":"p","event":{}}])", ""},
      {R"([{"tap":"urn:uuid:0190a0a0-0000-7000-8000-000000000000","point":"p","event":{}}])", ""},
      {R"([{"tap":"0190a0a0000070008000000000000000","point":"p","event":{}}])", ""},
      {R"({"tap":"0190a0a0-0000-7000-8000-000000000000"})", ""},
      {R"([{"tap":"0190a0a0-0000-7000-8000-000000000000","point":"p","point":"q","event":{}}])",
       ""},
  };
  for (const auto& c : cases) {
    auto got = problem(tap_events(agent, c.body));
    if (c.detail.empty()) got.detail.clear();
    EXPECT_EQ(got, (Problem{400, "tap.invalid", c.detail})) << c.body;
  }
  // A member the record ignores may repeat, and so may a key of an event.
  EXPECT_EQ(tap_events(agent, R"([{"tap":"0190a0a0-0000-7000-8000-000000000000","point":"p",)"
                              R"("note":1,"note":2,"event":{"a":1,"a":2}}])")
                .status,
            202);
  // An empty array is a valid body, so here the missing credential is what decides the answer.
  EXPECT_EQ(problem(post("/agent/v1/logstash/tap/events", "[]")),
            (Problem{401, "auth.unauthenticated", "missing or invalid credentials"}));
}

TEST_F(LogstashRoutes, WithoutAnAppliedArtifactTapEventsAreDropped) {
  const Enrolled agent = enroll();
  const Uuid tap = queue_tap(agent, R"({"points":["beats_in"],"max_events":5,"seconds":60})");
  // The tap is running and the record below names it and a tapped point, which leaves the missing
  // applied artifact as the only reason to drop the event.
  ASSERT_EQ(tap_state(agent).status, 200);
  auto reply =
      tap_events(agent, R"([{"tap":")" + tap.to_string() + R"(","point":"beats_in","event":{}}])");
  EXPECT_EQ(reply.status, 202);
  EXPECT_TRUE(samples(tap).empty());
}

}  // namespace
}  // namespace td::api::agent::logstash
