/*
 * Answers the catalog's GET routes from the tenant's database transaction and, for WebAssembly
 * modules, from the blob store. Handlers that take a kind and version first call
 * resolve_catalog_bundle, which returns the chosen bundle together with the open transaction, so
 * that their further reads run in it. Each handler commits before it builds its final answer, and
 * passes any failure on as an unexpected ApiError. The bundle list instead joins three query
 * results in memory. catalog_routes ties the handlers to their paths, descriptions and parameter
 * extractors.
 */
#include "td-api/mgmt/catalog/routes.hpp"

#include <array>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/json/serialize.hpp>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/mgmt/common/outside_work.hpp"
#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/conditional.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/mgmt/catalog/descriptions.hpp"
#include "td-api/mgmt/catalog/records.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-bundle/normalize.hpp"
#include "td-core/encoding.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/hash.hpp"
#include "td-core/json_write.hpp"
#include "td-render/reconcile/flags.hpp"
#include "td-store/catalog.hpp"

namespace td::api::mgmt::catalog {

namespace {

namespace json = boost::json;
using auth::TenantAuth;
using common::HandlerAnswer;

// 31536000 seconds are 365 days; "immutable" tells a cache not to revalidate the module while it
// is fresh. Sent with a 304 as well as with a 200.
constexpr std::string_view WASM_CACHE_CONTROL = "public, max-age=31536000, immutable";

http::Response json_answer(const json::value& value) {
  return http::json_response(200, core::to_json_text(value));
}

ApiError bundle_not_found() { return make_not_found_error("catalog bundle"); }

// Holds the still open transaction beside the bundle read in it. The caller goes on reading
// through tx and has to commit it.
struct ResolvedBundle {
  store::Tx tx;
  store::CatalogBundleRecord bundle;
};

// The bundle that serves the kind and version of a request path: the one
// stored under exactly that version text, else the one the version choice
// names (an older bundle serves too, and the highest one serves a version
// that does not read).
td::Result<ResolvedBundle, ApiError> resolve_catalog_bundle(TenantAuth& auth,
                                                            std::string_view kind_text,
                                                            std::string_view version) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // A kind text that names no enum value gets the same 404 as a kind without a matching bundle.
  auto kind = core::enum_from_text<core::AgentKind>(kind_text);
  if (!kind) return std::unexpected(bundle_not_found());
  auto exact = db(store::select_catalog_bundle_by_version(*tx, *kind, version));
  if (!exact) return std::unexpected(std::move(exact.error()));
  // The outer value is the query's success, the inner one whether a row was found. An exact hit
  // skips the version choice altogether.
  if (*exact) return ResolvedBundle{std::move(*tx), std::move(**exact)};
  auto candidates = db(store::select_catalog_bundle_by_agent_kind(*tx, *kind));
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  // Built in the order of candidates, because choice->index is used below to index candidates
  // again.
  std::vector<std::string> versions;
  versions.reserve(candidates->size());
  for (const auto& c : *candidates) versions.push_back(c.version);
  // With 1.40 as the sole bundle, 1.40.3 and 1.41.0 both choose it, while 1.39.0 lies below it and
  // chooses nothing.
  auto choice = render::match_bundle_version(versions, version);
  if (!choice) return std::unexpected(bundle_not_found());
  // The candidate supplies the id, and the full record is then loaded by it.
  auto chosen = db(store::select_catalog_bundle(*tx, (*candidates)[choice->index].id));
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  if (!*chosen) return std::unexpected(bundle_not_found());
  return ResolvedBundle{std::move(*tx), std::move(**chosen)};
}

// Reads bundles, plugin counts and agent counts in one transaction, commits, then joins them by
// bundle id and by kind and version.
HandlerAnswer list_catalog_bundles(TenantAuth& auth) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto bundles = db(store::list_catalog_bundles(*tx));
  if (!bundles) return std::unexpected(std::move(bundles.error()));
  auto plugin_counts = db(store::count_plugin_schemas(*tx));
  if (!plugin_counts) return std::unexpected(std::move(plugin_counts.error()));
  // Passing the caller's tenant id keeps the counts to its own agents, although the bundles are
  // shared by all tenants.
  auto agent_counts = db(store::count_agents_by_version(*tx, auth.tenant_id()));
  if (!agent_counts) return std::unexpected(std::move(agent_counts.error()));
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));

  std::unordered_map<std::string, std::int64_t> plugins;
  for (const auto& [id, n] : *plugin_counts) plugins[id.to_string()] = n;
  // Per kind, its bundles in the list's order.
  std::unordered_map<std::string, std::vector<const store::CatalogBundleRecord*>> by_kind;
  // The pointers refer to elements of *bundles, so that list must not be changed or moved while
  // by_kind is in use.
  for (const auto& bundle : *bundles)
    by_kind[std::string(core::enum_text(bundle.agent_kind))].push_back(&bundle);
  std::unordered_map<std::string, std::int64_t> agents;
  for (const auto& group : *agent_counts) {
    auto kind = by_kind.find(group.kind);
    // Agents of a kind without bundles have no record to be counted on.
    if (kind == by_kind.end()) continue;
    const store::CatalogBundleRecord* on = nullptr;
    std::vector<std::string> versions;
    for (const auto* bundle : kind->second) {
      // The first bundle with the very same text wins. The loop still runs to its end, so that
      // versions stays aligned with kind->second for the index below.
      if (bundle->version == group.version && on == nullptr) on = bundle;
      versions.push_back(bundle->version);
    }
    if (on == nullptr) {
      auto choice = render::match_bundle_version(versions, group.version);
      // Stricter than resolve_catalog_bundle: a mere fallback is not counted. With 0.40 as the
      // newest bundle, agents on 0.40.7 count towards it, but agents on 0.41.0 count nowhere.
      if (choice && choice->exact) on = kind->second[choice->index];
    }
    // Adds rather than assigns, since several reported versions, such as 0.40.1 and 0.40.7, can
    // land on one bundle.
    if (on != nullptr) agents[on->id.to_string()] += group.count;
  }

  json::array items;
  for (const auto& bundle : *bundles) {
    const std::string id = bundle.id.to_string();
    auto p = plugins.find(id);
    auto a = agents.find(id);
    // A bundle missing from either map has no plugins or no agents, and shows 0.
    items.emplace_back(make_catalog_bundle_record(bundle, p == plugins.end() ? 0 : p->second,
                                                  a == agents.end() ? 0 : a->second));
  }
  return json_answer(items_envelope(std::move(items)));
}

