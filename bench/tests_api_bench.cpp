// What the tests API's two heavy reads cost against the bare work under
// them, in the same run:
//
//   - one page of the Test list (100 items, filtered by `q`, as the
//     answer's JSON text) over a spec tree of 2,000 Tests and 200 Monitors
//     already parsed and cached, against a bare walk of the same tree that
//     finds the Tests whose name holds the same text (goal: at most 3x);
//     beside it, what the first list of a newly cached tree pays once to
//     index it;
//   - one ranged read of a 2 MiB evidence item (the handler: the run and
//     its evidence rows, the permission, the sealed object from the blob
//     store opened with the tenant's data key, the range cut out), against
//     the AES-256-GCM open of the same sealed object with the key in hand
//     (goal: at most 1.5x).
//
// The list needs no database. The evidence read needs one that td_app owns
// (it is migrated and a tenant is added once per process):
//   testing/pg-cluster start /tmp/td-bench
//   psql -h /tmp/td-bench/sock -U td_admin -d postgres -c 'CREATE DATABASE bench OWNER td_app'
//   export TD_BENCH_DATABASE_URL="host=/tmp/td-bench/sock dbname=bench user=td_app"
//   build/bench/bench_tests_api

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "bench/bench_database.hpp"
#include "td-api/app/assembly.hpp"
#include "td-api/mgmt/tests/list_index.hpp"
#include "td-api/mgmt/tests/runs.hpp"
#include "td-api/mgmt/tests/tests.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/encoding.hpp"
#include "td-core/hash.hpp"
#include "td-core/text.hpp"
#include "td-secrets/aead.hpp"
#include "td-secrets/data_keys.hpp"
#include "td-secrets/deployment_keys.hpp"
#include "td-secrets/keyring.hpp"
#include "td-secrets/sealed.hpp"
#include "td-spec/file/read.hpp"
#include "td-store/tenant.hpp"
#include "td-store/test_runs.hpp"
#include "testing/memory_blobs.hpp"
#include "testing/seeded_agent.hpp"

