/*
 * A plain value that compares member by member; describe() lists its fields for the record code,
 * and none is optional.
 */
#pragma once
// A tenant as answers name it.

#include <string>

#include "td-core/record/describe.hpp"
#include "td-core/uuid.hpp"

namespace td::api {

// The order in describe() is the order in which the fields are declared.
struct TenantRef {
  core::Uuid id;
  std::string slug;
  std::string display_name;

  friend bool operator==(const TenantRef&, const TenantRef&) = default;
  static constexpr auto describe() {
    using core::field;
    return core::record<TenantRef>("TenantRef", {}, field("id", &TenantRef::id),
                                   field("slug", &TenantRef::slug),
                                   field("display_name", &TenantRef::display_name));
  }
};

}  // namespace td::api
