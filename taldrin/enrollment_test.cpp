// Admitting agents on the real `taldrin serve`, as an administrator does
// it: enrollment tokens made through the management API, agents enrolling
// with them at the agent listener, and the token's rules (approval, use
// limit, revocation) holding there; trust anchors for agent certificates,
// and an agent enrolling over mutual TLS whose certificate an anchor
// vouches for.

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "testing/alloy_wire.hpp"
#include "testing/enrollment_tokens.hpp"
#include "testing/fake_http.hpp"
#include "testing/files.hpp"
#include "testing/served_fleet.hpp"
#include "testing/test_pki.hpp"

namespace td::taldrin {
namespace {

using namespace td::testing;
using td::testing::alloy_wire::bytes_field;
namespace json = boost::json;

class EnrollmentServed : public ServedFleetTest {
 protected:
  HttpReply enroll_vector(const std::string& token, std::string_view hostname) {
    return enroll_agent(
        "vector", token, fmt::format(R"({{"hostname":"{}","os":"linux"}})", hostname),
        {"User-Agent: Vector/0.46.1 (x86_64-unknown-linux-gnu 1234567 2025-01-01)"});
  }

  // Waits until the controllers gave the agent its first desired artifact.
  void await_desired_artifact(std::string_view external_id) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (in_tenant([&](store::Tx& tx) {
      return tx.query_value<bool>(
          "SELECT desired_artifact IS NULL FROM agent_instance WHERE external_id = $1",
          std::string(external_id));
    })) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no render for " << external_id;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};

TEST_F(EnrollmentServed, TokensAdmitAgentsUntilTheirRulesSayOtherwise) {
  auto created =
      ask("POST", "/api/v1/enrollment-tokens", R"({"name":"web","agent_kind":"vector"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const auto answer = json::parse(created.body).as_object();
  const std::string token(answer.at("token").as_string());
  ASSERT_EQ(token.size(), 56u);
  EXPECT_TRUE(std::regex_match(token, std::regex("tdn_[a-z2-7]{52}")));
  EXPECT_EQ(answer.at("prefix"), json::value(token.substr(0, 8)));
  EXPECT_EQ(answer.at("agent_url"), json::value(fmt::format("http://127.0.0.1:{}", agent_)));
  const std::string token_id(answer.at("id").as_string());

  auto listed = ask("GET", "/api/v1/enrollment-tokens");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const auto items = json::parse(listed.body).at("items").as_array();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].at("name"), "web");
  EXPECT_EQ(items[0].at("prefix"), json::value(token.substr(0, 8)));
  EXPECT_FALSE(items[0].as_object().contains("token"));
  EXPECT_EQ(listed.body.find(token.substr(8)), std::string::npos);

  // A Vector agent enrolls with it and is served its configuration.
  auto enrolled = enroll_vector(token, "edge-1");
  ASSERT_EQ(enrolled.status, 201) << enrolled.body;
  const std::string credential(json::parse(enrolled.body).at("token").as_string());
  ASSERT_TRUE(credential.starts_with("tdv_")) << credential;
  auto config = vector_config(credential);
  ASSERT_EQ(config.status, 200) << config.body;
  EXPECT_NE(config.body.find("X-Taldrin-Artifact"), std::string::npos) << config.body;
  EXPECT_EQ(in_tenant([&](store::Tx& tx) {
              return tx.query_value<std::string>(
                  "SELECT a.kind::text || ' ' || e.name || ' ' || e.uses FROM agent_instance a "
                  "JOIN enrollment_token e ON e.id = a.enrollment_token_id");
            }),
            "vector web 1");

