#pragma once
// Git connections: every spec revision exported as one commit to a branch
// of a repository over the smart HTTP transport, with the save check and
// the export state the connection's view shows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <span>

#include "td-api/config/ip.hpp"
#include "td-api/connections/driver.hpp"
#include "td-core/http_client.hpp"
#include "td-git/objects.hpp"
#include "td-store/identity.hpp"

namespace td::api::connections {

// 422 "connection.credential" without a credential.
ApiResult<void> check_git_connection(const ConnectionSave& save);

// The author or committer of a commit: the user's display name and e-mail
// (the user's id at a fixed pseudo-domain without one), or the system's
// own identity without a user. Always at offset +0000.
git::Signature commit_signature(const std::optional<store::UserRecord>& user, std::int64_t time);

// The commit of one revision: its files below `path`, its message with the
// trailers "Taldrin-Revision: r{n}", "Change-Set: CS-{n}", "External-Ref:"
// and "Approved-by:", attributed to the change set's author or the
// revision's creator. 404 "revision not found" for a missing revision.
ApiResult<git::NewCommit> build_revision_commit(store::Tx& tx, const state::AppState& state,
                                                const core::Uuid& tenant_id, std::string_view path,
                                                std::int64_t revision);

struct PushedCommit {
  std::int64_t key;
  std::string commit;  // hex
};
struct NothingPushed {};
struct Pushed {
  std::string head;
  std::vector<PushedCommit> commits;
};
struct PushFailed {
  std::string message;
};
using PushOutcome = std::variant<NothingPushed, Pushed, PushFailed>;

// Blocking. Reads the branch, refuses a branch moved since the stored
// export, then sends the commits and their objects in one update.
PushOutcome push_commits(std::span<const IpNetwork> deny, const GitConfig& config,
                         const core::WipedText& token, std::string_view ref,
                         const std::optional<std::string>& git_commit,
                         std::vector<std::pair<std::int64_t, git::NewCommit>> commits,
                         const std::optional<git::FileSet>& base);

// The wait before the next run after a failed one, from the configured
// interval (at least 60 seconds) and the failures in a row before it.
std::int64_t git_retry_delay_seconds(std::string_view interval, std::int64_t failures_before);

// Blocking; opens its own transactions and holds none while the
// repository is contacted. None: a scheduled run found nothing to export.
ApiResult<std::optional<store::ConnectionRunRecord>> run_git_connection(
    state::AppState& state, const core::Uuid& tenant_id, const core::Uuid& connection_id,
    std::string_view trigger, const std::optional<core::Uuid>& actor);

// From the stored export and the tenant's newest revision.
ApiResult<std::optional<GitExport>> git_export_status(store::Tx& tx, const core::Uuid& tenant_id,
                                                      const store::ConnectionRecord& connection);

const ConnectionDriver& git_connection_driver();

}  // namespace td::api::connections
