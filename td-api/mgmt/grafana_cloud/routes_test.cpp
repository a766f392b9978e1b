// The Grafana Cloud routes and the Grafana Cloud kind's save checks,
// through the management application, against a stand-in Grafana Cloud.

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "td-api/connections/grafana_cloud_client.hpp"
#include "td-api/state/app_state.hpp"
#include "td-authz/engine.hpp"
#include "testing/fake_grafana_cloud.hpp"
#include "testing/files.hpp"
#include "testing/tenant_app.hpp"

namespace td::api::mgmt::grafana_cloud {
namespace {

namespace json = boost::json;
using testing::FakeCloudStack;
using testing::SeededCaller;

// Polls with a zero wait and leaves the result in place, so get() can still be called on the same
// future afterwards.
bool answered(const std::future<testing::HttpReply>& reply) {
  return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Runs the application for one tenant against a fake Grafana Cloud that knows one token and two
// stacks. The helpers build request bodies by joining strings, so the arguments must already be
// valid inside JSON. Tests count the requests the fake received to show whether an operation asked
// Grafana Cloud, and call clear_requests first when their own setup has already asked it.
class GrafanaCloudRoutes : public testing::TenantAppTest {
 protected:
  void SetUp() override {
    TenantAppTest::SetUp();
    // The fake is entered in config_ before start_tenant, so that the application starts with its
    // settings. The admin comes last because it belongs to the tenant that start_tenant makes.
    cloud_.serve(config_, dir_.path() / "ca.pem");
    cloud_.add_token(token_);
    cloud_.add_stack(FakeCloudStack{.id = "77", .slug = "acme"});
    // The token can see this stack but may not manage it. Discovery still lists it with a reason,
    // and saving a connection to it is refused.
    cloud_.add_stack(FakeCloudStack{.id = "78", .slug = "acme-dev", .access = false});
    start_tenant();
    admin_ = tenant_caller("admin");
  }

  // Takes the caller as an argument so that tests can mix roles and tenants; discover and create
  // below use admin_.
  testing::HttpReply post(std::string_view path, std::string body, const SeededCaller& caller) {
    return send("POST", path, {caller.bearer()}, std::move(body));
  }
  testing::HttpReply discover(std::string body) {
    return post("/api/v1/connections/grafana-cloud/discover", std::move(body), admin_);
  }
  testing::HttpReply create(std::string body) {
    return post("/api/v1/connections", std::move(body), admin_);
  }

  // Joins status, code and detail, as in "404 not_found connection not found", so that one
  // comparison covers all three. The body must be a JSON object with both strings: at() and
  // as_string() throw otherwise, which fails a test whose request unexpectedly succeeded.
  static std::string problem(const testing::HttpReply& reply) {
    auto body = json::parse(reply.body);
    return std::to_string(reply.status) + " " + std::string(body.at("code").as_string()) + " " +
           std::string(body.at("detail").as_string());
  }

  // A managed configuration of the first stack.
  static std::string managed_config(std::string_view org_id = "1234") {
    // Organisation, stack, region, metrics URL and username equal what discovery reports for stack
    // 77. Saving depends on that match, and several tests break one of these values by replacing
    // its exact text, so changes here must be carried over to them.
    return R"({"grafana_url":"https://acme.grafana.net/","owner":"ops","management":)"
           R"({"org":"acme","org_id":")" +
           std::string(org_id) +
           R"(","stack_id":"77","region":"prod-eu-west-2"},"metrics":)"
           R"({"write_url":"https://prometheus-acme.grafana.net/api/prom/push","username":"11"}})";
  }
  // The owner is put in quotes here, while usable_by is inserted as it stands and must be a JSON
  // array such as ["web"]. There is no management member, and logs are the only signal.
  static std::string unmanaged_config(std::string_view owner, std::string_view usable_by) {
    return R"({"grafana_url":"https://acme.grafana.net/","owner":")" + std::string(owner) +
           R"(","usable_by":)" + std::string(usable_by) +
           R"(,"logs":{"push_url":"https://logs-acme.grafana.net/loki/api/v1/push","username":"22"}})";
  }
  std::string connection(std::string_view name, const std::string& config,
                         std::optional<std::string> credential = {}) {
    // Without a credential the member is left out entirely, which is not the same as sending null.
    // The returned id is needed for direct SQL; in paths the tests mostly use the name.
    std::string body = R"({"name":")" + std::string(name) +
                       R"(","kind":"grafana-cloud","config":)" + config;
    if (credential) body += R"(,"credential":")" + *credential + "\"";
    auto reply = create(body + "}");
    // EXPECT is used because ASSERT cannot return from a function with a result. After a refusal,
    // at("id") throws and ends the test.
    EXPECT_EQ(reply.status, 201) << reply.body;
    return std::string(json::parse(reply.body).at("id").as_string());
  }

  testing::TempDir dir_{"grafana-cloud-routes-"};
  testing::FakeGrafanaCloud cloud_;
  // Made for organisation 1234, the default org_id of managed_config, so the two fit together
  // unless a test changes one.
  const std::string token_ = testing::make_cloud_token("1234");
  SeededCaller admin_;
  // Counts up with each resource row a test inserts through its helper, giving every such row a
  // generation of its own.
  std::int32_t generation_ = 0;
};

