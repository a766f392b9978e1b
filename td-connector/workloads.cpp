/*
 * Turns one Workload's JSON into the Kubernetes objects that run it, and reads the state of its
 * StatefulSet and Routes back. The build derives shared labels and a hash annotation first, then
 * assembles the pod spec from translated volumes, env entries and ports, and finally places the
 * StatefulSet among its companion objects. Translation copies named members one by one, and the
 * first piece it can't accept ends the build with an error text. The hash written as an annotation
 * ties both halves together: the status reader reports ready only for a StatefulSet that carries
 * the expected hash.
 */
#include "td-connector/workloads.hpp"

#include <limits>
#include <optional>

#include <fmt/format.h>

#include "td-connector/kube.hpp"
#include "td-spec/check/pod_guards.hpp"

namespace td::connector {

namespace {

namespace json = boost::json;

using Built = td::Result<json::object, std::string>;

// The std::unexpected converts to any result type with a string error, so the same call serves
// functions whose success types differ.
std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

// The member of an object; nothing for another kind of value.
const json::value* member(const json::value* value, std::string_view key) {
  // Null in gives null out, which lets callers nest lookups such as member(member(spec,
  // "persistence"), "size") and test just the final pointer.
  if (value == nullptr) return nullptr;
  const auto* object = value->if_object();
  return object != nullptr ? object->if_contains(key) : nullptr;
}
const json::value* member(const json::value& value, std::string_view key) {
  return member(&value, key);
}

// The view points into the JSON value, so it is valid only while that value lives unchanged. A
// missing member and one of another type both come back as nothing, so callers can't tell them
// apart.
std::optional<std::string_view> text_of(const json::value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_string());
}

const json::object* object_of(const json::value* value) {
  return value != nullptr ? value->if_object() : nullptr;
}

const json::array* array_of(const json::value* value) {
  return value != nullptr ? value->if_array() : nullptr;
}

// A member copied as it is; a missing one as null.
json::value verbatim(const json::value* value) {
  return value != nullptr ? *value : json::value(nullptr);
}

bool is_non_negative_integer(const json::value* value) {
  if (value == nullptr) return false;
  return (value->is_int64() && value->get_int64() >= 0) || value->is_uint64();
}

// A given 0 stays 0, so a Workload can be scaled to zero. A missing member, -1, 1.5 or a string
// becomes 1.
json::value count_or_one(const json::value* value) {
  return is_non_negative_integer(value) ? *value : json::value(1);
}

// A Kubernetes integer: a JSON integer within the signed 64-bit range.
std::optional<std::int64_t> kube_integer(const json::value* value) {
  // Values above the signed maximum give nothing instead of wrapping to a negative number in the
  // cast.
  if (value == nullptr) return std::nullopt;
  if (value->is_int64()) return value->get_int64();
  if (value->is_uint64() &&
      value->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(value->get_uint64());
  return std::nullopt;
}

// Follows the keys one level at a time and stops at the first one that is missing or whose parent
// isn't an object. For {"status", "readyReplicas"}, a StatefulSet without status gives null at the
// first step. The pointer refers into the given value.
const json::value* path_of(const json::value& value, std::initializer_list<std::string_view> keys) {
  const json::value* at = &value;
  for (const auto key : keys) {
    at = member(at, key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

json::object text_object(const std::map<std::string, std::string>& map) {
  json::object out;
  for (const auto& [key, value] : map) out[key] = value;
  return out;
}

std::string workload_hash_key() { return std::string(kWorkloadHashKey); }

// Labels, names and the metadata every object of one Workload shares.
struct Marks {
  // The three labels that find the pods. Services, the StatefulSet, the disruption budget, spread
  // constraints and the PodMonitor all select by this one set, so each label here must also be on
  // the pods. Kubernetes doesn't let a StatefulSet's selector change after creation, so a new
  // label here can't be applied to existing ones.
  json::object selector;
  // The selector plus the managed-by label, put on each created object.
  json::object object_labels;
  // Configured extra labels, then the object labels, then the vector label; a later one replaces
  // an earlier one with the same key.
  json::object pod_labels;
  std::string ns;
  std::string hash;

  // Only the name differs between the objects of one build. Routes start from this result too, but
  // replace its annotations with a set of their own.
  json::object metadata(std::string_view object_name) const {
    return json::object{{"name", object_name},
                        {"namespace", ns},
                        {"labels", object_labels},
                        {"annotations", json::object{{workload_hash_key(), hash}}}};
  }
};

// Builds the label sets from narrow to wide: the selector, the object labels as a copy with one
// more entry, and the pod labels over the configured ones.
Marks make_marks(std::string_view name, std::string_view hash, const BuildSettings& build) {
  Marks marks;
  marks.ns = build.ns;
  marks.hash = std::string(hash);
  marks.selector = json::object{{"app.kubernetes.io/name", "vector"},
                                {"app.kubernetes.io/component", name},
                                {std::string(kWorkloadLabelKey), name}};
  // The copy is taken before the managed-by label is added, which keeps that label out of the
  // selector.
  marks.object_labels = marks.selector;
  marks.object_labels[kManagedByKey] = kManagedByValue;
  if (build.settings.workload_pod_labels)
    marks.pod_labels = text_object(*build.settings.workload_pod_labels);
  // Written after the configured labels so that these win. If a configured app.kubernetes.io/name
  // replaced the value here, the pods would no longer match the selector and Kubernetes would
  // reject the StatefulSet.
  for (const auto& label : marks.object_labels) marks.pod_labels[label.key()] = label.value();
  marks.pod_labels[build.settings.vector_label.key] = build.settings.vector_label.value;
  return marks;
}

// Shared by the init container and the main one. With a read-only root filesystem a container can
// write only to mounted volumes, so a new path that needs writing also needs a writable mount.
json::object container_security_context() {
  return json::object{{"allowPrivilegeEscalation", false},
                      {"readOnlyRootFilesystem", true},
                      {"capabilities", {{"drop", json::array{"ALL"}}}}};
}

// The kubelet refuses to start a container as root under runAsNonRoot. OnRootMismatch skips the
// recursive ownership change when the volume's root directory already has the right owner, which
// saves time on large data volumes.
json::object pod_security_context(const ConnectorSettings& settings) {
  json::object context{{"runAsNonRoot", true},
                       {"fsGroupChangePolicy", "OnRootMismatch"},
                       {"seccompProfile", {{"type", "RuntimeDefault"}}}};
  // One number serves as user, group and volume group, so files on the volumes are reachable for
  // the process. Without the setting all three are left out, and the image or the cluster decides.
  if (settings.run_as_user) {
    context["runAsUser"] = *settings.run_as_user;
    context["runAsGroup"] = *settings.run_as_user;
    context["fsGroup"] = *settings.run_as_user;
  }
  return context;
}

bool is_reserved_mount_path(std::string_view path) {
  for (std::string_view root : {"/etc/vector", "/var/lib/vector", "/var/run/secrets", "/tmp"}) {
    // Matches the root itself or something below it. The test for a slash after the prefix keeps
    // neighbours apart: "/tmp" and "/tmp/cache" are reserved, "/tmpfiles" is not.
    if (path == root || (path.starts_with(root) && path.substr(root.size()).starts_with('/')))
      return true;
  }
  return false;
}

bool is_protected_secret(const BuildSettings& build, std::string_view name) {
  return build.settings.protected_secrets.contains(std::string(name));
}

// The source member of one Workload volume.
td::Result<std::pair<std::string, json::object>, std::string> volume_source(
    std::string_view name, const json::value& volume, const BuildSettings& build) {
  using Source = std::pair<std::string, json::object>;
  // The kinds are tried in a fixed order and the first match is used, so a volume that names both
  // a configMap and a secret becomes a configMap volume. The pair holds the pod spec's member name
  // and its content.
  if (const auto map = text_of(member(volume, "configMap")))
    return Source{"configMap", json::object{{"name", *map}}};
  if (const auto secret = text_of(member(volume, "secret"))) {
    // The same check guards secretKeyRef env entries and projected secrets. A new way to refer to
    // a Secret needs it as well.
    if (is_protected_secret(build, *secret))
      return refuse(fmt::format("the Secret {} is the connector's", *secret));
    // A Secret volume names its object with secretName, whereas a ConfigMap volume and projected
    // sources use name.
    return Source{"secret", json::object{{"secretName", *secret}}};
  }
  if (const auto claim = text_of(member(volume, "persistentVolumeClaim"))) {
    // A claim is read-only unless the Workload sets readOnly to false. The mount made in step 6
    // reads the same member with the same default, so the two agree.
    const auto* read_only = member(volume, "readOnly");
    return Source{"persistentVolumeClaim",
                  json::object{{"claimName", *claim},
                               {"readOnly", read_only != nullptr && read_only->is_bool()
                                                ? read_only->get_bool()
                                                : true}}};
  }
  // An empty object is enough to choose this kind; sizeLimit and medium are optional, and other
  // members are dropped.
  if (const auto* empty_dir = object_of(member(volume, "emptyDir"))) {
    json::object source;
    if (const auto limit = text_of(empty_dir->if_contains("sizeLimit")))
      source["sizeLimit"] = *limit;
    if (const auto medium = text_of(empty_dir->if_contains("medium"))) {
      if (*medium != "Memory")
        return refuse(fmt::format("volume {}: emptyDir medium {}", name, *medium));
      source["medium"] = "Memory";
    }
    return Source{"emptyDir", std::move(source)};
  }
  // Each source is translated separately, and one refused source refuses the whole volume.
  if (const auto* sources = array_of(member(member(volume, "projected"), "sources"))) {
    json::array translated;
    for (const auto& source : *sources) {
      auto one = translate_projection_source(name, source, build);
      if (!one) return std::unexpected(std::move(one.error()));
      translated.push_back(std::move(*one));
    }
    return Source{"projected", json::object{{"sources", std::move(translated)}}};
  }
  return refuse(fmt::format("volume {} has no source", name));
}

// The port is given by name and resolves to the container port "api", 8686, which the build always
// adds. Renaming that port without changing this breaks both probes.
json::object http_get_health() {
  return json::object{{"path", "/health"}, {"port", "api"}};
}

}  // namespace

// ---------------------------------------------------------------------------
// Pod-spec pieces

Built translate_key_reference(std::string_view env_name, const BuildSettings& build,
                              const json::object& reference, bool secret) {
  // Shared by ConfigMap and Secret references, which have the same shape; the secret flag only
  // decides whether the protected names are checked.
  const auto name = text_of(reference.if_contains("name"));
  const auto key = text_of(reference.if_contains("key"));
  if (!name || !key)
    return refuse(fmt::format("env {}: a key reference without name or key", env_name));
  if (secret && is_protected_secret(build, *name))
    return refuse(fmt::format("the Secret {} is the connector's", *name));
  // The reference is rebuilt from known members, so anything else the Workload put in it doesn't
  // reach the pod spec.
  json::object out{{"name", *name}, {"key", *key}};
  // Copied only when it is a boolean. Otherwise it is left out and Kubernetes treats the reference
  // as required.
  if (const auto* optional = reference.if_contains("optional");
      optional != nullptr && optional->is_bool())
    out["optional"] = optional->get_bool();
  return out;
}

// Tries the literal value first and then the valueFrom kinds in order; the first usable one
// decides. An entry with both value and valueFrom therefore keeps only the value, and an entry
// with neither is refused, not passed on empty.
Built translate_env_entry(const json::value& entry, const BuildSettings& build) {
  const auto name = text_of(member(entry, "name"));
  if (!name) return refuse("an env entry without name");
  if (const auto value = text_of(member(entry, "value")))
    return json::object{{"name", *name}, {"value", *value}};
  const auto* from = member(entry, "valueFrom");
  // Wraps a translated reference in the shape Kubernetes expects, for example {"name": "A",
  // "valueFrom": {"secretKeyRef": {...}}}.
  auto with = [&](std::string_view kind, json::object inner) {
    return json::object{{"name", *name}, {"valueFrom", json::object{{kind, std::move(inner)}}}};
  };
  if (const auto* ref = object_of(member(from, "configMapKeyRef"))) {
    auto inner = translate_key_reference(*name, build, *ref, false);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return with("configMapKeyRef", std::move(*inner));
  }
  if (const auto* ref = object_of(member(from, "secretKeyRef"))) {
    auto inner = translate_key_reference(*name, build, *ref, true);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return with("secretKeyRef", std::move(*inner));
  }
  if (const auto field = text_of(member(member(from, "fieldRef"), "fieldPath"))) {
    if (!spec::is_env_field_path(*field))
      return refuse(
          fmt::format("env {}: fieldRef {} is not a pod field it may read", *name, *field));
    return with("fieldRef", json::object{{"fieldPath", *field}});
  }
  const auto* resource_ref = member(from, "resourceFieldRef");
  if (const auto resource = text_of(member(resource_ref, "resource"))) {
    if (!spec::is_resource_field_name(*resource))
      return refuse(fmt::format("env {}: resourceFieldRef {}", *name, *resource));
    // The container name is fixed because Workload env entries go to that container alone; a
    // containerName given in the reference is ignored.
    json::object inner{{"containerName", "vector"}, {"resource", *resource}};
    if (const auto divisor = text_of(member(resource_ref, "divisor"))) inner["divisor"] = *divisor;
    return with("resourceFieldRef", std::move(inner));
  }
  return refuse(fmt::format("env {} has no value", *name));
}

// Translates a ConfigMap or Secret inside a projected volume. Without items Kubernetes projects
// every key of the object; with items, only the listed keys at the listed paths.
Built translate_object_projection(std::string_view volume, const BuildSettings& build,
                                  const json::object& object, bool secret) {
  const auto name = text_of(object.if_contains("name"));
  if (!name) return refuse(fmt::format("volume {}: a projected object without name", volume));
  if (secret && is_protected_secret(build, *name))
    return refuse(fmt::format("the Secret {} is the connector's", *name));
  json::object out{{"name", *name}};
  if (const auto* items = array_of(object.if_contains("items"))) {
    json::array translated;
    for (const auto& item : *items) {
      const auto key = text_of(member(item, "key"));
      const auto path = text_of(member(item, "path"));
      if (!key || !path) return refuse(fmt::format("volume {}: an item without key or path", volume));
      // The path becomes a file name inside the mounted volume, so one the check doesn't accept as
      // relative is refused along with the whole volume.
      if (!spec::is_relative_item_path(*path))
        return refuse(fmt::format("volume {}: path {} is not relative", volume, *path));
      translated.push_back(json::object{{"key", *key}, {"path", *path}});
    }
    out["items"] = std::move(translated);
  }
  if (const auto* optional = object.if_contains("optional");
      optional != nullptr && optional->is_bool())
    out["optional"] = optional->get_bool();
  return out;
}

// Accepts ConfigMap, Secret and downwardAPI sources, trying them in that order. Other kinds reach
// the final refusal, among them serviceAccountToken, so a Workload can't request a projected token
// of its own through this function.
Built translate_projection_source(std::string_view volume, const json::value& source,
                                  const BuildSettings& build) {
  if (const auto* map = object_of(member(source, "configMap"))) {
    auto inner = translate_object_projection(volume, build, *map, false);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return json::object{{"configMap", std::move(*inner)}};
  }
  if (const auto* secret = object_of(member(source, "secret"))) {
    auto inner = translate_object_projection(volume, build, *secret, true);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return json::object{{"secret", std::move(*inner)}};
  }
  if (const auto* items = array_of(member(member(source, "downwardAPI"), "items"))) {
    json::array translated;
    for (const auto& item : *items) {
      const auto path = text_of(member(item, "path"));
      // The Workload gives fieldPath directly on the item, while Kubernetes wants it nested:
      // {"path": "p", "fieldPath": "f"} becomes {"path": "p", "fieldRef": {"fieldPath": "f"}}.
      const auto field = text_of(member(item, "fieldPath"));
      if (!path || !field)
        return refuse(
            fmt::format("volume {}: a downwardAPI item without path or fieldPath", volume));
      if (!spec::is_relative_item_path(*path) || !spec::is_volume_field_path(*field))
        return refuse(fmt::format("volume {}: downwardAPI {} = {}", volume, *path, *field));
      translated.push_back(
          json::object{{"path", *path}, {"fieldRef", json::object{{"fieldPath", *field}}}});
    }
    return json::object{{"downwardAPI", json::object{{"items", std::move(translated)}}}};
  }
  return refuse(fmt::format("volume {}: a projected source of another kind", volume));
}

// The label selector comes from the caller and not from the Workload, so the spread counts the
// pods of this Workload. A missing whenUnsatisfiable becomes ScheduleAnyway, which lets pods start
// even when the spread can't be met.
json::array build_spread_constraints(const json::array& spreads,
                                     const json::object& selector_labels) {
  json::array out;
  for (const auto& spread : spreads) {
    const auto when = text_of(member(spread, "whenUnsatisfiable"));
    out.push_back(json::object{
        {"topologyKey", verbatim(member(spread, "topologyKey"))},
        {"maxSkew", count_or_one(member(spread, "maxSkew"))},
        {"whenUnsatisfiable", when ? *when : std::string_view("ScheduleAnyway")},
        {"labelSelector", json::object{{"matchLabels", selector_labels}}}});
  }
  return out;
}

// The Service listens on the same number the container does, so port and targetPort are both taken
// from the one "port" member. The port's name is kept too, since a Route refers to it.
json::array build_service_ports(const json::array& ports) {
  json::array out;
  for (const auto& port : ports) {
    const auto protocol = text_of(member(port, "protocol"));
    out.push_back(json::object{{"name", verbatim(member(port, "name"))},
                               {"port", verbatim(member(port, "port"))},
                               {"targetPort", verbatim(member(port, "port"))},
                               {"protocol", protocol ? *protocol : std::string_view("TCP")}});
  }
  return out;
}

// ---------------------------------------------------------------------------
// The build

td::Result<std::vector<DesiredObject>, std::string> build_vector_statefulset(
    std::string_view name, std::string_view hash, const json::value& desired,
    const BuildSettings& build) {
  // Objects collect in a local vector that is returned only at the end, so a refusal at a late
  // step, such as a bad Route, yields an error and no partial set. Text views taken from the input
  // point into it, so the input must outlive the call.
  const ConnectorSettings& settings = build.settings;
  // The name goes into the objects' URLs: one that cannot name an object
  // could reach another path.
  if (!is_object_name(name))
    return refuse(fmt::format("{} is not a name a Kubernetes object can have", name));
  // May be null. The lookups below accept that, and a Workload without spec ends at the refusal
  // for a missing image.
  const json::value* spec = member(desired, "spec");

  // 1. Image.
  const auto image = text_of(member(spec, "image"));
  if (!image) return refuse("no image");
  // Cuts the tag off for the allow-list check: "team/vector:1.0" is checked as "team/vector". The
  // container still gets the full image text.
  const auto colon = image->rfind(':');
  const std::string_view repository =
      colon == std::string_view::npos ? *image : image->substr(0, colon);
  if (!spec::allows_workload_image(settings.workload_images, repository))
    return refuse(fmt::format("image repository {} is not one this connector allows", repository));

  // 2. Label sets.
  const Marks marks = make_marks(name, hash, build);

  // 3. Container ports.
  const json::array* ports = array_of(member(spec, "ports"));
  // The api port comes first and is present even when the Workload lists no ports, because the
  // probes depend on it.
  json::array container_ports{
      json::object{{"name", "api"}, {"containerPort", 8686}, {"protocol", "TCP"}}};
  if (ports != nullptr) {
    for (const auto& port : *ports) {
      const auto protocol = text_of(member(port, "protocol"));
      container_ports.push_back(
          json::object{{"name", verbatim(member(port, "name"))},
                       {"containerPort", verbatim(member(port, "port"))},
                       {"protocol", protocol ? *protocol : std::string_view("TCP")}});
    }
  }

  // 5. Fixed volumes and mounts.
  const auto size = text_of(member(member(spec, "persistence"), "size"));
  // The tmp and identity volumes are mounted only by the init container, so the short-lived token
  // isn't visible in the main container. Its lifetime of 600 seconds is the shortest Kubernetes
  // accepts.
  json::array volumes{
      json::object{{"name", "bootstrap"}, {"emptyDir", {{"sizeLimit", "1Mi"}}}},
      json::object{{"name", "tmp"}, {"emptyDir", {{"sizeLimit", "16Mi"}}}},
      json::object{{"name", "identity"},
                   {"projected",
                    {{"sources", json::array{json::object{
                                     {"serviceAccountToken",
                                      {{"audience", "taldrin-connector"},
                                       {"expirationSeconds", 600},
                                       {"path", "token"}}}}}}}}}};
  if (!size) volumes.push_back(json::object{{"name", "data"}, {"emptyDir", json::object()}});
  // The main container only reads the bootstrap volume; the init container mounts the same volume
  // writable.
  json::array mounts{
      json::object{{"name", "bootstrap"}, {"mountPath", "/etc/vector"}, {"readOnly", true}},
      json::object{{"name", "data"}, {"mountPath", "/var/lib/vector"}}};

  // 6. Workload volumes.
  if (const auto* items = array_of(member(spec, "volumes"))) {
    for (const auto& volume : *items) {
      const auto volume_name = text_of(member(volume, "name"));
      if (!volume_name) return refuse("a volume without name");
      // These four names belong to the fixed volumes. A second volume with the same name would
      // make Kubernetes reject the pod, and "data" is reserved even when it comes from a claim
      // template.
      if (*volume_name == "bootstrap" || *volume_name == "tmp" || *volume_name == "identity" ||
          *volume_name == "data")
        return refuse(fmt::format("volume name {} is reserved", *volume_name));
      auto source = volume_source(*volume_name, volume, build);
      if (!source) return std::unexpected(std::move(source.error()));
      // The source's kind becomes a member beside the name, for example {"configMap": {"name":
      // "rules"}, "name": "extra"}.
      volumes.push_back(
          json::object{{source->first, std::move(source->second)}, {"name", *volume_name}});
      const auto mount_path = text_of(member(volume, "mountPath"));
      if (!mount_path) return refuse("a volume without mountPath");
      if (is_reserved_mount_path(*mount_path))
        return refuse(fmt::format("mountPath {} is reserved", *mount_path));
      // Mounts are read-only unless the Workload says otherwise, and this holds for emptyDir as
      // well: one meant for writing needs readOnly set to false.
      const auto* read_only = member(volume, "readOnly");
      mounts.push_back(json::object{
          {"name", *volume_name},
          {"mountPath", *mount_path},
          {"readOnly", read_only != nullptr && read_only->is_bool() ? read_only->get_bool() : true}});
    }
  }

  // 7. The container vector.
  json::object vector{
      {"name", "vector"},
      {"image", *image},
      {"imagePullPolicy", "IfNotPresent"},
      {"args", json::array{"--config", "/etc/vector/bootstrap.toml"}},
      {"ports", std::move(container_ports)},
      {"readinessProbe", {{"httpGet", http_get_health()}, {"periodSeconds", 5}}},
      {"livenessProbe",
       {{"httpGet", http_get_health()}, {"initialDelaySeconds", 30}, {"periodSeconds", 20}}},
      {"securityContext", container_security_context()},
      {"volumeMounts", std::move(mounts)}};
  // Copied whole without looking inside; the API server judges the content.
  if (const auto* resources = object_of(member(spec, "resources"))) vector["resources"] = *resources;
  if (const auto* env = array_of(member(spec, "env"))) {
    json::array entries;
    for (const auto& entry : *env) {
      auto translated = translate_env_entry(entry, build);
      if (!translated) return std::unexpected(std::move(translated.error()));
      entries.push_back(std::move(*translated));
    }
    vector["env"] = std::move(entries);
  }

  // 8. Pod annotations.
  json::object annotations;
  // A reserved key is refused and not silently dropped, so the Workload's owner learns of it.
  // Values must be strings because Kubernetes annotations hold nothing else.
  if (const auto* given = object_of(member(spec, "podAnnotations"))) {
    for (const auto& entry : *given) {
      const std::string_view key = entry.key();
      if (spec::is_reserved_pod_annotation(key))
        return refuse(fmt::format(
            "pod annotation {} is the connector's or changes the pods' security profile", key));
      if (!entry.value().is_string())
        return refuse(fmt::format("pod annotation {} is not a string", key));
      annotations[key] = entry.value();
    }
  }
  // Part of the pod template, so a new hash changes the template and makes the StatefulSet roll
  // its pods. It is set last so that no given annotation can replace it.
  annotations[kWorkloadHashKey] = hash;

  // 9. The init container enroll.
  json::object enroll{
      {"name", "enroll"},
      {"image", settings.server_image},
      {"imagePullPolicy", "IfNotPresent"},
      {"args", json::array{"connector", "enroll"}},
      {"env", json::array{json::object{{"name", "TALDRIN_CONNECTOR_URL"},
                                       {"value", settings.connector_url}}}},
      {"resources",
       {{"requests", {{"cpu", "10m"}, {"memory", "32Mi"}}}, {"limits", {{"memory", "128Mi"}}}}},
      {"securityContext", container_security_context()},
      {"volumeMounts",
       json::array{
           json::object{{"name", "bootstrap"}, {"mountPath", "/etc/vector"}},
           json::object{
               {"name", "identity"}, {"mountPath", "/var/run/secrets/taldrin"}, {"readOnly", true}},
           json::object{{"name", "tmp"}, {"mountPath", "/tmp"}}}}};

  // 10. The pod spec.
  json::object pod{{"serviceAccountName", settings.vector_service_account},
                   {"automountServiceAccountToken", false},
                   {"securityContext", pod_security_context(settings)},
                   {"initContainers", json::array{std::move(enroll)}},
                   {"containers", json::array{std::move(vector)}},
                   {"volumes", std::move(volumes)}};
  // These members have the same shape in the Workload and in the pod spec, so they are copied as
  // they are. An explicit null counts as absent.
  for (const char* copied : {"nodeSelector", "tolerations", "priorityClassName"})
    if (const auto* value = member(spec, copied); value != nullptr && !value->is_null())
      pod[copied] = *value;
  if (const auto* spreads = array_of(member(spec, "topologySpread")))
    pod["topologySpreadConstraints"] = build_spread_constraints(*spreads, marks.selector);
  if (!settings.image_pull_secrets.empty()) {
    json::array secrets;
    for (const auto& secret : settings.image_pull_secrets)
      secrets.push_back(json::object{{"name", secret}});
    pod["imagePullSecrets"] = std::move(secrets);
  }

  // 11. The StatefulSet.
  json::object statefulset_spec{
      {"replicas", count_or_one(member(spec, "replicas"))},
      {"serviceName", fmt::format("{}-headless", name)},
      {"podManagementPolicy", "Parallel"},
      {"selector", {{"matchLabels", marks.selector}}},
      {"updateStrategy", {{"type", "RollingUpdate"}}},
      {"template",
       {{"metadata", {{"labels", marks.pod_labels}, {"annotations", std::move(annotations)}}},
        {"spec", std::move(pod)}}}};
  // The template's name "data" matches the container's mount, and the StatefulSet creates one
  // claim from it for each pod. Without a storageClass the member is left out and the cluster's
  // default class applies.
  if (size) {
    json::object claim_spec{{"accessModes", json::array{"ReadWriteOnce"}},
                            {"resources", {{"requests", {{"storage", *size}}}}}};
    if (const auto storage_class = text_of(member(member(spec, "persistence"), "storageClass")))
      claim_spec["storageClassName"] = *storage_class;
    statefulset_spec["volumeClaimTemplates"] = json::array{
        json::object{{"metadata", {{"name", "data"}}}, {"spec", std::move(claim_spec)}}};
  }

  // 12. The companion objects, in their places around the StatefulSet.
  std::vector<DesiredObject> objects;
  const std::string headless = fmt::format("{}-headless", name);
  // A clusterIP of None makes DNS answer with the pods' own addresses. This Service is built even
  // without ports, which Kubernetes allows for a headless one.
  objects.push_back({"v1/services", headless,
                     json::object{{"apiVersion", "v1"},
                                  {"kind", "Service"},
                                  {"metadata", marks.metadata(headless)},
                                  {"spec", {{"clusterIP", "None"}, {"selector", marks.selector}}}}});
  // An ordinary Service must have at least one port, so it is left out when the list is missing or
  // empty. The flag also protects the dereferences of ports below.
  const bool has_ports = ports != nullptr && !ports->empty();
  if (has_ports)
    objects.push_back(
        {"v1/services", std::string(name),
         json::object{{"apiVersion", "v1"},
                      {"kind", "Service"},
                      {"metadata", marks.metadata(name)},
                      {"spec", {{"selector", marks.selector}, {"ports", build_service_ports(*ports)}}}}});
  objects.push_back({"apps/v1/statefulsets", std::string(name),
                     json::object{{"apiVersion", "apps/v1"},
                                  {"kind", "StatefulSet"},
                                  {"metadata", marks.metadata(name)},
                                  {"spec", std::move(statefulset_spec)}}});
  // Limits how many pods a voluntary disruption such as a node drain may take down at once; one if
  // the Workload gives no usable count.
  objects.push_back(
      {"policy/v1/poddisruptionbudgets", std::string(name),
       json::object{{"apiVersion", "policy/v1"},
                    {"kind", "PodDisruptionBudget"},
                    {"metadata", marks.metadata(name)},
                    {"spec",
                     {{"maxUnavailable", count_or_one(member(spec, "maxUnavailable"))},
                      {"selector", {{"matchLabels", marks.selector}}}}}}});

  if (has_ports) {
    for (const auto& port : *ports) {
      // Used in messages, in the default Route name and as the Route's target port. It should
      // match the name of the Service's port, which is how the Route finds it.
      const auto port_text = text_of(member(port, "name"));
      const std::string port_name(port_text ? *port_text : std::string_view("port"));
      const auto* routes = array_of(member(port, "routes"));
      // Outside OpenShift a Route that was asked for is refused, so its absence doesn't go
      // unnoticed. A missing or empty list passes and the loop goes on to the next port.
      if (!settings.openshift) {
        if (routes != nullptr && !routes->empty())
          return refuse(fmt::format("port {}: Routes need OpenShift", port_name));
        continue;
      }
      if (routes == nullptr) continue;
      for (const auto& route : *routes) {
        // A Route without a name takes it from the Workload and the port: Workload "edge" with
        // port "http" gives "edge-http". The result is checked either way, as it too becomes an
        // object name.
        const auto route_text = text_of(member(route, "name"));
        const std::string route_name =
            route_text ? std::string(*route_text) : fmt::format("{}-{}", name, port_name);
        if (!is_object_name(route_name))
          return refuse(fmt::format("{} is not a name a Kubernetes object can have", route_name));
        json::object metadata = marks.metadata(route_name);
        // Replaces the annotations that the shared metadata set, so the hash has to be added here
        // again.
        json::object route_annotations{{workload_hash_key(), marks.hash}};
        if (settings.route_annotations)
          for (const auto& [key, value] : *settings.route_annotations)
            route_annotations[key] = value;
        metadata["annotations"] = std::move(route_annotations);
        // TLS ends at the router, which forwards plain traffic to the Service and redirects HTTP
        // requests to HTTPS. Without a host OpenShift assigns one, which the status reader later
        // picks up.
        json::object route_spec{
            {"to", {{"kind", "Service"}, {"name", name}}},
            {"port", {{"targetPort", port_name}}},
            {"tls", {{"termination", "edge"}, {"insecureEdgeTerminationPolicy", "Redirect"}}}};
        if (const auto host = text_of(member(route, "host"))) route_spec["host"] = *host;
        objects.push_back({"route.openshift.io/v1/routes", route_name,
                           json::object{{"apiVersion", "route.openshift.io/v1"},
                                        {"kind", "Route"},
                                        {"metadata", std::move(metadata)},
                                        {"spec", std::move(route_spec)}}});
      }
    }
  }

  if (const auto* monitor = object_of(member(spec, "podMonitor"))) {
    // Refused instead of skipped, because the Workload would otherwise seem to be monitored when
    // it isn't.
    if (!settings.pod_monitors)
      return refuse(
          "PodMonitors need the monitoring.coreos.com API and the chart's workloads.podMonitors");
    const auto path = text_of(monitor->if_contains("path"));
    // The port is a port name of the pod, copied unchecked. The interval and scrape timeout are
    // added only when given, so that otherwise Prometheus's own settings apply.
    json::object endpoint{{"port", verbatim(monitor->if_contains("port"))},
                          {"path", path ? *path : std::string_view("/metrics")}};
    if (const auto interval = text_of(monitor->if_contains("interval")))
      endpoint["interval"] = *interval;
    if (const auto timeout = text_of(monitor->if_contains("scrapeTimeout")))
      endpoint["scrapeTimeout"] = *timeout;
    objects.push_back(
        {"monitoring.coreos.com/v1/podmonitors", std::string(name),
         json::object{{"apiVersion", "monitoring.coreos.com/v1"},
                      {"kind", "PodMonitor"},
                      {"metadata", marks.metadata(name)},
                      {"spec",
                       {{"jobLabel", "app.kubernetes.io/name"},
                        {"selector", {{"matchLabels", marks.selector}}},
                        {"namespaceSelector", {{"matchNames", json::array{marks.ns}}}},
                        {"podMetricsEndpoints", json::array{std::move(endpoint)}}}}}});
  }
  return objects;
}

// ---------------------------------------------------------------------------
// Read back

StatefulSetReadiness read_statefulset_status(const json::value& statefulset,
                                             std::string_view hash) {
  // The counts are filled before the checks, so the early returns below still report progress
  // along with the state "applying". A missing count reads as 0.
  StatefulSetReadiness out;
  out.state = "applying";
  out.replicas = kube_integer(path_of(statefulset, {"spec", "replicas"})).value_or(0);
  out.ready_replicas = kube_integer(path_of(statefulset, {"status", "readyReplicas"})).value_or(0);
  out.updated_replicas =
      kube_integer(path_of(statefulset, {"status", "updatedReplicas"})).value_or(0);
  const auto observed = kube_integer(path_of(statefulset, {"status", "observedGeneration"}));
  const auto generation = kube_integer(path_of(statefulset, {"metadata", "generation"}));
  // Until the controller has observed the latest generation, its status describes an older spec
  // and the counts can't be trusted. Generation 5 with observed 4 stays "applying", as does one
  // missing value; two missing values compare equal and go on.
  if (observed.has_value() != generation.has_value() || observed != generation) return out;
  const auto annotation =
      text_of(member(path_of(statefulset, {"metadata", "annotations"}), kWorkloadHashKey));
  // A StatefulSet with another hash, or none, comes from a different build of the Workload. Its
  // pods may all be ready, yet they say nothing about the wanted one.
  if (!annotation || *annotation != hash) return out;
  // The revisions differ while a rolling update is under way. A missing revision is treated as
  // null, so two missing ones count as the same.
  const auto* current = path_of(statefulset, {"status", "currentRevision"});
  const auto* update = path_of(statefulset, {"status", "updateRevision"});
  const json::value null_value;
  const bool same_revision = (current != nullptr ? *current : null_value) ==
                             (update != nullptr ? *update : null_value);
  // All three counts must agree: 3 wanted, 3 ready and 3 updated is ready, while 3, 2 and 3 is
  // still applying. With 0 wanted and no pods reported, the StatefulSet is ready.
  if (same_revision && out.replicas == out.ready_replicas && out.replicas == out.updated_replicas)
    out.state = "ready";
  return out;
}

// Reports on the first ingress entry only, so a Route handled by several routers shows the first
// one's view. With no entry the lookups below yield nothing, and the result is not admitted, with
// a null reason.
json::object read_route_admission_status(const json::value& route) {
  const json::value* ingress = nullptr;
  if (const auto* list = array_of(path_of(route, {"status", "ingress"}));
      list != nullptr && !list->empty())
    ingress = &list->front();
  const json::value* admitted = nullptr;
  // Takes the first condition of type Admitted and stops, and the pointer stays valid because it
  // refers into the given route.
  if (const auto* conditions = array_of(member(ingress, "conditions")))
    for (const auto& condition : *conditions)
      if (text_of(member(condition, "type")) == std::optional<std::string_view>("Admitted")) {
        admitted = &condition;
        break;
      }
  // The host the router reports comes before the one requested in the spec, since it is the one in
  // use. If neither is a string the host is null.
  json::value host = nullptr;
  if (const auto text = text_of(member(ingress, "host")))
    host = *text;
  else if (const auto spec_host = text_of(path_of(route, {"spec", "host"})))
    host = *spec_host;
  // Kubernetes conditions hold their status as text, so only the string "True" counts as admitted;
  // "False", "Unknown" and a missing condition all give false.
  const auto status = text_of(member(admitted, "status"));
  const auto reason = text_of(member(admitted, "reason"));
  return json::object{{"name", verbatim(path_of(route, {"metadata", "name"}))},
                      {"host", std::move(host)},
                      {"admitted", status == std::optional<std::string_view>("True")},
                      {"reason", reason ? json::value(*reason) : json::value(nullptr)}};
}

}  // namespace td::connector
