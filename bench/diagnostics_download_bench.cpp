// The server's memory while a diagnostics bundle of 64 MiB and of 256 MiB
// downloads: the real management application on a loopback port, each
// bundle as the upload side leaves it (chunks of 4 MiB, each sealed with
// the tenant's data key in a blob store on disk), and one client that reads
// the archive and throws it away. A thread samples the process's resident
// set every millisecond; "peak_rss_growth_MiB" is its highest value during
// a download less the value just before it (client and server share the
// process, and the client keeps nothing), the most of the timed downloads;
// one download before them pays what a first request pays once. Goal:
// flat, the same few chunks for both sizes.
//
// Needs a database that td_app owns (it is migrated and seeded once per
// process):
//   testing/pg-cluster start /tmp/td-bench
//   psql -h /tmp/td-bench/sock -U td_admin -d postgres -c 'CREATE DATABASE bench OWNER td_app'
//   export TD_BENCH_DATABASE_URL="host=/tmp/td-bench/sock dbname=bench user=td_app"
//   build/bench/bench_diagnostics_download

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "bench/bench_database.hpp"
#include "bench/served_management.hpp"
#include "td-api/app/assembly.hpp"
#include "td-api/blob/store.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/encoding.hpp"
#include "td-core/hash.hpp"
#include "td-secrets/data_keys.hpp"
#include "td-secrets/deployment_keys.hpp"
#include "td-secrets/keyring.hpp"
#include "td-secrets/sealed.hpp"
#include "td-store/agents_actions.hpp"
#include "td-store/diagnostics.hpp"
#include "testing/in_process_server.hpp"

namespace {

using namespace td;
using core::Uuid;

constexpr std::int32_t kChunkSize = 4 * 1024 * 1024;
// The bundles, by their number of chunks: 64 MiB and 256 MiB.
constexpr std::int32_t kBundleChunks[] = {16, 64};

// The resident set of this process, in bytes.
std::int64_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
  return 0;
}

