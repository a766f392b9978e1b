// The connector's cached state: encoding (JSON, then one zstd frame) and
// decoding of a state with P pods and P/10 rendered configurations of
// 20 KiB, for P = 100 and 1,000; and taking a snapshot of the cache, empty
// and holding the 1,000-pod state.
//
// Goals: the 1,000 case of encode and of decode at most 12 times its 100
// case; a snapshot of the 1,000-pod state at most 2 times that of an empty
// cache (a snapshot never copies the state).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "td-connector/cache.hpp"
#include "td-connector/kube.hpp"
#include "td-core/encoding.hpp"
#include "td-core/uuid.hpp"
#include "testing/fake_kube.hpp"

namespace {

using td::connector::State;

// A configuration of about 20 KiB that reads like a rendered one: the
// same shape with its own names and numbers, so it compresses as real
// configurations do rather than as repeated bytes.
std::string rendered_config(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; text.size() < 20 * 1024; ++i) {
    text += "[sources.file_" + std::to_string(n) + "_" + std::to_string(i) + "]\n";
    text += "type = \"file\"\ninclude = [\"/var/log/app-" + std::to_string(n * 131 + i) +
            "/*.log\"]\nread_from = \"end\"\n\n";
    text += "[sinks.out_" + std::to_string(i) + "]\ntype = \"http\"\ninputs = [\"file_" +
            std::to_string(n) + "_" + std::to_string(i) + "\"]\nuri = \"https://ingest-" +
            std::to_string((n + i) % 17) + ".example.net:" + std::to_string(9000 + i) + "/v1\"\n\n";
  }
  return text;
}

State state_of(std::size_t pods) {
  State s;
  s.credential = "tdc_" + std::string(43, 'x');
  s.connector_id = td::core::Uuid::v7();
  s.poll_interval = 30;
  const std::size_t configs = pods / 10;
  for (std::size_t c = 0; c < configs; ++c) s.configs["h" + std::to_string(c)] = rendered_config(c);
  for (std::size_t p = 0; p < pods; ++p) {
    const std::string workload = "edge-" + std::to_string(p % 20);
    s.workloads.insert(workload);
    const auto instance = td::core::Uuid::v7();
    s.pods[workload + "-" + std::to_string(p)] = {
        instance, td::connector::pod_token_hash("token-" + std::to_string(p)),
        "uid-" + std::to_string(p), workload};
    s.served[instance] = "h" + std::to_string(p % configs);
  }
  return s;
}

void BM_EncodeState(benchmark::State& state) {
  const State s = state_of(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto encoded = td::connector::encode_state(s);
    if (!encoded) {
      state.SkipWithError(encoded.error().message.c_str());
      return;
    }
    bytes = encoded->size();
    benchmark::DoNotOptimize(*encoded);
  }
  state.counters["compressed_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeState)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_DecodeState(benchmark::State& state) {
  const auto encoded =
      td::connector::encode_state(state_of(static_cast<std::size_t>(state.range(0))));
  if (!encoded) {
    state.SkipWithError(encoded.error().message.c_str());
    return;
  }
  for (auto _ : state) {
    auto decoded = td::connector::decode_state(*encoded);
    if (!decoded) {
      state.SkipWithError(decoded.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(*decoded);
  }
}
BENCHMARK(BM_DecodeState)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// The cache is filled as the connector fills it: read back from its
// Secret on the stand-in API server.
void BM_Snapshot(benchmark::State& state) {
  const std::size_t pods = static_cast<std::size_t>(state.range(0));
  td::testing::FakeKube kube;
  const auto dir =
      std::filesystem::temp_directory_path() / ("td-bench-connector-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  kube.write_service_account(dir.string(), "obs");
  const std::map<std::string, std::string> env = {
      {"KUBERNETES_SERVICE_HOST", "127.0.0.1"},
      {"KUBERNETES_SERVICE_PORT", std::to_string(kube.port())}};
  auto client = td::connector::KubeClient::from_directory(
      [&env](std::string_view name) -> std::optional<std::string> {
        auto it = env.find(std::string(name));
        if (it == env.end()) return std::nullopt;
        return it->second;
      },
      dir.string());
  // The client reads its token file on every request.
  struct RemoveDir {
    std::filesystem::path dir;
    ~RemoveDir() { std::filesystem::remove_all(dir); }
  } remove_dir{dir};
  if (!client) {
    state.SkipWithError("no client of the stand-in API server");
    return;
  }
  td::connector::StateCache cache("taldrin-connector-cache");
  if (pods > 0) {
    auto encoded = td::connector::encode_state(state_of(pods));
    if (!encoded) {
      state.SkipWithError(encoded.error().message.c_str());
      return;
    }
    boost::json::object secret{
        {"apiVersion", "v1"},
        {"kind", "Secret"},
        {"metadata", {{"name", "taldrin-connector-cache"}, {"namespace", "obs"}}},
        {"data", {{"state", td::core::base64_encode(*encoded)}}}};
    kube.put_object("/api/v1/namespaces/obs/secrets/taldrin-connector-cache", secret);
    if (auto loaded = cache.reload(**client); !loaded) {
      state.SkipWithError(td::connector::error_text(loaded.error()).c_str());
      return;
    }
    if (cache.snapshot()->pods.size() != pods) {
      state.SkipWithError("the cache did not load the stored state");
      return;
    }
  }
  for (auto _ : state) benchmark::DoNotOptimize(cache.snapshot());
}
BENCHMARK(BM_Snapshot)->Arg(0)->Arg(1000);

}  // namespace
