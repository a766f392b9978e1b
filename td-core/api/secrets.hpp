#pragma once
// What the secrets routes answer: a secret's metadata, its versions and
// who uses it. A value never appears in any of these records; it only
// arrives in a WriteValue body (secret_values.hpp).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/api/actor_ref.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/record/instances.hpp"
#include "td-core/record/selector_form.hpp"
#include "td-core/selector.hpp"
#include "td-core/time.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-core/types/assurance.hpp"
#include "td-core/uuid.hpp"

namespace td::api {

// The highest enabled version is active, other enabled ones superseded;
// disabling is for good.
enum class VersionState { active, superseded, disabled };

}  // namespace td::api

template <>
struct td::core::EnumText<td::api::VersionState> {
  static constexpr std::string_view name = "VersionState";
  static constexpr std::string_view schema = "VersionState";
  static constexpr std::array<std::string_view, 3> texts = {"active", "superseded", "disabled"};
};

namespace td::api {

struct SecretVersion {
  std::int32_t version = 0;
  VersionState state = VersionState::active;
  std::optional<std::string> comment;
  std::optional<ActorRef> created_by;
  core::Timestamp created_at;
  std::optional<std::string> source_version;

  static constexpr auto describe() {
    using R = SecretVersion;
    return core::record<R>("SecretVersion", {}, core::field("version", &R::version),
                           core::field("state", &R::state), core::field("comment", &R::comment),
                           core::field("created_by", &R::created_by),
                           core::field("created_at", &R::created_at),
                           core::field("source_version", &R::source_version));
  }
};

struct SecretRefs {
  // "Kind/name" of each spec object that references the secret, in path order.
  std::vector<std::string> spec_objects;
  std::int64_t agents = 0;  // distinct agents whose desired artifact references it

  static constexpr auto describe() {
    return core::record<SecretRefs>("SecretRefs", {},
                                    core::field("spec_objects", &SecretRefs::spec_objects),
                                    core::field("agents", &SecretRefs::agents));
  }
};

struct SecretSourceView {
  std::string connection;
  std::string path;
  std::optional<std::string> key;

  static constexpr auto describe() {
    return core::record<SecretSourceView>(
        "SecretSourceView", {}, core::field("connection", &SecretSourceView::connection),
        core::field("path", &SecretSourceView::path), core::field("key", &SecretSourceView::key));
  }
};

struct Secret {
  std::string name;
  std::string owner;
  std::optional<std::string> description;
  core::Assurance min_assurance = core::Assurance::low;
  core::Selector grant;
  std::optional<std::int32_t> current_version;
  std::vector<SecretVersion> versions;  // newest first
  SecretRefs referenced_by;
  std::optional<SecretSourceView> source;
  bool allow_in_unreviewed = false;

  static constexpr auto describe() {
    using R = Secret;
    return core::record<R>(
        "Secret", {}, core::field("name", &R::name), core::field("owner", &R::owner),
        core::field("description", &R::description),
        core::field("min_assurance", &R::min_assurance), core::field("grant", &R::grant),
        core::field("current_version", &R::current_version), core::field("versions", &R::versions),
        core::field("referenced_by", &R::referenced_by), core::field("source", &R::source),
        core::field("allow_in_unreviewed", &R::allow_in_unreviewed));
  }
};

// What is staged for a Secret a change set adds; never the value.
struct StagedValueView {
  std::optional<std::string> comment;
  std::optional<ActorRef> created_by;
  core::Timestamp created_at;

  static constexpr auto describe() {
    using R = StagedValueView;
    return core::record<R>("StagedValueView", {}, core::field("comment", &R::comment),
                           core::field("created_by", &R::created_by),
                           core::field("created_at", &R::created_at));
  }
};

struct ChangeSetSecret {
  std::string name;
  std::string owner;
  std::optional<StagedValueView> staged;  // null until a value is staged

  static constexpr auto describe() {
    using R = ChangeSetSecret;
    return core::record<R>("ChangeSetSecret", {}, core::field("name", &R::name),
                           core::field("owner", &R::owner), core::field("staged", &R::staged));
  }
};

// One delivery of a secret version to an agent, as recorded then.
struct SecretDelivery {
  std::int32_t version = 0;
  core::Uuid agent_id;
  std::optional<std::string> host;            // while the agent and its host exist, else null
  std::optional<core::AgentKind> agent_kind;  // while the agent exists, else null
  std::string channel;                        // secretstore, policy, config, diagnostics (and case)
  core::Assurance assurance = core::Assurance::low;
  std::optional<std::string> identity_subject;
  std::optional<ActorRef> user;
  core::Timestamp ts;

  static constexpr auto describe() {
    using R = SecretDelivery;
    return core::record<R>(
        "SecretDelivery", {}, core::field("version", &R::version),
        core::field("agent_id", &R::agent_id), core::field("host", &R::host),
        core::field("agent_kind", &R::agent_kind),
        core::field("channel", &R::channel), core::field("assurance", &R::assurance),
        core::field("identity_subject", &R::identity_subject), core::field("user", &R::user),
        core::field("ts", &R::ts));
  }
};

// GET /api/v1/secrets
struct SecretListQuery {
  std::optional<std::string> owner;  // the owner team's slug, compared exactly
  std::optional<bool> unset;         // true: referenced but without an enabled version

  static constexpr auto describe() {
    return core::record<SecretListQuery>("SecretListQuery", {},
                                         core::field("owner", &SecretListQuery::owner),
                                         core::field("unset", &SecretListQuery::unset));
  }
};

}  // namespace td::api

TD_RECORD_EXTERN(td::api::SecretVersion)
TD_RECORD_EXTERN(td::api::Secret)
TD_RECORD_EXTERN(td::api::SecretListQuery)
TD_RECORD_EXTERN(td::api::ChangeSetSecret)
TD_RECORD_EXTERN(td::api::SecretDelivery)
