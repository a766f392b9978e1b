#include "td-spec/check/pod_guards.hpp"

namespace td::spec {

bool is_reserved_pod_annotation(std::string_view key) {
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
    if (segment.empty() || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace td::spec