namespace {

using namespace td;
using core::Uuid;

// ------------------------------------------------------------------ the list

constexpr int test_count = 2000;
constexpr int monitor_count = 200;
constexpr std::size_t page = 100;
// Half the Tests hold it, in the name or the description.
constexpr std::string_view search = "checkout";

std::string test_file(int i) {
  const bool named = i % 4 == 0;
  const bool described = i % 4 == 1;
  return fmt::format(
      "apiVersion = \"v1\"\nkind = \"Test\"\n[metadata]\nname = \"{}-{:04}\"\nowner = \"web\"\n"
      "description = \"{}\"\n[spec]\ntimeout = \"30s\"\nscript = '''\napp.click({{ css: "
      "\"#a\" }});\n'''\n[spec.browser]\nstartUrl = \"https://shop.example/\"\n",
      named ? "checkout" : "browse", i,
      described ? "The Checkout page of the shop" : "Another page of the shop");
}

std::string monitor_file(int i) {
  return fmt::format(
      "apiVersion = \"v1\"\nkind = \"Monitor\"\n[metadata]\nname = \"watch-{:03}\"\nowner = "
      "\"web\"\n[spec]\ntest = \"checkout-{:04}\"\ninterval = \"5m\"\n"
      "[spec.selector.matchLabels]\nrole = \"synthetic\"\n",
      i, (i * 4) % test_count);
}

struct Tree {
  // Shared and immutable, as the process's tree cache holds it.
  render::SharedSpecTree tree;
  std::string error;
};

const Tree& cached_tree() {
  static const Tree built = [] {
    Tree t;
    auto tree = std::make_shared<spec::SpecTree>();
    auto add = [&](const std::string& path, const std::string& text) {
      auto parsed = spec::parse_spec_file(path, text);
      if (!parsed) {
        if (t.error.empty()) t.error = path + ": " + parsed.error().front().message;
        return;
      }
      tree->objects.emplace(path, std::make_shared<const spec::SpecObjectFile>(std::move(*parsed)));
    };
    for (int i = 0; i < test_count; ++i) add(fmt::format("tests/t{:04}.toml", i), test_file(i));
    for (int i = 0; i < monitor_count; ++i)
      add(fmt::format("monitors/m{:03}.toml", i), monitor_file(i));
    t.tree = std::move(tree);
    return t;
  }();
  return built;
}

using Clock = std::chrono::steady_clock;

// Two measures taken by turns: each one's microseconds per iteration and
// the first's time over the second's ("<a>_per_<b>").
void report_by_turns(benchmark::State& state, const std::string& a, Clock::duration a_time,
                     const std::string& b, Clock::duration b_time) {
  const double n = static_cast<double>(state.iterations());
  state.counters[a + "_us"] = std::chrono::duration<double, std::micro>(a_time).count() / n;
  state.counters[b + "_us"] = std::chrono::duration<double, std::micro>(b_time).count() / n;
  state.counters[a + "_per_" + b] = std::chrono::duration<double>(a_time).count() /
                                    std::chrono::duration<double>(b_time).count();
}

// The bare walk: every object of the tree, the Tests among them, and
// whether the name holds the text.
std::size_t bare_walk(const spec::SpecTree& tree) {
  std::size_t found = 0;
  for (const auto& [path, object] : tree.objects) {
    const auto* test = std::get_if<spec::Test>(&object->object.spec);
    if (test && object->object.metadata.name.find(search) != std::string::npos) ++found;
  }
  return found;
}

void BM_BareTreeWalk(benchmark::State& state) {
  const auto& t = cached_tree();
  if (!t.error.empty()) return state.SkipWithError(t.error.c_str());
  for (auto _ : state) benchmark::DoNotOptimize(bare_walk(*t.tree));
}
BENCHMARK(BM_BareTreeWalk)->Unit(benchmark::kMicrosecond);

void BM_ListTestsPage(benchmark::State& state) {
  const auto& t = cached_tree();
  if (!t.error.empty()) return state.SkipWithError(t.error.c_str());
  api::TestListQuery query;
  query.q = std::string(search);
  // The first page, and one from the middle of the matches.
  const std::optional<std::string> after =
      state.range(0) == 0 ? std::nullopt : std::optional<std::string>("checkout-1000");
  for (auto _ : state) {
    auto answer = api::mgmt::tests::list_tree_tests(t.tree, 7, query, after, page);
    if (answer.items != page) return state.SkipWithError("not a full page");
    benchmark::DoNotOptimize(answer.body.data());
  }
}
BENCHMARK(BM_ListTestsPage)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The first page and the bare walk by turns, so that both meet the same
// load of the machine: `list_per_walk` is the goal's ratio (at most 3).
void BM_ListAgainstWalk(benchmark::State& state) {
  const auto& t = cached_tree();
  if (!t.error.empty()) return state.SkipWithError(t.error.c_str());
  api::TestListQuery query;
  query.q = std::string(search);
  Clock::duration list{}, walk{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto answer = api::mgmt::tests::list_tree_tests(t.tree, 7, query, std::nullopt, page);
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(bare_walk(*t.tree));
    const auto t2 = Clock::now();
    if (answer.items != page) return state.SkipWithError("not a full page");
    benchmark::DoNotOptimize(answer.body.data());
    list += t1 - t0;
    walk += t2 - t1;
  }
  report_by_turns(state, "list", list, "walk", walk);
}
BENCHMARK(BM_ListAgainstWalk)->Unit(benchmark::kMicrosecond);

// The index of the tree, built once when a tree is first listed.
void BM_TestListIndexBuild(benchmark::State& state) {
  const auto& t = cached_tree();
  if (!t.error.empty()) return state.SkipWithError(t.error.c_str());
  for (auto _ : state) {
    auto index = api::mgmt::tests::build_test_list_index(*t.tree);
    benchmark::DoNotOptimize(index.entries.data());
  }
}
BENCHMARK(BM_TestListIndexBuild)->Unit(benchmark::kMicrosecond);

// ------------------------------------------------------------- the evidence

constexpr std::size_t evidence_size = 2 * 1024 * 1024;

std::string keyring_text() {
  return "1 " + core::base64_encode(std::string(32, '\x07')) + "\n";
}

class EvidenceApp {
 public:
  bool ready(benchmark::State& state) {
    std::call_once(once_, [this] { prepare(); });
    if (!app_) state.SkipWithError(error_.c_str());
    return app_ != nullptr;
  }

  api::auth::TenantAuth caller() const {
    api::auth::TenantAuth auth;
    auth.state = app_;
    auth.tenant = tenant_;
    auth.principal.user.id = admin_;
    auth.principal.user.kind = "human";
    return auth;
  }

  const std::string& run_id() const { return run_id_; }
  const std::string& envelope() const { return envelope_; }
  const std::string& owner() const { return owner_; }
  const Uuid& tenant_id() const { return tenant_.id; }
  secrets::KeyManager& keys() const { return *app_->keys; }
  store::StorePool& pool() const { return app_->db; }

 private:
  template <class F>
  bool step(std::string_view what, store::TxScope scope, F body) {
    auto r = store::transact(*pool_, scope, body);
    if (!r) error_ = fmt::format("{}: {}", what, r.error().message);
    return static_cast<bool>(r);
  }