TEST_F(GrafanaCloudRoutes, DiscoveryListsTheTokensStacks) {
  // A null connection_id counts as absent; with a token beside it, a real one would be refused.
  auto reply = discover(R"({"credential":")" + token_ + R"(","connection_id":null})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto items = json::parse(reply.body).at("items").as_array();
  ASSERT_EQ(items.size(), 2u);
  // The whole object is compared, so an added, missing or renamed member fails here as well as a
  // wrong value.
  EXPECT_EQ(items[0],
            json::parse(R"({"target":{"org":"acme","org_id":"1234","stack_id":"77",)"
                        R"("region":"prod-eu-west-2"},"grafana_url":"https://acme.grafana.net/",)"
                        R"("metrics_url":"https://prometheus-acme.grafana.net/api/prom/push",)"
                        R"("metrics_username":"11",)"
                        R"("logs_url":"https://logs-acme.grafana.net/loki/api/v1/push",)"
                        R"("logs_username":"22","access_problem":null})"));
  // A stack the token cannot manage is not dropped from the list: it carries the reason, so the
  // user learns which scope to add.
  EXPECT_EQ(items[1].at("access_problem"),
            "The token's access policy lacks accesspolicies:read. Add it to the policy's scopes "
            "in Grafana Cloud; the change can take a few minutes to apply.");
  // The reply must not repeat the credential it was asked with.
  EXPECT_EQ(reply.body.find(token_), std::string::npos);

  // The URL filter keeps one of the two stacks. It is given without the closing slash and still
  // finds acme-dev.
  auto narrowed = discover(R"({"credential":")" + token_ +
                           R"(","grafana_url":"https://acme-dev.grafana.net"})");
  ASSERT_EQ(narrowed.status, 200) << narrowed.body;
  EXPECT_EQ(json::parse(narrowed.body).at("items").as_array().size(), 1u);
  // A URL that matches no stack gives an empty list with status 200, not an error.
  auto none = discover(R"({"credential":")" + token_ +
                       R"(","grafana_url":"https://other.grafana.net/"})");
  EXPECT_EQ(none.body, R"({"items":[]})");
}