class DiagnosticsApp {
 public:
  ~DiagnosticsApp() {
    server_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  bool ready(benchmark::State& state) {
    std::call_once(once_, [this] { prepare(); });
    if (!server_) state.SkipWithError(error_.c_str());
    return server_.has_value();
  }

  // The download of the bundle of `chunks` chunks.
  std::string url(std::int32_t chunks) const {
    return fmt::format("http://127.0.0.1:{}/api/v1/agents/{}/diagnostics/{}/bundle",
                       server_->port(), agent_.to_string(), actions_.at(chunks).to_string());
  }

 private:
  template <class F>
  bool step(store::StorePool& pool, std::string_view what, store::TxScope scope, F body) {
    auto r = store::transact(pool, scope, body);
    if (!r) error_ = fmt::format("{}: {}", what, r.error().message);
    return static_cast<bool>(r);
  }

  void prepare() {
    auto pool = bench::seeded_pool(bench::bench_tenant_seed_sql("secret-admin"), 8);
    if (!pool) {
      error_ = pool.error();
      return;
    }
    auto keyring =
        secrets::parse_keyring("1 " + core::base64_encode(std::string(32, '\x07')) + "\n");
    if (!keyring) {
      error_ = keyring.error().text();
      return;
    }
    auto keys = secrets::make_key_manager(std::move(*keyring), nullptr);
    dir_ = std::filesystem::temp_directory_path() /
           ("td-bench-diagnostics-" + Uuid::v7().to_string().substr(24));
    api::Blobs config;
    config.dir = dir_;
    auto blobs = api::blob::build_blob_store(config, [](std::string_view) { return std::nullopt; });
    if (!blobs) {
      error_ = blobs.error().message;
      return;
    }
    const Uuid tenant = bench::kTenant;
    if (!step(*pool, "data key", store::TxScope::platform(),
              [&](store::Tx& tx) -> store::StoreResult<void> {
                if (!secrets::register_deployment_keyring(tx, *keys))
                  return std::unexpected(store::StoreError::internal("keyring"));
                // Kept from an earlier run of the benchmark when there is one.
                (void)secrets::create_tenant_data_key(tx, *keys, tenant);
                return {};
              }))
      return;

    agent_ = Uuid::v7();
    if (!step(*pool, "agent", store::TxScope::tenant(tenant),
              [&](store::Tx& tx) -> store::StoreResult<void> {
                const Uuid host = Uuid::v7();
                if (auto r = tx.execute("INSERT INTO host (id, tenant_id, name) VALUES ($1, $2, $3)",
                                        host, tenant, "diag-" + agent_.to_string());
                    !r)
                  return std::unexpected(r.error());
                if (auto r = tx.execute(
                        "INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id) "
                        "VALUES ($1, $2, $3, 'elastic-agent', $4)",
                        agent_, tenant, host, agent_.to_string());
                    !r)
                  return std::unexpected(r.error());
                return {};
              }))
      return;
    std::string chunk(static_cast<std::size_t>(kChunkSize), '\0');
    for (const std::int32_t chunks : kBundleChunks) {
      const Uuid bundle = Uuid::v7();
      if (!step(*pool, "bundle", store::TxScope::tenant(tenant),
                [&](store::Tx& tx) -> store::StoreResult<void> {
                  auto action = store::insert_agent_action(
                      tx, tenant, agent_, "REQUEST_DIAGNOSTICS", boost::json::object(), bench::kUser);
                  if (!action) return std::unexpected(action.error());
                  actions_[chunks] = action->id;
                  auto row = store::insert_agent_diagnostics(
                      tx, tenant,
                      store::NewAgentDiagnostics{bundle, agent_, action->id, "diag.zip",
                                                 std::int64_t{kChunkSize} * chunks, kChunkSize});
                  if (!row) return std::unexpected(row.error());
                  for (std::int32_t i = 0; i < chunks; ++i) {
                    std::fill(chunk.begin(), chunk.end(), static_cast<char>('a' + i % 26));
                    const std::string key = fmt::format("tenants/{}/diagnostics/{}/{}",
                                                        tenant.to_string(), bundle.to_string(), i);
                    auto sealed = secrets::seal_tenant_object(tx, *keys, tenant, key,
                                                              secrets::as_bytes(chunk));
                    if (!sealed) return std::unexpected(store::StoreError::internal("seal"));
                    if (!(*blobs)->put(key, std::string(sealed->begin(), sealed->end())))
                      return std::unexpected(store::StoreError::internal("blob put"));
                    const auto digest = core::sha256(chunk);
                    if (auto r = store::upsert_agent_diagnostics_chunk(
                            tx, tenant, bundle, i, kChunkSize,
                            store::Bytes(digest.begin(), digest.end()));
                        !r)
                      return std::unexpected(r.error());
                  }
                  return store::complete_agent_diagnostics(tx, tenant, bundle, {"relay@v1"});
                }))
        return;
    }

    api::state::AppStateInputs inputs{std::move(*pool), api::Config{}, "bench", false, "", keys,
                                      nullptr,          *blobs};
    auto built = api::app::build_app_state(std::move(inputs));
    if (!built) {
      error_ = built.error().message;
      return;
    }
    state_ = *built;
    server_.emplace(api::app::apply_server_layers(api::app::build_management_app(state_)),
                    api::server::BodyPolicy{}, 4);
  }

  std::once_flag once_;
  std::filesystem::path dir_;
  std::shared_ptr<api::state::AppState> state_;
  std::optional<testing::InProcessServer> server_;
  Uuid agent_;
  std::map<std::int32_t, Uuid> actions_;
  std::string error_;
};

DiagnosticsApp app;

std::size_t count_body(char*, std::size_t size, std::size_t n, void* user) {
  *static_cast<std::int64_t*>(user) += static_cast<std::int64_t>(size * n);
  return size * n;
}

// One download of the whole bundle: why it failed, or nothing.
std::optional<std::string> download(CURL* handle, std::int64_t size) {
  std::int64_t received = 0;
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &received);
  const CURLcode code = curl_easy_perform(handle);
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (code == CURLE_OK && status == 200 && received == size) return std::nullopt;
  return fmt::format("download: curl {}, status {}, {} of {} bytes", static_cast<int>(code), status,
                     received, size);
}

void BM_DiagnosticsDownload(benchmark::State& state) {
  if (!app.ready(state)) return;
  const auto chunks = static_cast<std::int32_t>(state.range(0));
  const std::int64_t size = std::int64_t{kChunkSize} * chunks;
  const std::string url = app.url(chunks);
  const std::string auth = "Authorization: Bearer " + bench::kTokenText;
  CURL* handle = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, count_body);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);

  std::int64_t peak_growth = 0;
  std::int64_t baseline_max = 0;
  std::optional<std::string> failed = download(handle, size);
  for (auto _ : state) {
    if (failed) break;
    state.PauseTiming();
    malloc_trim(0);
    const std::int64_t before = resident_bytes();
    std::atomic<std::int64_t> peak{before};
    std::atomic<bool> done{false};
    std::thread sampler([&] {
      while (!done.load()) {
        const std::int64_t now = resident_bytes();
        std::int64_t seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    state.ResumeTiming();
    failed = download(handle, size);
    state.PauseTiming();
    done = true;
    sampler.join();
    peak_growth = std::max(peak_growth, peak.load() - before);
    baseline_max = std::max(baseline_max, before);
    state.ResumeTiming();
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(handle);
  if (failed) return state.SkipWithError(failed->c_str());
  constexpr double mib = 1024.0 * 1024.0;
  state.SetBytesProcessed(state.iterations() * size);
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak_growth) / mib;
  state.counters["rss_before_MiB"] = static_cast<double>(baseline_max) / mib;
}
BENCHMARK(BM_DiagnosticsDownload)
    ->ArgName("chunks")
    ->Arg(16)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