  // An Alloy collector likewise.
  const std::string alloy_token = issue_enrollment_token(
      *admin_, R"({"name":"collectors","agent_kind":"alloy","labels":{"env":"prod"}})");
  auto alloy = enroll_agent("alloy", alloy_token, R"({"hostname":"edge-2","os":"linux"})");
  ASSERT_EQ(alloy.status, 201) << alloy.body;
  const auto alloy_answer = json::parse(alloy.body).as_object();
  const std::string alloy_id(alloy_answer.at("instance_id").as_string());
  const std::string alloy_credential(alloy_answer.at("token").as_string());
  ASSERT_EQ(alloy_call("RegisterCollector", alloy_credential, bytes_field(1, alloy_id)).status,
            200);
  ASSERT_NO_FATAL_FAILURE(await_desired_artifact(alloy_id));
  auto alloy_config = alloy_call("GetConfig", alloy_credential, bytes_field(1, alloy_id));
  EXPECT_EQ(alloy_config.status, 200) << alloy_config.body;
  EXPECT_EQ(in_tenant([&](store::Tx& tx) {
              return tx.query_value<std::string>(
                  "SELECT h.labels ->> 'env' FROM agent_instance a JOIN host h ON h.id = a.host_id "
                  "WHERE a.external_id = $1",
                  alloy_id);
            }),
            "prod");

  // A token that requires approval: the agent waits, and so does its
  // configuration.
  const std::string approval = issue_enrollment_token(
      *admin_, R"({"name":"gated","agent_kind":"vector","requires_approval":true})");
  auto pending = enroll_vector(approval, "edge-3");
  ASSERT_EQ(pending.status, 202) << pending.body;
  EXPECT_EQ(json::parse(pending.body).at("pending_approval"), true);
  auto gated = vector_config(std::string(json::parse(pending.body).at("token").as_string()));
  EXPECT_EQ(gated.status, 403) << gated.body;

  // A token of one use admits one agent.
  const std::string once =
      issue_enrollment_token(*admin_, R"({"name":"once","agent_kind":"vector","max_uses":1})");
  EXPECT_EQ(enroll_vector(once, "edge-4").status, 201);
  EXPECT_EQ(enroll_vector(once, "edge-5").status, 401);

  // Once revoked, the token admits no one; the agent it admitted stays.
  ASSERT_EQ(ask("DELETE", "/api/v1/enrollment-tokens/" + token_id).status, 204);
  EXPECT_EQ(enroll_vector(token, "edge-6").status, 401);
  EXPECT_EQ(vector_config(credential).status, 200);
}

TEST_F(EnrollmentServed, OnlyAdministratorsManageTokensAndAnchors) {
  // The administrator appoints a viewer: a service account with a token.
  std::string viewer;
  ASSERT_NO_FATAL_FAILURE(appoint_viewer(viewer));
  for (const auto& [method, path] :
       {std::pair<std::string, std::string>{"GET", "/api/v1/enrollment-tokens"},
        {"POST", "/api/v1/enrollment-tokens"},
        {"GET", "/api/v1/trust-anchors"},
        {"POST", "/api/v1/trust-anchors"}}) {
    auto r = http_fetch(admin_->url(path),
                        {.method = method,
                         .headers = {viewer, "Content-Type: application/json"},
                         .body = method == "POST" ? std::optional<std::string>(
                                                        R"({"name":"x","agent_kind":"vector"})")
                                                  : std::nullopt});
    EXPECT_EQ(r.status, 403) << method << " " << path << " " << r.body;
  }

  // Trust anchors: a CA is taken, a leaf is not.
  const TestCa ca("Acme Agents CA");
  auto anchor =
      ask("POST", "/api/v1/trust-anchors",
          R"({"name":"agents","ca_pem":)" + json::serialize(json::value(ca.cert_pem())) + "}");
  ASSERT_EQ(anchor.status, 201) << anchor.body;
  EXPECT_EQ(json::parse(anchor.body).at("subject"), "CN=Acme Agents CA");
  auto leaf = ask(
      "POST", "/api/v1/trust-anchors",
      R"({"name":"leaf","ca_pem":)" + json::serialize(json::value(ca.issue("agent-1").cert)) + "}");
  EXPECT_EQ(leaf.status, 422) << leaf.body;
  EXPECT_EQ(json::parse(leaf.body).at("code"), "trust_anchor.invalid_ca");
  auto anchors = ask("GET", "/api/v1/trust-anchors");
  ASSERT_EQ(anchors.status, 200);
  EXPECT_EQ(json::parse(anchors.body).at("items").as_array().size(), 1u);
  const std::string anchor_id(json::parse(anchor.body).at("id").as_string());
  EXPECT_EQ(ask("DELETE", "/api/v1/trust-anchors/" + anchor_id).status, 204);
}

// The served program whose agent listener speaks TLS (the management
// listener stays plain): the usual fleet set-up of a root, an issuing CA
// below it that issues the agents' client certificates, and the issuing
// CA as the tenant's trust anchor.
class EnrollmentOverMutualTls : public ServedFleetTest {
 protected:
  std::string extra_config() const override {
    const auto dir = dir_ / "tls";
    std::filesystem::create_directories(dir);
    const Pem server = server_ca_.issue("agents.test");
    spit(dir / "cert.pem", server.cert);
    spit(dir / "key.pem", server.key);
    return fmt::format(
        "agent_url = \"https://127.0.0.1:{}/\"\ntls_cert = \"{}\"\ntls_key = \"{}\"\n"
        "management_tls = false\n",
        agent_, (dir / "cert.pem").string(), (dir / "key.pem").string());
  }

