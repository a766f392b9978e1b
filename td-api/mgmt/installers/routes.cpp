#include "td-api/mgmt/installers/routes.hpp"

#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/conditional.hpp"
#include "td-api/common/extract.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/helpers.hpp"
#include "td-api/wait/turns.hpp"
#include "td-core/encoding.hpp"
#include "td-core/file_read.hpp"
#include "td-core/hash.hpp"
#include "td-api/mgmt/common/outside_work.hpp"
#include "td-core/http_client.hpp"
#include "td-core/log.hpp"
#include "td-installer/tag.hpp"

namespace td::api::mgmt::installers {

namespace {

using Bytes = std::vector<std::uint8_t>;

const log::Logger& logger() {
  static const log::Logger instance("td_api::installers");
  return instance;
}
constexpr std::size_t LARGEST_DOWNLOAD = std::size_t{64} << 20;

ApiError unavailable() {
  return make_api_error(503, "installer.unavailable",
                        "A prepared Windows installer template is not installed on this server. "
                        "Install the prepared templates in server.installer_dir.");
}

// Downloaded templates by "{version}-{arch}"; an entry is added only after
// its tag check passed and is never replaced. A request that may download
// holds the architecture's turn across the download, so concurrent
// requests download once; the others wait for the turn without a thread.
struct TemplateCache {
  std::mutex mutex;  // for the map only
  std::map<std::string, Bytes> entries;
  wait::KeyTurns turns;
};

std::optional<Bytes> read_file(const std::filesystem::path& path) {
  auto text = core::read_whole_file(path);
  if (!text) return std::nullopt;
  return Bytes(text->begin(), text->end());
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The template must already carry a blank tag.
bool has_blank_tag(const Bytes& bytes) {
  auto cleared = installer::clear_installer_tag(bytes);
  return cleared && *cleared == bytes;
}

td::Result<Bytes, ApiError> download(const state::AppState& state, std::string_view arch) {
  const std::string url =
      fmt::format("{}/taldrin/{}/taldrin-setup-{}-windows-{}.exe", state.installer_download_base,
                  state.version, state.version, arch);
  // The release site is no destination a tenant chose: the environment's
  // proxy is used when it names one.
  auto client = core::HttpClient::create(
      {.timeout = std::chrono::seconds(60), .proxy = core::HttpProxy::environment});
  if (!client) {
    logger().error("installer download client", {{"error", client.error().message}});
    return std::unexpected(make_api_error(500, "internal", "internal error"));
  }
  // A declared size above the bound is refused before the body is read,
  // the running total while it is read.
  auto answer = client->send(
      {.url = url, .max_body = LARGEST_DOWNLOAD, .max_declared_body = LARGEST_DOWNLOAD});
  if (!answer) {
    logger().warn("installer download failed", {{"url", url}, {"error", answer.error().message}});
    return std::unexpected(unavailable());
  }
  if (answer->status < 200 || answer->status > 299) {
    logger().warn("installer download failed",
                  {{"url", url}, {"error", core::http_status_text(answer->status)}});
    return std::unexpected(unavailable());
  }
  const auto body = answer->body.view();
  return Bytes(body.begin(), body.end());
}

td::Result<Bytes, ApiError> template_bytes(const state::AppState& state, TemplateCache& cache,
                                           std::string_view arch) {
  if (const auto& dir = state.config.server.installer_dir) {
    // Read anew on every request, so a replaced file counts at once.
    auto bytes = read_file(*dir / std::string(arch) / "taldrin-setup.exe");
    if (!bytes) return std::unexpected(unavailable());
    return std::move(*bytes);
  }
  // Without a configured digest nothing is downloaded: only a template the
  // operator vouched for is handed out.
  const auto* expected = state.config.server.installer_sha256.of(arch);
  if (expected == nullptr || !*expected) return std::unexpected(unavailable());
  const std::string key = state.version + "-" + std::string(arch);
  {
    std::lock_guard lock(cache.mutex);
    if (auto hit = cache.entries.find(key); hit != cache.entries.end()) return hit->second;
  }
  auto bytes = download(state, arch);
  if (!bytes) return bytes;
  if (!has_blank_tag(*bytes)) return std::unexpected(unavailable());
  if (const std::string digest = core::hex_encode(core::sha256(*bytes));
      digest != ascii_lower(**expected)) {
    logger().warn("downloaded installer does not match server.installer_sha256",
                  {{"arch", std::string(arch)}, {"sha256", digest}});
    return std::unexpected(unavailable());
  }
  std::lock_guard lock(cache.mutex);
  cache.entries.emplace(key, *bytes);
  return bytes;
}

bool known_architecture(std::string_view arch) { return arch == "amd64" || arch == "arm64"; }

// The answer for a template's bytes, which the caller fetched.
common::HandlerAnswer serve_installer(td::Result<Bytes, ApiError> bytes,
                                      const http::Headers& headers) {
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!has_blank_tag(*bytes)) return std::unexpected(unavailable());
  auto unsigned_ = installer::installer_is_unsigned(*bytes);
  if (!unsigned_) return std::unexpected(unavailable());

  const auto digest = core::sha256(*bytes);
  const std::string etag = common::make_etag_header_value(digest);
  http::Response response;
  response.headers.set("content-type", "application/octet-stream");
  response.headers.set("cache-control", "private, no-cache");
  response.headers.set("etag", etag);
  response.headers.set("x-taldrin-installer-signing", *unsigned_ ? "unsigned" : "authenticode");
  response.headers.set("x-taldrin-sha256", core::hex_encode(digest));
  response.headers.set("content-disposition", "attachment; filename=\"TaldrinSetup.exe\"");
  if (common::if_none_match_matches(headers, etag)) {
    response.status = 304;
    return response;
  }
  response.status = 200;
  response.body.assign(bytes->begin(), bytes->end());
  return response;
}

http::Operation get_windows_installer_operation() {
  using namespace openapi;
  Response ok = response_with(
      "Prepared Windows setup executable. Contains no tenant configuration or credential. The "
      "browser inserts a profile into its configuration tag.",
      "application/octet-stream", typed(Type::string, "binary"));
  ok.headers["ETag"] = Header{typed(Type::string)};
  ok.headers["X-Taldrin-SHA256"] = Header{typed(Type::string)};
  ObjectSchema signing = typed(Type::string);
  signing.description =
      "unsigned or authenticode; presence of a certificate table does not verify publisher trust";
  ok.headers["X-Taldrin-Installer-Signing"] = Header{std::move(signing)};
  return {
      .id = "getWindowsInstaller",
      .parameters = {{.name = "arch",
                      .location = ParameterLocation::path,
                      .required = true,
                      .description = "amd64 or arm64",
                      .schema = typed(Type::string)}},
      .responses = {{"200", std::move(ok)},
                    {"304", Response{.description = "Template is unchanged."}},
                    {"401", response_ref(unauthorized_response().first)},
                    {"403", response_ref(forbidden_response().first)},
                    {"404", response_with("Unknown architecture.", "application/problem+json",
                                          schema_ref("Problem"))},
                    {"503", response_with("Prepared installer template is not installed on this "
                                          "server (`installer.unavailable`).",
                                          "application/problem+json", schema_ref("Problem"))}}};
}

}  // namespace

http::Router installers_routes(std::shared_ptr<state::AppState> state) {
  http::Router router;
  auto cache = std::make_shared<TemplateCache>();
  router.route(
      "GET", "/api/v1/installers/windows/{arch}", get_windows_installer_operation(), "enrollment",
      openapi::add_problem_schemas,
      common::handler_call<common::PathParam<"arch", std::string>, common::RequestHeaders>(
          auth::tenant_context_step(state),
          [state, cache](
              auth::TenantAuth auth, common::PathParam<"arch", std::string> arch,
              common::RequestHeaders headers) -> boost::asio::awaitable<common::HandlerAnswer> {
            if (!known_architecture(arch.value))
              co_return std::unexpected(make_not_found_error("installer architecture"));
            const auto fetch = [&] { return template_bytes(*state, *cache, arch.value); };
            td::Result<Bytes, ApiError> bytes = std::unexpected(unavailable());
            if (state->config.server.installer_dir) {
              bytes = co_await state::run_blocking(*state->blocking, fetch);
            } else {
              // A download takes the architecture's turn before a thread,
              // and holds it only while the template is fetched; it waits
              // on one of the outside-call threads, not the blocking pool.
              auto turn = co_await cache->turns.take(arch.value);
              if (!turn) co_return std::unexpected(unavailable());
              bytes = co_await outside(auth, fetch);
            }
            co_return co_await state::run_blocking(
                *state->blocking, [&] { return serve_installer(std::move(bytes), headers.value); });
          }));
  return router;
}

}  // namespace td::api::mgmt::installers