  void prepare() {
    auto pool = bench::seeded_pool("SELECT 1;", 4);
    if (!pool) {
      error_ = pool.error();
      return;
    }
    auto keyring = secrets::parse_keyring(keyring_text());
    if (!keyring) {
      error_ = keyring.error().text();
      return;
    }
    auto keys = secrets::make_key_manager(std::move(*keyring), nullptr);
    auto blobs = std::make_shared<testing::MemoryBlobStore>();
    pool_.emplace(std::move(*pool));

    const std::string slug = "bench-tests-" + Uuid::v7().to_string().substr(24);
    admin_ = Uuid::v7();
    std::optional<store::TenantRecord> tenant;
    if (!step("tenant", store::TxScope::platform(), [&](store::Tx& tx) -> store::StoreResult<void> {
          auto made = store::create_tenant(tx, store::NewTenant{slug, slug, {}, slug + "-admins", 1});
          if (!made) return std::unexpected(made.error());
          tenant = *made;
          if (auto r = tx.execute("UPDATE tenant SET limits = '{\"api_rate\":1000000}' WHERE id = $1",
                                  made->id);
              !r)
            return std::unexpected(r.error());
          for (const char* statement :
               {"INSERT INTO app_user (id, issuer, subject, display_name) VALUES ($1, 'local', "
                "$2::text, 'Admin')",
                "INSERT INTO tenant_member (tenant_id, user_id, source) VALUES ($3, $1, 'local')",
                "INSERT INTO role_binding (id, tenant_id, user_id, role, scope_kind) VALUES "
                "(gen_random_uuid(), $3, $1, 'admin', 'tenant')"}) {
            auto r = tx.execute(statement, admin_, slug, made->id);
            if (!r) return std::unexpected(r.error());
          }
          return {};
        }))
      return;
    tenant_ = *tenant;
    tenant_.limits = boost::json::object();

    bool sealed_ok = true;
    std::string seal_error;
    if (!step("keys and evidence", store::TxScope::platform(),
              [&](store::Tx& tx) -> store::StoreResult<void> {
                if (!secrets::register_deployment_keyring(tx, *keys) ||
                    !secrets::create_tenant_data_key(tx, *keys, tenant_.id)) {
                  sealed_ok = false;
                  seal_error = "data key";
                  return {};
                }
                auto agent = testing::seed_approved_agent(tx, tenant_.id,
                                                          core::AgentKind::taldrin_agent,
                                                          "runner-1", Uuid::v7().to_string());
                if (!agent) return std::unexpected(agent.error());
                std::string content(evidence_size, '\0');
                for (std::size_t i = 0; i < content.size(); ++i)
                  content[i] = static_cast<char>((i * 131) >> 3);
                store::NewTestRun run;
                run.id = Uuid::v7();
                run.test_name = "checkout";
                run.agent_instance_id = agent->row.id;
                run.revision_id = 1;
                auto script = core::sha256("app.click();");
                run.script_hash = store::Bytes(script.begin(), script.end());
                run.result = "passed";
                run.started_at = core::now();
                run.duration_ms = 100;
                run.params = boost::json::object();
                if (auto r = store::insert_test_run(tx, tenant_.id, run); !r)
                  return std::unexpected(r.error());
                run_id_ = run.id.to_string();
                // Item 0 is the 2 MiB one; item 1 of 1 KiB shows what a read
                // costs apart from the bytes.
                for (std::int32_t idx : {0, 1}) {
                  const std::string item = idx == 0 ? content : content.substr(0, 1024);
                  const std::string key = store::test_evidence_blob_key(tenant_.id, run.id, idx);
                  auto sealed = secrets::seal_tenant_object(tx, *keys, tenant_.id, key,
                                                            secrets::as_bytes(item));
                  if (!sealed) {
                    sealed_ok = false;
                    seal_error = sealed.error().text();
                    return {};
                  }
                  std::string bytes(sealed->begin(), sealed->end());
                  (void)blobs->put(key, bytes);
                  if (idx == 0) {
                    owner_ = key;
                    envelope_ = std::move(bytes);
                  }
                  auto digest = core::sha256(item);
                  auto stored = store::insert_test_evidence(
                      tx, tenant_.id, run.id,
                      store::TestEvidence{idx, 1, "screenshot", "image/png",
                                          static_cast<std::int32_t>(item.size()),
                                          store::Bytes(digest.begin(), digest.end())});
                  if (!stored) return stored;
                }
                return {};
              }))
      return;
    if (!sealed_ok) {
      error_ = seal_error;
      return;
    }

    api::state::AppStateInputs inputs{std::move(*pool_), api::Config{}, "bench", false, "",
                                      keys,              nullptr,       blobs};
    pool_.reset();
    auto built = api::app::build_app_state(std::move(inputs));
    if (!built) {
      error_ = built.error().message;
      return;
    }
    app_ = *built;
  }

