// The connector's endpoints served by the agent application, spoken to
// over HTTP with the bodies and headers the connector sends.

#include <gtest/gtest.h>
#include <zlib.h>

#include <future>
#include <thread>

#include <boost/json.hpp>

#include "td-api/agent/connector/handlers.hpp"
#include "td-api/agent/credentials.hpp"
#include "td-core/encoding.hpp"
#include "td-store/artifacts.hpp"
#include "td-store/reconcile.hpp"
#include "testing/api_app.hpp"
#include "testing/store_fixture.hpp"
#include "testing/test_pki.hpp"

namespace td::api::agent::connector {
namespace {

using core::Uuid;
using td::testing::HttpReply;

// Compresses a text in a single pass, for requests sent with Content-Encoding: gzip.
std::string gzip(std::string_view text) {
  z_stream z{};
  // 15 is the largest window; adding 16 makes zlib write a gzip header and trailer. Without it the
  // output would be a zlib stream, which does not match the gzip encoding named in the request.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound depends on the parameters set by deflateInit2, so it comes after it. A buffer of
  // that size lets one deflate call with Z_FINISH write the whole stream, with no loop for more
  // output.
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // The bound is usually larger than the result, so the unused NUL bytes are cut off; otherwise
  // they would be sent after the gzip trailer.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The defaults form a body that enrollment accepts, so a test can spoil one argument and know what
// was refused. The version is fixed at 0.4.1, which the re-enrollment test expects to find stored.
std::string enroll_body(std::string_view cluster = "prod.eu", std::string_view ns = "td",
                        std::string_view url = "http://connector.td.svc:8080") {
  boost::json::object body;
  body["cluster"] = cluster;
  body["namespace"] = ns;
  body["version"] = "0.4.1";
  body["local_url"] = url;
  return boost::json::serialize(body);
}

// The defaults describe a pod that is accepted. The workload is sent as kind and name together;
// the server stores the name alone, as the facts checked further down show.
std::string pod_body(std::string_view pod = "vector-0",
                     std::string_view workload = "StatefulSet/vector") {
  boost::json::object body;
  body["pod"] = pod;
  body["pod_uid"] = "8d0c9a4e-uid";
  body["workload"] = workload;
  body["service_account"] = "vector";
  return boost::json::serialize(body);
}

// The defaults give a token that can enroll connectors, needs no approval and has no use limit, so
// a test names just the property it is about.
struct TokenSpec {
  std::string mode = "connector";
  bool requires_approval = false;
  // Empty is stored as NULL, which sets no limit on the number of enrollments.
  std::optional<int> max_uses;
  bool revoked = false;
  bool expired = false;
};

// What a successful enrollment returns: the connector's id, which survives re-enrollment, and its
// bearer token, which the next enrollment of the same connector replaces.
struct Enrolled {
  Uuid id;
  std::string token;
};

// Serves the agent application for one tenant and talks to it over HTTP, while reading and
// changing rows directly in the database. That way a test can set up states that no request
// produces and check what a request left behind.
class ConnectorRoutes : public td::testing::ApiAppTest {
 protected:
  // The base set-up and start() run first because the agent server is built from state_. The
  // tenant comes last and owns the rows the helpers insert.
  void SetUp() override {
    ApiAppTest::SetUp();
    start();
    agents_.emplace(td::testing::served_agent_app(state_));
    tenant_ = make_tenant("acme");
  }

  template <class T, class... A>
  T value(std::string_view statement, const A&... args) {
    // Runs in platform scope rather than in the tenant's, so a statement that should see one
    // tenant's rows has to filter on tenant_id itself.
    auto r = store::transact(*pool_, store::TxScope::platform(),
                             [&](store::Tx& tx) { return tx.query_value<T>(statement, args...); });
    // Throws because the gtest ASSERT macros need a function returning void. The exception ends
    // the test at the failing statement instead of letting it go on with a made-up value.
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  }

  // Inserts an enrollment token as the server would know it: the row holds a digest, and the plain
  // text exists only in the returned string. The row's id is left in last_token_id_.
  std::string token(const TokenSpec& spec = {}) {
    const std::string text = generate_enrollment_token();
    // Overwritten by each call, so a test that changes or deletes the row must do so before it
    // makes another token.
    last_token_id_ = Uuid::v7();
    // A CASE without ELSE yields NULL, so an unset flag leaves revoked_at or expires_at empty. An
    // expired token ended a minute ago. The name uses characters 4 to 11 of the token to keep the
    // names of several tokens apart.
    sql("INSERT INTO enrollment_token (id, tenant_id, name, agent_kind, token_prefix, token_hash, "
        "mode, requires_approval, max_uses, revoked_at, expires_at) VALUES ($1, $2, $3, "
        "'vector', 'tdn_', $4, $5, $6, $7, CASE WHEN $8 THEN now() END, "
        "CASE WHEN $9 THEN now() - interval '1 minute' END)",
        last_token_id_, tenant_, "token-" + text.substr(4, 8), credential_digest(text), spec.mode,
        spec.requires_approval, spec.max_uses, spec.revoked, spec.expired);
    return text;
  }

  // An empty optional sends no body, as the GET requests need. The headers are passed on as they
  // are, so the caller adds the credential.
  HttpReply call(std::string method, std::string_view path, std::optional<std::string> body,
                 std::vector<std::string> headers) {
    return td::testing::http_fetch(
        agents_->url(path),
        {.method = std::move(method), .headers = std::move(headers), .body = std::move(body)});
  }
  // An empty bearer leaves the Authorization header out altogether. Tests use this to show that a
  // request is answered from its body before any credential is looked at.
  HttpReply post(std::string_view path, std::string body, const std::string& bearer,
                 std::vector<std::string> headers = {}) {
    if (!bearer.empty()) headers.push_back("Authorization: Bearer " + bearer);
    return call("POST", path, std::move(body), std::move(headers));
  }
  // Besides listing workloads, this serves as the probe for a connector token: 200 means the token
  // is accepted, 401 that it is not.
  HttpReply workloads(const std::string& bearer) {
    return call("GET", "/agent/v1/connector/workloads", std::nullopt,
                {"Authorization: Bearer " + bearer});
  }

  // For enrollments that have to succeed: anything but 201 throws with the reply's body. Tests
  // that expect a refusal call post() themselves and inspect the reply.
  Enrolled enroll(const std::string& token_text, std::string body = enroll_body()) {
    auto reply = post("/agent/v1/connector/enroll", std::move(body), token_text);
    if (reply.status != 201) throw std::runtime_error("enroll: " + reply.body);
    auto json = boost::json::parse(reply.body);
    return {*Uuid::parse(json.at("connector_id").as_string()),
            std::string(json.at("token").as_string())};
  }

  // Counts rows and not ids seen in replies, so a connector created by a request that was then
  // refused would show up too.
  std::int64_t connectors() {
    return value<std::int64_t>("SELECT count(*) FROM connector WHERE tenant_id = $1", tenant_);
  }

  // Checks a refusal in the problem+json form. The status and the code are compared each time, the
  // detail just when one is given, so tests can leave a wording open where it is not part of the
  // contract.
  static void expect_problem(const HttpReply& reply, int status, std::string_view code,
                             std::optional<std::string_view> detail = std::nullopt) {
    EXPECT_EQ(reply.status, status) << reply.body;
    EXPECT_EQ(reply.header("content-type"), "application/problem+json");
    auto json = boost::json::parse(reply.body);
    EXPECT_EQ(json.at("code").as_string(), code) << reply.body;
    if (detail) {
      EXPECT_EQ(json.at("detail").as_string(), *detail) << reply.body;
    }
  }

  // Empty until SetUp has a state to serve. As a member of the derived fixture it is destroyed
  // before the members of the base fixture.
  std::optional<td::testing::InProcessServer> agents_;
  Uuid tenant_;
  // The row behind the latest token(); the token's text alone does not lead back to it.
  Uuid last_token_id_;
};

// Each body is posted without a credential and still gets 400 and not 401, which proves the order
// of the checks. A reordering that looked up the token first would fail every case.
TEST_F(ConnectorRoutes, EnrollmentBodiesAndNamesAreJudgedBeforeTheToken) {
  const std::string names = "cluster and namespace must be DNS labels";
  const std::string url = "local_url must be an http(s) URL";
  // The limits are met from just outside. A DNS label has at most 63 characters, so 64 are
  // refused; 7 bytes of scheme plus 506 make a URL of 513 bytes, one more than 512. A cluster may
  // contain dots between labels, as the default body does, a namespace may not, and the scheme is
  // matched in lower case.
  const struct {
    const char* name;
    std::string body;
    std::string code;
    // Left empty for bodies that fail to parse, where just the code is fixed and the parser's
    // wording may vary.
    std::optional<std::string> detail;
  } cases[] = {
      {"not JSON", "cluster=prod", "invalid_body", std::nullopt},
      {"text after the value", enroll_body() + " x", "invalid_body", std::nullopt},
      {"missing field", R"({"cluster":"prod","namespace":"td","version":"1"})", "invalid_body",
       std::nullopt},
      {"key twice",
       R"({"cluster":"prod","cluster":"dev","namespace":"td","version":"1","local_url":"http://"})",
       "invalid_body", std::nullopt},
      {"wrong type", R"({"cluster":1,"namespace":"td","version":"1","local_url":"http://"})",
       "invalid_body", std::nullopt},
      {"upper-case cluster", enroll_body("Prod"), "connector.name", names},
      {"two dots in a row", enroll_body("prod..eu"), "connector.name", names},
      {"label ends with a hyphen", enroll_body("prod-.eu"), "connector.name", names},
      {"cluster of 64 characters", enroll_body(std::string(64, 'a')), "connector.name", names},
      {"namespace with a dot", enroll_body("prod", "td.a"), "connector.name", names},
      {"empty namespace", enroll_body("prod", ""), "connector.name", names},
      {"upper-case scheme", enroll_body("prod", "td", "HTTP://c"), "connector.local_url", url},
      {"another scheme", enroll_body("prod", "td", "grpc://c"), "connector.local_url", url},
      {"513 bytes", enroll_body("prod", "td", "http://" + std::string(506, 'c')),
       "connector.local_url", url},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No credential at all: the body is answered first.
    auto reply = post("/agent/v1/connector/enroll", c.body, "");
    expect_problem(reply, 400, c.code, c.detail);
  }
  // None of the refused bodies left a row behind.
  EXPECT_EQ(connectors(), 0);
}

// Four kinds of unusable token and one unknown token get the same status, code and detail, so the
// reply does not tell which reason applied.
TEST_F(ConnectorRoutes, EnrollmentRefusesTokensThatMayNotEnrollAConnector) {
  const struct {
    const char* name;
    TokenSpec spec;
    int spent_before;  // enrollments made with the token first
  } cases[] = {
      {"agent enrollment token", {.mode = "enroll"}, 0},
      {"revoked", {.revoked = true}, 0},
      {"expired", {.expired = true}, 0},
      {"use limit reached", {.max_uses = 1}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string t = token(c.spec);
    // The single use is spent on another cluster name. The refused request would therefore have to
    // create a new connector, and is not a repeated enrollment of an existing one.
    if (c.spent_before > 0) {
      enroll(t, enroll_body("first"));
    }
    auto reply = post("/agent/v1/connector/enroll", enroll_body("other"), t);
    expect_problem(reply, 401, "auth.unauthenticated", "missing or invalid credentials");
  }
  // Here no row exists at all, in contrast to the tokens above, whose rows exist but may not be
  // used.
  expect_problem(post("/agent/v1/connector/enroll", enroll_body(), "tdn_unknown"), 401,
                 "auth.unauthenticated", "missing or invalid credentials");
  // Counts by cluster name because the use-limit case rightly created the connector called first;
  // a count of all the tenant's connectors would be 1.
  EXPECT_EQ(
      value<std::int64_t>(
          "SELECT count(*) FROM connector WHERE tenant_id = $1 AND cluster = 'other'", tenant_),
      0);
}

// Enrolls the same cluster and namespace twice and follows what stays (the id and the single row)
// and what changes (token, version, report).
TEST_F(ConnectorRoutes, ReEnrollmentKeepsTheIdAndReplacesTheCredential) {
  // Two uses are exactly enough for both enrollments. The count read at the end is 2, so enrolling
  // an existing connector again spends a use as well.
  const std::string t = token({.max_uses = 2});
  // The array form and a gzip body are accepted as the connector may send them.
  auto first = post("/agent/v1/connector/enroll",
                    gzip(R"(["prod.eu","td","0.4.0","http://connector.td.svc:8080"])"), t,
                    {"Content-Encoding: gzip"});
  ASSERT_EQ(first.status, 201) << first.body;
  auto first_json = boost::json::parse(first.body).as_object();
  // A boost::json object iterates in insertion order, so the first key seen here is the first
  // member of the reply's text. Three members and a fixed first one pin the shape of the reply.
  ASSERT_EQ(first_json.size(), 3u);
  EXPECT_EQ(first_json.begin()->key(), "connector_id");
  EXPECT_TRUE(first_json.at("token").as_string().starts_with("tdc_"));
  EXPECT_EQ(first_json.at("assurance"), "low");
  const std::string first_token(first_json.at("token").as_string());
  // Shows that the first token worked, so that its 401 after the second enrollment can be put down
  // to the replacement.
  EXPECT_EQ(workloads(first_token).status, 200);

  // Gives the row a report to lose. Without this the empty report found after re-enrollment would
  // prove nothing.
  sql("UPDATE connector SET report = '{\"leader\":true}' WHERE tenant_id = $1", tenant_);
  // Sends the object form with version 0.4.1, where the first enrollment sent 0.4.0, so the stored
  // version shows which of the two was written last.
  auto second = enroll(t);
  EXPECT_EQ(second.id.to_string(), first_json.at("connector_id").as_string());
  EXPECT_NE(second.token, first_token);
  expect_problem(workloads(first_token), 401, "auth.unauthenticated");
  EXPECT_EQ(workloads(second.token).status, 200);

  EXPECT_EQ(connectors(), 1);
  EXPECT_EQ(value<std::string>("SELECT report::text || ' ' || version || ' ' || local_url "
                               "FROM connector WHERE id = $1",
                               second.id),
            "{} 0.4.1 http://connector.td.svc:8080");
  EXPECT_EQ(value<std::int32_t>("SELECT uses FROM enrollment_token WHERE id = $1", last_token_id_),
            2);
  // Both enrollments audited, the details in their order (as hashed).
  const std::string details = R"("details":{"name":"prod.eu/td","enrollment_token":")" +
                              last_token_id_.to_string() + R"(","assurance":"low"})";
  // Searches the hashed form as text because the order of the members matters to the hash, and a
  // comparison of JSON values would not notice a change in it. The connector is both actor and
  // object of the event, and the count of 2 covers first and repeated enrollment.
  EXPECT_EQ(
      value<std::int64_t>(
          "SELECT count(*) FROM audit_event WHERE tenant_id = $1 AND action = "
          "'connector.enroll' AND actor_kind = 'agent' AND actor_id = $2 AND object_kind = "
          "'connector' AND object_id = $2 AND strpos(convert_from(hashed_form, 'UTF8'), $3) > 0",
          tenant_, second.id.to_string(), details),
      2);
}

// Follows one connector through binding, refusal, repetition, expiry and replacement. It calls
// enroll_connector_now directly, because the client certificate is placed in the request object
// and not presented in a TLS handshake.
TEST_F(ConnectorRoutes, ABoundCertificateGuardsItsConnectorUntilItExpires) {
  const td::testing::TestCa ca("corp CA");
  // The leaves share their name and alternative name and are given different serial numbers, so a
  // refusal has to come from the certificate itself and not from the name in it. The result is the
  // DER form, which is also what gets fingerprinted.
  auto leaf = [&](long serial) {
    return td::testing::TestCa::der_of(
        ca.issue(td::testing::LeafOptions{
                     .name = "prod.td", .serial = serial, .alt_names = "DNS:prod.td"})
            .cert);
  };
  const std::string cert_a = leaf(10);
  const std::string cert_b = leaf(11);
  // Makes the test CA a trust anchor of the tenant, so the leaves it issues can be verified for
  // this tenant's connector.
  sql("INSERT INTO trust_anchor (id, tenant_id, name, ca_pem) VALUES ($1, $2, 'corp', $3)",
      Uuid::v7(), tenant_, ca.cert_pem());
  // No use limit, since the same token is presented for every enrollment in this test.
  const std::string t = token();
  // Keeps the token and the cluster fixed and varies just the certificate. Without one,
  // client_certs stays unset, like a connection on which the client presented nothing.
  auto enroll_with = [&](std::optional<std::string> cert) {
    http::Request request;
    request.headers.add("authorization", "Bearer " + t);
    request.body = enroll_body("prod");
    if (cert)
      request.client_certs = std::make_shared<http::ClientCertChain>(http::ClientCertChain{*cert});
    return enroll_connector_now(*state_, request);
  };

  // The first enrollment with a verified certificate binds the connector to it and raises the
  // assurance to high; a bearer alone gave low in the test before.
  auto bound = enroll_with(cert_a);
  ASSERT_TRUE(bound) << bound.error().code;
  EXPECT_EQ(bound->assurance, core::Assurance::high);
  // While the binding is valid, leaving the certificate out is refused just like showing another
  // one. Otherwise a holder of the token alone could take over a bound connector.
  for (auto& other : {std::optional<std::string>(cert_b), std::optional<std::string>()}) {
    auto refused = enroll_with(other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 409);
    EXPECT_EQ(refused.error().code, "enroll.identity_mismatch");
    EXPECT_EQ(refused.error().detail, "the connector is bound to a different certificate");
  }
  // The bound certificate itself may enroll again, and the connector keeps its id, so the binding
  // does not block ordinary re-enrollment.
  auto again = enroll_with(cert_a);
  ASSERT_TRUE(again) << again.error().code;
  EXPECT_EQ(again->connector_id, bound->connector_id);

  // Once the binding has expired: without a certificate the old binding
  // stays, with another verified one it is replaced.
  sql("UPDATE connector SET identity_not_after = now() - interval '1 minute' WHERE tenant_id = $1",
      tenant_);
  // Enrolling without a certificate keeps the high assurance of the old binding and must not renew
  // its expiry; if it did, the enrollment with the second certificate below would end in 409.
  auto without = enroll_with(std::nullopt);
  ASSERT_TRUE(without) << without.error().code;
  EXPECT_EQ(without->assurance, core::Assurance::high);
  auto replaced = enroll_with(cert_b);
  ASSERT_TRUE(replaced) << replaced.error().code;
  // Reads the fingerprint back to see that the binding really moved. It is the SHA-256 of the
  // certificate's DER bytes, computed here by the database from the second leaf.
  EXPECT_EQ(value<std::string>("SELECT encode(identity_fingerprint, 'hex') FROM connector "
                               "WHERE tenant_id = $1",
                               tenant_),
            value<std::string>("SELECT encode(sha256($1::bytea), 'hex')",
                               core::Bytes(cert_b.begin(), cert_b.end())));
}

// The same order as for enrollment: the pod and its workload are judged first, the credential
// after them.
TEST_F(ConnectorRoutes, PodsAreCheckedBeforeTheCredential) {
  const std::string detail = "pod must be a pod of a StatefulSet/<name>";
  // The workload must begin with StatefulSet/ in exactly that case and have a name after the
  // slash. The pod name must be lower case and may not end in a hyphen. Each case breaks one of
  // these and leaves the rest valid.
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"a Deployment", pod_body("vector-0", "Deployment/vector")},
      {"StatefulSet without a name", pod_body("vector-0", "StatefulSet/")},
      {"lower-case prefix", pod_body("vector-0", "statefulset/vector")},
      {"upper-case pod", pod_body("Vector-0")},
      {"pod ending in a hyphen", pod_body("vector-")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_problem(post("/agent/v1/connector/instances", c.body, ""), 400, "connector.pod", detail);
  }
  // With a valid body the same request gets as far as the credential. This is the counterpart to
  // the cases above and shows that their 400 came from the body.
  expect_problem(post("/agent/v1/connector/instances", pod_body(), ""), 401, "auth.unauthenticated",
                 "missing or invalid credentials");
  expect_problem(post("/agent/v1/connector/instances", pod_body(), "tdc_unknown"), 401,
                 "auth.unauthenticated");
}

// Posts the same pod twice and expects one instance, then checks how its names and facts are
// derived from the connector and the pod.
TEST_F(ConnectorRoutes, APodIsEnrolledOnceAsAVectorInstanceOfItsConnector) {
  auto connector = enroll(token());
  auto first = post("/agent/v1/connector/instances", pod_body(), connector.token);
  ASSERT_EQ(first.status, 201) << first.body;
  auto json = boost::json::parse(first.body).as_object();
  // The id is generated, so it is taken from the reply and spliced into the expected text.
  // Comparing the serialized text also fixes the order of the members.
  const std::string id(json.at("instance_id").as_string());
  EXPECT_EQ(
      boost::json::serialize(json),
      R"({"instance_id":")" + id +
          R"(","host":"prod.eu.td.vector-0","pending_approval":false,"poll_interval_secs":60})");

  // Repeating the request answers 201 again with the same id, so a connector that lost the first
  // reply can simply retry.
  auto again = post("/agent/v1/connector/instances", pod_body(), connector.token);
  ASSERT_EQ(again.status, 201) << again.body;
  EXPECT_EQ(boost::json::parse(again.body).at("instance_id").as_string(), id);

  // The external id joins cluster, namespace and pod with slashes, while the host name joins them
  // with dots. Since a cluster may itself contain dots, as prod.eu does, the slashed form keeps
  // the three parts distinguishable.
  EXPECT_EQ(value<std::string>("SELECT kind::text || ' ' || external_id || ' ' || "
                               "connector_id::text FROM agent_instance WHERE id = $1",
                               *Uuid::parse(id)),
            "vector prod.eu/td/vector-0 " + connector.id.to_string());
  // jsonb orders keys by length and then by bytes, so this text does not depend on the order of
  // insertion. The workload is stored as vector, without the StatefulSet prefix.
  EXPECT_EQ(
      value<std::string>("SELECT facts::text FROM agent_instance WHERE id = $1", *Uuid::parse(id)),
      R"({"os": "linux", "pod": "vector-0", "cluster": "prod.eu", "pod_uid": "8d0c9a4e-uid", )"
      R"("hostname": "prod.eu.td.vector-0", "workload": "vector", "namespace": "td", )"
      R"("service_account": "vector"})");
  EXPECT_EQ(
      value<std::int64_t>("SELECT count(*) FROM agent_instance WHERE tenant_id = $1", tenant_), 1);
}

