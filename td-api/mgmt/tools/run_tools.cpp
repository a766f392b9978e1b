// The VRL trial and the Telegraf parse: the catalog module of the caller's
// agent version run over the caller's data.

#include <utility>

#include <boost/json/value.hpp>

#include "td-api/mgmt/common/outside_work.hpp"
#include "td-api/mgmt/tools/handlers.hpp"
#include "td-api/mgmt/tools/modules.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/record/core.hpp"

namespace td::api::mgmt::tools {

namespace asio = boost::asio;
using common::HandlerAnswer;

namespace {

// Shared ownership of both parts keeps them alive for the whole run, even if the module cache
// drops these bytes meanwhile to make room for another module.
struct ReadyModule {
  std::shared_ptr<wasm::WasmHost> host;
  std::shared_ptr<const std::string> bytes;
};

// Bundle, module name, host and bytes; the module may come from object
// storage, so this waits on an outside-call thread.
template <class PickModule>
asio::awaitable<td::Result<ReadyModule, ApiError>> ready_module(
    auth::TenantAuth& auth, core::AgentKind kind, std::string_view version,
    std::string_view bundle_missing, PickModule pick) {
  auto& state = *auth.state;
  // The lambda refers to the parameters and to the handler's body through version. That holds
  // because the coroutines stay suspended until it is done. The first failing step ends the work
  // with its own answer, and the host is obtained before the bytes, so no module is read that
  // could not be run.
  co_return co_await outside(auth, [&]() -> td::Result<ReadyModule, ApiError> {
        auto bundle = choose_catalog_bundle(auth, kind, version, bundle_missing);
        if (!bundle) return std::unexpected(std::move(bundle.error()));
        auto name = pick(bundle->contents);
        if (!name) return std::unexpected(std::move(name.error()));
        auto host = get_tools_wasm_host(state);
        if (!host) return std::unexpected(std::move(host.error()));
        auto bytes = fetch_catalog_module(state, catalog_module_key(bundle->bundle_hash, *name));
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        return ReadyModule{std::move(*host), std::move(*bytes)};
      });
}

// Null stands for a missing list and for one of the wrong type, so callers treat both alike. The
// pointer leads into contents and is valid no longer than that.
const boost::json::array* wasm_modules(const boost::json::value& contents) {
  const auto* object = contents.if_object();
  const auto* modules = object ? object->if_contains("wasm_modules") : nullptr;
  return modules ? modules->if_array() : nullptr;
}

}  // namespace

// The first entry whose parsers list holds the parser decides. With a listing json and b listing
// it too, the answer is a. Without any match it is parsers.
std::string telegraf_module_name(const boost::json::value& contents, std::string_view parser) {
  if (const auto* modules = wasm_modules(contents)) {
    for (const auto& entry : *modules) {
      const auto* object = entry.if_object();
      const auto* parsers = object ? object->if_contains("parsers") : nullptr;
      const auto* list = parsers ? parsers->if_array() : nullptr;
      // Entries that are no object, or have no list of parsers, are passed over and do not end the
      // search.
      if (list == nullptr) continue;
      bool serves = false;
      for (const auto& p : *list)
        if (p.is_string() && p.get_string() == parser) serves = true;
      if (!serves) continue;
      const auto* name = object->if_contains("name");
      if (name != nullptr && name->is_string()) return std::string(name->get_string());
      // The matching entry has no usable name. The default is returned here instead of searching
      // on, so a later entry cannot take its place.
      return "parsers";
    }
  }
  return "parsers";
}

// GCC 12 mistakes the coroutine frames' sized delete for a mismatched one
// in the two handlers below (a known false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

asio::awaitable<HandlerAnswer> vector_vrl(auth::TenantAuth auth, api::VectorVrlRequest body) {
  // The body is taken apart only after this await, since the version is read from it on another
  // thread.
  auto ready = co_await ready_module(
      auth, core::AgentKind::vector, body.vector_version,
      "catalog bundle for this Vector version not found",
      [](const boost::json::value& contents) -> td::Result<std::string, ApiError> {
        if (const auto* modules = wasm_modules(contents)) {
          for (const auto& entry : *modules) {
            const auto* object = entry.if_object();
            const auto* name = object ? object->if_contains("name") : nullptr;
            if (name != nullptr && name->is_string() && name->get_string() == "vrl")
              return std::string("vrl");
          }
        }
        return std::unexpected(make_api_error(
            404, "not_found", "VRL module in the catalog bundle for this Vector version not found"));
      });
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  const WorkFlow flow = caller_flow(auth);
  // Taken after the module is at hand, so that waiting for object storage does not use up a run.
  // The permit lives until the handler returns and so covers the whole run.
  auto permit = co_await take_run_permit(auth.state->tool_permits, flow);
  if (!permit) co_return std::unexpected(std::move(permit.error()));
  api::VrlModuleRequest request;
  request.abi = wasm::ABI_VERSION;
  request.program = std::move(body.program);
  request.events = std::move(body.events);
  request.default_time = std::move(body.default_time);
  request.timezone = std::move(body.timezone);
  request.enrichment_tables = std::move(body.enrichment_tables);
  // Runs on the blocking pool to keep the event loop free. Capturing by reference works because
  // this frame, with ready, request and permit, stays in place until the run is over.
  auto result = co_await state::run_blocking(*auth.state->blocking, [&] {
    return ready->host->run_vrl(*ready->bytes, std::move(request));
  });
  // The code given here is for a run refused because of the caller's input; a failure on the
  // server's side, such as a trap, answers 500 instead.
  if (!result) co_return std::unexpected(run_failure_answer(result.error(), "vrl.rejected"));
  co_return http::json_response(200, core::to_json(*result));
}

asio::awaitable<HandlerAnswer> telegraf_parse(auth::TenantAuth auth,
                                              api::TelegrafParseRequest body) {
  auto ready = co_await ready_module(
      auth, core::AgentKind::telegraf, body.telegraf_version,
      "catalog bundle for this Telegraf version not found",
      [&](const boost::json::value& contents) -> td::Result<std::string, ApiError> {
        // Has no error of its own: a parser that the manifest does not list goes to the default
        // module. The lambda reads body.parser, which is therefore moved from only further down.
        return telegraf_module_name(contents, body.parser);
      });
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  const WorkFlow flow = caller_flow(auth);
  auto permit = co_await take_run_permit(auth.state->tool_permits, flow);
  if (!permit) co_return std::unexpected(std::move(permit.error()));
  api::ParseModuleRequest request;
  request.abi = wasm::ABI_VERSION;
  request.parser = std::move(body.parser);
  request.config_toml = std::move(body.config_toml);
  request.metric_name = std::move(body.metric_name);
  request.default_time = std::move(body.default_time);
  request.samples = std::move(body.samples);
  auto result = co_await state::run_blocking(*auth.state->blocking, [&] {
    return ready->host->parse_samples(*ready->bytes, std::move(request));
  });
  if (!result) co_return std::unexpected(run_failure_answer(result.error(), "parse.rejected"));
  // A module that reports no version gives an empty string, so the member is present in the reply
  // either way.
  api::TelegrafParseResult answer{result->telegraf_version.value_or(""),
                                  std::move(*result->results)};
  co_return http::json_response(200, core::to_json(answer));
}

#pragma GCC diagnostic pop

}  // namespace td::api::mgmt::tools
