#pragma once
// The texts enrollment hands a Vector host: the provider-only bootstrap
// that makes a stock Vector fetch its configuration from this server, the
// environment line that points Vector at it, and the systemd drop-in that
// keeps the service restarting while the server cannot be reached. Pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace td::api::agent::vector {

inline constexpr std::string_view VECTOR_CONFIG_PATH = "/agent/v1/vector/config";
inline constexpr std::string_view VECTOR_BOOTSTRAP_FILE = "/etc/vector/taldrin.toml";

inline constexpr std::string_view VECTOR_DROP_IN =
    "# Written by Taldrin enrollment (docs/agents/vector.md \xC2\xA7"
    "2).\n"
    "[Unit]\n"
    "StartLimitIntervalSec=0\n"
    "\n"
    "[Service]\n"
    "ExecStartPre=\n"
    "ExecReload=\n"
    "RestartSec=10s\n"
    "StartLimitInterval=0\n";

// "windows" in any letter case; an absent os is not Windows.
bool vector_host_is_windows(const std::optional<std::string>& os);

// The agent base URL without its trailing slashes, then the config path.
std::string vector_config_url(std::string_view agent_url);

struct VectorBootstrapInput {
  std::string_view agent_url;
  std::string_view credential;
  std::uint64_t poll_seconds = 60;
  bool identity = false;  // the instance is bound to a client certificate
  std::optional<std::string> ca_file;
  std::optional<std::string> os;
};

std::string render_vector_bootstrap(const VectorBootstrapInput& input);

// The line for /etc/default/vector; empty on Windows.
std::string vector_default_env_line(const std::optional<std::string>& os);

// Whether the first Accept value (visible ASCII and tabs only) asks for
// the bare TOML bootstrap.
bool accepts_toml(std::optional<std::string_view> accept);

}  // namespace td::api::agent::vector