// The pod is enrolled with the connector's bearer, yet the approval rule comes from the enrollment
// token that the connector used. 202 in place of 201 tells the connector that the instance exists
// but is waiting.
TEST_F(ConnectorRoutes, PodsOfAConnectorWhoseTokenRequiresApprovalWait) {
  auto connector = enroll(token({.requires_approval = true}));
  auto reply = post("/agent/v1/connector/instances", pod_body("vector-1"), connector.token);
  ASSERT_EQ(reply.status, 202) << reply.body;
  EXPECT_EQ(boost::json::parse(reply.body).at("pending_approval"), true);
}

// The connector's own bearer is still current in both halves; what fails is the enrollment token
// behind it. A deleted token gives 409 with advice to enroll again, a revoked one the plain 401.
TEST_F(ConnectorRoutes, PodsOfAConnectorWhoseTokenIsGoneOrRevokedAreRefused) {
  auto deleted = enroll(token(), enroll_body("prod", "gone"));
  // last_token_id_ still names the token of this connector, because the next token() call comes
  // after this statement. The revocation below relies on the same order.
  sql("DELETE FROM enrollment_token WHERE id = $1", last_token_id_);
  expect_problem(post("/agent/v1/connector/instances", pod_body(), deleted.token), 409,
                 "connector.token_missing",
                 "the connector's enrollment token was deleted; enroll the connector again");

  auto revoked = enroll(token(), enroll_body("prod", "revoked"));
  sql("UPDATE enrollment_token SET revoked_at = now() WHERE id = $1", last_token_id_);
  expect_problem(post("/agent/v1/connector/instances", pod_body(), revoked.token), 401,
                 "auth.unauthenticated");
  // Neither refusal may leave an instance behind.
  EXPECT_EQ(
      value<std::int64_t>("SELECT count(*) FROM agent_instance WHERE tenant_id = $1", tenant_), 0);
}

