#pragma once
// The tools' handlers: the VRL trial, the Telegraf parse, the configuration
// import and the platform's catalog bundle upload.

#include <boost/asio/awaitable.hpp>

#include "td-api/auth/platform.hpp"
#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/server/body_spool.hpp"
#include "td-api/server/listener.hpp"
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
// The most a catalog bundle upload may send: 1 GiB.
inline constexpr std::size_t CATALOG_BUNDLE_LIMIT = std::size_t{1} << 30;

// The upload's body: the listener's spool of it (server/body_spool.hpp)
// where the listener spooled it, else the bytes of `Request::body`.
struct UploadBody {
  static constexpr bool reads_body = true;
  std::shared_ptr<server::BodySpool> spool;
  std::string bytes;

  static td::Result<UploadBody, ApiError> extract(const http::Request& request) {
    // Refused before its body was read, yet let in now (the caller's right
    // or the database came back in between): the client sends it again.
    if (request.extensions.get<server::UnreadBody>()) return std::unexpected(make_overloaded_error());
    if (const auto* spooled = request.extensions.get<server::SpooledBody>())
      return UploadBody{spooled->spool, {}};
    return UploadBody{nullptr, request.body};
  }
};

// Whether method and path name the catalog bundle upload.
bool is_catalog_bundle_upload(std::string_view method, std::string_view path);
// What the listener admits of its body: none unless the caller may import
// catalog bundles, judged from the head before any body byte is read (a
// caller who may not is answered by the handler, the body unread); then up
// to CATALOG_BUNDLE_LIMIT, spooled to a file in `spool_dir`, while it holds
// one of `places`.
server::BodyAdmission catalog_upload_admission(std::shared_ptr<state::AppState> state,
                                               const std::shared_ptr<server::BodyPlaces>& places,
                                               const std::filesystem::path& spool_dir);

// Where a server spools the bundles uploaded to it: a folder of its own in
// the temporary directory (TMPDIR), claimed when it starts (which removes
// the folders of servers that crashed) and removed when it ends. Where no
// folder can be made, the temporary directory itself (null folder).
std::shared_ptr<server::SpoolFolder> claim_catalog_upload_spool();

// Stores the bundle under its digest and queues its import. Blocking.
common::HandlerAnswer upload_catalog_bundle(state::AppState& state,
                                            const auth::PlatformAuth& auth, UploadBody body);

// The parser module of the bundle's manifest that serves `parser`:
// "parsers" unless an entry lists the parser.
std::string telegraf_module_name(const boost::json::value& contents, std::string_view parser);

}  // namespace td::api::mgmt::tools
