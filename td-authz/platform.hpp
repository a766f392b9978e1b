#pragma once
// Platform administration (tenants of the installation, catalog imports):
// a separate, small package over the namespace Platform.

#include <string>
#include <string_view>

#include "td-authz/cedar/policy.hpp"
#include "td-authz/cedar/schema.hpp"
#include "td-authz/engine.hpp"
#include "td-core/result.hpp"

namespace td::authz {

enum class PlatformAction { tenants_read, tenants_manage, catalog_import };

struct PlatformTexts {
  std::string schema;
  std::string admin_policy;  // the policy platform-admin
};

const PlatformTexts& platform_package_texts();

class PlatformAuthzPackage {
 public:
  const cedar::Schema& schema() const { return schema_; }
  const cedar::PolicySet& policy_set() const { return policies_; }

 private:
  friend td::Result<PlatformAuthzPackage> build_platform_authz_package(const PlatformTexts&);
  cedar::Schema schema_;
  cedar::PolicySet policies_;
};

td::Result<PlatformAuthzPackage> load_platform_authz_package();
td::Result<PlatformAuthzPackage> build_platform_authz_package(const PlatformTexts& texts);

// Platform::User, Platform::Installation, ...
cedar::EntityUid platform_entity_uid(std::string_view type, std::string_view id);

// The platform check: the user (by UUID, with whether it is a platform
// administrator) on the installation.
AuthzDecision authorize_platform_action(const PlatformAuthzPackage& pkg, const Uuid& user,
                                        bool platform_admin, PlatformAction action);

}  // namespace td::authz

namespace td::core {
template <>
struct EnumText<authz::PlatformAction> {
  static constexpr std::string_view name = "PlatformAction";
  static constexpr std::array<std::string_view, 3> texts = {
      "platform.tenants.read", "platform.tenants.manage", "platform.catalog.import"};
};
}  // namespace td::core