HandlerAnswer list_catalog_plugins(TenantAuth& auth, std::string_view kind,
                                   std::string_view version, const PluginListQuery& query) {
  auto resolved = resolve_catalog_bundle(auth, kind, version);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto rows = db(store::list_plugin_schemas(resolved->tx, resolved->bundle.id));
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (auto done = db(resolved->tx.commit()); !done) return std::unexpected(std::move(done.error()));
  // Section and search text are applied here to the bundle's full row list, not in the query.
  return json_answer(items_envelope(list_plugin_summaries(*rows, query)));
}

HandlerAnswer get_catalog_plugin(TenantAuth& auth, std::string_view kind_text,
                                 std::string_view version, std::string_view section,
                                 std::string_view plugin) {
  auto resolved = resolve_catalog_bundle(auth, kind_text, version);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  store::Tx& tx = resolved->tx;
  auto row = db(store::select_plugin_schema(tx, resolved->bundle.id, section, plugin));
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(make_not_found_error("plugin"));
  // A stored form is used as it is; otherwise one is derived from the schema on each request. The
  // derivation has to precede the commit, because it may read another row.
  json::value ui_schema;
  if ((*row)->ui_schema) {
    ui_schema = *(*row)->ui_schema;
  } else if (auto kind = core::enum_from_text<core::AgentKind>(kind_text)) {
    std::optional<json::value> definitions;
    // For Vector, the schema in the row "definitions"/"all" is handed to the normalizer as well. A
    // bundle without that row passes a null pointer and still gets an answer.
    if (*kind == core::AgentKind::vector) {
      auto shared = db(store::select_plugin_schema(tx, resolved->bundle.id, "definitions", "all"));
      if (!shared) return std::unexpected(std::move(shared.error()));
      if (*shared) definitions = std::move((*shared)->schema);
    }
    ui_schema = bundle::normalize_plugin_schema(*kind, section, plugin, (*row)->schema,
                                                definitions ? &*definitions : nullptr);
  }
  if (auto done = db(tx.commit()); !done) return std::unexpected(std::move(done.error()));
  return json_answer(plugin_detail(**row, ui_schema));
}

