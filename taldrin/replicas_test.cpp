// Two `taldrin serve` replicas on one PostgreSQL server that both reach by
// `[database] url`, as an installation that outgrew one server runs them:
// the same configuration, secret key and blob store, each its own
// listeners. They divide the controller shards, serve what the other one
// changed, and stand in for each other: a replica killed in the middle of
// a rollout and of an operation leaves both to the other, and loses
// nothing it acknowledged.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-store/pg/db.hpp"
#include "testing/api_app.hpp"
#include "testing/bundle_builder.hpp"
#include "testing/enrollment_tokens.hpp"
#include "testing/files.hpp"
#include "testing/server_process.hpp"
#include "testing/served_fleet.hpp"
#include "testing/sign_in.hpp"
#include "testing/spec_revision.hpp"
#include "testing/taldrin_program.hpp"

namespace td::taldrin {
namespace {

using namespace td::testing;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using ShardSet = std::set<int>;

constexpr int kShards = 4;

// Waits for background work of the servers (ticks every 5 seconds,
// leases, notifications): true once `done` holds, false after `bound`.
bool eventually(const std::function<bool()>& done,
                std::chrono::seconds bound = std::chrono::seconds(90)) {
  const auto deadline = Clock::now() + bound;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::string layer_toml(std::string_view name, int precedence, int max_length) {
  return spec_file("Layer", name,
                   fmt::format("precedence = {}\nagentKind = \"vector\"\nselector = {{}}\n\n"
                               "[spec.instances.\"sources.stdin.in\".options]\nmax_length = {}\n",
                               precedence, max_length));
}

// What the agents run: a layer over every Vector agent, and a rollout
// policy whose one stage bakes long enough for a replica to die in it.
const std::string kRolloutPolicy =
    spec_file("RolloutPolicy", "slow",
              "appliesTo = { agentKinds = [\"vector\"] }\n\n"
              "[[spec.stages]]\nname = \"all\"\nselector = {}\nbakeTime = \"15s\"\n");

struct Replica {
  std::string name;  // its HOSTNAME, the start of its replica id
  fs::path config;
  std::uint16_t management = 0, agent = 0, metrics = 0;
  std::unique_ptr<ServerProcess> process;

  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", management, path);
  }
  std::string agent_url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", agent, path);
  }

