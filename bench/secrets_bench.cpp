// Sealing and opening secret values with a tenant data key found in the key
// manager's cache: the work of seal_tenant_value / open_tenant_value apart
// from their one database statement (cache lookup under the shared lock,
// associated data, AES-256-GCM with a fresh nonce).
//
//   build/bench/bench_secrets

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "td-secrets/aead.hpp"
#include "td-secrets/key_manager.hpp"
#include "td-secrets/sealed.hpp"

namespace {

using namespace td::secrets;

const td::core::Uuid tenant = *td::core::Uuid::parse("0190c0de-0000-7000-8000-00000000000a");

KeyManager& manager() {
  static KeyManager* keys = [] {
    auto* k = new KeyManager(std::nullopt, nullptr);
    // Other tenants' keys too, so the lookup is not in a one-entry map.
    for (int t = 0; t < 1000; ++t) {
      td::core::Uuid id = td::core::Uuid::v7();
      k->cache_data_key(id, 1, std::make_shared<const KeyBytes>(random_key()));
    }
    k->cache_data_key(tenant, 1, std::make_shared<const KeyBytes>(random_key()));
    return k;
  }();
  return *keys;
}

void BM_SealCachedKey(benchmark::State& state) {
  KeyManager& keys = manager();
  const std::string value(static_cast<std::size_t>(state.range(0)), 'v');
  const std::string owner = "secret/db_password/17";
  for (auto _ : state) {
    DataKey key = keys.cached_data_key(tenant, 1);
    auto sealed = seal_aead(*key, build_sealed_value_aad(tenant, owner), as_bytes(value));
    benchmark::DoNotOptimize(sealed);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SealCachedKey)->Arg(32)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_SealCachedKey)->Arg(32)->Threads(8)->UseRealTime();

void BM_OpenCachedKey(benchmark::State& state) {
  KeyManager& keys = manager();
  const std::string value(static_cast<std::size_t>(state.range(0)), 'v');
  const std::string owner = "secret/db_password/17";
  const auto sealed = seal_aead(*keys.cached_data_key(tenant, 1),
                                build_sealed_value_aad(tenant, owner), as_bytes(value));
  std::int64_t failures = 0;
  for (auto _ : state) {
    DataKey key = keys.cached_data_key(tenant, 1);
    auto plain =
        open_aead(*key, build_sealed_value_aad(tenant, owner), sealed.nonce, sealed.ciphertext);
    if (!plain) ++failures;
    benchmark::DoNotOptimize(plain);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_OpenCachedKey)->Arg(32)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_OpenCachedKey)->Arg(32)->Threads(8)->UseRealTime();

}  // namespace
