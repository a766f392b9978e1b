#pragma once
// Volumes that every pod of a Workload mounts. A volume is meant to name
// exactly one source (configMap, secret, persistentVolumeClaim, emptyDir,
// projected); the reader checks form only and the Workload checks report
// the rest.

#include <optional>
#include <string>
#include <vector>

#include "td-core/record/describe.hpp"

namespace td::spec {

struct WorkloadEmptyDir {
  std::optional<std::string> size_limit;  // a quantity such as "64Mi"
  std::optional<std::string> medium;      // "Memory" is the meaningful one

  friend bool operator==(const WorkloadEmptyDir&, const WorkloadEmptyDir&) = default;

  static constexpr auto describe() {
    return core::record<WorkloadEmptyDir>(
        "WorkloadEmptyDir", {.strict = true, .omit_absent = true},
        core::field("sizeLimit", &WorkloadEmptyDir::size_limit).defaulted(),
        core::field("medium", &WorkloadEmptyDir::medium).defaulted());
  }
};

// An entry of a config map or secret placed under a path of the volume.
struct WorkloadKeyPath {
  std::string key;
  std::string path;

  friend bool operator==(const WorkloadKeyPath&, const WorkloadKeyPath&) = default;

  static constexpr auto describe() {
    return core::record<WorkloadKeyPath>("WorkloadKeyPath", {.strict = true, .omit_absent = true},
                                         core::field("key", &WorkloadKeyPath::key),
                                         core::field("path", &WorkloadKeyPath::path));
  }
};

// A field of the pod written to a file of the volume.
struct WorkloadFieldPath {
  std::string path;
  std::string field_path;

  friend bool operator==(const WorkloadFieldPath&, const WorkloadFieldPath&) = default;

  static constexpr auto describe() {
    return core::record<WorkloadFieldPath>(
        "WorkloadFieldPath", {.strict = true, .omit_absent = true},
        core::field("path", &WorkloadFieldPath::path),
        core::field("fieldPath", &WorkloadFieldPath::field_path));
  }
};

// A config map or secret projected into the volume.
struct WorkloadProjectedObject {
  std::string name;
  std::vector<WorkloadKeyPath> items;
  std::optional<bool> optional;  // absent, true and false are all kept

  friend bool operator==(const WorkloadProjectedObject&, const WorkloadProjectedObject&) = default;

  static constexpr auto describe() {
    return core::record<WorkloadProjectedObject>(
        "WorkloadProjectedObject", {.strict = true, .omit_absent = true},
        core::field("name", &WorkloadProjectedObject::name),
        core::field("items", &WorkloadProjectedObject::items).defaulted().omit_empty(),
        core::field("optional", &WorkloadProjectedObject::optional).defaulted());
  }
};

struct WorkloadDownwardApi {
  std::vector<WorkloadFieldPath> items;

  friend bool operator==(const WorkloadDownwardApi&, const WorkloadDownwardApi&) = default;

  static constexpr auto describe() {
    return core::record<WorkloadDownwardApi>("WorkloadDownwardApi",
                                             {.strict = true, .omit_absent = true},
                                             core::field("items", &WorkloadDownwardApi::items));
  }
};

// One source of a projected volume, meant to name exactly one kind.
struct WorkloadProjection {
  std::optional<WorkloadProjectedObject> config_map;
  std::optional<WorkloadProjectedObject> secret;
  std::optional<WorkloadDownwardApi> downward_api;

  friend bool operator==(const WorkloadProjection&, const WorkloadProjection&) = default;

  static constexpr auto describe() {
    return core::record<WorkloadProjection>(
        "WorkloadProjection", {.strict = true, .omit_absent = true},
        core::field("configMap", &WorkloadProjection::config_map).defaulted(),
        core::field("secret", &WorkloadProjection::secret).defaulted(),
        core::field("downwardAPI", &WorkloadProjection::downward_api).defaulted());
  }
};

struct WorkloadProjected {
  std::vector<WorkloadProjection> sources;

  friend bool operator==(const WorkloadProjected&, const WorkloadProjected&) = default;

  static constexpr auto describe() {
    return core::record<WorkloadProjected>("WorkloadProjected",
                                           {.strict = true, .omit_absent = true},
                                           core::field("sources", &WorkloadProjected::sources));
  }
};

struct WorkloadVolume {
  std::string name;
  std::string mount_path;
  bool read_only = true;  // always written, so a volume states it
  std::optional<std::string> config_map;
  std::optional<std::string> secret;
  std::optional<std::string> persistent_volume_claim;
  std::optional<WorkloadEmptyDir> empty_dir;
  std::optional<WorkloadProjected> projected;

  friend bool operator==(const WorkloadVolume&, const WorkloadVolume&) = default;

  static constexpr auto describe() {
    return core::record<WorkloadVolume>(
        "WorkloadVolume", {.strict = true, .omit_absent = true},
        core::field("name", &WorkloadVolume::name),
        core::field("mountPath", &WorkloadVolume::mount_path),
        core::field("readOnly", &WorkloadVolume::read_only).defaulted(),
        core::field("configMap", &WorkloadVolume::config_map).defaulted(),
        core::field("secret", &WorkloadVolume::secret).defaulted(),
        core::field("persistentVolumeClaim", &WorkloadVolume::persistent_volume_claim).defaulted(),
        core::field("emptyDir", &WorkloadVolume::empty_dir).defaulted(),
        core::field("projected", &WorkloadVolume::projected).defaulted());
  }
};

}  // namespace td::spec