// Checks which instance header a relayed request may carry, by calling the resolver directly with
// a bearer and a header.
TEST_F(ConnectorRoutes, RelayedRequestsNameAnInstanceOfTheConnectorItself) {
  auto ours = enroll(token(), enroll_body("prod", "ours"));
  auto theirs = enroll(token(), enroll_body("prod", "theirs"));
  // Both connectors enroll a pod of the same name. Their namespaces differ, so the two get
  // separate instances and the foreign id is a real one.
  auto instance_of = [&](const Enrolled& c) {
    auto reply = post("/agent/v1/connector/instances", pod_body(), c.token);
    if (reply.status != 201) throw std::runtime_error("pod: " + reply.body);
    return std::string(boost::json::parse(reply.body).at("instance_id").as_string());
  };
  const std::string own = instance_of(ours);
  const std::string foreign = instance_of(theirs);
  const std::string other_kind = Uuid::v7().to_string();
  sql("INSERT INTO host (id, tenant_id, name) VALUES ($1, $2, 'web-1')", Uuid::v7(), tenant_);
  // This instance belongs to the right connector and differs in its kind alone, so its 403 can
  // come from nothing but the kind. The host row goes in first because the SELECT takes the host
  // id from it.
  sql("INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id, connector_id) "
      "SELECT $1, $2, id, 'alloy', 'web-1', $3 FROM host WHERE tenant_id = $2 AND name = 'web-1'",
      *Uuid::parse(other_kind), tenant_, ours.id);

  // A status of 0 marks the case that must resolve. 400 stands for a header that names no
  // instance, 403 for a well-formed id that this connector may not use.
  const struct {
    const char* name;
    std::optional<std::string> header;
    int status;
  } cases[] = {
      {"no header", std::nullopt, 400},
      {"empty header", "", 400},
      {"not a UUID", "vector-0", 400},
      {"unknown instance", Uuid::v7().to_string(), 403},
      {"another connector's pod", foreign, 403},
      {"an instance of another kind", other_kind, 403},
      {"its own pod", own, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request request;
    request.headers.add("authorization", "Bearer " + ours.token);
    // An absent header and one with an empty value are separate cases, though both end in 400.
    if (c.header) request.headers.add("x-taldrin-instance", *c.header);
    auto resolved = resolve_connector_instance_now(*state_, request);
    if (c.status == 0) {
      ASSERT_TRUE(resolved) << resolved.error().code;
      // Success returns both sides: the instance named by the header and the connector that the
      // bearer belongs to.
      EXPECT_EQ(resolved->instance.id.to_string(), own);
      EXPECT_EQ(resolved->connector.connector.id, ours.id);
      continue;
    }
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().status, c.status);
    // An unknown id, another connector's pod and an instance of another kind share one answer, so
    // the reply does not reveal whether a foreign id exists.
    if (c.status == 400) {
      EXPECT_EQ(resolved.error().code, "connector.instance");
      EXPECT_EQ(resolved.error().detail, "X-Taldrin-Instance must name an instance");
    } else {
      EXPECT_EQ(resolved.error().code, "authz.denied");
      EXPECT_EQ(resolved.error().detail, "not an instance of this connector");
    }
  }
}

