#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-commands/api.hpp"
#include "td-commands/client/client_io.hpp"
#include "td-core/http_client.hpp"

namespace td::commands {

namespace fs = std::filesystem;
namespace json = boost::json;

CommandResult<LoginArgs> read_login_args(const Matches& matches) {
  LoginArgs args;
  auto server = matches.value("server");
  if (!server) return usage_error("the following required argument was not provided: server");
  args.server = *server;
  args.name = matches.value("name");
  if (auto ca = matches.value("ca_cert")) args.ca_cert = fs::path(*ca);
  return args;
}

namespace {

std::string text_member(const json::value& record, std::string_view key) {
  const auto* object = record.if_object();
  const auto* v = object ? object->if_contains(key) : nullptr;
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The slug of the tenant the answer of /api/v1/me names, none for a token
// that works on the platform.
std::optional<std::string> tenant_slug(const json::value& me) {
  const auto* object = me.if_object();
  const json::value* tenant = object ? object->if_contains("tenant") : nullptr;
  if (tenant && tenant->is_object() && tenant->as_object().contains("slug") &&
      tenant->as_object().at("slug").is_string())
    return std::string(tenant->as_object().at("slug").get_string());
  return std::nullopt;
}

// Why the server refused: its problem document's message; for an answer
// that is no problem document (a page of another server, or a path that is
// not the API's), the status and the address that answered, with the text
// only when it is one short line.
std::string refusal_text(const CommandError& error, std::string_view url) {
  if (!error.api || error.api->body.is_object()) return error.text();
  std::string text = fmt::format("{} from {}", core::http_status_text(error.api->status), url);
  const auto& detail = error.api->detail;
  if (detail && detail->size() <= 120 && detail->find_first_of("\r\n") == std::string::npos)
    text += ": " + *detail;
  return text;
}

}  // namespace

CommandResult<> login_command(const LoginArgs& args, ClientIo& io, const ClientEnv& env,
                              const TransportFactory& make_transport) {
  std::string server = args.server;
  while (!server.empty() && server.back() == '/') server.pop_back();
  if (!server.starts_with("https://") && !server.starts_with("http://"))
    return command_error("--server must be an http(s) URL");

  // The token would travel in clear text.
  if (server.starts_with("http://"))
    (void)io.error->write(fmt::format(
        "warning: {} is not an https:// URL: the API token is sent unencrypted\n", server));

  auto token = prompt_secret(io, "API token (tdk_\u2026): ");
  if (!token) return std::unexpected(token.error());
  if (token->size() < 4 || !token->starts_with("tdk_"))
    return command_error("an API token starts with tdk_");

  std::optional<fs::path> ca_cert;
  if (args.ca_cert) {
    if (args.ca_cert->empty()) return command_error("cannot make an empty path absolute");
    ca_cert = args.ca_cert->is_absolute() ? *args.ca_cert : io.working_dir / *args.ca_cert;
  } else {
    ca_cert = env.overrides.ca_cert;
  }

  auto transport = make_transport(server, *token, ca_cert);
  if (!transport) return std::unexpected(transport.error());
  const ApiCaller api(**transport, io.sleep);
  const ApiRequest asked = new_api_request(ApiMethod::GET, "/api/v1/me");
  auto answered = send_api_request_checked(api, asked);
  CommandResult<json::value> me =
      answered ? read_answer_json(api, asked, *answered)
               : CommandResult<json::value>(std::unexpected(std::move(answered.error())));
  // An answer that succeeded but is no account of the API's (a web page, an
  // empty page of another server): the address serves no API.
  if (answered && !(me && me->is_object())) {
    const std::string why =
        me ? fmt::format("GET {} answered {} with {}", api_request_address(api, asked),
                         core::http_status_text(answered->status),
                         answered->body.empty() ? "no body" : "JSON that is no account")
           : me.error().text();
    return command_error(fmt::format("{} does not serve the API: {}", server, why));
  }
  if (!me) {
    const std::string text = me.error().text();
    if (text.find("certificate") != std::string::npos ||
        text.find("UnknownIssuer") != std::string::npos)
      return command_error(fmt::format(
          "cannot reach {} over TLS: {}\nIf the server uses a private CA, pass it with --ca-cert "
          "FILE (or TALDCTL_CA_CERT).",
          server, text));
    // No answer at all (refused, unknown host, timed out): nothing was said
    // about the token.
    if (!me.error().api) return command_error(fmt::format("could not reach {}: {}", server, text));
    return command_error(fmt::format("{} did not accept the token: {}", server,
                                     refusal_text(me.error(), server + "/api/v1/me")));
  }

  const std::string name = args.name ? *args.name : default_context_name(server);
  auto config = load_client_config(env.config_path);
  if (!config) return std::unexpected(config.error());
  // A platform token never takes the place of another token's context by
  // the default name: that context may hold a tenant's token, shown once.
  if (!args.name && !tenant_slug(*me)) {
    if (auto old = config->contexts.find(name);
        old != config->contexts.end() && old->second.token != *token)
      return command_error(fmt::format(
          "this is a platform token, and the context {0} holds another API token; to keep that "
          "context, log in with a name of its own: taldctl login --server {1} --name platform "
          "(or give --name {0} to replace it)",
          name, server));
  }
  store_context(*config, name, Ctx{server, *token, ca_cert});
  if (auto saved = save_client_config(*config, env.config_path); !saved) return saved;

  std::string display = text_member(*me, "display_name");
  if (display.empty() && !(me->is_object() && me->as_object().contains("display_name") &&
                           me->as_object().at("display_name").is_string()))
    display = "?";
  std::string suffix;
  const auto* object = me->if_object();
  const json::value* platform = object ? object->if_contains("platform") : nullptr;
  if (auto slug = tenant_slug(*me)) {
    suffix = fmt::format(" in tenant {}", *slug);
  } else if (platform && platform->is_bool() && platform->get_bool()) {
    suffix = " on the platform";
  }
  return io.output->write(
      fmt::format("logged in to {} as {}{}; context {}\n", server, display, suffix, name));
}

}  // namespace td::commands
