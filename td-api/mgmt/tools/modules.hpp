#pragma once
// What the VRL trial and the Telegraf parse share: the catalog bundle for
// the caller's agent version, the module's object key, the module bytes
// through a small per-process cache, the per-process WebAssembly host, the
// run permits and the mapping of the host's failures to answers.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/error.hpp"
#include "td-api/permits.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-store/pg/db.hpp"
#include "td-wasm/host.hpp"

namespace td::api::mgmt::tools {

// How long a tool request waits for a run permit.
inline constexpr std::chrono::seconds PERMIT_WAIT{10};
// Catalog modules kept in memory.
inline constexpr std::size_t TOOL_MODULE_CACHE = 4;

struct ChosenBundle {
  store::Bytes bundle_hash;
  boost::json::value contents;
};

// The bundle of the kind for the version (exact, the minor line, else the
// nearest older one; the newest when the version does not read), read in a
// tenant transaction that is committed before the answer. None:
// 404 not_found with `not_found_detail`.
td::Result<ChosenBundle, ApiError> choose_catalog_bundle(auth::TenantAuth& auth,
                                                         core::AgentKind kind,
                                                         std::string_view version,
                                                         std::string_view not_found_detail);

// "catalog/{hash}/wasm/{module}".
std::string catalog_module_key(const store::Bytes& bundle_hash, std::string_view module);

// The tools' host, made on first use (500 when it cannot be made; the next
// request tries again).
td::Result<std::shared_ptr<wasm::WasmHost>, ApiError> get_tools_wasm_host(state::AppState& state);

// The module bytes under the key, from the cache or the blob store
// (404 "parser module not found" without a store or object). Blocking.
td::Result<std::shared_ptr<const std::string>, ApiError> fetch_catalog_module(
    state::AppState& state, const std::string& key);

// A run permit, waiting up to PERMIT_WAIT; none: 503 overloaded.
boost::asio::awaitable<td::Result<Permits::Permit, ApiError>> take_run_permit(Permits& permits,
                                                                              const WorkFlow& flow,
                                                                              std::chrono::steady_clock::duration wait = PERMIT_WAIT);

// A failed run as the answer: the request's or the module's refusal is
// 422 with `rejected_code` and the bare message; anything else is logged
// and 500.
ApiError run_failure_answer(const wasm::WasmError& error, std::string_view rejected_code);

}  // namespace td::api::mgmt::tools