  // The shards its controller says it holds (one lag sample per held
  // shard), or nullopt when the metrics do not answer or disagree with
  // its count.
  std::optional<ShardSet> held() const {
    auto reply = http_fetch(fmt::format("http://127.0.0.1:{}/metrics", metrics));
    if (reply.status != 200) return std::nullopt;
    ShardSet shards;
    static const std::regex lag(R"re(taldrin_controller_shard_lag_seconds\{shard="(\d+)"\})re");
    for (std::sregex_iterator it(reply.body.begin(), reply.body.end(), lag), end; it != end; ++it)
      shards.insert(std::stoi((*it)[1].str()));
    std::smatch count;
    if (!std::regex_search(reply.body, count,
                           std::regex(R"re(\ntaldrin_controller_shards_held (\d+)\n)re")) ||
        std::stoul(count[1].str()) != shards.size())
      return std::nullopt;
    return shards;
  }
};

class Replicas : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    db_ = migrated_database();
    hold_ = dir_ / "hold";
    started_ = dir_ / "validator-started";
    spit(dir_ / "bundle.pem", key_.public_pem());
    for (auto* r : {&a_, &b_}) {
      r->management = free_loopback_port();
      r->agent = free_loopback_port();
      r->metrics = free_loopback_port();
    }
    a_.name = "replica-a";
    b_.name = "replica-b";
    for (auto* r : {&a_, &b_}) {
      r->config = dir_ / (r->name + ".toml");
      spit(r->config, replica_config(*r));
    }
    // init and the other commands run with A's configuration.
    config_ = a_.config;
    spit(dir_ / "admin.txt", std::string(ADMIN_PASSWORD) + "\n");
    auto done = run({"init", "--tenant", "acme", "--admin", std::string(ADMIN_NAME),
                     "--admin-password-file", (dir_ / "admin.txt").string()});
    ASSERT_EQ(done.status, 0) << done.out << done.err;
    pool_.emplace(pool_on(db_));
    tenant_ = *core::Uuid::parse(platform_value(*pool_, "SELECT id::text FROM tenant"));
    // The tenant in shard 0, which the first replica keeps when the
    // second one joins.
    admin_exec(db_.name, "UPDATE taldrin.tenant SET shard = 0");
  }

  void TearDown() override {
    for (auto* r : {&a_, &b_})
      if (r->process) {
        r->process->signal(SIGTERM);
        r->process->wait();
      }
    ProgramTest::TearDown();
  }

  // Everything but the listeners is the same for every replica; the state
  // directory holds only what a replica keeps for itself (its catalog
  // cache).
  std::string replica_config(const Replica& r) const {
    return fmt::format(
        "[database]\nurl = \"{url}\"\ndata_dir = \"{dir}/{name}\"\n"
        "[secrets]\nkey_file = \"{dir}/secret.key\"\n"
        "[server]\nmanagement_listen = \"127.0.0.1:{m}\"\nagent_listen = \"127.0.0.1:{a}\"\n"
        "metrics_listen = \"127.0.0.1:{x}\"\npublic_url = \"http://127.0.0.1:{m}\"\n"
        "agent_url = \"http://127.0.0.1:{a}/\"\n"
        "[controllers]\nshards = {shards}\n"
        "[blobs]\ndir = \"{dir}/blobs\"\n"
        "[catalog]\nofficial_key = false\ntrusted_keys = [\"{dir}/bundle.pem\"]\n"
        "cache_dir = \"{dir}/{name}/catalog\"\n",
        fmt::arg("url", url_of(db_)), fmt::arg("dir", dir_.string()), fmt::arg("name", r.name),
        fmt::arg("m", r.management), fmt::arg("a", r.agent), fmt::arg("x", r.metrics),
        fmt::arg("shards", kShards));
  }

  // Starts the replica (again); returns once its agent listener is up.
  void start(Replica& r) {
    r.process = std::make_unique<ServerProcess>(
        TALDRIN_BINARY, std::vector<std::string>{"--config", r.config.string(), "serve"},
        std::vector<std::string>{"HOSTNAME=" + r.name, "NO_COLOR=1", "TALDRIN_LOG=info"});
    ASSERT_TRUE(r.process->wait_for("agent listener")) << r.process->output();
  }

  // Both replicas' shards once they are divided: all of them, none twice,
  // and as even as the count allows. Read A before B: while A takes shards
  // over from B, a shard A said it holds is one B gave up before.
  bool divided(ShardSet* a_held = nullptr, ShardSet* b_held = nullptr) {
    auto a = a_.held();
    auto b = b_.held();
    if (!a || !b) return false;
    for (int shard : *a)
      EXPECT_FALSE(b->contains(shard)) << "shard " << shard << " held by both replicas";
    ShardSet all = *a;
    all.insert(b->begin(), b->end());
    const bool settled = static_cast<int>(all.size()) == kShards &&
                         a->size() == kShards / 2 && b->size() == kShards / 2;
    if (settled) {
      if (a_held) *a_held = *a;
      if (b_held) *b_held = *b;
    }
    return settled;
  }

  // The controllers' shard locks as the database sees them: shard to the
  // replica whose controller connection holds it.
  std::map<int, std::string> shard_locks() {
    std::map<int, std::string> out;
    auto rows = store::transact(*pool_, store::TxScope::platform(), [&](store::Tx& tx) {
      return tx.query(
          "SELECT l.objid::int, split_part(a.application_name, ':', 2) FROM pg_locks l "
          "JOIN pg_stat_activity a ON a.pid = l.pid WHERE l.locktype = 'advisory' "
          "AND l.classid = 21572 AND l.objsubid = 1 AND l.granted "
          "AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database()) "
          "AND a.application_name LIKE 'taldrin-controller:%'");
    });
    EXPECT_TRUE(rows) << rows.error().message;
    if (!rows) return out;
    for (const auto& row : *rows) out[*row.get<int>(0)] = *row.get<std::string>(1);
    return out;
  }

  // One value of a query in tenant "acme", as text.
  std::string tenant_value(std::string_view sql) {
    auto v = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
      return tx.query_value<std::optional<std::string>>(sql);
    });
    EXPECT_TRUE(v) << v.error().message << "\n" << sql;
    return v && *v ? **v : "";
  }

  // A Vector bundle of version 0.59.0 whose validator accepts every
  // configuration, but holds on to one with a line length of 4242 while
  // the file `hold_` exists, noting in `started_` that it began.
  std::string vector_bundle() const {
    const std::string validator = fmt::format(
        "#!/bin/sh\nif grep -q 4242 \"$3\"; then\n  echo started >> {started}\n"
        "  while [ -e {hold} ]; do sleep 0.05; done\nfi\necho '√ Loaded [\"'\"$3\"'\"]'\n",
        fmt::arg("started", started_.string()), fmt::arg("hold", hold_.string()));
    return validator_bundle(key_, "vector", "0.59.0", validator);
  }

  TestDatabase db_;
  std::optional<store::StorePool> pool_;
  core::Uuid tenant_;
  Replica a_, b_;
  TestSigningKey key_;
  fs::path hold_;
  fs::path started_;
};

