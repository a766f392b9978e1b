#pragma once
// `taldctl agent enroll`: enrolls the agent of this machine through the
// agent listener and writes what the agent needs to start: an environment
// file or launchd property list (Telegraf, the host agent), or bootstrap,
// environment, identity and systemd files (Vector, Alloy, Logstash) under
// a root. With --reuse an earlier enrollment is kept while the server
// still accepts its token.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "td-commands/cmds/table.hpp"
#include "td-commands/transport.hpp"

namespace td::commands {

CommandResult<> run_agent_enroll_command(const Matches& args, CommandContext& ctx);

// The agent listener of a management server: port 8443 becomes 8444;
// trailing "/" removed.
std::string derive_agent_url(std::string_view server_url);

// The texts written for Telegraf and the host agent.
std::string build_telegraf_env(const boost::json::value& answer);
std::string build_telegraf_plist(const boost::json::value& answer, std::string_view agent_url,
                                 std::string_view telegraf_bin);
std::string build_host_agent_env(const boost::json::value& answer, std::string_view agent_url);
// The trimmed value of the first line "NAME=…"; none when empty.
std::optional<std::string> find_env_value(std::string_view env, std::string_view name);
std::string xml_escape(std::string_view text);

// The agent token recorded in an earlier --out file, by kind.
std::optional<std::string> find_telegraf_token(std::string_view text);
std::optional<std::string> find_vector_token(std::string_view text);
std::optional<std::string> find_logstash_token(std::string_view text);
std::optional<std::string> find_alloy_token(std::string_view text);
// The request that checks whether the server still accepts the token that
// `text`, an earlier --out file of this kind, records (without its agent
// target): none when it records no token; an error when the token cannot
// be sent as it stands.
CommandResult<std::optional<ApiRequest>> reuse_check_request(std::string_view agent,
                                                             std::string_view text);

// The id of the group `name` in the root's etc/group.
std::optional<std::uint32_t> find_group_id(const std::filesystem::path& root,
                                           std::string_view name);
// The same in the text of a group file.
std::optional<std::uint32_t> find_group_id_in(std::string_view group_file, std::string_view name);
// An absolute target such as "/etc/vector/taldrin.toml" placed under root.
std::filesystem::path under_root(const std::filesystem::path& root, std::string_view target);

}  // namespace td::commands
