/*
 * Sends the commands' API requests over HTTP and turns what comes back into an ApiResponse, or
 * into an error that says what was being done. One HTTP client is built up front and shared by the
 * requests; each request then picks its base URL and credentials, either the server with a bearer
 * token or an agent's URL. An agent request with a client certificate gets a client of its own. An
 * HTTP error status is still a response, unless a proxy gave it in the server's place.
 */
#include "taldctl/http_transport.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace td::taldctl {

namespace fs = std::filesystem;
using commands::ApiRequest;
using commands::ApiResponse;
using commands::command_error;
using commands::CommandError;
using commands::CommandResult;

namespace {

constexpr std::chrono::seconds kRequestTimeout{300};

void trim_slashes(std::string& url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
}

CommandResult<std::string> read_file(const fs::path& path) {
  // Cleared so that an error left by an earlier call is not reported as the reason this open
  // failed.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  // Taken before anything else can set it; a folder opens, but is no file.
  const int opened = errno;
  std::error_code ec;
  // A failed open counts before the folder check, and ENOENT stands in when the stream failed
  // without setting errno. An error of is_directory itself is ignored, and the read goes on.
  const int refused = !in ? (opened ? opened : ENOENT) : fs::is_directory(path, ec) ? EISDIR : 0;
  if (refused != 0) {
    return std::unexpected(commands::with_context(
        command_error(std::error_code(refused, std::generic_category()).message()).error(),
        fmt::format("reading {}", path.string())));
  }
  std::ostringstream text;
  // An empty file inserts nothing and sets only the stream's fail bit, so the result is an empty
  // string and no error.
  text << in.rdbuf();
  return text.str();
}

// Accepts the characters of an HTTP token; an empty name, a space, a colon or a line end is
// refused.
bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    const bool token =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!token) return false;
  }
  return true;
}

// Lets tabs and bytes from 0x80 up through, but no CR or LF, which would end the header line and
// begin another. The unsigned type matters: as a signed char, 0xc3 would be negative and fail the
// `< 0x20` test.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

bool visible_ascii(std::string_view value) {
  for (unsigned char c : value)
    if (!((c >= 0x20 && c <= 0x7e) || c == '\t')) return false;
  return true;
}

// Matches by prefix, so a parameter such as "; charset=utf-8" may follow the type.
bool problem_document(const core::HttpResponse& answer) {
  const auto type = answer.header("content-type");
  return type && type->starts_with("application/problem+json");
}

CommandResult<std::shared_ptr<core::HttpClient>> make_client(
    const std::optional<fs::path>& ca_cert, std::optional<core::WipedText> identity) {
  core::HttpClientOptions options;
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout);
  options.proxy = core::HttpProxy::environment_except_loopback;
  if (ca_cert) {
    auto pem = read_file(*ca_cert);
    if (!pem) return std::unexpected(pem.error());
    // Catches an empty or binary certificate file here, where the message can name its path.
    if (pem->find("-----BEGIN CERTIFICATE-----") == std::string::npos)
      return command_error(fmt::format("{} holds no PEM certificate", ca_cert->string()));
    options.extra_ca_pem = std::move(*pem);
  }
  options.client_identity_pem = std::move(identity);
  auto client = core::HttpClient::create(std::move(options));
  if (!client) return command_error(client.error().message);
  return std::make_shared<core::HttpClient>(std::move(*client));
}

}  // namespace

// A missing server or token is no error yet: send() reports it when a request needs one, so an
// agent request with its own URL works without either.
CommandResult<std::shared_ptr<ApiClient>> build_api_client(std::optional<std::string> server,
                                                           std::optional<std::string> token,
                                                           const std::optional<fs::path>& ca_cert) {
  if (server) trim_slashes(*server);
  auto client = make_client(ca_cert, std::nullopt);
  if (!client) return std::unexpected(client.error());
  return std::make_shared<ApiClient>(std::move(server), std::move(token), ca_cert,
                                     std::move(*client));
}

CommandResult<ApiResponse> ApiClient::send(const ApiRequest& request) {
  std::string base;
  std::shared_ptr<core::HttpClient> client = client_;
  std::optional<std::string> bearer;
  if (!request.agent) {
    if (!server_)
      return command_error("no server: run `taldctl login --server URL`, or set TALDCTL_SERVER");
    if (!token_) return command_error("no API token: run `taldctl login`, or set TALDCTL_TOKEN");
    base = *server_;
    bearer = "Bearer " + *token_;
  } else {
    if (request.agent->url) {
      base = *request.agent->url;
    } else if (server_) {
      base = *server_;
    } else {
      return command_error("no agent URL");
    }
    if (const auto& identity = request.agent->identity) {
      auto cert = read_file(identity->first);
      if (!cert) return std::unexpected(cert.error());
      auto key = read_file(identity->second);
      if (!key) return std::unexpected(key.error());
      // The newline keeps the certificate's END line apart from the key's BEGIN line when the
      // first file lacks a final line end.
      core::WipedText pem(*cert);
      pem.append("\n").append(*key);
      auto own = make_client(ca_cert_, std::move(pem));
      if (!own)
        return std::unexpected(
            commands::with_context(std::move(own.error()), "the client certificate and key"));
      // Replaces the local pointer only; later requests still start from client_.
      client = std::move(*own);
    }
  }
  trim_slashes(base);
  const std::string method(commands::api_method_name(request.method));
  const std::string url = base + request.path;
  const auto failed = [&](std::string cause) {
    return std::unexpected(commands::with_context(command_error(std::move(cause)).error(),
                                                  fmt::format("{} {}", method, url)));
  };

  core::HttpRequest http;
  http.method = method;
  http.url = url;
  if (bearer) {
    // The message leaves the token itself out.
    if (!valid_header_value(*bearer)) return failed("the API token is not a valid header value");
    http.headers.push_back({"authorization", *bearer});
  }
  http.headers.push_back({"user-agent", kUserAgent});
  for (const auto& [name, value] : request.headers) {
    if (!valid_header_name(name)) return failed(fmt::format("invalid header name {}", name));
    if (!valid_header_value(value)) return failed(fmt::format("invalid value of header {}", name));
    http.headers.push_back({name, value});
  }
  if (request.body) http.body = *request.body;

  auto answer = client->send(http);
  if (!answer) return failed(answer.error().message);
  // A refusal through a proxy that carries neither the server's request id
  // nor its problem document is the proxy's own: no answer of the
  // server's, so none is made of it.
  if (answer->proxy && (answer->status < 200 || answer->status > 299) &&
      !answer->header("x-request-id") && !problem_document(*answer))
    return failed(fmt::format("the proxy {} that {} names answered {}, not the server",
                              answer->proxy->shown(), answer->proxy->variable,
                              core::http_status_text(answer->status)));
  ApiResponse response;
  response.status = static_cast<std::uint16_t>(answer->status);
  for (auto& [name, value] : answer->headers) {
    std::string lower = name;
    for (auto& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    // Header names are lowered in ASCII alone ('A', 65, becomes 97), whatever the locale. A value
    // with a control character or a byte from 0x80 up becomes empty, while its name stays in the
    // list; repeated headers stay separate entries.
    response.headers.emplace_back(std::move(lower), visible_ascii(value) ? value : std::string());
  }
  response.body = std::string(answer->body.view());
  return response;
}

}  // namespace td::taldctl