// Builds rows for each way a workload can look and compares the whole reply as text, including
// member order and explicit nulls.
TEST_F(ConnectorRoutes, AConnectorListsItsOwnWorkloadsByName) {
  auto ours = enroll(token(), enroll_body("prod", "ours"));
  auto theirs = enroll(token(), enroll_body("prod", "theirs"));
  // A connector without workloads gets an empty array and not an error or a missing member.
  EXPECT_EQ(workloads(ours.token).body, R"({"workloads":[]})");

  // The workload rows below name revision 1 as the one they come from, so it is created first.
  sql("INSERT INTO spec_revision (tenant_id, id, tree_hash, message) VALUES ($1, 1, '\\x00', 'r1')",
      tenant_);
  const std::string hash(64, 'a');
  // The desired flag fills the hash and the desired body together, so a row has both or neither.
  // The 64 hex digits decode to 32 bytes.
  auto add = [&](std::string_view name, std::optional<Uuid> connector, bool desired,
                 std::optional<std::string> reason, bool removed) {
    sql("INSERT INTO workload (tenant_id, name, connector_id, desired_revision_id, desired_hash, "
        "desired, reason, removed_at) VALUES ($1, $2, $3, 1, CASE WHEN $4 THEN decode($5, 'hex') "
        "END, CASE WHEN $4 THEN '{\"replicas\":2}'::jsonb END, $6, CASE WHEN $7 THEN now() END)",
        tenant_, name, connector, desired, hash, reason, removed);
  };
  // The names are inserted out of order so that the sorted reply cannot be a matter of luck. alpha
  // is removed but has a hash and a body in its row; the reply keeps the hash and gives null for
  // the body.
  add("zeta", ours.id, true, std::nullopt, false);
  add("alpha", ours.id, true, std::nullopt, true);
  add("mid", ours.id, false, std::string("image_unavailable"), false);
  // Neither a row of another connector nor one without a connector may appear in the reply.
  add("foreign", theirs.id, true, std::nullopt, false);
  add("orphan", std::nullopt, true, std::nullopt, false);

  auto reply = workloads(ours.token);
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_EQ(
      reply.body,
      R"({"workloads":[)"
      R"({"name":"alpha","hash":")" +
          hash +
          R"(","desired":null,"removed":true,"reason":null},)"
          R"({"name":"mid","hash":null,"desired":null,"removed":false,"reason":"image_unavailable"},)"
          R"({"name":"zeta","hash":")" +
          hash + R"(","desired":{"replicas":2},"removed":false,"reason":null}]})");
  expect_problem(workloads("tdc_unknown"), 401, "auth.unauthenticated");
}

