#pragma once
// What agents report about themselves, recorded on their instance: each
// recorder writes only a value that differs from the stored row (its guarded
// statement decides, not the row the request read, which a concurrent
// report may have changed) and leaves one status event per change, so an
// agent's history shows every transition once. All run on the caller's
// tenant transaction and never commit.

#include <map>
#include <optional>
#include <string>

#include "td-api/error.hpp"
#include "td-core/encoding.hpp"
#include "td-core/result.hpp"
#include "td-core/types/agent_status.hpp"
#include "td-store/agents.hpp"

namespace td::api::agent {

template <class T>
using StatusResult = td::Result<T, ApiError>;

// True when the stored version or raw version text changed.
StatusResult<bool> record_agent_version(store::Tx& tx, const store::AgentInstance& agent,
                                        const std::optional<std::string>& raw);
StatusResult<void> set_agent_health(store::Tx& tx, const store::AgentInstance& agent,
                                    core::Health health, const std::optional<std::string>& message);
// True when the hash names a stored artifact of the tenant, changed or not;
// false (nothing written) otherwise.
StatusResult<bool> record_applied_artifact(store::Tx& tx, const store::AgentInstance& agent,
                                           const core::Bytes& hash);
// True when the host's zone labels changed; nothing is looked up while the
// source is the one last recorded.
StatusResult<bool> record_agent_source_zone(store::Tx& tx, const store::AgentInstance& agent,
                                            const std::optional<store::InetAddress>& source);

// Whether the recorders above would write anything, judged against the row
// the request's authentication read: a report that changes nothing there
// needs no transaction at all. Once one is open, the recorders ask the
// stored row.
bool agent_version_differs(const store::AgentInstance& agent,
                           const std::optional<std::string>& raw);
bool applied_artifact_differs(const store::AgentInstance& agent, const core::Bytes& hash);
bool agent_source_differs(const store::AgentInstance& agent,
                          const std::optional<store::InetAddress>& source);

// The host labels an agent's own texts give (its "os", "arch", cluster
// names), less those whose value no label holds: over 256 characters, or
// with a control character. Such a text stays among the agent's facts and
// the request goes on; it only labels no host. Every writer of labels from
// an agent report takes them through here.
std::map<std::string, std::string> agent_labels_that_fit(std::map<std::string, std::string> labels);

// "os" and "arch" as the inventory spells them: lower case, "macos" as
// "darwin", "x86_64" as "amd64", "aarch64" as "arm64".
std::map<std::string, std::string> normalize_os_arch_facts(const std::optional<std::string>& os,
                                                           const std::optional<std::string>& arch);

}  // namespace td::api::agent
