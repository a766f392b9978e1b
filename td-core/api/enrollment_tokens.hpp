#pragma once
// Enrollment tokens: the creation body, the view of a stored token and the
// answer of a creation, which carries the secret token this once.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "td-core/enum_text.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/time.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-core/types/host.hpp"
#include "td-core/uuid.hpp"

namespace td::api {

enum class EnrollmentMode { enroll, class_, connector };

}  // namespace td::api

template <>
struct td::core::EnumText<td::api::EnrollmentMode> {
  static constexpr std::string_view name = "EnrollmentMode";
  static constexpr std::string_view schema = "EnrollmentMode";
  static constexpr std::array<std::string_view, 3> texts = {"enroll", "class", "connector"};
};

namespace td::api {

// EnrollmentTokenCreate in the API description; the service-account token
// body shares the type name in its own module.
struct TokenCreate {
  std::string name;
  core::AgentKind agent_kind = core::AgentKind::telegraf;
  std::optional<std::map<std::string, std::string>> labels;
  std::optional<core::HostKind> host_kind;
  std::optional<core::HostAvailability> host_availability;
  std::optional<std::string> owner;  // team slug
  std::optional<EnrollmentMode> mode;
  bool requires_approval = false;
  std::optional<std::int32_t> max_uses;  // unset: no limit
  std::optional<core::Timestamp> expires_at;
  static constexpr auto describe() {
    return core::record<TokenCreate>(
        "TokenCreate", {.strict = true}, core::field("name", &TokenCreate::name),
        core::field("agent_kind", &TokenCreate::agent_kind),
        core::field("labels", &TokenCreate::labels).defaulted(),
        core::field("host_kind", &TokenCreate::host_kind),
        core::field("host_availability", &TokenCreate::host_availability),
        core::field("owner", &TokenCreate::owner), core::field("mode", &TokenCreate::mode),
        core::field("requires_approval", &TokenCreate::requires_approval).defaulted(),
        core::field("max_uses", &TokenCreate::max_uses),
        core::field("expires_at", &TokenCreate::expires_at));
  }
};

// A stored token as the token operations show it. `mode` is the stored
// text, which may name a mode that tokens are no longer created with.
struct EnrollmentTokenView {
  std::string name;
  core::AgentKind agent_kind = core::AgentKind::telegraf;
  std::map<std::string, std::string> labels;
  core::HostKind host_kind = core::HostKind::server;
  core::HostAvailability host_availability = core::HostAvailability::always_on;
  std::optional<std::string> owner;  // the owner team's slug; null when it is gone
  std::string mode = "enroll";
  bool requires_approval = false;
  std::optional<std::int32_t> max_uses;
  std::optional<core::Timestamp> expires_at;
  core::Uuid id;
  std::string prefix;
  std::int32_t uses = 0;
  bool revoked = false;
  core::Timestamp created_at;
  static constexpr auto describe() {
    using V = EnrollmentTokenView;
    return core::record<V>(
        "EnrollmentTokenView", {}, core::field("name", &V::name),
        core::field("agent_kind", &V::agent_kind), core::field("labels", &V::labels),
        core::field("host_kind", &V::host_kind),
        core::field("host_availability", &V::host_availability), core::field("owner", &V::owner),
        core::field("mode", &V::mode), core::field("requires_approval", &V::requires_approval),
        core::field("max_uses", &V::max_uses), core::field("expires_at", &V::expires_at),
        core::field("id", &V::id), core::field("prefix", &V::prefix), core::field("uses", &V::uses),
        core::field("revoked", &V::revoked), core::field("created_at", &V::created_at));
  }
};

// The answer of a creation: the view's fields, then the secret token (never
// shown again) and where agents reach the agent API.
struct EnrollmentTokenCreated {
  std::string name;
  core::AgentKind agent_kind = core::AgentKind::telegraf;
  std::map<std::string, std::string> labels;
  core::HostKind host_kind = core::HostKind::server;
  core::HostAvailability host_availability = core::HostAvailability::always_on;
  std::optional<std::string> owner;
  std::string mode = "enroll";
  bool requires_approval = false;
  std::optional<std::int32_t> max_uses;
  std::optional<core::Timestamp> expires_at;
  core::Uuid id;
  std::string prefix;
  std::int32_t uses = 0;
  bool revoked = false;
  core::Timestamp created_at;
  std::string token;
  std::string agent_url;

  static EnrollmentTokenCreated of(EnrollmentTokenView view, std::string token,
                                   std::string agent_url);
  static constexpr auto describe() {
    using V = EnrollmentTokenCreated;
    return core::record<V>(
        "EnrollmentTokenCreated", {}, core::field("name", &V::name),
        core::field("agent_kind", &V::agent_kind), core::field("labels", &V::labels),
        core::field("host_kind", &V::host_kind),
        core::field("host_availability", &V::host_availability), core::field("owner", &V::owner),
        core::field("mode", &V::mode), core::field("requires_approval", &V::requires_approval),
        core::field("max_uses", &V::max_uses), core::field("expires_at", &V::expires_at),
        core::field("id", &V::id), core::field("prefix", &V::prefix), core::field("uses", &V::uses),
        core::field("revoked", &V::revoked), core::field("created_at", &V::created_at),
        core::field("token", &V::token), core::field("agent_url", &V::agent_url));
  }
};

}  // namespace td::api
