#pragma once
// Environment variables of a Workload's container: a literal value, or a
// key of a ConfigMap or Secret, a pod field, or a resource limit or request
// of the container, key for key as Kubernetes container specs name them.
// The reader takes any combination; the Workload checks hold each entry to
// one value or one source.

#include <optional>
#include <string>

#include "td-core/record/describe.hpp"

namespace td::spec {

// A key of a ConfigMap or of a Kubernetes Secret.
struct WorkloadKeyRef {
  std::string name;
  std::string key;
  std::optional<bool> optional;  // absent, true and false are all kept

  friend bool operator==(const WorkloadKeyRef&, const WorkloadKeyRef&) = default;

  static constexpr auto describe() {
    return core::record<WorkloadKeyRef>(
        "WorkloadKeyRef", {.strict = true, .omit_absent = true},
        core::field("name", &WorkloadKeyRef::name), core::field("key", &WorkloadKeyRef::key),
        core::field("optional", &WorkloadKeyRef::optional).defaulted());
  }
};

// A field of the pod (downward API).
struct WorkloadFieldRef {
  std::string field_path;

  friend bool operator==(const WorkloadFieldRef&, const WorkloadFieldRef&) = default;

  static constexpr auto describe() {
    return core::record<WorkloadFieldRef>("WorkloadFieldRef", {.strict = true, .omit_absent = true},
                                          core::field("fieldPath", &WorkloadFieldRef::field_path));
  }
};

// A limit or request of the container, optionally scaled by a divisor.
struct WorkloadResourceFieldRef {
  std::string resource;
  std::optional<std::string> divisor;  // a quantity

  friend bool operator==(const WorkloadResourceFieldRef&,
                         const WorkloadResourceFieldRef&) = default;

  static constexpr auto describe() {
    return core::record<WorkloadResourceFieldRef>(
        "WorkloadResourceFieldRef", {.strict = true, .omit_absent = true},
        core::field("resource", &WorkloadResourceFieldRef::resource),
        core::field("divisor", &WorkloadResourceFieldRef::divisor).defaulted());
  }
};

struct WorkloadEnvSource {
  std::optional<WorkloadKeyRef> config_map_key_ref;
  std::optional<WorkloadKeyRef> secret_key_ref;
  std::optional<WorkloadFieldRef> field_ref;
  std::optional<WorkloadResourceFieldRef> resource_field_ref;

  friend bool operator==(const WorkloadEnvSource&, const WorkloadEnvSource&) = default;

  static constexpr auto describe() {
    return core::record<WorkloadEnvSource>(
        "WorkloadEnvSource", {.strict = true, .omit_absent = true},
        core::field("configMapKeyRef", &WorkloadEnvSource::config_map_key_ref).defaulted(),
        core::field("secretKeyRef", &WorkloadEnvSource::secret_key_ref).defaulted(),
        core::field("fieldRef", &WorkloadEnvSource::field_ref).defaulted(),
        core::field("resourceFieldRef", &WorkloadEnvSource::resource_field_ref).defaulted());
  }
};

// One entry of a Workload's `env`.
struct WorkloadEnv {
  std::string name;
  std::optional<std::string> value;
  std::optional<WorkloadEnvSource> value_from;

  friend bool operator==(const WorkloadEnv&, const WorkloadEnv&) = default;

  static constexpr auto describe() {
    return core::record<WorkloadEnv>(
        "WorkloadEnv", {.strict = true, .omit_absent = true},
        core::field("name", &WorkloadEnv::name),
        core::field("value", &WorkloadEnv::value).defaulted(),
        core::field("valueFrom", &WorkloadEnv::value_from).defaulted());
  }
};

}  // namespace td::spec
