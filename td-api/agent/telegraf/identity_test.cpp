/*
 * Calls the enroll, secrets and configuration handlers directly, with requests that carry or lack
 * a client certificate. The fixture issues a leaf from a test CA, stores that CA as a trust anchor
 * of the tenant and seals one secret. The test then enrolls with the leaf and uses the credential
 * from that answer for the later calls. The instance's desired artifact has to be set before the
 * secrets call, since the answer holds only what the artifacts reference.
 */
#include <future>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include "td-api/agent/delivery.hpp"
#include "td-api/agent/telegraf/config.hpp"
#include "td-api/agent/telegraf/enroll.hpp"
#include "td-api/agent/telegraf/secrets.hpp"
#include "td-secrets/sealed.hpp"
#include "td-store/secrets.hpp"
#include "testing/telegraf_app.hpp"
#include "testing/test_pki.hpp"

namespace td::api::agent::telegraf {
namespace {

using namespace td::testing;

// A Telegraf host with a client certificate a trust anchor of the tenant
// vouches for. The listener attaches the presented chain to the request;
// these tests hand the handlers such requests directly.
class TelegrafIdentity : public TelegrafAppTest {
 protected:
  void SetUp() override {
    TelegrafAppTest::SetUp();
    const TestCa ca("corp CA");
    leaf_ = TestCa::der_of(ca.issue(LeafOptions{.name = "web-1", .alt_names = "DNS:web-1"}).cert);
    // The anchor row gets the CA certificate alone. The CA object ends with SetUp, so the leaf
    // kept in leaf_ is what the tests still have of it.
    sql("INSERT INTO trust_anchor (id, tenant_id, name, ca_pem) VALUES ($1, $2, 'corp', $3)",
        Uuid::v7(), tenant_, ca.cert_pem());
    write_spec({{"secrets/db.toml", secret_toml("db")}});
    // The value is sealed for the owner db, version 1, and the version row is inserted with the
    // same name and number.
    in_tx([&](store::Tx& tx) -> store::StoreResult<bool> {
      const std::string_view text = "pw";
      auto id = secrets::seal_tenant_value(
          tx, *keys_, tenant_, format_secret_value_owner("db", 1),
          std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      // A sealing error leaves as an exception, while a store error goes back through the
      // StoreResult.
      if (!id) throw std::runtime_error(id.error().text());
      auto row = store::insert_written_secret_version(tx, tenant_, "db", 1, *id, std::nullopt,
                                                      std::nullopt);
      if (!row) return store::store_fail(std::move(row.error()));
      return true;
    });
  }

  // Runs one handler to its end on a private io_context. The request is taken by value, so it
  // outlives the coroutine, which gets it by reference.
  http::Response run(const http::Handler& handler, http::Request request) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<http::Response> { co_return co_await handler(request); },
        boost::asio::use_future);
    // The coroutine advances only inside run(), on this thread, so waiting on the future first
    // would block forever. get() then returns the response or rethrows what the handler threw.
    io.run();
    return done.get();
  }

  http::Request request(std::string method, std::string path, const std::string& bearer,
                        bool with_certificate, std::string body = {}) {
    http::Request r;
    r.method = std::move(method);
    // Path and target are equal, so these requests have no query string. The target takes the
    // moved string and the path is copied from it.
    r.path = r.target = std::move(path);
    r.headers.add("authorization", "Bearer " + bearer);
    r.headers.add("user-agent", "Telegraf/1.34.0");
    r.body = std::move(body);
    // Without a certificate client_certs keeps its default, which stands for a client that
    // presented none.
    if (with_certificate)
      r.client_certs = std::make_shared<const http::ClientCertChain>(http::ClientCertChain{leaf_});
    return r;
  }

  std::string leaf_;
};

TEST_F(TelegrafIdentity, ABoundInstanceGetsItsIdentityPathsAndHighAssuranceSecrets) {
  const auto token = enrollment_token();
  auto enrolled = run(telegraf_enroll_handler(state_),
                      request("POST", "/agent/v1/telegraf/enroll", token.text, true,
                              R"({"hostname":"web-1","os":"Windows","tls_key":"D:\\id\\k.pem"})"));
  ASSERT_EQ(enrolled.status, 201) << enrolled.body;
  auto answer = boost::json::parse(enrolled.body).as_object();
  const std::string credential(answer.at("token").as_string());
  EXPECT_EQ(answer.at("assurance"), "high");
  // The body names a key path but no certificate path, so the environment file mixes the Windows
  // default for the certificate with the given D:\id\k.pem for the key. The raw string's doubled
  // backslashes are JSON escapes; those in the expected text are C++ escapes, and both end as
  // single ones.
  EXPECT_EQ(std::string(answer.at("env").as_string()),
            "TELEGRAF_CONTROLLER_TOKEN=" + credential +
                "\nTALDRIN_INSTANCE_ID=" + std::string(answer.at("instance_id").as_string()) +
                "\nTALDRIN_TLS_CERT=C:\\Program Files\\Telegraf\\identity\\cert.pem\n"
                "TALDRIN_TLS_KEY=D:\\id\\k.pem\n");

  const auto desired = artifact("[agent]\n", {"db@v1"});
  // The version in db@v1 has to match the one sealed in SetUp. There is no WHERE clause, so every
  // instance row gets this artifact.
  sql("UPDATE agent_instance SET desired_artifact = $1", desired);
  auto secrets = run(telegraf_secrets_handler(state_),
                     request("GET", "/agent/v1/telegraf/secrets", credential, true));
  ASSERT_EQ(secrets.status, 200) << secrets.body;
  EXPECT_EQ(secrets.body, R"({"db":"pw"})");
  EXPECT_EQ(value<std::string>("SELECT assurance::text FROM secret_delivery"), "high");

  // The secret store asks for the certificate; the configuration URL, which
  // Telegraf fetches without it, does not.
  auto without = run(telegraf_secrets_handler(state_),
                     request("GET", "/agent/v1/telegraf/secrets", credential, false));
  EXPECT_EQ(without.status, 401);
  // The same credential succeeds here, so the 401 above comes from the missing certificate and not
  // from the token.
  auto config = run(telegraf_get_config_handler(state_),
                    request("GET", "/agent/v1/telegraf/config", credential, false));
  EXPECT_EQ(config.status, 200) << config.body;
}

}  // namespace
}  // namespace td::api::agent::telegraf
