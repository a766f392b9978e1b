/*
 * Builds a small Cedar package from a schema and one policy, then uses it to decide whether a user
 * may act on the installation. The build parses both texts, adds the policy to the set and
 * validates that set against the schema, stopping at the first error. A check creates its two
 * entities anew, with the administrator flag taken from the caller, and validates the request
 * before evaluating it.
 */
#include "td-authz/platform.hpp"

#include <fmt/format.h>

#include "td-authz/cedar/authorizer.hpp"

namespace td::authz {

const PlatformTexts& platform_package_texts() {
  // Created once, on the first call, so the returned reference stays valid. The action names must
  // equal the enum texts of PlatformAction, from which each request's action is built.
  static const PlatformTexts texts{
      "namespace Platform {\n"
      "  entity Installation;\n"
      "  entity User { platformAdmin: Bool };\n"
      "  action \"platform.tenants.read\", \"platform.tenants.manage\", \"platform.catalog.import\" "
      "appliesTo { principal: [User], resource: [Installation] };\n"
      "}\n",
      "permit (principal is Platform::User, action, resource is Platform::Installation) "
      "when { principal.platformAdmin };",
  };
  return texts;
}

td::Result<PlatformAuthzPackage> build_platform_authz_package(const PlatformTexts& texts) {
  PlatformAuthzPackage pkg;
  auto schema = cedar::parse_schema(texts.schema);
  if (!schema) return std::unexpected(schema.error());
  pkg.schema_ = std::move(*schema);
  auto policy = cedar::parse_policy(texts.admin_policy);
  if (!policy) return std::unexpected(policy.error());
  // Decisions report this id in policy_ids, and validation errors name it.
  if (auto r = pkg.policies_.add_static("platform-admin", *policy); !r)
    return std::unexpected(r.error());
  if (auto r = validate_policy_set(pkg.schema_, pkg.policies_); !r)
    return std::unexpected(r.error());
  return pkg;
}

td::Result<PlatformAuthzPackage> load_platform_authz_package() {
  return build_platform_authz_package(platform_package_texts());
}

cedar::EntityUid platform_entity_uid(std::string_view type, std::string_view id) {
  return {std::string(type), std::string(id)};
}

AuthzDecision authorize_platform_action(const PlatformAuthzPackage& pkg, const Uuid& user,
                                        bool platform_admin, PlatformAction action) {
  auto principal = platform_entity_uid("Platform::User", user.to_string());
  auto installation = platform_entity_uid("Platform::Installation", "installation");
  auto entities = cedar::Entities::create(
      {{principal, {{"platformAdmin", cedar::Value(platform_admin)}}, {}}, {installation, {}, {}}},
      &pkg.schema());
  // Errors here and in request validation become failure decisions, so callers have one result
  // type to handle.
  if (!entities) return AuthzDecision::failure(entities.error().message);
  cedar::Request request{principal,
                         platform_entity_uid("Platform::Action", core::enum_text(action)),
                         installation, cedar::Value(cedar::RecordValue{})};
  if (auto v = cedar::validate_request(request, pkg.schema()); !v)
    return AuthzDecision::failure(v.error().message);
  return evaluate_cedar_request(pkg.policy_set(), request, *entities);
}

}  // namespace td::authz
