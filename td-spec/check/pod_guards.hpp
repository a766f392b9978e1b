#pragma once
// What a Workload may put into the pods that the connector runs for it,
// asked both by the spec checks and by the connector's StatefulSet
// builder: reserved pod annotation keys and file paths inside a volume.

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

}  // namespace td::spec
