#pragma once
// Body of a platform administrator's change of a tenant.

#include <boost/json/object.hpp>
#include <optional>
#include <string>

#include "td-core/record/describe.hpp"
#include "td-core/record/instances.hpp"

namespace td::api {

// Every field left unset leaves that part of the tenant as it is. The
// reader takes `state` as any text and `limits` as any object (a merge
// patch whose null members remove a limit); the handler judges both.
struct TenantUpdate {
  std::optional<std::string> slug;
  std::optional<std::string> display_name;
  std::optional<std::string> state;
  std::optional<boost::json::object> limits;
  static constexpr auto describe() {
    return core::record<TenantUpdate>(
        "TenantUpdate", {.strict = true}, core::field("slug", &TenantUpdate::slug),
        core::field("display_name", &TenantUpdate::display_name),
        core::field("state", &TenantUpdate::state), core::field("limits", &TenantUpdate::limits));
  }
};

}  // namespace td::api

TD_RECORD_EXTERN(td::api::TenantUpdate)