TEST_F(GrafanaCloudRoutes, DiscoveryRefusals) {
  const std::string either =
      "422 grafana.credential provide an access policy token or an existing managed connection";
  // Exactly one of token and connection is wanted: giving neither and giving both get the same
  // answer.
  EXPECT_EQ(problem(discover("{}")), either);
  EXPECT_EQ(problem(discover(R"({"credential":")" + token_ + R"(","connection_id":"x"})")), either);
  // In the raw string \t is still a JSON escape, so the server receives a token with a real tab in
  // it.
  EXPECT_EQ(problem(discover(R"({"credential":"a\tb"})")),
            "422 grafana.credential provide an access policy token");
  // The length is 16384 + 1. Such a token gets the same answer as the one with a tab.
  EXPECT_EQ(problem(discover(R"({"credential":")" + std::string(16385, 'a') + "\"}")),
            "422 grafana.credential provide an access policy token");
  // Only the first 70 characters are compared, enough to tell this hint for the wrong type of
  // token from the general message, without fixing the rest of its wording.
  EXPECT_EQ(problem(discover(R"({"credential":"glsa_x"})")).substr(0, 70),
            "422 grafana.credential This is a service account token of a Grafana st");
  // The fake accepts this token but has no stack of organisation 999, so the organisation is what
  // fails. The token after it was never added and fails earlier, as not accepted.
  cloud_.add_token(testing::make_cloud_token("999"));
  EXPECT_EQ(problem(discover(R"({"credential":")" + testing::make_cloud_token("999") + "\"}")),
            "422 grafana.management Cloud organization not found");
  EXPECT_EQ(problem(discover(R"({"credential":")" + testing::make_cloud_token("1234", "other") +
                             "\"}")),
            "422 grafana.management Grafana Cloud did not accept the token: it is mistyped, "
            "expired or deleted. Create a new token for the access policy.");

  // Stored credentials: only a managed Grafana Cloud connection's own target.
  connection("plain", unmanaged_config("ops", "[]"));
  EXPECT_EQ(problem(discover(R"({"connection_id":"plain"})")),
            "422 grafana.discovery stored credentials can discover only their configured target");
  // Thirteen characters are exactly "404 not_found", leaving the detail text open.
  EXPECT_EQ(problem(discover(R"({"connection_id":"missing"})")).substr(0, 13), "404 not_found");
  connection("managed", managed_config(), token_);
  // The extra path makes the URL malformed, which has its own code. The next request has a
  // well-formed URL one letter off, acmf for acme, and is refused for its target instead.
  EXPECT_EQ(problem(discover(R"({"connection_id":"managed","grafana_url":"https://acme.grafana.net/x"})")),
            "422 grafana.url expected an HTTPS *.grafana.net URL ending in /, without credentials, "
            "query or fragment");
  EXPECT_EQ(problem(discover(R"({"connection_id":"managed","grafana_url":"https://acmf.grafana.net/"})")),
            "422 grafana.discovery stored credentials can discover only their configured target");
  auto stored = discover(R"({"connection_id":"managed","grafana_url":"https://acme.grafana.net/"})");
  ASSERT_EQ(stored.status, 200) << stored.body;
  // The same token lists two stacks when it is sent directly; through the connection it is held to
  // the configured one.
  EXPECT_EQ(json::parse(stored.body).at("items").as_array().size(), 1u);
}

TEST_F(GrafanaCloudRoutes, DiscoveryNeedsTenantAdminAndWaitsForAPermit) {
  auto viewer = tenant_caller("operator");
  const std::string body = R"({"credential":")" + token_ + "\"}";
  // Refused for the role although the token in the body is good. The requests are cleared
  // afterwards so that the later check counts only the waiting discovery.
  EXPECT_EQ(post("/api/v1/connections/grafana-cloud/discover", body, viewer).status, 403);
  cloud_.clear_requests();
  // Two other tenants hold both: the discovery waits for one, asking
  // nothing of the Cloud meanwhile.
  auto first = api::connections::cloud_busy_error({"other-1", "caller"});
  auto second = api::connections::cloud_busy_error({"other-2", "caller"});
  // Both values must hold a permit here. Should one be a refusal, a permit would still be free and
  // the discovery below would not have to wait.
  ASSERT_TRUE(first && second);
  auto waiting = std::async(std::launch::async, [&] { return discover(body); });
  // Also ends when the reply is already there, so a discovery that is refused at once fails the
  // checks below and does not leave the test spinning.
  while (api::connections::cloud_permits_waiting() < 1 && !answered(waiting))
    std::this_thread::yield();
  EXPECT_TRUE(cloud_.requests().empty());
  *first = Permits::Permit();
  // Blocks until the discovery has taken the permit given back just above; the second tenant keeps
  // its own to the end of the test.
  auto served = waiting.get();
  EXPECT_EQ(served.status, 200) << served.body;
}

// One tenant keeps more Cloud discoveries going than there are permits;
// another tenant's discovery that comes waits for the next permit given
// back and gets it, before the flooding tenant's that wait longer.
TEST_F(GrafanaCloudRoutes, AnotherTenantsDiscoveryGetsTheNextPermitOfAFlood) {
  // A second token of the same organisation lets the hook tell the flood's requests from the other
  // tenant's by the authorization header alone.
  const std::string flood_token = testing::make_cloud_token("1234", "flood");
  cloud_.add_token(flood_token);
  // The flooding tenant's stack lists answer when the test lets them.
  std::mutex mutex;
  // One condition variable serves both directions: the hook reports arrivals to the test, and the
  // test releases the hook's waiters.
  std::condition_variable changed;
  // Counts every flood request that has reached the hook and is not lowered when one leaves, so it
  // shows how many were ever admitted. let_go is the number of releases not yet used.
  int held = 0;
  int let_go = 0;
  cloud_.set_hook([&](const testing::FakeVaultRequest& request)
                      -> std::optional<testing::FakeVaultResponse> {
    // Returning nullopt leaves the answer to the fake itself. Only the flood's requests for an
    // organisation's stacks are held up; the other tenant's pass straight through.
    if (request.header("authorization") != "Bearer " + flood_token ||
        !request.path.starts_with("/api/orgs/"))
      return std::nullopt;
    std::unique_lock lock(mutex);
    ++held;
    changed.notify_all();
    // Waiting gives the mutex up, so further requests and release can enter. Each request that
    // wakes takes one unit of let_go, so release(1) lets exactly one go on even though all are
    // notified.
    changed.wait(lock, [&] { return let_go > 0; });
    --let_go;
    return std::nullopt;
  });
  const auto release = [&](int count) {
    std::lock_guard lock(mutex);
    let_go += count;
    // With notify_one the wake-up could reach a thread whose condition is still false and be lost
    // for the one that could go on.
    changed.notify_all();
  };
  // Two new tenants, because permits are shared out between tenants: two callers of one tenant
  // would not show the difference.
  auto flooder = seed_tenant_caller("flood", "admin");
  auto other = seed_tenant_caller("other", "admin");

  // Six against two permits: two discoveries are held in the hook and four wait for a permit.
  constexpr int FLOOD = 6;
  std::vector<std::future<testing::HttpReply>> flood;
  for (int i = 0; i < FLOOD; ++i)
    flood.push_back(std::async(std::launch::async, [&] {
      return post("/api/v1/connections/grafana-cloud/discover",
                  R"({"credential":")" + flood_token + "\"}", flooder);
    }));
  {
    // Both permits are the flood's, the rest of it waits.
    std::unique_lock lock(mutex);
    // Reading held under the hook's own mutex makes sure that both permits are taken before the
    // test counts who waits.
    changed.wait(lock, [&] { return held == 2; });
  }
  // Waiting, or (were they refused) answered.
  const auto settled = [&] {
    // Counts the discoveries that have come to rest without a permit. The two in the hook are
    // neither waiting nor answered, so the flood settles at 6 - 2 = 4, and the other tenant's
    // discovery makes it 5.
    std::size_t done = 0;
    for (auto& reply : flood) done += answered(reply) ? 1 : 0;
    return api::connections::cloud_permits_waiting() + done;
  };
  while (settled() < FLOOD - 2) std::this_thread::yield();
  // Started only after the flood's four are in line, so it is the latest to arrive. Served in
  // order of arrival, it would come last.
  auto others = std::async(std::launch::async, [&] {
    return post("/api/v1/connections/grafana-cloud/discover",
                R"({"credential":")" + token_ + "\"}", other);
  });
  while (settled() < FLOOD - 1 && !answered(others)) std::this_thread::yield();

  // One of the flood's discoveries ends: its permit is the other tenant's.
  release(1);
  // Were the permit given to the flood instead, that discovery would stop in the hook, since the
  // single release is used up, and this one would not be served.
  auto served = others.get();
  ASSERT_EQ(served.status, 200) << served.body;
  EXPECT_EQ(json::parse(served.body).at("items").as_array().size(), 2u) << served.body;
  {
    std::lock_guard lock(mutex);
    // Two were held at the start, and one more may have followed once the other tenant gave its
    // permit back. A fourth would mean that more permits were given out than came free.
    EXPECT_LE(held, 3);
  }
  // The flood's own discoveries are served as permits come back, or told
  // that none came within their wait.
  release(FLOOD);
  // get() also waits for each call to end, so that no thread still uses this test's locals when
  // they go away.
  for (auto& reply : flood) {
    const auto got = reply.get();
    EXPECT_TRUE(got.status == 200 ||
                problem(got) == "422 grafana.management Cloud provider operations are busy; "
                                "retry shortly")
        << got.body;
  }
  // The hook refers to locals of this test, while cloud_ lives on in the fixture, so it is taken
  // out before they end.
  cloud_.set_hook(nullptr);
}

TEST_F(GrafanaCloudRoutes, SavingAManagedConnectionVerifiesItWithCloud) {
  auto create_managed = [&](std::string config, std::string token) {
    return create(R"({"name":"m","kind":"grafana-cloud","credential":")" + token +
                  R"(","config":)" + config + "}");
  };
  // This token was never added to the fake, so it is not accepted, although its organisation is
  // right.
  EXPECT_EQ(problem(create_managed(managed_config(), testing::make_cloud_token("1234", "bad"))),
            "422 grafana.management Grafana Cloud did not accept the token: it is mistyped, "
            "expired or deleted. Create a new token for the access policy.");
  // Another organisation than the token's.
  EXPECT_EQ(problem(create_managed(managed_config("4321"), token_)),
            "422 grafana.management Cloud organization not found");
  // A stack the token may not manage.
  std::string dev = managed_config();
  // 25 is the length of the old URL, and the new one may be longer. Only the first match changes,
  // which is grafana_url; the metrics URL still names acme, yet the missing scope is what gets
  // reported.
  dev.replace(dev.find("https://acme.grafana.net/"), 25, "https://acme-dev.grafana.net/");
  // The quotes belong to the search text, so 77 cannot match inside another value.
  dev.replace(dev.find("\"77\""), 4, "\"78\"");
  EXPECT_EQ(problem(create_managed(dev, token_)),
            "422 grafana.management The token's access policy lacks accesspolicies:read. Add it "
            "to the policy's scopes in Grafana Cloud; the change can take a few minutes to apply.");
  std::string wrong_user = managed_config();
  // Discovery reports 11 as the metrics username. Token, organisation and stack all fit, so this
  // one field is enough to refuse the save.
  wrong_user.replace(wrong_user.find("\"11\""), 4, "\"12\"");
  EXPECT_EQ(problem(create_managed(wrong_user, token_)),
            "422 grafana.discovery selected target/endpoints do not match discovery");
  EXPECT_EQ(problem(create(R"({"name":"m","kind":"grafana-cloud","config":)" + managed_config() +
                           "}")),
            "422 grafana.credential managed setup needs an access policy token");

  auto created = create_managed(managed_config(), token_);
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.body.find(token_), std::string::npos);

  // A change of the teams alone is not sent to Grafana Cloud.
  cloud_.clear_requests();
  // insert(1, ...) puts usable_by directly behind the opening brace, with its own comma. The rest
  // of the configuration is sent unchanged.
  auto patched = send("PATCH", "/api/v1/connections/m", {admin_.bearer()},
                      R"({"config":)" +
                          std::string(managed_config()).insert(1, R"("usable_by":["web"],)") +
                          "}");
  EXPECT_EQ(patched.status, 200) << patched.body;
  EXPECT_TRUE(cloud_.requests().empty());
  // Another username is verified with the stored credential.
  auto moved = send("PATCH", "/api/v1/connections/m", {admin_.bearer()},
                    R"({"config":)" + wrong_user + "}");
  EXPECT_EQ(problem(moved), "422 grafana.discovery selected target/endpoints do not match discovery");
  // Together with the refusal this shows that Grafana Cloud was asked, although the request held
  // no token.
  EXPECT_FALSE(cloud_.requests().empty());
}

