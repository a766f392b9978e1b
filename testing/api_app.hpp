#pragma once
// The management application as `serve` assembles it, served in-process on
// a loopback port against a fresh migrated test database, and a small
// libcurl client to speak HTTP to it; plus the rows an authenticated
// caller needs (tenant, user, membership, binding, API token or session).
//
//   class WidgetsRoutes : public td::testing::ApiAppTest {};
//   TEST_F(WidgetsRoutes, ...) {
//     start();
//     auto caller = seed_tenant_caller("acme", "admin");
//     auto reply = get("/api/v1/widgets", {caller.bearer()});
//   }
//
// The test binary links td_api and libcurl; its tests need the "postgres"
// fixture.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "td-api/app/assembly.hpp"
#include "td-api/server/listener.hpp"
#include "td-api/server/shutdown.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/encoding.hpp"
#include "td-core/hash.hpp"
#include "td-core/uuid.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/sessions.hpp"
#include "td-store/tenant.hpp"
#include "testing/answer_check.hpp"
#include "testing/described_answers.hpp"
#include "testing/in_process_server.hpp"
#include "testing/pg_fixture.hpp"
#include "testing/store_pool.hpp"

namespace td::testing {

// The agent application as `serve` builds it, inside the outer layers
// every listener application gets.
inline td::api::http::Router served_agent_app(
    const std::shared_ptr<td::api::state::AppState>& state) {
  return td::api::app::apply_server_layers(td::api::app::build_agent_app(state));
}

// Test routes inside the management layers and the outer layers.
inline td::api::http::Router served_management_routes(
    td::api::http::Router routes, const std::shared_ptr<td::api::state::AppState>& state) {
  return td::api::app::apply_server_layers(
      td::api::app::layer_management_routes(std::move(routes), state));
}

// Any router inside the outer layers every listener application gets.
inline td::api::http::Router served_router(td::api::http::Router routes) {
  return td::api::app::apply_server_layers(std::move(routes));
}


// Fails the test when one request is counted more than once against its
// tenant's request rate, whatever its layers and handler do. Judged for
// each request that no other request overlapped; the outermost layer of
// the app a test serves. An MCP message is not judged: its tool calls
// make management requests of their own inside it, each counted.
inline td::api::http::Layer counted_once_layer(
    const std::shared_ptr<td::api::state::AppState>& state) {
  struct Flights {
    std::atomic<int> in{0};
    std::atomic<std::uint64_t> entered{0};
  };
  auto flights = std::make_shared<Flights>();
  return [state, flights](td::api::http::Handler next) -> td::api::http::Handler {
    return [state, flights, next = std::move(next)](td::api::http::Request& request)
               -> boost::asio::awaitable<td::api::http::Response> {
      const std::uint64_t mine = ++flights->entered;
      const bool first_in = ++flights->in == 1;
      struct Leave {
        Flights& f;
        ~Leave() { --f.in; }
      };
      const std::uint64_t before = state->rate_table->counted();
      std::optional<td::api::http::Response> response;
      {
        const Leave leave{*flights};
        response.emplace(co_await next(request));
      }
      const std::uint64_t counted = state->rate_table->counted() - before;
      const bool alone = first_in && flights->entered.load() == mine &&
                         flights->in.load() == 0 && request.path != "/mcp";
      if (alone && counted > 1)
        ADD_FAILURE() << request.method << " " << request.path << " was counted " << counted
                      << " times against the tenant's request rate";
      co_return std::move(*response);
    };
  };
}

struct HttpReply {
  long status = 0;
  std::string body;
  std::string headers;  // the raw header block
  // The first header of that name (lower case as the server sends them).
  std::string header(std::string_view name) const {
    const std::string key = "\n" + std::string(name) + ": ";
    auto at = headers.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return headers.substr(at, headers.find('\r', at) - at);
  }
};

struct HttpAsk {
  std::string method = "GET";
  std::vector<std::string> headers;  // "name: value"
  std::optional<std::string> body;
};

inline std::size_t append_to_string(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One HTTP/1.1 exchange; fails the test when no answer comes. An answer is
// handed to the installed answer check (testing/answer_check.hpp) and held
// against the description of the operation that answered it, when an
// in-process server gave it (testing/described_answers.hpp).
inline HttpReply http_fetch(const std::string& url, const HttpAsk& ask = {}) {
  HttpReply r;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, ask.method.c_str());
  if (ask.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (ask.body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, ask.body->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(ask.body->size()));
  }
  curl_slist* headers = nullptr;
  for (const auto& h : ask.headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_to_string);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, append_to_string);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 30'000L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  const CURLcode done = curl_easy_perform(c);
  EXPECT_EQ(done, CURLE_OK) << url;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_cleanup(c);
  curl_slist_free_all(headers);
  if (done == CURLE_OK) {
    const Exchange exchange{ask.method, url, ask.body, r.status, r.headers, r.body};
    check_answer(exchange);
    DescribedAnswers::instance().record(exchange);
  }
  return r;
}