// A Vector agent enrolled at a replica's agent listener.
struct VectorAgent {
  std::string external_id;
  std::string credential;

  std::string auth() const { return "Authorization: Bearer " + credential; }

  HttpReply config(const Replica& r) const {
    return http_fetch(r.agent_url("/agent/v1/vector/config"), {.headers = {auth()}});
  }
  HttpReply beat(const Replica& r, const std::string& artifact, int uptime) const {
    return http_fetch(
        r.agent_url("/agent/v1/vector/heartbeat"),
        {.method = "POST",
         .headers = {auth(), "Content-Type: application/json", "X-Taldrin-Artifact: " + artifact,
                     "User-Agent: Vector/0.59.0 (x86_64-unknown-linux-gnu 1234567 2024-01-01)"},
         .body = fmt::format(R"([{{"name":"uptime_seconds","gauge":{{"value":{}}}}}])", uptime)});
  }
};

VectorAgent enroll_vector(const Replica& r, const std::string& token, std::string_view name) {
  auto enrolled = http_fetch(
      r.agent_url("/agent/v1/vector/enroll"),
      {.method = "POST",
       .headers = {"Authorization: Bearer " + token, "Content-Type: application/json"},
       .body = fmt::format(R"({{"hostname":"{0}","instance_id":"{0}-vector","os":"linux",)"
                           R"("vector_version":"0.59.0"}})",
                           name)});
  EXPECT_EQ(enrolled.status, 201) << enrolled.body;
  if (enrolled.status != 201) return {};
  auto answer = json::parse(enrolled.body);
  return {std::string(answer.at("instance_id").as_string()),
          std::string(answer.at("token").as_string())};
}

// The operation that a 202 answer's Location names, read until it ends.
json::value finished_operation(const AdminSession& session, const std::string& location) {
  json::value operation;
  EXPECT_TRUE(eventually([&] {
    auto reply = session.ask("GET", location);
    if (reply.status != 200) return false;
    operation = json::parse(reply.body);
    return operation.at("state") != "queued" && operation.at("state") != "running";
  })) << json::serialize(operation);
  return operation;
}