TEST_F(GrafanaCloudRoutes, ProviderResourcesFixTheTargetAndGuardTheDelete) {
  const std::string id = connection("m", managed_config(), token_);
  // Writes a resource row straight into the database, so a test can choose its state and current
  // flag without running management. The id must be the connection's UUID, not its name.
  auto resource = [&](std::string_view state, bool current) {
    sql("INSERT INTO grafana_cloud_resource (id, tenant_id, connection_id, signal, generation, "
        "name, state, current, expires_at) VALUES ($1, $2, $3, 'management', $4, 'taldrin-x', "
        "$5, $6, '2030-01-02T03:04:05Z')",
        core::Uuid::v7(), tenant_, *core::Uuid::parse(id), generation_++, std::string(state),
        current);
  };
  // Even a retired resource fixes the target. It is marked current here so that the credential
  // change below has a flag to clear.
  resource("retired", true);
  cloud_.clear_requests();
  std::string moved = managed_config();
  // Both region names have 14 characters. Only the region changes, and that already counts as
  // another target.
  moved.replace(moved.find("prod-eu-west-2"), 14, "prod-us-east-0");
  EXPECT_EQ(problem(send("PATCH", "/api/v1/connections/m", {admin_.bearer()},
                         R"({"config":)" + moved + "}")),
            "409 grafana.target_fixed provider ownership fixes this connection's target; create "
            "another connection for a different stack");
  // The refusal rests on stored rows alone and comes before Grafana Cloud is asked.
  EXPECT_TRUE(cloud_.requests().empty());

  // A new credential is verified, then no resource stays the current one.
  auto rotated = send("PATCH", "/api/v1/connections/m", {admin_.bearer()},
                      R"({"credential":")" + token_ + R"("})");
  EXPECT_EQ(rotated.status, 200) << rotated.body;
  auto view = json::parse(get("/api/v1/connections/m/grafana-cloud", {admin_.bearer()}).body);
  // The row was inserted with current set to true, so false here comes from the credential change.
  EXPECT_EQ(view.at("management").at("resources").at(0).at("current"), false);
  EXPECT_EQ(view.at("management").at("enabled"), true);
  // Removing it leaves a managed connection without a token: refused.
  EXPECT_EQ(problem(send("PATCH", "/api/v1/connections/m", {admin_.bearer()},
                         R"({"credential":null})")),
            "422 grafana.credential managed setup needs an access policy token");

  // Retired resources only: the delete goes ahead; any other state keeps it.
  const std::string other = connection("n", unmanaged_config("ops", "[]"));
  // The row is not current, but its state is ready. For the delete the state decides, not the
  // flag.
  sql("INSERT INTO grafana_cloud_resource (id, tenant_id, connection_id, signal, generation, "
      "name, secret_name, state, current, expires_at) VALUES ($1, $2, $3, 'metrics', 0, "
      "'taldrin-y', 'cloud-writer', 'ready', false, '2030-01-02T03:04:05Z')",
      core::Uuid::v7(), tenant_, *core::Uuid::parse(other));
  EXPECT_EQ(problem(send("DELETE", "/api/v1/connections/n", {admin_.bearer()})),
            "409 grafana.resources_active remove the Secrets the connection sources, then "
            "disconnect its management, before deleting it");
  // This connection has only its retired row, so it can go.
  EXPECT_EQ(send("DELETE", "/api/v1/connections/m", {admin_.bearer()}).status, 204);
}