// Assembles the report as text. The workloads and statuses are spliced in unescaped, so callers
// must pass valid JSON arrays. The default URL differs from the enrolled one, and platform and
// images are left out, which a report may do.
std::string report(bool leader, std::string_view workloads = "[]", std::string_view statuses = "[]",
                   std::string_view url = "http://c2") {
  return std::string(R"({"version":"0.5.0","local_url":")") + std::string(url) + R"(","leader":)" +
         (leader ? "true" : "false") + R"(,"workloads":)" + std::string(workloads) +
         R"(,"workload_status":)" + std::string(statuses) + "}";
}

// Starts each test with one enrolled connector and two pods, vector-0 and vector-1, so that
// reports have instances to act on.
class ConnectorReports : public ConnectorRoutes {
 protected:
  // The base set-up has to run first, since enrolling needs the server and the tenant. A pod that
  // is not accepted throws, so no test runs on half a fixture.
  void SetUp() override {
    ConnectorRoutes::SetUp();
    connector_ = enroll(token());
    for (const char* pod : {"vector-0", "vector-1"}) {
      auto reply = post("/agent/v1/connector/instances", pod_body(pod), connector_.token);
      if (reply.status != 201) throw std::runtime_error("pod: " + reply.body);
    }
  }
  HttpReply send_report(std::string body) {
    return post("/agent/v1/connector/report", std::move(body), connector_.token);
  }
  // "pod flags removed_at?" of each pod instance, by pod.
  std::string pods() {
    // An instance without flags shows two spaces in a row, because its joined flags are empty:
    // vector-0, nothing, false. The aggregate is sorted by pod name so the result can be compared
    // as one string.
    return value<std::string>(
        "SELECT string_agg(facts->>'pod' || ' ' || array_to_string(flags, ',') || ' ' || "
        "(facts ? 'removed_at')::text, '|' ORDER BY facts->>'pod') FROM agent_instance "
        "WHERE tenant_id = $1",
        tenant_);
  }
  Enrolled connector_;
};

// Malformed reports get 400 without a credential, as with the other endpoints. In contrast to
// enrollment, the array form is refused here.
TEST_F(ConnectorReports, BodiesAreJudgedBeforeTheCredential) {
  expect_problem(post("/agent/v1/connector/report", "not json", ""), 400, "invalid_body");
  // A report is a JSON object alone: its members' values in order are no report.
  expect_problem(post("/agent/v1/connector/report", R"(["1","http://y",false,null,[],false,[],[],[]])", ""),
                 400, "invalid_body", "invalid type: sequence, expected struct ConnectorReport");
  // Its enumerations are their texts alone.
  expect_problem(post("/agent/v1/connector/report",
                      R"({"version":"1","local_url":"http://y","leader":true,"platform":null,)"
                      R"("workload_status":[{"name":"w","state":{"ready":null}}]})",
                      ""),
                 400, "invalid_body");
  expect_problem(post("/agent/v1/connector/report", report(false), ""), 401, "auth.unauthenticated",
                 "missing or invalid credentials");
}

// A follower updates version, URL and the time it was last seen, and leaves the stored report and
// the pods alone.
TEST_F(ConnectorReports, AReplicaThatIsNotTheLeaderOnlyRecordsItsPresence) {
  // Plants a report that must survive, and moves last_seen_at an hour back so that a value within
  // the last minute can only come from this request.
  sql("UPDATE connector SET report = '{\"kept\":true}', last_seen_at = now() - interval '1 hour' "
      "WHERE id = $1",
      connector_.id);
  auto reply = send_report(report(false));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"report_interval":15})");
  EXPECT_EQ(value<std::string>("SELECT version || ' ' || local_url || ' ' || report::text || ' ' "
                               "|| (last_seen_at > now() - interval '1 minute')::text "
                               "FROM connector WHERE id = $1",
                               connector_.id),
            R"(0.5.0 http://c2 {"kept": true} true)");
  // The follower sent an empty workload list. From the leader the same list would mark both pods
  // as removed, so this shows the list was not acted on.
  EXPECT_EQ(pods(), "vector-0  false|vector-1  false");
}

// An unacceptable URL does not fail the report: the reply is 200 and the new version is stored,
// while the URL from enrollment stays in place.
TEST_F(ConnectorReports, AReportedUrlThatEnrollmentWouldRefuseIsIgnored) {
  for (const char* url : {"ftp://elsewhere", "HTTP://upper"}) {
    SCOPED_TRACE(url);
    auto reply = send_report(report(true, "[]", "[]", url));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(value<std::string>("SELECT version || ' ' || local_url FROM connector WHERE id = $1",
                                 connector_.id),
              "0.5.0 http://connector.td.svc:8080");
  }
  // A follower's report can move the URL too, so long as enrollment would accept it.
  ASSERT_EQ(send_report(report(false, "[]", "[]", "https://moved")).status, 200);
  EXPECT_EQ(value<std::string>("SELECT local_url FROM connector WHERE id = $1", connector_.id),
            "https://moved");
}

TEST_F(ConnectorReports, OnlyAChangedUrlAsksForAReconcile) {
  // Listening starts before the first report, because PostgreSQL delivers a notification only to
  // sessions already listening when it is sent.
  td::testing::NotifyListener listener(db_.app_conninfo, {store::RECONCILE_CHANNEL});
  const std::string enrolled_url = "http://connector.td.svc:8080";
  // Just the third report changes the stored URL. The first two repeat the enrolled one, the
  // fourth repeats the third, and the fifth has a scheme that is ignored, so five reports must
  // give one reconcile. It comes from a follower, so leadership is not a condition.
  for (const auto& [leader, url] :
       std::vector<std::pair<bool, std::string>>{{false, enrolled_url},
                                                 {true, enrolled_url},
                                                 {false, "http://c2"},
                                                 {true, "http://c2"},
                                                 {true, "ftp://ignored"}}) {
    ASSERT_EQ(send_report(report(leader, "[]", "[]", url)).status, 200) << url;
  }
  // Marks the end of the stream. Notifications arrive in commit order, so once this one is seen,
  // those of all five reports have been seen too.
  sql("SELECT pg_notify('td_cache', 'end')");
  // The channel also carries the announcements of the pods' instances.
  std::vector<std::string> reconciles;
  for (auto& payload : listener.until("end"))
    if (payload.starts_with("reconcile:")) reconciles.push_back(std::move(payload));
  // Compares the full list, so a second reconcile fails the test as surely as a missing one.
  EXPECT_EQ(reconciles, std::vector<std::string>{store::reconcile_payload(tenant_)});
}