TEST_F(Replicas, DivideTheShardsServeEachOtherAndTakeOverFromADeadOne) {
  write_spec_files(*pool_, tenant_,
                   {{"layers/base.toml", layer_toml("base", 10, 100)},
                    {"policies/rollout/slow.toml", kRolloutPolicy}},
                   "base");
  spit(dir_ / "vector.tar.zst", vector_bundle());
  auto imported = run({"catalog", "import", (dir_ / "vector.tar.zst").string()});
  ASSERT_EQ(imported.status, 0) << imported.out << imported.err;

  // A alone first: it takes every shard.
  ASSERT_NO_FATAL_FAILURE(start(a_));
  ASSERT_TRUE(eventually([&] { return a_.held() == ShardSet{0, 1, 2, 3}; }))
      << a_.process->output();
  const AdminSession admin(a_.management);
  ASSERT_TRUE(admin.ok());
  const std::string approver = seed_approver(*pool_, tenant_);
  const VectorAgent agent = enroll_vector(
      a_, issue_enrollment_token(admin, R"({"name":"vector","agent_kind":"vector"})"), "edge-1");
  ASSERT_FALSE(agent.credential.empty());
  ASSERT_TRUE(eventually([&] {
    return !tenant_value("SELECT encode(desired_artifact, 'hex') FROM agent_instance").empty();
  })) << "no reconcile after enrollment\n" << a_.process->output();

  const auto create = [&](std::string title, std::string path, std::string content) {
    auto created = admin.ask(
        "POST", "/api/v1/change-sets",
        json::serialize(json::object{
            {"title", title}, {"changes", json::array{{{"path", path}, {"content", content}}}}}));
    EXPECT_EQ(created.status, 201) << created.body;
    return json::parse(created.body);
  };
  const auto validate = [&](std::string_view ref) {
    auto queued = admin.ask("POST", "/api/v1/change-sets/" + std::string(ref) + "/validate");
    EXPECT_EQ(queued.status, 202) << queued.body;
    return queued.header("location");
  };

  // CS-1 raises the line length; validated, submitted and approved now.
  const auto change = create("longer lines", "layers/base.toml", layer_toml("base", 10, 200));
  const std::string digest(change.at("digest").as_string());
  EXPECT_EQ(finished_operation(admin, validate("CS-1")).at("state"), "succeeded");
  ASSERT_EQ(admin.ask("POST", "/api/v1/change-sets/CS-1/submit",
                      R"({"digest":")" + digest + "\"}")
                .status,
            200);
  auto approved = http_fetch(admin.url("/api/v1/change-sets/CS-1/reviews"),
                             {.method = "POST",
                              .headers = {approver, "Content-Type: application/json"},
                              .body = R"({"decision":"approve","digest":")" + digest + "\"}"});
  ASSERT_EQ(approved.status, 201) << approved.body;

  // CS-2's validation is A's: A is the only worker when it is queued, and
  // the validator holds on to it.
  spit(hold_, "");
  create("much longer lines", "layers/wide.toml", layer_toml("wide", 20, 4242));
  const std::string held_location = validate("CS-2");
  ASSERT_TRUE(eventually([&] { return fs::exists(started_); })) << a_.process->output();
  const std::string held_operation = held_location.substr(held_location.rfind('/') + 1);
  const auto claimant = [&] {
    return platform_value(*pool_, "SELECT concat_ws(' ', state, attempts, claimed_by) "
                                  "FROM operation WHERE id = '" +
                                      held_operation + "'");
  };
  EXPECT_TRUE(claimant().starts_with("running 1 replica-a-")) << claimant();

  // B joins: A gives up its upper half, B takes it; the database's shard
  // locks say the same as the replicas.
  ASSERT_NO_FATAL_FAILURE(start(b_));
  ShardSet a_held, b_held;
  ASSERT_TRUE(eventually([&] { return divided(&a_held, &b_held); }))
      << a_.process->output() << b_.process->output();
  EXPECT_EQ(a_held, (ShardSet{0, 1}));
  EXPECT_EQ(b_held, (ShardSet{2, 3}));
  const auto locks = shard_locks();
  EXPECT_EQ(locks.size(), static_cast<std::size_t>(kShards));
  for (const auto& [shard, holder] : locks)
    EXPECT_TRUE(holder.starts_with(a_held.contains(shard) ? "replica-a-" : "replica-b-"))
        << shard << " " << holder;

  // CS-1 merged through A starts the rollout there (shard 0); the agent
  // polling B is served the new configuration, and B tells the rollout as
  // A does.
  auto merged = admin.ask("POST", "/api/v1/change-sets/CS-1/merge",
                          R"({"digest":")" + digest + R"(","start_rollout":true})");
  ASSERT_EQ(merged.status, 200) << merged.body;
  HttpReply served;
  ASSERT_TRUE(eventually([&] {
    served = agent.config(b_);
    return served.status == 200 && served.body.find("max_length = 200") != std::string::npos;
  })) << served.status << " " << served.body;
  const std::string artifact = tenant_value(
      "SELECT encode(served_artifact, 'hex') FROM agent_instance WHERE desired_artifact = "
      "served_artifact");
  ASSERT_FALSE(artifact.empty());
  const AdminSession admin_b(b_.management);
  ASSERT_TRUE(admin_b.ok());
  // (A's controller may move the stage's observations between the two
  // reads: read again until two reads in a row agree.)
  json::value rollout_a, rollout_b;
  EXPECT_TRUE(eventually([&] {
    rollout_a = json::parse(admin.ask("GET", "/api/v1/rollouts/RO-1").body);
    rollout_b = json::parse(admin_b.ask("GET", "/api/v1/rollouts/RO-1").body);
    return rollout_a == rollout_b;
  }, std::chrono::seconds(10))) << json::serialize(rollout_a) << "\n" << json::serialize(rollout_b);
  EXPECT_EQ(rollout_b.at("state"), "running") << json::serialize(rollout_b);
  EXPECT_EQ(rollout_b.at("current_stage"), 0) << json::serialize(rollout_b);

  // The agent reports through A that it runs the new configuration.
  auto beat = agent.beat(a_, artifact, 4711);
  ASSERT_EQ(beat.status, 202) << beat.body;

  // A dies in the middle of the rollout's bake and of CS-2's validation.
  a_.process->signal(SIGKILL);
  a_.process->wait();
  const auto killed = Clock::now();
  fs::remove(hold_);
  // The five minutes of A's lease pass at once: the lease lapses as it
  // would once they are over.
  admin_exec(db_.name, "UPDATE taldrin.operation SET lease_until = now() - interval '1 second' "
                       "WHERE id = '" + held_operation + "' AND state = 'running'");

  // B takes every shard at its next rebalance, claims the validation once
  // A's lease lapsed and finishes it, and finishes the rollout.
  ASSERT_TRUE(eventually([&] { return b_.held() == ShardSet{0, 1, 2, 3}; }))
      << b_.process->output();
  const auto since_kill = [&] {
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed).count());
  };
  const auto shards_taken = since_kill();
  const auto operation = finished_operation(admin_b, held_location);
  EXPECT_EQ(operation.at("state"), "succeeded") << json::serialize(operation);
  EXPECT_TRUE(claimant().starts_with("succeeded 2 replica-b-")) << claimant();
  const auto operation_done = since_kill();
  ASSERT_TRUE(eventually([&] {
    return json::parse(admin_b.ask("GET", "/api/v1/rollouts/RO-1").body).at("state") ==
           "completed";
  })) << admin_b.ask("GET", "/api/v1/rollouts/RO-1").body;
  std::printf(
      "after A was killed, B held every shard at %lld ms, finished the validation at %lld ms "
      "(its lease lapsed at once) and the rollout at %lld ms\n",
      shards_taken, operation_done, since_kill());

  // What A acknowledged is there: the agent's heartbeat and its facts.
  EXPECT_EQ(tenant_value("SELECT concat_ws(' ', encode(applied_artifact, 'hex'), version_raw, "
                         "facts->>'uptime_seconds') FROM agent_instance"),
            artifact + " 0.59.0 4711.0");

  // A started again takes back its share: B gives up its upper half, and
  // no shard is held by both on the way (checked by divided()).
  ASSERT_NO_FATAL_FAILURE(start(a_));
  ASSERT_TRUE(eventually([&] { return divided(&a_held, &b_held); }))
      << a_.process->output() << b_.process->output();
  EXPECT_EQ(a_held, (ShardSet{2, 3}));
  EXPECT_EQ(b_held, (ShardSet{0, 1}));
}

