#pragma once
// The names a connector may report for itself and its pods.

#include <string_view>

namespace td::api::agent::connector {

// 1 to 63 of a-z, 0-9 and '-', neither first nor last a '-'.
bool is_dns_label(std::string_view text);
// Dot-separated DNS labels, at most 63 characters in all.
bool is_cluster_name(std::string_view text);
// "http://" or "https://" (as written) and at most 512 bytes.
bool is_local_url(std::string_view text);
// "StatefulSet/" and a DNS label.
bool is_stateful_set_workload(std::string_view text);

}  // namespace td::api::agent::connector