// The leader's list is taken as complete: a pod instance that is not on it gets the removed flag
// and a removed_at fact, and a pod that returns loses both.
TEST_F(ConnectorReports, TheLeadersPodListFlagsAndUnflagsPodInstances) {
  // The leader reports no workloads, so both pods count as gone.
  ASSERT_EQ(send_report(report(true)).status, 200);
  EXPECT_EQ(pods(), "vector-0 removed true|vector-1 removed true");
  EXPECT_EQ(value<std::string>("SELECT (report->>'platform' IS NULL AND report->>'leader' = 'true' "
                               "AND report ? 'images')::text FROM connector WHERE id = $1",
                               connector_.id),
            "true");
  // Remembers the time of the first removal so that a later report can be shown not to move it.
  const std::string first_removed_at = value<std::string>(
      "SELECT facts->>'removed_at' FROM agent_instance WHERE facts->>'pod' = 'vector-1'");

  // Other flags survive in their order; a pod still missing keeps its
  // first removed_at.
  sql("UPDATE agent_instance SET flags = ARRAY['unsupported_version', 'removed', "
      "'catalog_mismatch'] WHERE facts->>'pod' = 'vector-0'");
  // Lists vector-0 alone, which makes it the pod that returns, while vector-1 stays missing for a
  // second report.
  const std::string listed =
      R"([{"name":"vector","replicas":2,"pods":[{"name":"vector-0","uid":"u","ready":true}]}])";
  ASSERT_EQ(send_report(report(true, listed)).status, 200);
  // The removed flag is taken out from between the other two, which keep their order, and the
  // removed_at fact is gone as well.
  EXPECT_EQ(pods(), "vector-0 unsupported_version,catalog_mismatch false|vector-1 removed true");
  EXPECT_EQ(value<std::string>(
                "SELECT facts->>'removed_at' FROM agent_instance WHERE facts->>'pod' = 'vector-1'"),
            first_removed_at);
}

// Sends one status for each situation a row can be in and compares all remaining rows at once.
TEST_F(ConnectorReports, TheLeaderRecordsWorkloadStatusesOfRowsStillInTheSpec) {
  sql("INSERT INTO spec_revision (tenant_id, id, tree_hash, message) VALUES ($1, 1, '\\x00', 'r1')",
      tenant_);
  // All four rows start as applying, so any change of state comes from the report. gone and kept
  // have already left the spec; live and odd are still in it.
  for (const char* name : {"live", "odd", "gone", "kept"})
    sql("INSERT INTO workload (tenant_id, name, connector_id, desired_revision_id, state, "
        "removed_at) VALUES ($1, $2, $3, 1, 'applying', CASE WHEN $2 IN ('gone', 'kept') THEN "
        "now() END)",
        tenant_, std::string(name), connector_.id);
  // Gives the row an older hash, so that an unreadable reported one can be seen to leave it as it
  // was.
  sql("UPDATE workload SET applied_hash = '\\x0102' WHERE name = 'odd'");
  // live reports a mixed-case hash, which is stored as abcd. odd reports three hex digits, which
  // cannot form whole bytes. gone is out of the spec and marked deleted, so its row goes. kept is
  // out of the spec without that mark and stays unchanged. unknown matches no row, and none is
  // created for it.
  const std::string statuses =
      R"([{"name":"live","applied_hash":"ABcd","state":"ready","replicas":2,"ready_replicas":2,)"
      R"("routes":[{"name":"web","admitted":true,"host":"w.example"}]},)"
      R"({"name":"odd","applied_hash":"abc","state":"failed","reason":"apply_failed","message":"m"},)"
      R"({"name":"gone","state":"ready","deleted":true},)"
      R"({"name":"kept","state":"ready"},)"
      R"({"name":"unknown","state":"ready"}])";
  auto reply = send_report(report(true, "[]", statuses));
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Counts missing from a status are filled with 0 and a missing reason with null. applied_at is
  // set for live, which reported ready with a usable hash, and stays empty for odd, whose old hash
  // 0102 remains.
  EXPECT_EQ(
      value<std::string>(
          "SELECT string_agg(name || ' ' || state || ' ' || coalesce(reason, '-') || ' ' || "
          "coalesce(encode(applied_hash, 'hex'), '-') || ' ' || (applied_at IS NOT NULL)::text "
          "|| ' ' || status::text, '|' ORDER BY name) FROM workload WHERE tenant_id = $1",
          tenant_),
      "kept applying - - false {}|"
      R"(live ready - abcd true {"replicas":2,"ready_replicas":2,"updated_replicas":0,)"
      R"("routes":[{"name":"web","host":"w.example","admitted":true,"reason":null}]}|)"
      R"(odd failed apply_failed 0102 false {"replicas":0,"ready_replicas":0,)"
      R"("updated_replicas":0,"routes":[]})");

  // A deleted mark on a row still in the spec changes nothing either.
  ASSERT_EQ(send_report(report(true, "[]", R"([{"name":"live","state":"failed","deleted":true}])"))
                .status,
            200);
  // The whole entry is ignored, its failed state included, and not just the deleted mark.
  EXPECT_EQ(value<std::string>("SELECT state FROM workload WHERE name = 'live'"), "ready");
}

// Tries the relay with no instance, a foreign one, an unknown bearer and finally the connector's
// own pod, which is the one that gets through.
TEST_F(ConnectorReports, RelayedTelemetryIsAdmittedForTheNamedPodOnly) {
  // Looked up before the other connector enrolls its own vector-0. Afterwards two rows would match
  // this name.
  const std::string own =
      value<std::string>("SELECT id::text FROM agent_instance WHERE facts->>'pod' = 'vector-0'");
  auto other = enroll(token(), enroll_body("prod", "other"));
  auto foreign_reply = post("/agent/v1/connector/instances", pod_body(), other.token);
  ASSERT_EQ(foreign_reply.status, 201);
  const std::string foreign(boost::json::parse(foreign_reply.body).at("instance_id").as_string());
  // Sends an empty batch with the version header each time, so the requests differ just in bearer
  // and instance.
  auto relay = [&](const std::string& bearer, std::optional<std::string> instance) {
    std::vector<std::string> headers = {"X-Taldrin-Telemetry-Version: 1"};
    if (instance) headers.push_back("X-Taldrin-Instance: " + *instance);
    return post("/agent/v1/connector/vector/telemetry", "[]", bearer, std::move(headers));
  };
  expect_problem(relay(connector_.token, std::nullopt), 400, "connector.instance",
                 "X-Taldrin-Instance must name an instance");
  expect_problem(relay(connector_.token, foreign), 403, "authz.denied",
                 "not an instance of this connector");
  // The instance is a valid one here, so the 401 is due to the bearer alone.
  expect_problem(relay("tdc_unknown", own), 401, "auth.unauthenticated");
  // This server has no telemetry intake: the batch of a resolved pod is
  // taken and dropped.
  auto accepted = relay(connector_.token, own);
  EXPECT_EQ(accepted.status, 202) << accepted.body;
  EXPECT_EQ(accepted.body, "");
}

