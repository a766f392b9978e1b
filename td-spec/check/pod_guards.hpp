#pragma once
// What a Workload may put into the pods that the connector runs for it,
// asked both by the spec checks and by the connector's StatefulSet
// builder: reserved pod annotation keys, file paths inside a volume, the
// pod fields and container resources a pod may read of itself, and the
// images its Vector container may run.

#include <span>
#include <string>
#include <string_view>

namespace td::spec {

// The domain of the labels and annotations the connector puts on the
// objects it manages ("taldrin.io/workload", "taldrin.io/workload-hash").
inline constexpr std::string_view kLabelDomain = "taldrin.io";

// Every key under "taldrin.io/", keys under the AppArmor and seccomp
// annotation prefixes, and "openshift.io/required-scc" itself. Compared
// byte for byte, letter case included.
bool is_reserved_pod_annotation(std::string_view key);

// A file path inside a volume: not empty, not absolute, no empty or ".."
// segment ("." segments are fine).
bool is_relative_item_path(std::string_view path);

// A pod field an environment variable may take: name, namespace, uid,
// node, service account, host and pod IPs, one label or annotation
// ("metadata.labels['key']").
bool is_env_field_path(std::string_view text);
// A pod field a downwardAPI file may take: the metadata fields above, and
// all labels or all annotations.
bool is_volume_field_path(std::string_view text);
// "limits." or "requests." and cpu, memory or ephemeral-storage.
bool is_resource_field_name(std::string_view text);

// The image repository matches one of the patterns: "*" (any), "prefix/*"
// (something under the prefix) or the repository itself.
bool allows_workload_image(std::span<const std::string> patterns, std::string_view repository);

}  // namespace td::spec
