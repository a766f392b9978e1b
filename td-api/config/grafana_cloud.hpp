#pragma once
// The `grafana_cloud` section: where Grafana Cloud's management API is
// reached (HTTPS only) and certificates trusted for it besides the
// system's roots.

#include <filesystem>
#include <optional>
#include <string>

#include "td-core/record/describe.hpp"
#include "td-core/record/path_form.hpp"

namespace td::api {

struct GrafanaCloud {
  std::string api_url = "https://grafana.com";
  std::optional<std::filesystem::path> ca_file;

  static constexpr auto describe() {
    using core::field;
    return core::record<GrafanaCloud>("GrafanaCloud", {.strict = true},
                                      field("api_url", &GrafanaCloud::api_url).defaulted(),
                                      field("ca_file", &GrafanaCloud::ca_file).defaulted());
  }
  friend bool operator==(const GrafanaCloud&, const GrafanaCloud&) = default;
};

}  // namespace td::api
