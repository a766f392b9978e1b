// Requests that wait on an outside party wait on the outside-call threads,
// shared out by tenant and caller: however many of them one caller keeps
// waiting on a party that never answers, every other tenant's requests,
// which need the blocking pool, are still served.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "td-api/state/outside_calls.hpp"
#include "testing/api_app.hpp"
#include "testing/fake_http.hpp"

namespace td::api {
namespace {

using td::testing::Answer;
using td::testing::FakeHttpServer;
using td::testing::HttpReply;
using td::testing::SeenRequest;

// A peer on the loopback that takes each request and answers none until
// the test lets it.
class SilentPeer {
 public:
  SilentPeer()
      : server_({}, [this](const SeenRequest&) {
          std::unique_lock lock(mutex_);
          ++arrived_;
          changed_.notify_all();
          changed_.wait(lock, [&] { return released_; });
          return Answer{.status = 503, .body = "closed"};
        }) {}
  ~SilentPeer() { release(); }

  std::string url() const { return server_.url(); }
  void wait_for_arrivals(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return arrived_ >= count; });
  }
  bool released() const {
    std::lock_guard lock(mutex_);
    return released_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool released_ = false;
  FakeHttpServer server_;
};

bool answered(const std::future<HttpReply>& reply) {
  return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

class OutsideCalls : public td::testing::ApiAppTest {
 protected:
  // Waits until the outside-call threads hold `count` calls, running or
  // waiting for their turn.
  void wait_until_held(std::size_t count) {
    for (;;) {
      const auto load = state_->outside_calls->load();
      if (load.running + load.waiting >= count) return;
      std::this_thread::yield();
    }
  }
  // Waits until `running` of the requests run on the outside-call threads
  // and every other one waits its turn there or was answered (a sign-in
  // whose provider's time runs out is answered, and the next one asks the
  // provider again).
  void wait_until_running_and_held(const std::vector<std::future<HttpReply>>& requests,
                                   std::size_t running) {
    for (;;) {
      const auto load = state_->outside_calls->load();
      std::size_t done = 0;
      for (const auto& reply : requests) done += answered(reply) ? 1 : 0;
      if (load.running == running && load.running + load.waiting + done >= requests.size())
        return;
      std::this_thread::yield();
    }
  }
};

TEST_F(OutsideCalls, SignInsThatWaitOnASilentProviderLeaveEveryTenantServed) {
  SilentPeer provider;
  config_.egress.deny.clear();  // the provider is on the loopback
  config_.server.public_url = "https://td.example/";
  config_.auth.oidc_issuer = provider.url();
  config_.auth.oidc_client_id = Id{"taldrin"};
  // Two calls of one caller run at once; the rest wait in its queue.
  prepare_state_ = [](state::AppState& state) {
    state.outside_calls = state::make_outside_calls({.threads = 4,
                                                     .running_per_tenant = 2,
                                                     .running_per_caller = 2,
                                                     .waiting_per_caller = 64,
                                                     .waiting_per_tenant = 64});
  };
  auto other = seed_tenant_caller("other", "viewer");
  start();

  // More sign-ins than the blocking pool has threads, all from one address:
  // the first asks the provider for its metadata, the others wait for that.
  const std::size_t sign_ins = pool_->pool.settings().max_size + 4;
  std::vector<std::future<HttpReply>> started;
  for (std::size_t i = 0; i < sign_ins; ++i)
    started.push_back(std::async(std::launch::async, [&] { return get("/api/v1/auth/oidc/login"); }));
  provider.wait_for_arrivals(1);
  // The caller's bound runs; the rest of its sign-ins wait their turn.
  wait_until_running_and_held(started, 2);
  EXPECT_GT(state_->outside_calls->load().waiting, 0u);

  // Another tenant's caller is served while the sign-ins still wait.
  auto me = get("/api/v1/me", {other.bearer()});
  EXPECT_EQ(me.status, 200) << me.body;
  EXPECT_FALSE(provider.released());
  const auto load = state_->outside_calls->load();
  EXPECT_GT(load.running + load.waiting, 0u);

  provider.release();
  for (auto& reply : started) EXPECT_NE(reply.get().status, 302);
}

TEST_F(OutsideCalls, ACallerPastItsQueueIsAnsweredOverloaded) {
  SilentPeer provider;
  config_.egress.deny.clear();
  config_.server.public_url = "https://td.example/";
  config_.auth.oidc_issuer = provider.url();
  config_.auth.oidc_client_id = Id{"taldrin"};
  prepare_state_ = [](state::AppState& state) {
    state.outside_calls = state::make_outside_calls({.threads = 2,
                                                     .running_per_tenant = 1,
                                                     .running_per_caller = 1,
                                                     .waiting_per_caller = 1,
                                                     .waiting_per_tenant = 1});
  };
  start();
  auto first = std::async(std::launch::async, [&] { return get("/api/v1/auth/oidc/login"); });
  provider.wait_for_arrivals(1);
  auto second = std::async(std::launch::async, [&] { return get("/api/v1/auth/oidc/login"); });
  wait_until_held(2);
  // One runs, one waits: a third finds the caller's queue full.
  auto third = get("/api/v1/auth/oidc/login");
  EXPECT_EQ(third.status, 503) << third.body;
  EXPECT_NE(third.body.find("\"overloaded\""), std::string::npos) << third.body;
  // It says which share was full, not the database's or the bodies' load.
  EXPECT_NE(third.body.find(
                "too many outside calls of this caller are waiting to run"),
            std::string::npos)
      << third.body;
  EXPECT_EQ(third.header("retry-after"), "5");
  provider.release();
  first.get();
  second.get();
}

}  // namespace
}  // namespace td::api