// A replica stopped with SIGTERM while an operation runs gives it back to
// the queue, without a lease: the next start takes it at once instead of
// waiting out the five minutes of the lease.
TEST_F(Replicas, AStoppedReplicaGivesItsRunningOperationBackToTheQueue) {
  write_spec_files(*pool_, tenant_, {{"layers/base.toml", layer_toml("base", 10, 100)}}, "base");
  spit(dir_ / "vector.tar.zst", vector_bundle());
  auto imported = run({"catalog", "import", (dir_ / "vector.tar.zst").string()});
  ASSERT_EQ(imported.status, 0) << imported.out << imported.err;
  ASSERT_NO_FATAL_FAILURE(start(a_));
  std::string location;
  {
    const AdminSession admin(a_.management);
    ASSERT_TRUE(admin.ok());
    // A Vector agent, whose configuration the validation checks.
    const VectorAgent agent = enroll_vector(
        a_, issue_enrollment_token(admin, R"({"name":"vector","agent_kind":"vector"})"), "edge-1");
    ASSERT_FALSE(agent.credential.empty());
    ASSERT_TRUE(eventually([&] {
      return !tenant_value("SELECT encode(desired_artifact, 'hex') FROM agent_instance").empty();
    })) << a_.process->output();
    auto created = admin.ask(
        "POST", "/api/v1/change-sets",
        json::serialize(json::object{
            {"title", "held"},
            {"changes", json::array{{{"path", "layers/wide.toml"},
                                     {"content", layer_toml("wide", 20, 4242)}}}}}));
    ASSERT_EQ(created.status, 201) << created.body;
    // The validator holds on to it while `hold_` exists.
    spit(hold_, "");
    auto queued = admin.ask("POST", "/api/v1/change-sets/CS-1/validate");
    ASSERT_EQ(queued.status, 202) << queued.body;
    location = queued.header("location");
  }
  ASSERT_TRUE(eventually([&] { return fs::exists(started_); })) << a_.process->output();
  const std::string id = location.substr(location.rfind('/') + 1);
  const auto row = [&] {
    return platform_value(*pool_, "SELECT concat_ws(' ', state, attempts, claimed_by, "
                                  "(lease_until IS NOT NULL)::text, (run_after <= now())::text) "
                                  "FROM operation WHERE id = '" + id + "'");
  };
  EXPECT_TRUE(row().starts_with("running 1 replica-a-")) << row();

  a_.process->signal(SIGTERM);
  EXPECT_TRUE(a_.process->wait_for("stopping: operations given back to the queue"))
      << a_.process->output();
  fs::remove(hold_);
  EXPECT_EQ(a_.process->wait(), 0) << a_.process->output();
  // Queued, due, with no claimant and no lease.
  EXPECT_EQ(row(), "queued 1 false true");

  ASSERT_NO_FATAL_FAILURE(start(a_));
  const AdminSession admin(a_.management);
  ASSERT_TRUE(admin.ok());
  const auto operation = finished_operation(admin, location);
  EXPECT_EQ(operation.at("state"), "succeeded") << json::serialize(operation);
  EXPECT_TRUE(row().starts_with("succeeded 2 replica-a-")) << row();
}

