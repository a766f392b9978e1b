#pragma once
// Tenant authorization: the built-in schema and policies packaged once at
// start-up, and the decisions of people and service accounts (role bindings
// linked from the role templates at every call) and of secret delivery to
// agents.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "td-authz/cedar/authorizer.hpp"
#include "td-authz/cedar/policy.hpp"
#include "td-authz/cedar/schema.hpp"
#include "td-authz/principal.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/result.hpp"
#include "td-core/selector.hpp"
#include "td-core/types/assurance.hpp"

namespace td::authz {

// The 22 tenant actions; the order fixes the schema text and the action
// lists of the role templates.
enum class TenantAction {
  host_read,
  host_operate,
  host_delete,
  host_diagnostics,
  host_tap,
  host_explore,
  explore_pair,
  host_configure,
  rollout_operate,
  rollout_write,
  spec_read,
  spec_edit,
  secret_read,
  secret_write,
  secret_deliveries,
  review_approve,
  review_approve_admin,
  test_evidence,
  tenant_read,
  connection_run,
  connector_read,
  tenant_admin,
};

// Kinds of resources, named as their entity types.
enum class ResourceKind { Host, SpecFile, Secret, Requirement, Test, TenantObject, TenantData };

ResourceKind action_resource_kind(TenantAction action);
bool role_grants(Role role, TenantAction action);

// One resource of a request.
struct AuthzResource {
  ResourceKind kind = ResourceKind::TenantData;
  std::string local_id;  // host UUID, path, name, requiring team UUID; empty for tenant kinds
  std::optional<Uuid> owner_team;
  core::Labels labels;                   // hosts only
  std::optional<Uuid> four_eyes_author;  // requirements only

  static AuthzResource host(const Uuid& id, std::optional<Uuid> owner, core::Labels labels);
  static AuthzResource spec_file(std::string path, std::optional<Uuid> owner);
  static AuthzResource secret(std::string name, std::optional<Uuid> owner);
  static AuthzResource requirement(const Uuid& team, std::optional<Uuid> four_eyes_author);
  static AuthzResource test(std::string name, std::optional<Uuid> owner);
  static AuthzResource tenant_object();
  static AuthzResource tenant_data();
};

struct AuthzDecision {
  enum Kind { allow, deny, error };
  Kind kind = deny;
  std::vector<std::string> policy_ids;  // allow: sorted, no duplicates
  std::string message;                  // error: what failed

  static AuthzDecision failure(std::string message) { return {error, {}, std::move(message)}; }

  bool allowed() const { return kind == allow; }
  friend bool operator==(const AuthzDecision&, const AuthzDecision&) = default;
};

struct AuthzBatchOutcome {
  std::vector<std::size_t> denied;      // 0-based positions, ascending
  std::vector<std::string> policy_ids;  // of the allowed ones, sorted, no duplicates
};

// The texts a package is built from, in package order.
struct PackageTexts {
  std::string schema;
  std::vector<std::pair<std::string, std::string>> static_policies;  // id, text
  std::vector<std::pair<std::string, std::string>> templates;        // id, text
};

// The built-in tenant texts.
const PackageTexts& tenant_package_texts();

// Release version, "+", and the 64-bit FNV-1a digest (16 lower-case hex
// digits) of every text followed by a zero byte, in package order.
std::string package_version(const PackageTexts& texts, std::string_view release_version);

class AuthzPackage {
 public:
  const std::string& version() const { return version_; }
  const cedar::Schema& schema() const { return schema_; }
  const cedar::PolicySet& policy_set() const { return policies_; }
  // Warnings of the validation, which do not stop the build.
  const std::vector<std::string>& warnings() const { return warnings_; }

 private:
  friend td::Result<AuthzPackage> build_tenant_authz_package(const PackageTexts&, std::string_view);
  std::string version_;
  cedar::Schema schema_;
  cedar::PolicySet policies_;
  std::vector<std::string> warnings_;
};

// Builds the package from the built-in texts and this build's release.
td::Result<AuthzPackage> load_tenant_authz_package();
td::Result<AuthzPackage> build_tenant_authz_package(const PackageTexts& texts,
                                                    std::string_view release_version);

// Strict validation; fails with the report's text when it holds an error.
td::Result<void> validate_policy_set(const cedar::Schema& schema, const cedar::PolicySet& policies);

// Entity ids.
cedar::EntityUid tenant_entity_uid(const Uuid& tenant);
cedar::EntityUid authz_entity_uid(std::string_view type, const Uuid& tenant, const Uuid& id);
cedar::EntityUid action_entity_uid(TenantAction action);

// Binding rules, without evaluation.
std::vector<const RoleBinding*> effective_bindings(const Principal& principal);
std::vector<Role> effective_roles(const Principal& principal);
bool binding_scope_covers(const RoleBindingScope& scope, const AuthzResource& resource);
std::vector<const RoleBinding*> granting_bindings(const Principal& principal, TenantAction action);
bool has_granting_binding(const Principal& principal, TenantAction action);

// Decisions.
AuthzDecision authorize_request(const AuthzPackage& pkg, const Principal& principal,
                                TenantAction action, const AuthzResource& resource);
td::Result<AuthzBatchOutcome> authorize_resources(const AuthzPackage& pkg,
                                                  const Principal& principal, TenantAction action,
                                                  std::span<const AuthzResource> resources);
// One decision for every resource, in order, or the error that ended the
// whole evaluation (linking, entities, context).
td::Result<std::vector<AuthzDecision>> evaluate_tenant_requests(
    const AuthzPackage& pkg, const Principal& principal, TenantAction action,
    std::span<const AuthzResource> resources);
AuthzDecision evaluate_cedar_request(const cedar::PolicySet& policies,
                                     const cedar::Request& request,
                                     const cedar::Entities& entities);

// Secret delivery to an agent.
using core::Assurance;

struct SecretDeliveryFacts {
  Uuid tenant;
  Uuid agent;
  bool referenced = false;
  bool secret_exists = false;
  bool grant_matches = false;
  Assurance request_assurance = Assurance::low;
  Assurance min_assurance = Assurance::low;
  bool quarantined = false;
  bool class_instance = false;
  bool admin_desktop = false;
  bool untrusted_desktop = false;
  bool desktop_run = false;
  bool allow_in_unreviewed = false;
};

AuthzDecision decide_secret_delivery(const AuthzPackage& pkg, const SecretDeliveryFacts& facts);

}  // namespace td::authz

namespace td::core {
template <>
struct EnumText<authz::TenantAction> {
  static constexpr std::string_view name = "TenantAction";
  static constexpr std::array<std::string_view, 22> texts = {"host.read",
                                                             "host.operate",
                                                             "host.delete",
                                                             "host.diagnostics",
                                                             "host.tap",
                                                             "host.explore",
                                                             "explore.pair",
                                                             "host.configure",
                                                             "rollout.operate",
                                                             "rollout.write",
                                                             "spec.read",
                                                             "spec.edit",
                                                             "secret.read",
                                                             "secret.write",
                                                             "secret.deliveries",
                                                             "review.approve",
                                                             "review.approve_admin",
                                                             "test.evidence",
                                                             "tenant.read",
                                                             "connection.run",
                                                             "connector.read",
                                                             "tenant.admin"};
};
template <>
struct EnumText<authz::ResourceKind> {
  static constexpr std::string_view name = "ResourceKind";
  static constexpr std::array<std::string_view, 7> texts = {
      "Host", "SpecFile", "Secret", "Requirement", "Test", "TenantObject", "TenantData"};
};
}  // namespace td::core