TEST_F(ConnectorReports, HeartbeatsAndConfigurationsAreRelayedForTheNamedPod) {
  const auto pod = *Uuid::parse(
      value<std::string>("SELECT id::text FROM agent_instance WHERE facts->>'pod' = 'vector-0'"));
  const std::string instance = "X-Taldrin-Instance: " + pod.to_string();

  // A malformed batch is refused before the instance is looked at.
  expect_problem(post("/agent/v1/connector/vector/heartbeat", "not json", connector_.token, {}),
                 400, "heartbeat.invalid");
  // Sent as the integer 42 to show the conversion: the stored fact reads 42.0.
  auto beat =
      post("/agent/v1/connector/vector/heartbeat",
           R"([{"name":"uptime_seconds","gauge":{"value":42}}])", connector_.token, {instance});
  EXPECT_EQ(beat.status, 202) << beat.body;
  EXPECT_EQ(value<std::string>(
                "SELECT coalesce((facts->'uptime_seconds')::text, '-') FROM agent_instance "
                "WHERE id = $1",
                pod),
            "42.0");  // a gauge is a float

  // The pod's configuration keeps its token placeholder for the connector.
  const std::string text =
      "[sinks.taldrin_heartbeat]\ntype = \"http\"\nuri = \"https://td/agent/v1/connector/vector/"
      "heartbeat\"\nrequest.headers.Authorization = \"Bearer @{taldrin/token}\"\n"
      "request.headers.X-Taldrin-Artifact = \"\"\n";
  // Stores the configuration as an artifact of the tenant and gets back the hash under which an
  // instance can refer to it.
  const auto hash = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
    return store::insert_artifact(tx, tenant_, core::AgentKind::vector, text, {});
  });
  ASSERT_TRUE(hash);
  // Points the pod at that artifact and marks it approved, so there is a configuration to hand
  // out.
  sql("UPDATE agent_instance SET desired_artifact = $2, approved_at = now() WHERE id = $1", pod,
      core::Bytes(hash->begin(), hash->end()));
  auto config =
      td::testing::http_fetch(agents_->url("/agent/v1/connector/vector/config"),
                              {.headers = {"Authorization: Bearer " + connector_.token, instance}});
  ASSERT_EQ(config.status, 200) << config.body;
  // The placeholder must reach the connector unreplaced, since the connector is the one to put a
  // token in its place.
  EXPECT_NE(config.body.find("@{taldrin/token}"), std::string::npos) << config.body;
  EXPECT_NE(config.body.find(core::hex_encode(core::Bytes(hash->begin(), hash->end()))),
            std::string::npos);
  expect_problem(
      td::testing::http_fetch(agents_->url("/agent/v1/connector/vector/config"),
                              {.headers = {"Authorization: Bearer " + connector_.token}}),
      400, "connector.instance", "X-Taldrin-Instance must name an instance");
}

// Adds what a session row needs beyond the connector: a user who created it and the pod it is
// aimed at.
class ConnectorSessions : public ConnectorReports {
 protected:
  void SetUp() override {
    ConnectorReports::SetUp();
    user_ = make_user("alice");
    // Taken while vector-0 names a single instance; tests that enroll other connectors do so after
    // this.
    pod_ = *Uuid::parse(
        value<std::string>("SELECT id::text FROM agent_instance WHERE facts->>'pod' = 'vector-0'"));
  }
  // A session of the connector (or another one), created `age` seconds ago.
  Uuid session(std::string_view kind, std::string body = "{}", std::string_view state = "queued",
               int age = 0, std::optional<Uuid> connector = std::nullopt, int expires_in = 600,
               std::optional<Uuid> instance = std::nullopt) {
    const Uuid id = Uuid::v7();
    // The timestamps follow from the state: anything but queued has been claimed, and anything
    // past running is finished. A larger age means an earlier created_at, and a negative
    // expires_in gives a session that has already expired. The seconds are cast to double because
    // make_interval takes them in that type.
    sql("INSERT INTO agent_session (id, tenant_id, connector_id, agent_instance_id, kind, body, "
        "state, created_by, created_at, expires_at, claimed_at, finished_at) VALUES ($1, $2, $3, "
        "$4, $5, $6::jsonb, $7, $8, now() - make_interval(secs => $9), "
        "now() + make_interval(secs => $10), CASE WHEN $7 <> 'queued' THEN now() END, "
        "CASE WHEN $7 NOT IN ('queued', 'running') THEN now() END)",
        id, tenant_, connector.value_or(connector_.id), instance.value_or(pod_), kind, body, state,
        user_, static_cast<double>(age), static_cast<double>(expires_in));
    return id;
  }
  // A poll that finds nothing queued can wait for a session, so tests on one thread queue their
  // sessions first.
  HttpReply poll() {
    return call("GET", "/agent/v1/connector/sessions", std::nullopt,
                {"Authorization: Bearer " + connector_.token});
  }
  // With no bearer given it speaks as the fixture's own connector.
  HttpReply result(const std::string& id, std::string body, const std::string& bearer = "") {
    return post("/agent/v1/connector/sessions/" + id, std::move(body),
                bearer.empty() ? connector_.token : bearer);
  }
  // Gives state, result, error and sample count in one string, with a hyphen for NULL, so one
  // comparison covers the whole outcome.
  std::string state_of(const Uuid& id) {
    return value<std::string>(
        "SELECT state || ' ' || coalesce(result::text, '-') || ' ' || coalesce(error, '-') || ' ' "
        "|| sample_count::text FROM agent_session WHERE id = $1",
        id);
  }
  Uuid user_;
  Uuid pod_;
};

// Twenty sessions against a limit of sixteen: the first poll takes sixteen, the second the
// remaining four, and no session is handed out twice.
TEST_F(ConnectorSessions, APollClaimsTheOldestSixteenQueuedSessionsOnce) {
  std::vector<Uuid> queued;
  // The ages run from 100 down to 81 seconds, so queued[0] is the oldest and the vector's order is
  // the order expected in the replies.
  for (int i = 0; i < 20; ++i) queued.push_back(session("components", "{}", "queued", 100 - i));
  session("tap", "{}", "queued", 200, std::nullopt, -1);  // expired: never handed out
  auto other = enroll(token(), enroll_body("prod", "other"));
  // Older than all the others, so it would be first in the reply if the poll did not look at the
  // connector.
  session("restart", "{}", "queued", 300, other.id);
  // The other connector's pod, for which no pod name is recorded.
  sql("UPDATE agent_instance SET facts = '{}' WHERE id = $1", pod_);

  auto first = poll();
  ASSERT_EQ(first.status, 200) << first.body;
  auto sessions = boost::json::parse(first.body).at("sessions").as_array();
  ASSERT_EQ(sessions.size(), 16u);
  for (std::size_t i = 0; i < sessions.size(); ++i)
    EXPECT_EQ(sessions[i].at("id").as_string(), queued[i].to_string());
  const auto& one = sessions[0].as_object();
  // Checks the first and the sixth key, relying on the object keeping the order in which the
  // members were sent.
  EXPECT_EQ(std::vector<std::string>({one.begin()->key(), std::next(one.begin(), 5)->key()}),
            (std::vector<std::string>{"id", "expires_at"}));
  EXPECT_EQ(one.at("kind"), "components");
  EXPECT_EQ(one.at("instance_id").as_string(), pod_.to_string());
  EXPECT_EQ(one.at("pod"), "");
  EXPECT_EQ(one.at("body"), boost::json::object());

  // 20 minus 16 leaves 4, and the last of them is the youngest session, so the order carries on
  // across polls.
  auto second = boost::json::parse(poll().body).at("sessions").as_array();
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[3].at("id").as_string(), queued[19].to_string());
  // Exactly the twenty were claimed; the expired session and the other connector's are not among
  // the running ones.
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM agent_session WHERE state = 'running' AND "
                                "claimed_at IS NOT NULL"),
            20);
}