// A replica started with another valid key than the installation's (one
// missed when a new key was handed out) is not ready and says why; it takes
// no controller shard and no operation, so the replica with the key holds
// every shard and runs every operation.
TEST_F(Replicas, AReplicaWithAnotherKeyTakesNoShardAndNoOperation) {
  // Key 1 of B's keyring is not the installation's key 1.
  spit(dir_ / "other.key", "1 " + [] {
    std::string text;
    for (int i = 0; i < 10; ++i) text += "QUJD";
    return text + "QUI=\n";
  }());
  std::string config = slurp(b_.config);
  const std::string own_key = (dir_ / "secret.key").string();
  config.replace(config.find(own_key), own_key.size(), (dir_ / "other.key").string());
  spit(b_.config, config);

  ASSERT_NO_FATAL_FAILURE(start(a_));
  ASSERT_NO_FATAL_FAILURE(start(b_));
  ASSERT_TRUE(eventually([&] { return a_.held() == ShardSet{0, 1, 2, 3}; }))
      << a_.process->output();

  // B serves, but is not ready: its secret key check failed, and it holds
  // no shard.
  const AdminSession admin_b(b_.management);
  ASSERT_TRUE(admin_b.ok());
  auto ready = admin_b.ask("GET", "/api/v1/health/ready");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, R"({"ready":false,"shards":[],"checks":{"database":{"ok":true,"detail":null},)"
                        R"("secret_key":{"ok":false,"detail":"missing or wrong secret key"}}})");
  EXPECT_TRUE(b_.process->wait_for("secret key check failed: the server is not ready"))
      << b_.process->output();
  // The event's error is the text a person reads.
  EXPECT_TRUE(b_.process->wait_for(
      R"("error":"the secret key is missing or does not match the database")"))
      << b_.process->output();
  EXPECT_TRUE(b_.process->wait_for(
      "this replica takes no controller shard and no operation until its secret key check passes"))
      << b_.process->output();

  // Operations queued through B are A's; through two rebalances A keeps
  // every shard, and B never has a controller session.
  const auto validate = [&](std::string title) {
    auto created = admin_b.ask(
        "POST", "/api/v1/change-sets",
        json::serialize(json::object{
            {"title", title},
            {"changes", json::array{{{"path", "layers/" + title + ".toml"},
                                     {"content", layer_toml(title, 10, 100)}}}}}));
    EXPECT_EQ(created.status, 201) << created.body;
    auto queued = admin_b.ask(
        "POST", fmt::format("/api/v1/change-sets/CS-{}/validate",
                            json::parse(created.body).at("number").as_int64()));
    EXPECT_EQ(queued.status, 202) << queued.body;
    return queued.header("location");
  };
  std::vector<std::string> operations;
  for (const char* title : {"one", "two", "three", "four"}) {
    const std::string location = validate(title);
    finished_operation(admin_b, location);
    operations.push_back(location.substr(location.rfind('/') + 1));
  }
  for (const auto& id : operations)
    EXPECT_TRUE(platform_value(*pool_, "SELECT claimed_by FROM operation WHERE id = '" + id + "'")
                    .starts_with("replica-a-"))
        << id;
  std::this_thread::sleep_for(std::chrono::seconds(11));
  EXPECT_EQ(a_.held(), (ShardSet{0, 1, 2, 3}));
  EXPECT_EQ(b_.held(), ShardSet{});
  for (const auto& [shard, holder] : shard_locks())
    EXPECT_TRUE(holder.starts_with("replica-a-")) << shard << " " << holder;
  EXPECT_EQ(platform_value(*pool_, "SELECT count(*)::text FROM pg_stat_activity WHERE "
                                   "datname = current_database() AND "
                                   "application_name LIKE 'taldrin-controller:replica-b-%'"),
            "0")
      << b_.process->output();
}

