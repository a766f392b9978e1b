// Operations taken in turn by caller, with the real `taldrin serve` and
// `taldctl`: while one administrator's connection runs wait on a grid that
// holds its answers and fill the tenant's operation slots, another's
// `connection run` and `changeset submit` wait, say what they wait for,
// and take the next slots before the first one's queued runs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <climits>
#include <filesystem>
#include <future>
#include <mutex>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "testing/fake_https.hpp"
#include "testing/fake_wapi.hpp"
#include "testing/sign_in.hpp"
#include "testing/store_pool.hpp"
#include "testing/taldctl_program.hpp"

namespace td::taldctl {
namespace {

using namespace td::testing;
using ::testing::HasSubstr;
using SystemClock = std::chrono::system_clock;

// A grid that holds every request until the test lets it go, then answers
// 503: the slow party a run waits on.
class HeldGrid {
 public:
  HeldGrid() : server_([this](const SeenRequest&) { return hold(); }) {}
  ~HeldGrid() { release(INT_MAX); }

  std::string url() const { return server_.url("/wapi/v2.12"); }
  const std::string& ca_pem() const { return server_.ca_pem(); }

  // Lets the first `count` requests (in arrival order) be answered.
  void release(int count) {
    std::lock_guard lock(mutex_);
    released_ = std::max(released_, count);
    changed_.notify_all();
  }
  // Whether `count` requests have come within a minute.
  bool await_requests(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1),
                             [&] { return arrivals_.size() >= count; });
  }
  SystemClock::time_point arrival(std::size_t index) {
    std::lock_guard lock(mutex_);
    return arrivals_.at(index);
  }

