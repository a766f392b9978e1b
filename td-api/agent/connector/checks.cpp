/*
 * Validates names and URLs by plain character and length tests, with the cluster and workload
 * checks both built on the DNS label check.
 */
#include "td-api/agent/connector/checks.hpp"

namespace td::api::agent::connector {

namespace {
constexpr std::string_view kStatefulSet = "StatefulSet/";
}

bool is_dns_label(std::string_view text) {
  if (text.empty() || text.size() > 63 || text.front() == '-' || text.back() == '-') return false;
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

bool is_cluster_name(std::string_view text) {
  if (text.size() > 63) return false;
  // Without a dot the rest is the last label. A stray dot leaves an empty label, which is refused:
  // `prod.` passes `prod`, then fails on the empty rest.
  for (;;) {
    const auto dot = text.find('.');
    if (!is_dns_label(text.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    text.remove_prefix(dot + 1);
  }
}

bool is_local_url(std::string_view text) {
  return text.size() <= 512 && (text.starts_with("http://") || text.starts_with("https://"));
}

bool is_stateful_set_workload(std::string_view text) {
  return text.starts_with(kStatefulSet) && is_dns_label(text.substr(kStatefulSet.size()));
}

}  // namespace td::api::agent::connector