// Sessions, API tokens and agents' credentials are the installation's, not
// a replica's: what one replica changes holds on the other at its next
// request.
TEST_F(Replicas, SessionsTokensAndCredentialsHoldOnBothReplicas) {
  ASSERT_NO_FATAL_FAILURE(start(a_));
  ASSERT_NO_FATAL_FAILURE(start(b_));

  // Signed in through A, the administrator goes on through B, writes
  // included (the session's CSRF token is the same there).
  const AdminSession admin(a_.management);
  ASSERT_TRUE(admin.ok());
  const auto& who = admin.who();
  const auto on_b = [&](std::string method, std::string_view path, std::string body = {}) {
    return http_fetch(b_.url(path),
                      {.method = std::move(method),
                       .headers = {who.cookie, who.csrf, "Content-Type: application/json"},
                       .body = body.empty() ? std::nullopt : std::optional<std::string>(body)});
  };
  EXPECT_EQ(on_b("GET", "/api/v1/me").status, 200);
  auto created = on_b("POST", "/api/v1/change-sets", R"({"title":"from B"})");
  EXPECT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(json::parse(admin.ask("GET", "/api/v1/change-sets/CS-1").body).at("title"), "from B");

  // An API token revoked through A is refused by B at its next request.
  auto issued = admin.ask("POST", "/api/v1/tokens", R"({"name":"ci"})");
  ASSERT_EQ(issued.status, 201) << issued.body;
  const auto token = json::parse(issued.body);
  const std::string token_id(token.at("id").as_string());
  const std::string bearer = "Authorization: Bearer " + std::string(token.at("token").as_string());
  const auto with_token = [&](const Replica& r) {
    return http_fetch(r.url("/api/v1/change-sets"), {.headers = {bearer}}).status;
  };
  EXPECT_EQ(with_token(b_), 200);
  auto revoked = admin.ask("DELETE", "/api/v1/tokens/" + token_id);
  ASSERT_EQ(revoked.status, 204) << revoked.body;
  EXPECT_EQ(with_token(b_), 401);
  EXPECT_EQ(with_token(a_), 401);

  // An agent polling B, whose credential is revoked through A: B drops
  // what it remembered of the agent when the credential notice arrives,
  // and refuses it from then on.
  const VectorAgent agent = enroll_vector(
      b_, issue_enrollment_token(admin, R"({"name":"vector","agent_kind":"vector"})"), "edge-2");
  ASSERT_FALSE(agent.credential.empty());
  ASSERT_TRUE(eventually([&] { return agent.config(b_).status == 200; }));
  ASSERT_EQ(agent.config(b_).status, 200);
  const std::string id = tenant_value("SELECT id::text FROM agent_instance WHERE external_id = '" +
                                      agent.external_id + "'");
  auto cut = admin.ask("POST", "/api/v1/agents/" + id + "/revoke-credential");
  ASSERT_EQ(cut.status, 204) << cut.body;
  const auto revoked_at = Clock::now();
  int served_after = 0;
  ASSERT_TRUE(eventually(
      [&] {
        if (agent.config(b_).status == 401) return true;
        ++served_after;
        return false;
      },
      std::chrono::seconds(5)));
  std::printf("B refused the revoked agent %lld ms after the revocation, after %d answers\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         Clock::now() - revoked_at)
                                         .count()),
              served_after);
  EXPECT_EQ(agent.config(a_).status, 401);

  // Signing out through B ends the session on A too.
  EXPECT_EQ(on_b("POST", "/api/v1/auth/logout").status, 204);
  EXPECT_EQ(admin.ask("GET", "/api/v1/me").status, 401);
}

}  // namespace
}  // namespace td::taldrin
