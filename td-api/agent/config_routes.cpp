/*
 * Answers Logstash's pipeline download: the token in the path is authenticated, the artifact
 * loader is given a fill step bound to that token, and its result or error becomes the HTTP
 * response. The fill step escapes each resolved secret before the artifact text receives it.
 * Errors from authentication and from loading leave through the same error response helper, so the
 * coroutine has one success exit at its end.
 */
#include "td-api/agent/config_routes.hpp"

#include "td-api/agent/auth.hpp"
#include "td-api/agent/config.hpp"
#include "td-api/server/layers.hpp"
#include "td-logstash/serve.hpp"

namespace td::api::agent {

namespace asio = boost::asio;

td::Result<std::string, std::string> fill_logstash_pipeline(
    std::string_view text, std::string_view hash_hex, std::string_view token,
    const core::SecretPlaceholderResolver& secrets) {
  // A lookup failure is passed on as it came; a value that cannot be quoted, such as one ending in
  // a backslash, becomes an error that names the reference.
  auto quoted = [&](std::string_view reference) -> td::Result<std::string, std::string> {
    auto value = secrets(reference);
    if (!value) return value;
    auto escaped = logstash::quote_for_logstash_string(*value);
    if (!escaped)
      return std::unexpected("secret " + std::string(reference) + " " + escaped.error() +
                             ", which a Logstash config cannot hold");
    return std::move(*escaped);
  };
  return logstash::serve_logstash_artifact(text, hash_hex, token, quoted);
}

http::Handler logstash_pipeline_handler(const std::shared_ptr<state::AppState>& state) {
  return [state](http::Request& request) -> asio::awaitable<http::Response> {
    // A missing segment becomes an empty token and still goes through authentication.
    const std::string token(request.path_param("token").value_or(""));
    auto auth = co_await authenticate_agent_credential(
        state, request, token, core::AgentKind::logstash, IdentityCheck::waived);
    if (!auth) co_return server::api_error_response(auth.error(), request);
    // Named first: GCC 12 may destroy temporaries of a co_await's
    // arguments twice.
    ConfigFiller filler = [token](std::string_view text, std::string_view hash,
                                  const core::SecretPlaceholderResolver& secrets) {
      return fill_logstash_pipeline(text, hash, token, secrets);
    };
    store::AgentInstance agent = std::move(auth->agent);
    auto answer = co_await serve_agent_config(state, std::move(agent), /*assurance_high=*/false,
                                              core::AgentKind::logstash, std::move(filler));
    if (!answer) co_return server::api_error_response(answer.error(), request);
    co_return std::move(*answer);
  };
}

}  // namespace td::api::agent
