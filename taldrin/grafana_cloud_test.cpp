// Grafana Cloud connections on the real `taldrin serve` against a
// stand-in Grafana Cloud: discovery through the client, a managed
// connection saved after its check, its view and the destinations list;
// and a Cloud API host the egress policy denies.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json.hpp>

#include <string>

#include "testing/fake_grafana_cloud.hpp"
#include "testing/taldctl_program.hpp"

namespace td::taldrin {
namespace {

using namespace td::testing;
namespace json = boost::json;

// Runs the server with a config that points at an in-process fake cloud, then checks what callers
// get back and what the fake was asked. The fixture registers one token and two stacks with the
// fake before either test starts the server. Each test then passes cloud_config() to
// serve_with_admin_token() and afterwards uses token_ and server_url_ for its requests. The flag
// given to cloud_config() decides whether egress rules let the server reach the fake.
class GrafanaCloudServed : public ClientProgramTest {
 protected:
  void SetUp() override {
    ClientProgramTest::SetUp();
    spit(dir_ / "cloud-ca.pem", cloud_.ca_pem());
    cloud_.add_token(cloud_token_);
    cloud_.add_stack(FakeCloudStack{.id = "77", .slug = "acme"});
    // With access off, this stack gives discovery an entry that is listed but carries an access
    // problem, beside the usable stack 77.
    cloud_.add_stack(FakeCloudStack{.id = "78", .slug = "acme-dev", .access = false});
  }

  // The fake listens on loopback, so a test that needs it reached must lift the egress rules;
  // without the second table the server's defaults apply and refuse the host.
  std::string cloud_config(bool loopback_allowed) const {
    std::string text = fmt::format("[grafana_cloud]\napi_url = \"{}\"\nca_file = \"{}\"\n",
                                   cloud_.url(), (dir_ / "cloud-ca.pem").string());
    if (loopback_allowed) text += "[egress]\ndeny = []\nown_networks = false\n";
    return text;
  }

  FakeGrafanaCloud cloud_;
  const std::string cloud_token_ = make_cloud_token("1234");
};

TEST_F(GrafanaCloudServed, DiscoverSaveViewAndListDestinations) {
  ASSERT_NO_FATAL_FAILURE(serve_with_admin_token(cloud_config(true)));
  const std::string api_token = token_;
  ASSERT_EQ(taldctl({"login", "--server", server_url_}, api_token + "\n").status, 0);

  // The "-" has the client take the credential from its input, which keeps the token out of the
  // command line.
  auto found = taldctl({"connection", "cloud-discover", "-"},
                       R"({"credential":")" + cloud_token_ + "\"}");
  ASSERT_EQ(found.status, 0) << found.err;
  auto stacks = json::parse(found.out).at("items").as_array();
  ASSERT_EQ(stacks.size(), 2u);
  EXPECT_EQ(stacks[0].at("access_problem"), nullptr);
  EXPECT_TRUE(stacks[1].at("access_problem").is_string());
  EXPECT_EQ(found.out.find(cloud_token_), std::string::npos);

  // A fresh Idempotency-Key on each call makes the second POST below a new request, not a replay
  // of the refused one.
  auto call = [&](std::string method, std::string_view path, std::string body = {}) {
    HttpAsk ask{.method = std::move(method),
                .headers = {"Authorization: Bearer " + api_token, "Content-Type: application/json",
                            "Idempotency-Key: " + core::Uuid::v7().to_string()}};
    if (!body.empty()) ask.body = std::move(body);
    return http_fetch(server_url_ + std::string(path), ask);
  };
  const std::string config =
      R"({"grafana_url":"https://acme.grafana.net/","owner":"ops","usable_by":["web"],)"
      R"("management":{"org":"acme","org_id":"1234","stack_id":"77","region":"prod-eu-west-2"},)"
      R"("metrics":{"write_url":"https://prometheus-acme.grafana.net/api/prom/push","username":"11"}})";
  // The fake was never given this token, so the check before saving fails. The refusal must store
  // nothing, since the next POST reuses the name "cloud" and expects 201.
  auto refused = call("POST", "/api/v1/connections",
                      R"({"name":"cloud","kind":"grafana-cloud","credential":")" +
                          make_cloud_token("1234", "unknown") + R"(","config":)" + config + "}");
  EXPECT_EQ(refused.status, 422) << refused.body;
  EXPECT_NE(refused.body.find("Grafana Cloud did not accept the token: "), std::string::npos);

  auto created = call("POST", "/api/v1/connections",
                      R"({"name":"cloud","kind":"grafana-cloud","credential":")" + cloud_token_ +
                          R"(","config":)" + config + "}");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.body.find(cloud_token_), std::string::npos);

  auto view = call("GET", "/api/v1/connections/cloud/grafana-cloud");
  ASSERT_EQ(view.status, 200) << view.body;
  auto shown = json::parse(view.body);
  EXPECT_EQ(shown.at("management").at("enabled"), true);
  EXPECT_EQ(shown.at("config").at("management").at("stack_id"), "77");
  EXPECT_EQ(view.body.find(cloud_token_), std::string::npos);

  auto listed = [&](std::string_view owner) {
    auto reply = call("GET", "/api/v1/grafana-cloud/destinations?owner=" + std::string(owner));
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json::parse(reply.body).at("items").as_array().size();
  };
  // "ops" owns the connection and "web" is in usable_by, so each sees one destination; "db" is
  // neither and gets an empty list with status 200.
  EXPECT_EQ(listed("ops"), 1u);
  EXPECT_EQ(listed("web"), 1u);
  EXPECT_EQ(listed("db"), 0u);
}

TEST_F(GrafanaCloudServed, DeniedCloudHostIsNeverContacted) {
  ASSERT_NO_FATAL_FAILURE(serve_with_admin_token(cloud_config(false)));
  auto reply = http_fetch(
      server_url_ + "/api/v1/connections/grafana-cloud/discover",
      {.method = "POST",
       .headers = {"Authorization: Bearer " + token_,
                   "Content-Type: application/json"},
       .body = R"({"credential":")" + cloud_token_ + "\"}"});
  EXPECT_EQ(reply.status, 422) << reply.body;
  EXPECT_NE(reply.body.find("Cloud management endpoint denied by egress policy"),
            std::string::npos);
  // An empty request log shows the denial came before any request was sent, which the 422 alone
  // would not prove.
  EXPECT_TRUE(cloud_.requests().empty());
}

}  // namespace
}  // namespace td::taldrin