// Compares the raw path texts, letter case included. Since get_catalog_wasm checks this first, no
// other module name reaches the blob key.
bool module_allowed(std::string_view kind, std::string_view module) {
  if (kind == "vector") return module == "vrl";
  if (kind == "telegraf") return module == "parsers" || module == "parsers-parquet";
  return false;
}

HandlerAnswer get_catalog_wasm(TenantAuth& auth, std::string_view kind, std::string_view version,
                               std::string_view module, const http::Headers& headers) {
  // Runs before the bundle lookup, so a disallowed pair answers "wasm module" even when no bundle
  // exists for the kind.
  if (!module_allowed(kind, module)) return std::unexpected(make_not_found_error("wasm module"));
  auto resolved = resolve_catalog_bundle(auth, kind, version);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  if (auto done = db(resolved->tx.commit()); !done) return std::unexpected(std::move(done.error()));
  if (!auth.state->blobs) return std::unexpected(make_not_found_error("wasm module"));
  // Keyed by the hash of the resolved bundle, so a request for 0.40.2 that is served by bundle
  // 0.40 reads that bundle's object.
  const std::string key =
      fmt::format("catalog/{}/wasm/{}", core::hex_encode(resolved->bundle.bundle_hash), module);
  auto bytes = auth.state->blobs->get(key);
  // A failing store is an internal error, while an object that is not there is a 404.
  if (!bytes) return std::unexpected(make_internal_error(bytes.error()));
  if (!*bytes) return std::unexpected(make_not_found_error("wasm module"));
  // Computed from the bytes, so a conditional request still reads the whole object from the store
  // and spares just the transfer to the client.
  const std::string etag = common::content_etag(**bytes);
  http::Response response;
  if (common::if_none_match_matches(headers, etag)) {
    response.status = 304;
    response.headers.set("etag", etag);
    response.headers.set("cache-control", std::string(WASM_CACHE_CONTROL));
    return response;
  }
  response.status = 200;
  response.headers.set("content-type", "application/wasm");
  response.headers.set("etag", etag);
  response.headers.set("cache-control", std::string(WASM_CACHE_CONTROL));
  response.body = std::move(**bytes);
  return response;
}

}  // namespace

// The extractors in each template list must follow the order of the handler's parameters after
// auth. A query that PluginListQuery refuses is answered with 400 before the bundle is looked up.
http::Router catalog_routes(std::shared_ptr<state::AppState> state) {
  http::Router router;
  router.route("GET", "/api/v1/catalog/bundles", describe_list_catalog_bundles_operation(),
               "catalog", collect_list_catalog_bundles_schemas,
               tenant_work<>(state, list_catalog_bundles));
  router.route("GET", "/api/v1/catalog/{kind}/{version}/plugins",
               describe_list_catalog_plugins_operation(), "catalog",
               collect_list_catalog_plugins_schemas,
               tenant_work<PathParam<"kind">, PathParam<"version">, QueryParams<PluginListQuery>>(
                   state, list_catalog_plugins));
  router.route("GET", "/api/v1/catalog/{kind}/{version}/plugins/{section}/{plugin}",
               describe_get_catalog_plugin_operation(), "catalog",
               collect_get_catalog_plugin_schemas,
               tenant_work<PathParam<"kind">, PathParam<"version">, PathParam<"section">,
                           PathParam<"plugin">>(state, get_catalog_plugin));
  router.route(
      "GET", "/api/v1/catalog/{kind}/{version}/wasm/{module}",
      describe_get_catalog_wasm_operation(), "catalog", collect_get_catalog_wasm_schemas,
      // The module is read from object storage after the transaction.
      outside_work<PathParam<"kind">, PathParam<"version">, PathParam<"module">, RequestHeaders>(
          auth::tenant_context_step(state), get_catalog_wasm));
  return router;
}

}  // namespace td::api::mgmt::catalog
