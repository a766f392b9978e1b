#pragma once
// What an Alloy agent starts from and what it is served: the bootstrap
// configuration that points it at the server, the service's arguments and
// systemd drop-in, and the per-agent fill of a stored artifact's token and
// secret placeholders.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/result.hpp"
#include "td-core/secret_placeholder.hpp"

namespace td::alloy {

struct AlloyBootstrap {
  std::string server_url;
  std::string instance_id;
  std::string name;
  std::string bearer_token;
  std::uint64_t poll_seconds = 60;
  std::optional<std::string> ca_file;
  std::optional<std::string> os;
  bool client_identity = false;
};

std::string alloy_bootstrap_config(const AlloyBootstrap& bootstrap);

// `stability_level` as the settings name it; empty means generally-available.
std::vector<std::string> alloy_run_arguments(std::string_view stability_level,
                                             bool community_components);
std::string alloy_environment_file(const std::vector<std::string>& arguments);
std::string alloy_systemd_dropin(bool ebpf);

// The text as it stands between the quotes of an Alloy string.
std::string escape_alloy_string_content(std::string_view text);

// The token first, then every secret placeholder through `resolver`.
td::Result<std::string, std::string> fill_alloy_artifact(
    std::string_view artifact, std::string_view token,
    const core::SecretPlaceholderResolver& resolver);

using AlloyDeliverableSecrets = std::map<std::string, std::string, std::less<>>;
td::Result<std::string, std::string> fill_alloy_artifact_for_agent(
    std::string_view artifact, std::string_view token, const AlloyDeliverableSecrets& secrets);

// Filled for display: "<agent token>", "<secret:name@vN>" for the listed
// versions ("name@vN" entries), "<secret:name>" for others.
std::string preview_alloy_artifact(std::string_view artifact,
                                   const std::vector<std::string>& secret_versions);

}  // namespace td::alloy