 private:
  Answer hold() {
    std::unique_lock lock(mutex_);
    const int index = static_cast<int>(arrivals_.size());
    arrivals_.push_back(SystemClock::now());
    changed_.notify_all();
    changed_.wait(lock, [&] { return index < released_; });
    return Answer{.status = 503, .body = R"({"Error":"grid busy"})"};
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SystemClock::time_point> arrivals_;
  int released_ = 0;
  FakeHttpsServer server_;  // last: stops before what it answers from
};

class OperationTurns : public ClientProgramTest {
 protected:
  std::string infoblox(std::string_view name, const std::string& url, const std::string& ca) {
    return boost::json::serialize(boost::json::object{
        {"name", name},
        {"kind", "infoblox"},
        {"credential", "wapi-pass-51c2"},
        {"config", {{"url", url},
                    {"username", "api"},
                    {"ca_pem", ca},
                    {"grants", boost::json::array{{{"team", "ops"},
                                                   {"network_views", {"default"}},
                                                   {"networks", {"10.0.0.0/16"}},
                                                   {"names", boost::json::array()}}}}}}});
  }
  template <class T>
  T value(std::string_view query, const std::string& arg) {
    auto pool = open_store_pool(*db_);
    auto v = store::transact(pool, store::TxScope::platform(),
                             [&](store::Tx& tx) { return tx.query_value<T>(query, arg); });
    EXPECT_TRUE(v) << v.error().message;
    return v ? *v : T{};
  }
  // Whether some run of taldctl so far wrote `text` to its error stream.
  bool client_said(std::string_view text) {
    for (const auto& entry : std::filesystem::directory_iterator(dir_))
      if (entry.path().filename().string().starts_with("stderr-") &&
          slurp(entry.path()).find(text) != std::string::npos)
        return true;
    return false;
  }
  // Polls `done` for a minute.
  template <class F>
  bool eventually(F done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
};

TEST_F(OperationTurns, AnotherCallersRunAndValidationGoBeforeOneCallersQueuedRuns) {
  HeldGrid slow;
  FakeWapi grid("api", "wapi-pass-51c2");
  // A second administrator of the one tenant, made as the guide makes one.
  db_ = std::make_unique<TestDatabase>(migrated_database());
  spit(dir_ / "alice.txt", "alice's own long password\n");
  auto alice_made = run_on(*db_, {"init", "--tenant", "acme", "--admin", "alice",
                                  "--admin-password-file", (dir_ / "alice.txt").string()});
  ASSERT_EQ(alice_made.status, 0) << alice_made.out << alice_made.err;
  const auto port = free_loopback_port();
  const auto agent_port = free_loopback_port();
  server_url_ = fmt::format("http://127.0.0.1:{}", port);
  agent_url_ = fmt::format("http://127.0.0.1:{}", agent_port);
  // Both grids live on the loopback. Two operations of the tenant at once.
  ASSERT_NO_FATAL_FAILURE(
      serve(*db_, port, agent_port,
            fmt::format("agent_url = \"{}\"\n[egress]\ndeny = []\nown_networks = false\n"
                        "[controllers]\nworkers = 4\ntenant_operations = 2\n",
                        agent_url_)));
  admin_ = sign_in_admin(server_url_);
  ASSERT_TRUE(admin_.ok);
  token_ = issue_api_token(server_url_, admin_, "cli");
  ASSERT_EQ(taldctl({"login", "--server", server_url_}, token_ + "\n").status, 0);
  const SignedIn alice_session = sign_in_local(server_url_, "alice", "alice's own long password");
  ASSERT_TRUE(alice_session.ok);
  const std::vector<std::string> alice = {
      "TALDCTL_SERVER=" + server_url_,
      "TALDCTL_TOKEN=" + issue_api_token(server_url_, alice_session, "laptop")};
  const std::string alice_id =
      value<std::string>("SELECT id::text FROM app_user WHERE subject = $1", "alice");

  ASSERT_EQ(taldctl({"team", "create", "ops", "--display-name", "Ops"}).status, 0);
  spit(dir_ / "ipam.json", infoblox("ipam", grid.url(), grid.ca_pem()));
  ASSERT_EQ(taldctl({"connection", "create", "ipam.json"}).status, 0);
  constexpr int slow_runs = 4;
  for (int i = 0; i < slow_runs; ++i) {
    const std::string name = fmt::format("slow-{}", i);
    spit(dir_ / (name + ".json"), infoblox(name, slow.url(), slow.ca_pem()));
    auto created = taldctl({"connection", "create", name + ".json"});
    ASSERT_EQ(created.status, 0) << created.out << created.err;
  }
  auto pulled = taldctl({"spec", "pull", "alice-work"}, "", alice);
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  spit(dir_ / "alice-work" / "targets" / "web.toml",
       "apiVersion = \"v1\"\nkind = \"Targets\"\n\n[metadata]\nname = \"web\"\n"
       "owner = \"ops\"\n\n[spec]\nattrs = { site = \"network.extattrs.Site\" }\n"
       "source = { connection = \"ipam\", object = \"ipv4address\", "
       "networks = [\"10.0.0.0/24\"] }\n");

  // The first administrator's runs: two take the tenant's slots and wait
  // on the grid, the others queue behind them.
  for (int i = 0; i < slow_runs; ++i) {
    auto queued = taldctl({"--no-wait", "connection", "run", fmt::format("slow-{}", i)});
    ASSERT_EQ(queued.status, 0) << queued.out << queued.err;
  }
  ASSERT_TRUE(slow.await_requests(2));

  // Alice's run and change set wait too, and say for what.
  auto run = std::async(std::launch::async,
                        [&] { return taldctl({"connection", "run", "ipam"}, "", alice); });
  auto submit = std::async(std::launch::async, [&] {
    return taldctl_in(dir_ / "alice-work", {"changeset", "submit", "-m", "Web targets"}, "", alice);
  });
  ASSERT_TRUE(eventually([&] {
    return client_said("connection.run queued: waiting for an operation slot (2 of the "
                       "tenant's 2 running, ") &&
           client_said("change_set.validate queued: waiting for an operation slot (2 of the "
                       "tenant's 2 running, ");
  }));
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM operation WHERE created_by = $1::uuid "
                                "AND state = 'queued'",
                                alice_id),
            2);

  // One of the slow runs ends: its slot, and the one after, are Alice's,
  // while the other slow run still holds its slot.
  slow.release(1);
  auto ran = run.get();
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  auto submitted = submit.get();
  EXPECT_THAT(submitted.out, HasSubstr("CS-1")) << submitted.err;
  EXPECT_THAT(submitted.err, HasSubstr("change_set.validate queued: waiting for an operation slot"));
  const auto alice_done = value<std::int64_t>(
      "SELECT (extract(epoch FROM max(finished_at)) * 1000000)::bigint FROM operation "
      "WHERE created_by = $1::uuid",
      alice_id);
  // Only then the next of the first administrator's runs.
  ASSERT_TRUE(slow.await_requests(3));
  const auto next_slow = std::chrono::duration_cast<std::chrono::microseconds>(
                             slow.arrival(2).time_since_epoch())
                             .count();
  EXPECT_GT(next_slow, alice_done);
}

}  // namespace
}  // namespace td::taldctl