// A change is checked with Grafana Cloud before any transaction holds the
// row; a connection changed in the meantime is not overwritten.
TEST_F(GrafanaCloudRoutes, AConnectionChangedWhileCloudChecksTheChangeIsNotWritten) {
  const std::string id = connection("m", managed_config(), token_);
  bool changed = false;
  // Runs in the middle of the PATCH, while the fake is being asked. If the PATCH held a lock on
  // the row at that point, the UPDATE below would wait for it and the request could not finish.
  cloud_.set_hook([&](const testing::FakeVaultRequest&) -> std::optional<testing::FakeVaultResponse> {
    // The flag limits the change to the first request, however many the check makes, and later
    // proves that the hook ran at all.
    if (!changed) {
      changed = true;
      // managed_config has no usable_by; jsonb_set adds a missing key by default, so the stored
      // configuration really differs afterwards.
      sql("UPDATE connection SET config = jsonb_set(config::jsonb, '{usable_by}', '[\"web\"]') "
          "WHERE id = $1",
          *core::Uuid::parse(id));
    }
    return std::nullopt;
  });
  EXPECT_EQ(problem(send("PATCH", "/api/v1/connections/m", {admin_.bearer()},
                         R"({"credential":")" + token_ + R"(","enabled":false})")),
            "409 connection.changed the connection changed while it was checked; retry");
  EXPECT_TRUE(changed);
  cloud_.set_hook(nullptr);
  auto view = json::parse(get("/api/v1/connections/m", {admin_.bearer()}).body);
  // enabled is still true, so nothing of the refused request was written, and usable_by below
  // keeps the change made meanwhile.
  EXPECT_EQ(view.at("enabled"), true) << view;
  EXPECT_EQ(view.at("config").at("usable_by"), json::array{"web"}) << view;

  // Unchanged meanwhile, the same request is written.
  auto again = send("PATCH", "/api/v1/connections/m", {admin_.bearer()},
                    R"({"credential":")" + token_ + R"(","enabled":false})");
  EXPECT_EQ(again.status, 200) << again.body;
}

