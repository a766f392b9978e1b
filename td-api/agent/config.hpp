#pragma once
// Delivering an agent its rendered configuration: the instance must be
// approved (a quarantined one keeps what it was last served), a fresh
// instance waits a short while for its first render, the chosen artifact
// is loaded, the Secrets it references are resolved under policy, the
// kind's fill step puts hash, token and values into the text, and the
// served artifact is recorded — all in one transaction that commits only
// once the answer is known, so a failed fill records nothing.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "td-api/agent/delivery.hpp"
#include "td-api/error.hpp"
#include "td-api/http/message.hpp"
#include "td-core/secret_placeholder.hpp"

namespace td::api::agent {

// Fills one artifact for one agent: the text, the hash in hexadecimal and
// a resolver from secret reference to value; an error text on failure.
using ConfigFiller = std::function<td::Result<std::string, std::string>(
    std::string_view text, std::string_view hash_hex,
    const core::SecretPlaceholderResolver& secrets)>;

inline constexpr std::chrono::milliseconds FIRST_RENDER_POLL{250};
inline constexpr std::chrono::seconds FIRST_RENDER_WAIT{15};

// Whether the request presents the client certificate whose SHA-256 is
// the bound fingerprint (chain validity is the authenticators' business).
bool request_has_bound_certificate(const http::Request& request,
                                   const std::optional<core::Bytes>& fingerprint);

// The values the agent may receive for the artifact's references, keyed
// by reference; recorded as deliveries only on a first serve.
td::Result<std::map<std::string, secrets::SecretText>, ApiError> collect_artifact_secrets(
    state::AppState& state, store::Tx& tx, const core::Bytes& hash,
    const store::AgentInstance& agent, bool assurance_high, bool first_serve);

// 503 "config.not_rendered" "no config rendered yet": nothing to serve,
// whatever the reason (an agent too old to be rendered for is told so by
// its `unsupported_version` flag).
ApiError config_not_rendered_error();

// The filled text. `wait` bounds the first-render wait (zero: none; an
// agent whose version is not rendered for does not wait).
boost::asio::awaitable<td::Result<std::string, ApiError>> load_agent_config(
    std::shared_ptr<state::AppState> state, store::AgentInstance agent, bool assurance_high,
    std::chrono::steady_clock::duration wait, ConfigFiller filler);

// 200 with the kind's content type and Cache-Control: no-store.
boost::asio::awaitable<td::Result<http::Response, ApiError>> serve_agent_config(
    std::shared_ptr<state::AppState> state, store::AgentInstance agent, bool assurance_high,
    core::AgentKind kind, ConfigFiller filler,
    std::chrono::steady_clock::duration wait = FIRST_RENDER_WAIT);

// serve_agent_config's answer when it needs neither a wait nor a blocking
// thread (an artifact already served to the agent, known to this process
// and referencing no Secret), or its refusal found before either; nothing
// when the poll needs more (then serve_agent_config answers it, with the
// same checks in the same order).
std::optional<td::Result<http::Response, ApiError>> serve_known_agent_config(
    state::AppState& state, const store::AgentInstance& agent, core::AgentKind kind,
    const ConfigFiller& filler, std::chrono::steady_clock::duration wait = FIRST_RENDER_WAIT);

std::string_view agent_config_content_type(core::AgentKind kind);

}  // namespace td::api::agent
