#pragma once
// The `notifications` section: certificates trusted for the destinations
// of suite notifications (webhooks, GitHub and GitLab APIs) besides the
// system's roots.

#include <filesystem>
#include <optional>

#include "td-core/record/describe.hpp"
#include "td-core/record/path_form.hpp"

namespace td::api {

struct Notifications {
  std::optional<std::filesystem::path> ca_file;

  static constexpr auto describe() {
    using core::field;
    return core::record<Notifications>("Notifications", {.strict = true},
                                       field("ca_file", &Notifications::ca_file).defaulted());
  }
  friend bool operator==(const Notifications&, const Notifications&) = default;
};

}  // namespace td::api