  std::once_flag once_;
  std::optional<store::StorePool> pool_;
  std::shared_ptr<api::state::AppState> app_;
  store::TenantRecord tenant_;
  Uuid admin_;
  std::string run_id_;
  std::string owner_;
  std::string envelope_;
  std::string error_;
};

EvidenceApp evidence;

// One ranged read of item `idx` through the handler: why it is not the
// part of `size` bytes asked for, or nothing.
std::optional<std::string> read_range(api::auth::TenantAuth& auth, std::string_view idx,
                                      const api::http::Headers& headers, std::size_t size) {
  auto answer = api::mgmt::tests::get_test_evidence(auth, evidence.run_id(), idx, headers);
  if (!answer) return answer.error().code;
  if (answer->status != 206 || answer->body.size() != size) return "not the range";
  benchmark::DoNotOptimize(answer->body.data());
  return std::nullopt;
}

// The second MiB of the 2 MiB item, as a client resuming a download asks for it.
api::http::Headers second_half() {
  api::http::Headers headers;
  headers.set("Range", fmt::format("bytes={}-{}", evidence_size / 2, evidence_size - 1));
  return headers;
}

void BM_EvidenceRangeRead(benchmark::State& state) {
  if (!evidence.ready(state)) return;
  auto auth = evidence.caller();
  const auto headers = second_half();
  for (auto _ : state)
    if (auto failed = read_range(auth, "0", headers, evidence_size / 2))
      return state.SkipWithError(failed->c_str());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * evidence_size));
}
BENCHMARK(BM_EvidenceRangeRead)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same read of the 1 KiB item: the database work, the permission and
// the answer, with next to nothing to open or copy.
void BM_EvidenceSmallRangeRead(benchmark::State& state) {
  if (!evidence.ready(state)) return;
  auto auth = evidence.caller();
  api::http::Headers headers;
  headers.set("Range", "bytes=512-1023");
  for (auto _ : state)
    if (auto failed = read_range(auth, "1", headers, 512))
      return state.SkipWithError(failed->c_str());
}
BENCHMARK(BM_EvidenceSmallRangeRead)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The AES-256-GCM open of the 2 MiB sealed object, its data key in hand.
class EvidenceOpen {
 public:
  bool ready(benchmark::State& state) {
    if (!evidence.ready(state)) return false;
    bytes_ = secrets::as_bytes(evidence.envelope());
    auto key = store::transact(evidence.pool(), store::TxScope::tenant(evidence.tenant_id()),
                               [&](store::Tx& tx) -> store::StoreResult<secrets::DataKey> {
                                 auto got = secrets::get_tenant_data_key(
                                     tx, evidence.keys(), evidence.tenant_id(),
                                     secrets::sealed_object_key_id(bytes_));
                                 if (!got) return std::unexpected(store::StoreError{});
                                 return got->second;
                               });
    if (!key) {
      state.SkipWithError("no data key");
      return false;
    }
    key_ = *key;
    aad_ = secrets::build_sealed_value_aad(evidence.tenant_id(), evidence.owner());
    return true;
  }

  bool open() const {
    auto opened = secrets::open_aead(*key_, aad_, bytes_.subspan(8, secrets::NONCE_SIZE),
                                     bytes_.subspan(8 + secrets::NONCE_SIZE));
    if (!opened || opened->size() != evidence_size) return false;
    benchmark::DoNotOptimize(opened->data());
    return true;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  secrets::DataKey key_;
  secrets::Bytes aad_;
};

void BM_EvidenceOpen(benchmark::State& state) {
  EvidenceOpen open;
  if (!open.ready(state)) return;
  for (auto _ : state)
    if (!open.open()) return state.SkipWithError("did not open");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * evidence_size));
}
BENCHMARK(BM_EvidenceOpen)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The ranged read and the open by turns, so that both meet the same load
// of the machine: `read_per_open` is the goal's ratio (at most 1.5).
void BM_EvidenceReadAgainstOpen(benchmark::State& state) {
  EvidenceOpen open;
  if (!open.ready(state)) return;
  auto auth = evidence.caller();
  const auto headers = second_half();
  Clock::duration read{}, opened{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto failed = read_range(auth, "0", headers, evidence_size / 2);
    const auto t1 = Clock::now();
    if (failed) return state.SkipWithError(failed->c_str());
    if (!open.open()) return state.SkipWithError("did not open");
    const auto t2 = Clock::now();
    read += t1 - t0;
    opened += t2 - t1;
  }
  report_by_turns(state, "read", read, "open", opened);
}
BENCHMARK(BM_EvidenceReadAgainstOpen)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
