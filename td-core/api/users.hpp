#pragma once
// A tenant's members and teams as the management API reads and writes them.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/enum_text.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/time.hpp"
#include "td-core/uuid.hpp"

namespace td::api {

enum class UserKind { human, service };
// Where a team's members come from.
enum class TeamSource { local, oidc, ldap };
// The sources a client may create a team with; ldap teams come from
// directory connections.
enum class TeamSourceIn { local, oidc };

}  // namespace td::api

template <>
struct td::core::EnumText<td::api::UserKind> {
  static constexpr std::string_view name = "UserKind";
  static constexpr std::string_view schema = "UserKind";
  static constexpr std::array<std::string_view, 2> texts = {"human", "service"};
};

template <>
struct td::core::EnumText<td::api::TeamSource> {
  static constexpr std::string_view name = "TeamSource";
  static constexpr std::string_view schema = "TeamSource";
  static constexpr std::array<std::string_view, 3> texts = {"local", "oidc", "ldap"};
};

template <>
struct td::core::EnumText<td::api::TeamSourceIn> {
  static constexpr std::string_view name = "TeamSourceIn";
  static constexpr std::string_view schema = "TeamSourceIn";
  static constexpr std::array<std::string_view, 2> texts = {"local", "oidc"};
};

namespace td::api {

// A member of this tenant, person or service account. Every field is
// always written; `disabled` covers the membership and the account.
struct User {
  core::Uuid id;
  UserKind kind = UserKind::human;
  std::string issuer;
  std::string subject;
  std::optional<std::string> email;
  std::string display_name;
  std::vector<std::string> teams;  // slugs of the user's teams here, ascending
  bool disabled = false;
  std::optional<core::Timestamp> last_login_at;

  friend bool operator==(const User&, const User&) = default;

  static constexpr auto describe() {
    return core::record<User>(
        "User", {}, core::field("id", &User::id), core::field("kind", &User::kind),
        core::field("issuer", &User::issuer), core::field("subject", &User::subject),
        core::field("email", &User::email), core::field("display_name", &User::display_name),
        core::field("teams", &User::teams), core::field("disabled", &User::disabled),
        core::field("last_login_at", &User::last_login_at));
  }
};

// `members` is written only where the answer carries them.
struct Team {
  core::Uuid id;
  std::string slug;
  std::string display_name;
  TeamSource source = TeamSource::local;
  std::optional<std::string> external_id;
  std::optional<std::vector<User>> members;

  friend bool operator==(const Team&, const Team&) = default;

  static constexpr auto describe() {
    return core::record<Team>(
        "Team", {}, core::field("id", &Team::id), core::field("slug", &Team::slug),
        core::field("display_name", &Team::display_name), core::field("source", &Team::source),
        core::field("external_id", &Team::external_id),
        core::field("members", &Team::members).omit_absent());
  }
};

struct AddMember {
  std::string username;

  static constexpr auto describe() {
    return core::record<AddMember>("AddMember", {.strict = true},
                                   core::field("username", &AddMember::username));
  }
};

struct TeamCreate {
  std::string slug;
  std::string display_name;
  std::optional<TeamSourceIn> source;  // none: local
  std::optional<std::string> external_id;

  static constexpr auto describe() {
    return core::record<TeamCreate>("TeamCreate", {.strict = true},
                                    core::field("slug", &TeamCreate::slug),
                                    core::field("display_name", &TeamCreate::display_name),
                                    core::field("source", &TeamCreate::source),
                                    core::field("external_id", &TeamCreate::external_id));
  }
};

// Absent keeps a value; a null external_id clears it.
struct TeamUpdate {
  std::optional<std::string> display_name;
  core::Tristate<std::string> external_id;

  static constexpr auto describe() {
    return core::record<TeamUpdate>("TeamUpdate", {.strict = true},
                                    core::field("display_name", &TeamUpdate::display_name),
                                    core::field("external_id", &TeamUpdate::external_id));
  }
};

}  // namespace td::api