// A caller seeded by ApiAppTest: its user, tenant (when bound to one) and
// the credential's headers.
struct SeededCaller {
  td::core::Uuid user;
  std::optional<td::core::Uuid> tenant;
  std::string token;       // API token text, when one was issued
  std::string session_id;  // cookie value, when a session was opened
  std::string csrf;

  std::string bearer() const { return "Authorization: Bearer " + token; }
  std::string cookie() const { return "Cookie: td_session=" + session_id; }
  std::string csrf_header() const { return "X-CSRF-Token: " + csrf; }
};

class ApiAppTest : public ::testing::Test {
 protected:
  using Uuid = td::core::Uuid;

  ApiAppTest() { DescribedAnswers::instance().take_findings(); }
  // Every answer of the served applications that its operation's
  // description does not list fails the test.
  ~ApiAppTest() override {
    for (const auto& finding : DescribedAnswers::instance().take_findings())
      ADD_FAILURE() << "the operation's description does not list this answer: " << finding;
  }

  // Opens the database and builds the state; call start() after any change
  // of config_.
  void SetUp() override {
    db_ = migrated_database();
    pool_.emplace(open_store_pool(db_));
  }

  // Serves the management application on a loopback port, with `extra`
  // routes (test routes) in the management layers beside it.
  void start(td::api::http::Router extra = {}) {
    auto pool = open_store_pool(db_);
    td::api::state::AppStateInputs inputs{std::move(pool),      config_, "test-replica", false,
                                          std::string(40, '0'), keys_,   nullptr,        blobs_};
    auto state = td::api::app::build_app_state(std::move(inputs));
    if (!state) throw std::runtime_error(state.error().message);
    state_ = *state;
    if (prepare_state_) prepare_state_(*state_);
    auto app = td::api::app::apply_server_layers(
        td::api::app::merge_apps(td::api::app::build_management_app(state_),
                                 td::api::app::layer_management_routes(std::move(extra), state_)));
    app.layer(counted_once_layer(state_));
    server_.emplace(std::move(app));
  }

  HttpReply get(std::string_view target, std::vector<std::string> headers = {}) {
    return http_fetch(server_->url(target), {.method = "GET", .headers = std::move(headers)});
  }
  HttpReply send(std::string_view method, std::string_view target,
                 std::vector<std::string> headers = {}, std::optional<std::string> body = {}) {
    return http_fetch(
        server_->url(target),
        {.method = std::string(method), .headers = std::move(headers), .body = std::move(body)});
  }

  // One statement in its own platform transaction; throws on failure.
  template <class... A>
  void sql(std::string_view statement, const A&... args) {
    auto r = td::store::transact(*pool_, td::store::TxScope::platform(),
                                 [&](td::store::Tx& tx) { return tx.execute(statement, args...); });
    if (!r) throw std::runtime_error(r.error().message);
  }

