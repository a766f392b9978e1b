/*
 * Yes-or-no tests on strings, made by comparing them with fixed names, prefixes and
 * caller-supplied patterns. They keep no state and can be called in any order. The volume field
 * test builds on the environment field test, so a "metadata." field added to the latter is
 * accepted by both.
 */
#include "td-spec/check/pod_guards.hpp"

namespace td::spec {

bool is_reserved_pod_annotation(std::string_view key) {
  // The slash is tested apart from the domain, so "taldrin.iox/abc" and a bare "taldrin.io" are
  // not reserved.
  if (key.starts_with(kLabelDomain) && key.substr(kLabelDomain.size()).starts_with('/'))
    return true;
  for (std::string_view prefix : {"container.apparmor.security.beta.kubernetes.io/",
                                  "seccomp.security.alpha.kubernetes.io/",
                                  "container.seccomp.security.alpha.kubernetes.io/"}) {
    if (key.starts_with(prefix)) return true;
  }
  return key == "openshift.io/required-scc";
}

bool is_relative_item_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    const auto segment = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // A trailing slash yields an empty last segment: "a/" gives "a", then "", and is refused.
    if (segment.empty() || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool is_resource_field_name(std::string_view text) {
  for (std::string_view field : {"limits.cpu", "limits.memory", "limits.ephemeral-storage",
                                 "requests.cpu", "requests.memory", "requests.ephemeral-storage"}) {
    if (text == field) return true;
  }
  return false;
}

bool is_env_field_path(std::string_view text) {
  for (std::string_view field : {"metadata.name", "metadata.namespace", "metadata.uid",
                                 "spec.nodeName", "spec.serviceAccountName", "status.podIP",
                                 "status.podIPs", "status.hostIP", "status.hostIPs"}) {
    if (text == field) return true;
  }
  for (std::string_view prefix : {"metadata.labels['", "metadata.annotations['"}) {
    if (!text.starts_with(prefix) || !text.ends_with("']")) continue;
    // For "metadata.labels[']" the quote is shared by prefix and suffix: 18 - 17 - 2 wraps around
    // and the key becomes "]". The size test below rejects that case.
    const std::string_view key = text.substr(prefix.size(), text.size() - prefix.size() - 2);
    if (text.size() >= prefix.size() + 2 && !key.empty() &&
        key.find('\'') == std::string_view::npos)
      return true;
  }
  return false;
}

bool is_volume_field_path(std::string_view text) {
  if (text == "metadata.labels" || text == "metadata.annotations") return true;
  // The "metadata." test keeps out spec and status fields, which only environment variables may
  // take.
  return text.starts_with("metadata.") && is_env_field_path(text);
}

bool allows_workload_image(std::span<const std::string> patterns, std::string_view repository) {
  for (const auto& pattern : patterns) {
    if (pattern == "*") return true;
    if (pattern.ends_with("/*")) {
      const std::string_view prefix(pattern.data(), pattern.size() - 1);
      if (repository.size() > prefix.size() && repository.starts_with(prefix)) return true;
      continue;
    }
    if (repository == pattern) return true;
  }
  return false;
}

}  // namespace td::spec
