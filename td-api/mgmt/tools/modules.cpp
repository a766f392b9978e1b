/*
 * Carries a tool request from an agent version to runnable module bytes: a bundle is chosen in the
 * database, its hash and a module name form an object key, and the key is looked up in a small
 * cache before the blob store. The WebAssembly host and the cache live in the application state
 * and are shared by concurrent requests under `tool_lock`, which is released during slow work.
 */
#include "td-api/mgmt/tools/modules.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "td-api/auth/tenant_tx.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-core/encoding.hpp"
#include "td-render/reconcile/flags.hpp"
#include "td-store/catalog.hpp"

namespace td::api::mgmt::tools {

namespace asio = boost::asio;

td::Result<ChosenBundle, ApiError> choose_catalog_bundle(auth::TenantAuth& auth,
                                                         core::AgentKind kind,
                                                         std::string_view version,
                                                         std::string_view not_found_detail) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto candidates = db(store::select_catalog_bundle_by_agent_kind(*tx, kind));
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  std::vector<std::string> versions;
  // Filled in the order of `candidates`, so the index the match returns is valid for both lists.
  // The contents are then read for the chosen bundle alone.
  versions.reserve(candidates->size());
  for (const auto& c : *candidates) versions.push_back(c.version);
  auto choice = render::match_bundle_version(versions, version);
  if (!choice) return std::unexpected(make_api_error(404, "not_found", not_found_detail));
  auto chosen = db(store::select_catalog_bundle_by_id(*tx, (*candidates)[choice->index].id));
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  // An id that yields no row is answered like a version without a match.
  if (!*chosen) return std::unexpected(make_api_error(404, "not_found", not_found_detail));
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  return ChosenBundle{std::move((*chosen)->first), std::move((*chosen)->second)};
}

// The hash is part of the key, so another bundle's module gets another key and a cached entry need
// not be refreshed. Hash bytes 0x12 0x34 and module `parsers` give `catalog/1234/wasm/parsers`.
std::string catalog_module_key(const store::Bytes& bundle_hash, std::string_view module) {
  return fmt::format("catalog/{}/wasm/{}", core::hex_encode(bundle_hash), module);
}

td::Result<std::shared_ptr<wasm::WasmHost>, ApiError> get_tools_wasm_host(state::AppState& state) {
  {
    std::lock_guard guard(state.tool_lock);
    if (state.tool_wasm_host) return state.tool_wasm_host;
  }
  // Made without the lock so that other requests are not held up meanwhile.
  auto made = wasm::WasmHost::create(
      wasm::server_host_config(state.config.database.data_dir / "wasm"));
  if (!made) return std::unexpected(make_internal_error(made.error().debug()));
  std::lock_guard guard(state.tool_lock);
  // When two requests made one at once, the first to get here wins.
  if (!state.tool_wasm_host) state.tool_wasm_host = std::move(*made);
  return state.tool_wasm_host;
}

td::Result<std::shared_ptr<const std::string>, ApiError> fetch_catalog_module(
    state::AppState& state, const std::string& key) {
  {
    std::lock_guard guard(state.tool_lock);
    for (const auto& [k, bytes] : state.tool_modules)
      if (k == key) return bytes;
  }
  auto not_found = [] { return make_api_error(404, "not_found", "parser module not found"); };
  if (!state.blobs) return std::unexpected(not_found());
  auto fetched = state.blobs->get(key);
  if (!fetched) return std::unexpected(make_internal_error(fetched.error()));
  if (!*fetched) return std::unexpected(not_found());
  auto bytes = std::make_shared<const std::string>(std::move(**fetched));
  std::lock_guard guard(state.tool_lock);
  // Another request may have fetched the same key while the lock was free; removing its entry
  // keeps one per key.
  std::erase_if(state.tool_modules, [&](const auto& entry) { return entry.first == key; });
  // Drops the entry added first, not the one least used: with A, B, C and D cached, E pushes out A
  // even if A was just read. Callers still holding A's bytes keep them through the shared pointer.
  if (state.tool_modules.size() >= TOOL_MODULE_CACHE)
    state.tool_modules.erase(state.tool_modules.begin());
  state.tool_modules.emplace_back(key, bytes);
  return bytes;
}

// Takes `permits` and `flow` by reference, so both have to outlive the wait.
asio::awaitable<td::Result<Permits::Permit, ApiError>> take_run_permit(
    Permits& permits, const WorkFlow& flow, std::chrono::steady_clock::duration wait) {
  auto permit = co_await acquire_permit(permits, flow, wait);
  if (!permit) co_return std::unexpected(make_overloaded_error());
  co_return std::move(*permit);
}

ApiError run_failure_answer(const wasm::WasmError& error, std::string_view rejected_code) {
  using K = wasm::WasmErrorKind;
  if (error.kind == K::InvalidRequest || error.kind == K::Rejected)
    return make_api_error(422, rejected_code, error.message);
  return make_internal_error(error.debug());
}

}  // namespace td::api::mgmt::tools