  Uuid make_tenant(std::string_view slug, std::string_view state = "active") {
    const Uuid id = Uuid::v7();
    sql("INSERT INTO tenant (id, slug, display_name, shard, state) "
        "VALUES ($1, $2, $2, 0, $3::tenant_state)",
        id, slug, state);
    // The counters creating a tenant starts (revisions, the audit chain, …),
    // at zero: no revision is written here.
    for (const auto& counter : td::store::INITIAL_TENANT_COUNTERS) {
      sql("INSERT INTO tenant_counter (tenant_id, name, value) VALUES ($1, $2, 0)", id,
          counter.name);
    }
    return id;
  }

  Uuid make_user(std::string_view subject, bool platform_admin = false,
                 std::string_view kind = "human") {
    const Uuid id = Uuid::v7();
    sql("INSERT INTO app_user (id, kind, issuer, subject, display_name, platform_admin) "
        "VALUES ($1, $2, $3, $4, $4, $5)",
        id, kind, kind == "service" ? "service" : "local", subject, platform_admin);
    return id;
  }

  void add_member(const Uuid& tenant, const Uuid& user) {
    sql("INSERT INTO tenant_member (tenant_id, user_id, source) VALUES ($1, $2, 'local')", tenant,
        user);
  }

  // A tenant-wide binding of the role to the user.
  Uuid bind_role(const Uuid& tenant, const Uuid& user, std::string_view role) {
    const Uuid id = Uuid::v7();
    sql("INSERT INTO role_binding (id, tenant_id, user_id, role, scope_kind) "
        "VALUES ($1, $2, $3, $4::role_name, 'tenant')",
        id, tenant, user, role);
    return id;
  }

  // An API token of the user, bound to the tenant (none: a platform
  // token), limited to `roles` when given; returns its text.
  std::string issue_token(const std::optional<Uuid>& tenant, const Uuid& user,
                          std::optional<std::vector<std::string>> roles = {},
                          Uuid* token_id = nullptr) {
    const Uuid id = Uuid::v7();
    const std::string text = "tdk_" + td::core::hex_encode(td::core::sha256(id.to_string()));
    const auto digest = td::core::sha256(text);
    const td::store::Bytes hash(digest.begin(), digest.end());
    sql("INSERT INTO api_token (id, tenant_id, name, token_prefix, token_hash, user_id, roles) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7::role_name[])",
        id, tenant, id.to_string(), text.substr(0, 8), hash, user, roles);
    if (token_id) *token_id = id;
    return text;
  }

  // A browser session of the user; `data` is the stored document.
  std::string open_session(std::string_view data) {
    const std::string id = "sess-" + Uuid::v7().to_string();
    const std::string bytes(data);
    sql("INSERT INTO web_session (id, data, expiry_date) "
        "VALUES ($1, convert_to($2, 'UTF8'), now() + interval '1 hour')",
        td::store::web_session_key(id), bytes);
    return id;
  }

  // A member of a new tenant with one tenant-wide role, and a token bound
  // to that tenant.
  SeededCaller seed_tenant_caller(std::string_view slug, std::string_view role) {
    SeededCaller c;
    c.tenant = make_tenant(slug);
    c.user = make_user(std::string(slug) + "-user");
    add_member(*c.tenant, c.user);
    bind_role(*c.tenant, c.user, role);
    c.token = issue_token(c.tenant, c.user);
    return c;
  }

  TestDatabase db_;
  std::optional<td::store::StorePool> pool_;
  td::api::Config config_;
  // Set before start() for tests that seal values or keep blobs.
  td::secrets::KeyManagerHandle keys_;
  std::shared_ptr<td::api::blob::BlobStore> blobs_;
  std::shared_ptr<td::api::state::AppState> state_;
  // Run on the state before the app is built from it, as `serve` fills in
  // what lower layers cannot build themselves.
  std::function<void(td::api::state::AppState&)> prepare_state_;
  std::optional<InProcessServer> server_;
};

}  // namespace td::testing