  // A Telegraf enrollment over TLS presenting `client` (its certificate
  // PEM, possibly followed by the rest of its chain, and its key).
  HttpReply enroll_with_certificate(const std::string& token, std::string_view hostname,
                                    const Pem& client) const {
    HttpReply r;
    const std::string url = fmt::format("https://127.0.0.1:{}/agent/v1/telegraf/enroll", agent_);
    const std::string body = fmt::format(R"({{"hostname":"{}","os":"linux"}})", hostname);
    const std::string ca = server_ca_.cert_pem();
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_slist* headers = nullptr;
    for (const std::string& h :
         {"Authorization: Bearer " + token, std::string("Content-Type: application/json"),
          std::string("User-Agent: Telegraf/1.34.0 (linux)")})
      headers = curl_slist_append(headers, h.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_to_string);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 30'000L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_blob ca_blob{const_cast<char*>(ca.data()), ca.size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca_blob);
    curl_blob cert{const_cast<char*>(client.cert.data()), client.cert.size(), CURL_BLOB_COPY};
    curl_blob key{const_cast<char*>(client.key.data()), client.key.size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(c, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(c, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(c, CURLOPT_SSLKEYTYPE, "PEM");
    const CURLcode done = curl_easy_perform(c);
    EXPECT_EQ(done, CURLE_OK) << curl_easy_strerror(done);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    curl_easy_cleanup(c);
    curl_slist_free_all(headers);
    return r;
  }

  const TestCa server_ca_{"agents listener CA"};
  const TestCa root_{"Acme Root CA"};
  const TestCa issuing_{"Acme Agents CA", root_, 50};
};

TEST_F(EnrollmentOverMutualTls, AnIssuingCaAnchorBindsTheAgentsIdentity) {
  auto anchor = ask("POST", "/api/v1/trust-anchors",
                    R"({"name":"agents","ca_pem":)" +
                        json::serialize(json::value(issuing_.cert_pem())) + "}");
  ASSERT_EQ(anchor.status, 201) << anchor.body;
  const std::string anchor_id(json::parse(anchor.body).at("id").as_string());
  const std::string token = issue_enrollment_token(
      *admin_, R"({"name":"fleet","agent_kind":"telegraf","mode":"enroll","max_uses":5})");

  // The agent presents its certificate alone, as agents usually do.
  const Pem agent =
      issuing_.issue(LeafOptions{.name = "web-1", .ext_key_usage = "clientAuth",
                                 .alt_names = "DNS:web-1"});
  auto enrolled = enroll_with_certificate(token, "web-1", agent);
  ASSERT_EQ(enrolled.status, 201) << enrolled.body;
  EXPECT_EQ(json::parse(enrolled.body).at("assurance"), "high") << enrolled.body;
  const auto bound = in_tenant([&](store::Tx& tx) {
    return tx.query_value<std::string>(
        "SELECT concat_ws(' ', identity_anchor_id::text, identity_subject, "
        "encode(identity_fingerprint, 'hex')) FROM agent_instance i JOIN host h ON h.id = "
        "i.host_id AND h.tenant_id = i.tenant_id WHERE h.name = 'web-1'");
  });
  EXPECT_EQ(bound, anchor_id + " CN=web-1 " +
                       core::hex_encode(core::sha256(TestCa::der_of(agent.cert))));

  // A certificate of a stranger's CA binds nothing.
  const TestCa stranger("Stranger CA");
  auto unbound = enroll_with_certificate(
      token, "web-2",
      stranger.issue(LeafOptions{.name = "web-2", .ext_key_usage = "clientAuth",
                                 .alt_names = "DNS:web-2"}));
  ASSERT_EQ(unbound.status, 201) << unbound.body;
  EXPECT_EQ(json::parse(unbound.body).at("assurance"), "low");
}

// The same, with the trust anchors' revocation lists served from this
// machine, slowly.
class EnrollmentWhileListsAreFetched : public EnrollmentOverMutualTls {
 protected:
  std::string extra_config() const override {
    return EnrollmentOverMutualTls::extra_config() +
           "[egress]\ndeny = []\nown_networks = false\n";
  }

  // Creates the anchor of `ca` with that list URL; its id.
  std::string add_anchor(std::string_view name, const TestCa& ca, const std::string& crl_url) {
    auto anchor = ask("POST", "/api/v1/trust-anchors",
                      fmt::format(R"({{"name":"{}","ca_pem":{},"crl_url":"{}"}})", name,
                                  json::serialize(json::value(ca.cert_pem())), crl_url));
    EXPECT_EQ(anchor.status, 201) << anchor.body;
    return std::string(json::parse(anchor.body).at("id").as_string());
  }

  Pem agent_certificate(std::string_view host, long serial) const {
    return issuing_.issue(LeafOptions{.name = std::string(host),
                                      .serial = serial,
                                      .ext_key_usage = "clientAuth",
                                      .alt_names = "DNS:" + std::string(host)});
  }

  // The anchor bound to the host's agent, or "" when none is.
  std::string bound_anchor(std::string_view host) {
    return in_tenant([&](store::Tx& tx) {
      return tx.query_value<std::string>(
          "SELECT coalesce(max(identity_anchor_id::text), '') FROM agent_instance i JOIN host h "
          "ON h.id = i.host_id AND h.tenant_id = i.tenant_id WHERE h.name = $1",
          std::string(host));
    });
  }

  // Waits until the list server has been asked (its answer is slow).
  static void await_fetch(const FakeHttpServer& lists) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (lists.requests().empty()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the list was never fetched";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // An enrollment token for the tests' agents, made on first use.
  const std::string& token() {
    if (token_.empty())
      token_ = issue_enrollment_token(
          *admin_, R"({"name":"fleet","agent_kind":"telegraf","mode":"enroll","max_uses":10})");
    return token_;
  }

  std::string token_;
};

// The anchor's first list is fetched for the first enrollment after a
// start (or after the anchor is made); an enrollment that comes meanwhile
// waits for it instead of being checked against no list: a certificate it
// revokes is not bound (low assurance), one it leaves alone is.
TEST_F(EnrollmentWhileListsAreFetched, ACertificateIsCheckedAgainstTheFirstListBeingFetched) {
  FakeHttpServer lists;
  const std::string crl = issuing_.crl({66});
  lists.set_handler([&](const SeenRequest&) {
    std::this_thread::sleep_for(std::chrono::seconds(3));  // a slow list server
    return Answer{200, crl};
  });
  const std::string anchor = add_anchor("agents", issuing_, lists.url("/agents.crl"));
  const std::string& token_ = token();

  auto first = std::async(std::launch::async, [&] {
    return enroll_with_certificate(token_, "web-1", agent_certificate("web-1", 65));
  });
  ASSERT_NO_FATAL_FAILURE(await_fetch(lists));
  // While that fetch is under way: a revoked certificate, and another one.
  auto revoked = std::async(std::launch::async, [&] {
    return enroll_with_certificate(token_, "web-2", agent_certificate("web-2", 66));
  });
  auto other = enroll_with_certificate(token_, "web-3", agent_certificate("web-3", 67));
  const auto refused = revoked.get();
  ASSERT_EQ(refused.status, 201) << refused.body;
  EXPECT_EQ(json::parse(refused.body).at("assurance"), "low") << refused.body;
  EXPECT_EQ(bound_anchor("web-2"), "");
  ASSERT_EQ(other.status, 201) << other.body;
  EXPECT_EQ(json::parse(other.body).at("assurance"), "high") << other.body;
  EXPECT_EQ(bound_anchor("web-3"), anchor);
  const auto enrolled = first.get();
  ASSERT_EQ(enrolled.status, 201) << enrolled.body;
  EXPECT_EQ(json::parse(enrolled.body).at("assurance"), "high") << enrolled.body;
  EXPECT_EQ(lists.requests().size(), 1u) << "one fetch for all three";
}

// An enrollment waits for the lists that decide its certificate, fetched
// at once, never for all of the tenant's anchors' lists in turn: the lists
// of anchors of other CAs are not fetched for it, and those of anchors of
// its own CA are fetched together (each list server here answers only
// once all the lists it is to give are asked for, or after 5 s, before a
// fetch's 10 s end).
TEST_F(EnrollmentWhileListsAreFetched, ThreeAnchorsWithSlowListsDoNotAddUp) {
  const TestCa other_a("Other CA A"), other_b("Other CA B");
  struct Case {
    const char* name;
    const TestCa* cas[3];
    bool revokes[3];
    std::size_t asked[3];  // requests each list server has seen
  };
  const Case cases[] = {
      {"anchors of other CAs", {&other_a, &other_b, &issuing_}, {}, {0, 0, 1}},
      {"three anchors of its CA, the first two revoking it",
       {&issuing_, &issuing_, &issuing_},
       {true, true, false},
       {1, 1, 1}},
  };
  const std::string& token_ = token();
  long mine = 70;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ++mine;
    std::mutex m;
    std::condition_variable cv;
    std::size_t running = 0, most = 0;
    const std::size_t expected = k.asked[0] + k.asked[1] + k.asked[2];
    std::vector<std::unique_ptr<FakeHttpServer>> servers;
    std::vector<std::string> anchors;
    for (std::size_t i = 0; i < 3; ++i) {
      const std::vector<long> revoked =
          k.revokes[i] ? std::vector<long>{mine} : std::vector<long>{};
      const std::string crl = k.cas[i]->crl(revoked);
      servers.push_back(std::make_unique<FakeHttpServer>());
      servers.back()->set_handler([&, crl](const SeenRequest&) {
        std::unique_lock lock(m);
        most = std::max(most, ++running);
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(5), [&] { return most >= expected; });
        --running;
        return Answer{200, crl};
      });
      anchors.push_back(add_anchor(fmt::format("case-{}-{}", mine, i), *k.cas[i],
                                   servers.back()->url("/ca.crl")));
    }
    const std::string host = fmt::format("web-{}", mine);
    auto enrolled = enroll_with_certificate(token_, host, agent_certificate(host, mine));
    ASSERT_EQ(enrolled.status, 201) << enrolled.body;
    EXPECT_EQ(json::parse(enrolled.body).at("assurance"), "high") << enrolled.body;
    EXPECT_EQ(bound_anchor(host), anchors[2]);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(servers[i]->requests().size(), k.asked[i]) << i;
    EXPECT_EQ(most, expected) << "the lists were fetched one after another";
    for (const auto& id : anchors)
      EXPECT_EQ(ask("DELETE", "/api/v1/trust-anchors/" + id).status, 204);
  }
}

}  // namespace
}  // namespace td::taldrin
