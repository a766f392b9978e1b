#pragma once
// POST /agent/v1/telegraf/enroll: a Telegraf host presents an enrollment
// token, goes through the common enrollment and receives its credential,
// its configuration URL and the environment file of its service, as JSON
// or, when it asks for text/plain, as the file alone.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "td-api/agent/telegraf/records.hpp"
#include "td-api/http/router.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::agent::telegraf {

// The rest of the first "Telegraf/" word of the first User-Agent value,
// every leading "v" removed; none for a value with bytes outside visible
// ASCII and tab, or without such a word.
std::optional<std::string> telegraf_version_from_user_agent(const http::Headers& headers);

// Certificate and key paths: the body's, else the identity directory of
// the host's operating system and "cert.pem" / "key.pem".
std::pair<std::string, std::string> telegraf_identity_paths(const TelegrafEnrollBody& body);

// The environment file: the credential and instance id, and the two
// identity paths for an instance bound to a certificate.
std::string telegraf_env_file(std::string_view credential, std::string_view instance_id,
                              const std::optional<std::pair<std::string, std::string>>& identity);

// Whether the first Accept value (visible ASCII and tab) asks for
// text/plain.
bool accepts_plain_text(const http::Headers& headers);

http::Handler telegraf_enroll_handler(const std::shared_ptr<state::AppState>& state);

}  // namespace td::api::agent::telegraf