// Covers the long poll: the request is already asleep when the session is created and must still
// return it.
TEST_F(ConnectorSessions, AWaitingPollHandsOutASessionQueuedMeanwhile) {
  // The poll blocks until there is something to return, so it runs on a thread of its own.
  auto waiting = std::async(std::launch::async, [&] { return poll(); });
  // The test and the server get the same waiter for this connector id, whichever of them asks
  // first. Spinning until it has a sleeper ensures that the poll has begun to wait before the
  // session exists.
  auto waiter = state_->waiters->get_or_create(connector_.id);
  while (waiter->sleepers() == 0) std::this_thread::yield();
  const Uuid tap = session("tap", R"({"seconds":5})");
  // The row was inserted directly into the table, so the test itself has to wake the waiting poll,
  // and does so after the insert so that the poll finds the row.
  state_->waiters->wake(connector_.id);
  auto reply = waiting.get();
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto sessions = boost::json::parse(reply.body).at("sessions").as_array();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].at("id").as_string(), tap.to_string());
  EXPECT_EQ(sessions[0].at("pod"), "vector-0");
  EXPECT_EQ(sessions[0].at("body"), boost::json::parse(R"({"seconds":5})"));
}

// Each refused result must leave its session as it was; the last part then finishes the same
// session properly.
TEST_F(ConnectorSessions, ResultsAreRefusedForSessionsThatAreNotTheConnectorsRunningOnes) {
  auto other = enroll(token(), enroll_body("prod", "other"));
  const Uuid queued = session("tap");
  // Running, like a session that may be answered, so it is just the other connector that makes it
  // not found.
  const Uuid foreign = session("tap", "{}", "running", 0, other.id);
  const Uuid components = session("components", "{}", "running");
  // The large body is 4 x 1048576 + 1 = 4194305 bytes of spaces. It gets 413 and not invalid_body,
  // so the size is judged before the JSON is parsed.
  const struct {
    const char* name;
    std::string id;
    std::string body;
    int status;
    std::string code;
    std::string detail;
  } cases[] = {
      {"unknown session", Uuid::v7().to_string(), "{}", 404, "not_found", "session not found"},
      {"another connector's", foreign.to_string(), "{}", 404, "not_found", "session not found"},
      {"still queued", queued.to_string(), "{}", 409, "session.not_running",
       "the session is not running"},
      {"events of a components listing", components.to_string(), R"({"events":[{"a":1}]})", 400,
       "session.events", "only tap sessions have events"},
      {"events not an array", components.to_string(), R"({"events":{}})", 400, "invalid_body", ""},
      {"array form", components.to_string(), R"([[],true,true,{"n":3},null])", 400, "invalid_body",
       "invalid type: sequence, expected struct ConnectorSessionResult"},
      {"more than 4 MiB", components.to_string(), std::string((std::size_t{4} << 20) + 1, ' '), 413,
       "too_large", "a result has at most 4 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = result(c.id, c.body);
    if (c.detail.empty())
      expect_problem(reply, c.status, c.code);
    else
      expect_problem(reply, c.status, c.code, c.detail);
  }
  // A malformed id in the path is answered in plain text and not as a problem document, so
  // expect_problem does not fit. The first ten characters are compared to leave out any charset
  // parameter.
  auto bad_path = result("not-a-uuid", "{}");
  EXPECT_EQ(bad_path.status, 400);
  EXPECT_EQ(bad_path.header("content-type").substr(0, 10), "text/plain");
  // After all these refusals the components session is still running, without result, error or
  // samples.
  EXPECT_EQ(state_of(components), "running - - 0");

  // The same listing without events is finished by its outcome, once.
  auto done = result(components.to_string(), R"({"done":true,"ok":true,"result":{"n":3}})");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.body, R"({"stored":0})");
  EXPECT_EQ(state_of(components), R"(done {"n":3} - 0)");
  // Finishing is final: the session is no longer running, so a repeated result gets 409.
  expect_problem(result(components.to_string(), R"({"done":true})"), 409, "session.not_running");
}

// Sends more events than the session has room for, then finishes it, and tries two sessions
// without a usable limit in between.
TEST_F(ConnectorSessions, TapEventsAreRedactedAndStoredWithinTheSessionsLimits) {
  const Uuid tap = session("tap", R"({"max_events":100,"redact":["password",7]})", "running");
  // With 98 samples counted and a maximum of 100, two of the five events fit. They are numbered
  // from the current count, hence 98 and 99.
  sql("UPDATE agent_session SET sample_count = 98 WHERE id = $1", tap);
  auto reply = result(tap.to_string(),
                      R"({"events":[{"log":{"Password":"s3cret","msg":"a"}},{"n":2},{"n":3},)"
                      R"({"n":4},{"n":5}]})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"stored":2})");
  // The redact list says password, yet the nested key Password is covered too, so matching ignores
  // case and goes below the top level. The number 7 in that list is passed over without failing
  // the request.
  EXPECT_EQ(value<std::string>("SELECT string_agg(seq::text || ' ' || event::text, '|' ORDER BY "
                               "seq) FROM tap_sample WHERE session_id = $1",
                               tap),
            R"(98 {"log":{"Password":"<redacted>","msg":"a"}}|99 {"n":2})");

  // Without max_events, or with one that is not a whole number, the limit counts as zero: the
  // request succeeds but stores nothing.
  for (const char* body : {R"({"seconds":5})", R"({"max_events":2.5})"}) {
    SCOPED_TRACE(body);
    const Uuid unlimited = session("tap", body, "running");
    auto none = result(unlimited.to_string(), R"({"events":[{"n":1}]})");
    ASSERT_EQ(none.status, 200) << none.body;
    EXPECT_EQ(none.body, R"({"stored":0})");
  }

  // A full session can still be finished. With ok false it becomes failed and keeps the error
  // text, and its count is 98 + 2 = 100, so the three dropped events were not counted.
  auto failed = result(tap.to_string(), R"({"done":true,"ok":false,"error":"pod gone"})");
  ASSERT_EQ(failed.status, 200) << failed.body;
  EXPECT_EQ(state_of(tap), "failed - pod gone 100");
}

}  // namespace
}  // namespace td::api::agent::connector
