#pragma once
// The checks of one Workload file: what the connector turns into
// Kubernetes objects, and the values reserved for the connector and for
// Vector.

#include <cstddef>
#include <string_view>

#include "td-spec/check/rules_common.hpp"
#include "td-spec/objects/workload.hpp"

namespace td::spec {

// Appends every finding ("workload.*", level "syntax", about `file`);
// `name` is the object's metadata.name.
void check_workload(std::string_view file, std::string_view name, const Workload& workload,
                    Diagnostics& out);

// Text rules of Kubernetes names and values.
bool is_dns_label_of(std::string_view text,
                     std::size_t max);                // a-z, 0-9, "-", no "-" at either end
bool is_dns_name(std::string_view text);              // dot-separated DNS labels, at most 253
bool is_quantity(std::string_view text);              // "500m", "1.5Gi", "1e3"
bool is_pod_monitor_duration(std::string_view text);  // "30s", "1m30s", "500ms"

}  // namespace td::spec