TEST_F(GrafanaCloudRoutes, UnmanagedConnectionsNeedNoCloud) {
  // The credential is refused because the configuration has no management member, so nothing would
  // use it.
  EXPECT_EQ(problem(create(R"({"name":"u","kind":"grafana-cloud","credential":"glc_x","config":)" +
                           unmanaged_config("ops", "[]") + "}")),
            "422 grafana.credential without management the writer Secrets hold tokens you store; "
            "enable management to store its credential");
  EXPECT_EQ(problem(create(R"({"name":"u","kind":"grafana-cloud","label_keys":["team"],"config":)" +
                           unmanaged_config("ops", "[]") + "}")),
            "422 connection.config Grafana Cloud uses reviewed writer Secrets and owns no label "
            "keys");
  connection("u", unmanaged_config("ops", "[]"));
  // Covers the whole test: neither the two refusals nor the successful save asked Grafana Cloud.
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(GrafanaCloudRoutes, ConnectionView) {
  // The star is given last on purpose: the view returns the teams sorted, with "*" before "web".
  const std::string id = connection("view", unmanaged_config("ops", R"(["web","*"])"));
  // The optional columns, such as secret_name, are left out so that the view has to show them as
  // null.
  sql("INSERT INTO grafana_cloud_resource (id, tenant_id, connection_id, signal, generation, "
      "name, state, current, expires_at) VALUES ($1, $2, $3, 'management', 0, 'taldrin-x', "
      "'retired', false, '2030-01-02T03:04:05Z')",
      core::Uuid::v7(), tenant_, *core::Uuid::parse(id));
  // The view is the administrators': an operator is refused at the door.
  auto operator_ = tenant_caller("operator");
  auto refused = get("/api/v1/connections/view/grafana-cloud", {operator_.bearer()});
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_NE(refused.body.find("no role grants tenant.admin"), std::string::npos) << refused.body;
  auto viewer = tenant_caller("admin");
  auto reply = get("/api/v1/connections/view/grafana-cloud", {viewer.bearer()});
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto view = json::parse(reply.body);
  EXPECT_EQ(view.at("config").at("usable_by"), json::parse(R"(["*","web"])"));
  EXPECT_EQ(view.at("config").at("management"), nullptr);
  EXPECT_EQ(view.at("management").at("enabled"), false);
  auto resource = view.at("management").at("resources").at(0).as_object();
  EXPECT_EQ(resource.at("signal"), "management");
  EXPECT_EQ(resource.at("secret_name"), nullptr);
  EXPECT_EQ(resource.at("policy_id"), nullptr);
  EXPECT_EQ(resource.at("state"), "retired");
  // The exact number of members makes a newly exposed column fail here until someone has decided
  // that it may be shown.
  EXPECT_EQ(resource.size(), 11u);

  EXPECT_EQ(get("/api/v1/connections/nothing/grafana-cloud", {viewer.bearer()}).status, 404);
  auto git = create(
      R"({"name":"repo","kind":"git","credential":"token","config":{"url":"https://git.example/r.git"}})");
  ASSERT_EQ(git.status, 201) << git.body;
  // A connection of another kind exists, so the answer is 422 and names the kind, unlike the 404
  // for an unknown name.
  EXPECT_EQ(problem(get("/api/v1/connections/repo/grafana-cloud", {viewer.bearer()})),
            "422 connection.kind Grafana Cloud connection required");
  // Disabled connections are shown as well.
  ASSERT_EQ(send("PATCH", "/api/v1/connections/view", {admin_.bearer()}, R"({"enabled":false})")
                .status,
            200);
  // Asks by id where the requests above used the name; both find the connection.
  EXPECT_EQ(get("/api/v1/connections/" + id + "/grafana-cloud", {viewer.bearer()}).status, 200);
}

TEST_F(GrafanaCloudRoutes, DestinationsOfATeam) {
  // Created out of alphabetical order so that sorting shows. zeta is owned by a and open to b,
  // alpha is open to every team, off belongs to a but gets disabled, and mid belongs to ops.
  connection("zeta", unmanaged_config("a", R"(["b"])"));
  connection("alpha", unmanaged_config("c", R"(["*"])"));
  connection("off", unmanaged_config("a", "[]"));
  connection("mid", managed_config(), token_);
  ASSERT_EQ(send("PATCH", "/api/v1/connections/off", {admin_.bearer()}, R"({"enabled":false})")
                .status,
            200);
  auto names = [&](std::string_view query) {
    auto reply = get("/api/v1/grafana-cloud/destinations" + std::string(query), {admin_.bearer()});
    // An error is returned as its status in text, so that names and refusals can be compared in
    // the same way.
    if (reply.status != 200) return std::to_string(reply.status);
    std::string out;
    // The parsed value needs a name: in a range-for over json::parse(...).at(...).as_array() the
    // temporary could be gone before the loop reads it.
    const json::value answer = json::parse(reply.body);
    for (const auto& item : answer.at("items").as_array())
      out += std::string(out.empty() ? "" : ",") + std::string(item.at("name").as_string());
    return out;
  };
  // zeta matches as owner and alpha through its star; off has the right owner but is disabled. For
  // b, zeta matches through usable_by, and the unknown parameter is ignored.
  EXPECT_EQ(names("?owner=a"), "alpha,zeta");
  EXPECT_EQ(names("?owner=b&other=1"), "alpha,zeta");
  EXPECT_EQ(names("?owner=ops"), "alpha,mid");
  EXPECT_EQ(names("?owner=nobody"), "alpha");
  EXPECT_EQ(names(""), "400");
  // A repeated owner is refused like a missing one, with neither value preferred.
  EXPECT_EQ(names("?owner=a&owner=b"), "400");
  auto reply = get("/api/v1/grafana-cloud/destinations?owner=ops", {admin_.bearer()});
  // Index 1 because alpha sorts before mid. managed_config has metrics and no logs, which is what
  // the two flags report.
  auto mid = json::parse(reply.body).at("items").at(1).as_object();
  EXPECT_EQ(mid.at("managed"), true);
  EXPECT_EQ(mid.at("metrics"), true);
  EXPECT_EQ(mid.at("logs"), false);
  EXPECT_EQ(mid.at("grafana_url"), "https://acme.grafana.net/");

  auto viewer = tenant_caller("viewer");
  // The refusal names spec.edit and not the tenant's read right of the gate, so the viewer got
  // through the gate and was stopped in the handler.
  EXPECT_EQ(problem(get("/api/v1/grafana-cloud/destinations?owner=a", {viewer.bearer()})),
            "403 authz.denied no role grants spec.edit");
}

// The Layer's owner is looked up among the caller's own teams: an author
// bound on the owner team exports its Layers only as a member of it.
TEST_F(GrafanaCloudRoutes, AnExportIsJudgedOnTheLayersOwnerOnlyAmongTheCallersTeams) {
  const auto web = make_team("web");
  const std::string id = connection("cloud", unmanaged_config("web", "[]"));
  write_spec({{"layers/web.toml",
               "apiVersion = \"v1\"\nkind = \"Layer\"\n\n[metadata]\nname = \"web\"\n"
               "owner = \"web\"\n\n[spec]\nagentKind = \"alloy\"\nprecedence = 1\n"
               "selector = { matchLabels = { app = \"web\" } }\n\n"
               "[spec.instances.\"loki.source.file.app\"]\noptions = { targets = [] }\n"}});
  // Built step by step, because this user needs an unusual mix: a member of the tenant, with the
  // author role bound to what team web owns, but not a member of web.
  SeededCaller bound;
  bound.user = make_user("bound");
  add_member(tenant_, bound.user);
  sql("INSERT INTO role_binding (id, tenant_id, user_id, role, scope_kind, scope_team_id) "
      "VALUES ($1, $2, $3, 'author'::role_name, 'owner', $4)",
      core::Uuid::v7(), tenant_, bound.user, web);
  bound.token = issue_token(tenant_, bound.user);
  const std::string body =
      R"({"layer_path":"layers/web.toml","change_set_id":null,"signal":"logs",)"
      R"("inputs":["loki.source.file.app"]})";
  const std::string target = "/api/v1/connections/" + id + "/grafana-cloud/export";
  // "spec.edit denied" differs from "no role grants spec.edit": the binding does grant the right,
  // and it is the decision on this Layer that fails.
  EXPECT_EQ(problem(post(target, body, bound)), "403 authz.denied spec.edit denied");
  // The membership is the only thing that changes. The same token and body then succeed, so
  // membership is read at the time of the request and not fixed in the token.
  sql("INSERT INTO team_member (tenant_id, team_id, user_id) VALUES ($1, $2, $3)", tenant_, web,
      bound.user);
  auto member = post(target, body, bound);
  EXPECT_EQ(member.status, 200) << member.body;
}

// Policies that cannot be evaluated on the Layer are the server's failure,
// not a refusal of the caller.
TEST_F(GrafanaCloudRoutes, AnExportWhosePoliciesCannotBeEvaluatedFails) {
  make_team("ops");
  const std::string id = connection("cloud", unmanaged_config("ops", "[]"));
  write_spec({{"layers/ops.toml",
               "apiVersion = \"v1\"\nkind = \"Layer\"\n\n[metadata]\nname = \"ops\"\n"
               "owner = \"ops\"\n\n[spec]\nagentKind = \"alloy\"\nprecedence = 1\n"
               "selector = { matchLabels = { app = \"ops\" } }\n\n"
               "[spec.instances.\"loki.source.file.app\"]\noptions = { targets = [] }\n"}});
  authz::PackageTexts texts = authz::tenant_package_texts();
  // 9223372036854775807 is the largest signed 64-bit integer, so adding 1 overflows and the
  // condition yields an error, neither true nor false. The policy is well formed and builds; it
  // fails only when evaluated, and only for spec.edit on a SpecFile.
  texts.static_policies.push_back(
      {"overflow",
       "forbid (principal, action == Td::Action::\"spec.edit\", resource is Td::SpecFile) "
       "when { 9223372036854775807 + 1 > 0 };"});
  auto package = authz::build_tenant_authz_package(texts, "1");
  ASSERT_TRUE(package) << package.error().message;
  // Swapped in after the connection and the Layer are stored, so the broken policy meets only the
  // export.
  state_->tenant_authz = std::make_shared<const authz::AuthzPackage>(std::move(*package));
  const std::string body =
      R"({"layer_path":"layers/ops.toml","change_set_id":null,"signal":"logs",)"
      R"("inputs":["loki.source.file.app"]})";
  // Sent as the admin, so that a lack of rights cannot be the reason for the failure.
  auto reply = post("/api/v1/connections/" + id + "/grafana-cloud/export", body, admin_);
  EXPECT_EQ(reply.status, 500) << reply.body;
  EXPECT_EQ(json::parse(reply.body).at("code"), "authz.evaluation_failed") << reply.body;
}

}  // namespace
}  // namespace td::api::mgmt::grafana_cloud

