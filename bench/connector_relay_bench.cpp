// The relay's configuration path for a pod the connector knows: finding
// the pod by its relay token, then serving the configuration the server
// answered (a canned answer of a stand-in) when the cache already holds it
// for the instance, with a state of 1 pod and of 1,000 pods with 1,000
// configurations of 20 KiB.
//
// Goal: the 1,000-pod case at most 2 times the 1-pod case (the lookup and
// the cache test do not grow with the state).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "td-connector/cache.hpp"
#include "td-connector/relay.hpp"
#include "td-connector/service.hpp"
#include "td-connector/upstream.hpp"
#include "td-core/encoding.hpp"
#include "td-core/hash.hpp"
#include "testing/fake_http.hpp"
#include "testing/fake_kube.hpp"

namespace {

using td::connector::State;

// Appends blocks until the text reaches 20,480 bytes, so it ends past that by less than one block.
// `n` is part of the names and paths, which makes each pod's text, and so its hash, different.
std::string rendered_config(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; text.size() < 20 * 1024; ++i) {
    text += "[sources.file_" + std::to_string(n) + "_" + std::to_string(i) + "]\n";
    text += "type = \"file\"\ninclude = [\"/var/log/app-" + std::to_string(n * 131 + i) +
            "/*.log\"]\n\n[sinks.hb]\ntype = \"http\"\nauth.token = \"@{taldrin/token}\"\n\n";
  }
  return text;
}

void BM_ServeCachedConfig(benchmark::State& state) {
  const std::size_t pods = static_cast<std::size_t>(state.range(0));
  td::testing::FakeKube kube;
  // The process id keeps two runs at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("td-bench-relay-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Removes the directory on every return, including the early ones after SkipWithError.
  struct RemoveDir {
    std::filesystem::path dir;
    ~RemoveDir() { std::filesystem::remove_all(dir); }
  } remove_dir{dir};
  // Has to come before from_directory(), which is given this directory to build the client from.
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
  if (!client) {
    state.SkipWithError("no client of the stand-in API server");
    return;
  }

  State s;
  s.credential = "tdc_bench";
  std::string first_token;
  std::string first_config;
  for (std::size_t p = 0; p < pods; ++p) {
    const std::string config = rendered_config(p);
    const std::string key = td::core::sha256_hex(config);
    const std::string token = "tdp_bench" + std::to_string(p);
    const auto instance = td::core::Uuid::v7();
    // A pod is tied to its text in three steps: the pod entry holds the instance and the token's
    // hash, `served` maps the instance to a key, and `configs` maps that key, the text's SHA-256,
    // to the text.
    s.pods["vec-" + std::to_string(p)] = {instance, td::connector::pod_token_hash(token),
                                          "uid-" + std::to_string(p), "vec"};
    s.served[instance] = key;
    s.configs[key] = config;
    // Picks the pod to ask for: number 500 of 1,000, or number 0 when there is one. Its clear
    // token is kept because the state holds only the hash.
    if (p == pods / 2 || pods == 1) {
      first_token = token;
      first_config = config;
    }
  }
  auto encoded = td::connector::encode_state(s);
  if (!encoded) {
    state.SkipWithError(encoded.error().message.c_str());
    return;
  }
  // The name in this path has to equal `settings.cache_secret` below, and the state is base64
  // because that is how Kubernetes carries Secret data.
  kube.put_object("/api/v1/namespaces/obs/secrets/taldrin-connector-cache",
                  boost::json::object{{"apiVersion", "v1"},
                                      {"kind", "Secret"},
                                      {"metadata", {{"name", "taldrin-connector-cache"}}},
                                      {"data", {{"state", td::core::base64_encode(*encoded)}}}});

  td::testing::FakeHttpServer server;
  // The answer is byte for byte the text stored for the chosen pod. Any other text would not be in
  // the cache, and the run would no longer measure a hit.
  server.set_answers({{200, first_config, {{"Content-Type", "application/toml"}}}});
  auto upstream = td::connector::build_upstream_client(server.url(), std::nullopt, std::nullopt);
  if (!upstream) {
    state.SkipWithError("no upstream client");
    return;
  }
  (*upstream)->set_credential("tdc_bench");
  td::connector::ConnectorSettings settings;
  settings.cache_secret = "taldrin-connector-cache";
  settings.connector_url = "http://relay:8080";
  td::connector::ConnectorContext context(settings, *client, *upstream);
  // Loads the cache before the loop, so that decoding the state, which grows with the number of
  // pods, stays out of the timing.
  if (auto loaded = context.cache.reload(**client); !loaded) {
    state.SkipWithError(td::connector::error_text(loaded.error()).c_str());
    return;
  }
  const td::connector::RelayHeaders headers{{"authorization", "Bearer " + first_token}};
  // Writes are counted before the loop and compared after it: a changed count means that some
  // request was not a pure cache hit, and the run is reported as an error.
  const auto writes = kube.count("PUT", "/api/v1/namespaces/obs/secrets/taldrin-connector-cache");
  for (auto _ : state) {
    auto answer = td::connector::serve_pod_config(context, headers);
    if (answer.status != 200) {
      state.SkipWithError(answer.body.c_str());
      return;
    }
    benchmark::DoNotOptimize(answer);
  }
  if (kube.count("PUT", "/api/v1/namespaces/obs/secrets/taldrin-connector-cache") != writes)
    state.SkipWithError("a cache hit wrote the Secret");
}
BENCHMARK(BM_ServeCachedConfig)->Arg(1)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
