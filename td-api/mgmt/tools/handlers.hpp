#pragma once
// The tools' handlers: the VRL trial, the Telegraf parse, the configuration
// import and the platform's catalog bundle upload.

#include <boost/asio/awaitable.hpp>

#include "td-api/auth/platform.hpp"
#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/api/config_import.hpp"
#include "td-core/api/wasm_tools.hpp"

namespace td::api::mgmt::tools {

boost::asio::awaitable<common::HandlerAnswer> vector_vrl(auth::TenantAuth auth,
                                                         api::VectorVrlRequest body);
boost::asio::awaitable<common::HandlerAnswer> telegraf_parse(auth::TenantAuth auth,
                                                             api::TelegrafParseRequest body);
// Converts on the calling thread; stores nothing.
common::HandlerAnswer import_config(const api::ConfigImportBody& body);
// Stores the bundle under its digest and queues its import. Blocking.
common::HandlerAnswer upload_catalog_bundle(state::AppState& state,
                                            const auth::PlatformAuth& auth, std::string body);

// The parser module of the bundle's manifest that serves `parser`:
// "parsers" unless an entry lists the parser.
std::string telegraf_module_name(const boost::json::value& contents, std::string_view parser);

}  // namespace td::api::mgmt::tools