namespace td::api::mgmt::grafana_cloud {
namespace {

TEST_F(GrafanaCloudRoutes, ManagementNeedsAnEnabledManagedConnection) {
  // Three ways to miss the requirement: plain has no management, off is managed but disabled, and
  // repo is of another kind. All get the same answer.
  connection("plain", unmanaged_config("ops", "[]"));
  connection("off", managed_config(), token_);
  ASSERT_EQ(send("PATCH", "/api/v1/connections/off", {admin_.bearer()}, R"({"enabled":false})")
                .status,
            200);
  auto git = create(
      R"({"name":"repo","kind":"git","credential":"token","config":{"url":"https://git.example/r.git"}})");
  ASSERT_EQ(git.status, 201) << git.body;
  // Saving the managed connection asked Grafana Cloud, so those requests are dropped before
  // counting.
  cloud_.clear_requests();
  for (const char* name : {"plain", "off", "repo"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(problem(post("/api/v1/connections/" + std::string(name) + "/grafana-cloud/manage",
                           R"({"action":"check"})", admin_)),
              "422 grafana.management an enabled managed Cloud connection is required");
  }
  // An unknown connection is told apart from an unsuitable one: 404, not 422.
  EXPECT_EQ(problem(post("/api/v1/connections/nothing/grafana-cloud/manage",
                         R"({"action":"check"})", admin_)),
            "404 not_found connection not found");
  // Actions are exact lower-case words, and the body holds nothing else.
  for (const char* body : {R"({"action":"Check"})", R"({"action":" check"})",
                           R"({"action":"check","force":true})", "{}"}) {
    SCOPED_TRACE(body);
    // Sent to plain, which answers a valid body with 422. A 400 therefore shows that the body is
    // judged before the connection.
    EXPECT_EQ(post("/api/v1/connections/plain/grafana-cloud/manage", body, admin_).status, 400);
  }
  EXPECT_TRUE(cloud_.requests().empty());
}

}  // namespace
}  // namespace td::api::mgmt::grafana_cloud
