/*
 * Declares the request bodies and answer records for access management. Each record lists its JSON
 * members in describe(), from which the record library reads and writes it, while BindingScope is
 * converted by its own ValueForm. Request bodies are strict and refuse unknown members. The
 * EnumText specialization sits between the namespace blocks because it must follow the enum and
 * come before the records that use it.
 */
#pragma once
// Tenant membership, service accounts and role bindings.

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-core/record/describe.hpp"
#include "td-core/time.hpp"
#include "td-core/types/role.hpp"
#include "td-core/uuid.hpp"

namespace td::api {

// Who a binding grants to; service accounts are users.
enum class SubjectKind { user, team };

}  // namespace td::api

// The texts stand in the order of the enumerators, so a new subject kind needs its text at the
// same position and a larger array.
template <>
struct td::core::EnumText<td::api::SubjectKind> {
  static constexpr std::string_view name = "SubjectKind";
  static constexpr std::string_view schema = "SubjectKind";
  static constexpr std::array<std::string_view, 2> texts = {"user", "team"};
};

namespace td::api {

// Enables or disables a user's membership in this tenant; carries exactly
// the new state.
struct MembershipUpdate {
  // The initial value does not make the member optional: a body without it is refused.
  bool disabled = false;

  static constexpr auto describe() {
    return core::record<MembershipUpdate>("MembershipUpdate", {.strict = true},
                                          core::field("disabled", &MembershipUpdate::disabled));
  }
};

// Only name is required in an object body; a missing description or owner reads as none, the same
// as null.
struct SaCreate {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> owner;  // team slug

  static constexpr auto describe() {
    return core::record<SaCreate>(
        "SaCreate", {.strict = true}, core::field("name", &SaCreate::name),
        core::field("description", &SaCreate::description), core::field("owner", &SaCreate::owner));
  }
};

// The first four members must be present in the body, whatever their initial values here; the two
// times may be missing or null.
struct BindingCreate {
  SubjectKind subject_kind = SubjectKind::user;
  core::Uuid subject_id;
  core::Role role = core::Role::viewer;
  // Reading only demands a JSON object, so {} or an object with extra keys gets through to the
  // handler, while a string or null is refused.
  boost::json::object scope;  // interpreted and checked by the handler
  std::optional<core::Timestamp> expires_at;
  std::optional<core::Timestamp> review_due;

  static constexpr auto describe() {
    using R = BindingCreate;
    return core::record<R>(
        "BindingCreate", {.strict = true}, core::field("subject_kind", &R::subject_kind),
        core::field("subject_id", &R::subject_id), core::field("role", &R::role),
        core::field("scope", &R::scope), core::field("expires_at", &R::expires_at),
        core::field("review_due", &R::review_due));
  }
};

// Where a binding applies, written as an object with exactly one key:
// {"tenant":true}, {"owner":"<team slug>"} or {"selector":<selector>}.
struct BindingScope {
  enum class Kind { tenant, owner, selector };
  Kind kind = Kind::tenant;
  std::string owner;            // kind owner
  boost::json::value selector;  // kind selector

  // Relies on tenant being the initial value of kind.
  static BindingScope whole_tenant() { return {}; }
  // Initializes by position, as of_selector does, so the order of the members matters.
  static BindingScope of_owner(std::string slug) { return {Kind::owner, std::move(slug), {}}; }
  static BindingScope of_selector(boost::json::value s) {
    return {Kind::selector, {}, std::move(s)};
  }
};

// expired and due are written as they were set; nothing here derives them from the times, so
// whoever fills the record must keep them in step. Optional members without a value are written as
// null.
struct RoleBinding {
  core::Uuid id;
  SubjectKind subject_kind = SubjectKind::user;
  core::Uuid subject_id;
  core::Role role = core::Role::viewer;
  BindingScope scope;
  core::Timestamp created_at;
  std::optional<core::Timestamp> expires_at;
  bool expired = false;
  std::optional<core::Timestamp> review_due;
  bool due = false;
  std::optional<core::Uuid> reviewed_by;
  std::optional<core::Timestamp> reviewed_at;

  static constexpr auto describe() {
    using R = RoleBinding;
    return core::record<R>(
        "RoleBinding", {}, core::field("id", &R::id), core::field("subject_kind", &R::subject_kind),
        core::field("subject_id", &R::subject_id), core::field("role", &R::role),
        core::field("scope", &R::scope), core::field("created_at", &R::created_at),
        core::field("expires_at", &R::expires_at), core::field("expired", &R::expired),
        core::field("review_due", &R::review_due), core::field("due", &R::due),
        core::field("reviewed_by", &R::reviewed_by), core::field("reviewed_at", &R::reviewed_at));
  }
};

struct ServiceAccountView {
  core::Uuid id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> owner;  // team slug
  core::Timestamp created_at;

  // The two optionals differ when empty: description is left out of the answer, owner is written
  // as null.
  static constexpr auto describe() {
    using R = ServiceAccountView;
    return core::record<R>(
        "ServiceAccountView", {}, core::field("id", &R::id), core::field("name", &R::name),
        core::field("description", &R::description).omit_absent(), core::field("owner", &R::owner),
        core::field("created_at", &R::created_at));
  }
};

}  // namespace td::api

// Must be declared before code that converts a BindingScope, alone or inside a RoleBinding.
template <>
struct td::core::ValueForm<td::api::BindingScope> {
  static Result<td::api::BindingScope> read(const boost::json::value& value);
  static boost::json::value write(const td::api::BindingScope& scope);
};
