/*
 * Checks a parsed Workload field by field and appends syntax findings to the caller's Diagnostics,
 * without stopping at the first. check_workload runs the numbered steps in a fixed order and hands
 * environment and volumes to check_env and check_volumes; the small text predicates decide the
 * single values. Two results carry over between steps: whether the Workload's own name was good,
 * which the route names need, and the set of accepted port names, which the pod monitor needs.
 * Findings come out in step order, so moving a step changes the order callers see.
 */
#include "td-spec/file/workload_checks.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <set>
#include <string>

#include <fmt/format.h>

#include "td-core/selector.hpp"
#include "td-core/semver.hpp"
#include "td-core/text.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-core/types/names.hpp"
#include "td-core/unicode.hpp"
#include "td-spec/check/pod_guards.hpp"

namespace td::spec {
namespace {

std::string q(std::string_view text) { return core::debug_quote(text); }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A letter or underscore first, then letters, digits and underscores: _A1 passes, 1A and A-B do
// not. The empty test comes first because front() on an empty view is undefined.
bool is_env_identifier(std::string_view text) {
  if (text.empty() || !(is_ascii_letter(text.front()) || text.front() == '_')) return false;
  return rules_detail::all_bytes(
      text, [](char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; });
}

// Key of a ConfigMap or Secret entry. Kubernetes can mount such keys as file names, so "." and
// ".." are refused although their bytes are allowed; the limit is 253 bytes.
bool is_object_key(std::string_view text) {
  if (text.size() > 253 || text == "." || text == "..") return false;
  return rules_detail::all_bytes(text, [](char c) {
    return is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '.' || c == '_';
  });
}

bool label_ok(const std::string& key, const std::string& value) {
  return core::validate_label_key(key).has_value() && core::is_valid_label_text(value);
}

bool has_white_space(std::string_view text) { return core::contains_white_space(text); }

// Each entry gets two independent judgements, one on its name and one on where its value comes
// from, so a single entry can add two findings. Both point at spec.env as a whole, and the name in
// the message tells the entries apart.
void check_env(std::string_view file, const Workload& workload, Diagnostics& out) {
  std::set<std::string, std::less<>> names;
  for (const auto& env : workload.env) {
    const std::string name = q(env.name);
    if (!is_env_identifier(env.name) || names.contains(env.name)) {
      push_syntax_error(out, file, "workload.env",
                        fmt::format("env name {} must be a unique identifier", name), "spec.env");
    } else {
      // A reserved name enters the set before its prefix is tested. A second LD_X is therefore
      // reported as a repeat and not as reserved again.
      names.insert(env.name);
      if (env.name.starts_with("VECTOR_") || env.name.starts_with("TALDRIN_") ||
          env.name.starts_with("LD_")) {
        push_syntax_error(
            out, file, "workload.env",
            fmt::format("env name {}: VECTOR_*, TALDRIN_* and LD_* are reserved", name),
            "spec.env");
      }
    }

    std::optional<std::string> reason;
    if (!env.value && !env.value_from) {
      reason = "names value or valueFrom";
    } else if (env.value && env.value_from) {
      reason = "names value or valueFrom, not both";
    } else if (env.value_from) {
      const auto& from = *env.value_from;
      // Counting the set references catches none and several with one test. The branches after it
      // rely on exactly one being set: the last of them dereferences resource_field_ref without
      // testing it.
      const int count = int(from.config_map_key_ref.has_value()) +
                        int(from.secret_key_ref.has_value()) + int(from.field_ref.has_value()) +
                        int(from.resource_field_ref.has_value());
      if (count != 1) {
        reason =
            "valueFrom names exactly one of configMapKeyRef, secretKeyRef, fieldRef, resourceFieldRef";
      } else if (const auto& ref =
                     from.config_map_key_ref ? from.config_map_key_ref : from.secret_key_ref;
                 ref) {
        if (!is_dns_name(ref->name) || !is_object_key(ref->key)) {
          reason = fmt::format("{}/{} is not an object name and key", q(ref->name), q(ref->key));
        }
      } else if (from.field_ref) {
        if (!is_env_field_path(from.field_ref->field_path)) {
          reason = fmt::format("fieldRef {} is not a pod field of the downward API",
                               q(from.field_ref->field_path));
        }
      } else if (const auto& resource = *from.resource_field_ref;
                 !is_resource_field_name(resource.resource) ||
                 (resource.divisor && !is_quantity(*resource.divisor))) {
        reason = fmt::format(
            "resourceFieldRef {}: limits or requests of cpu, memory, ephemeral-storage, a quantity as divisor",
            q(resource.resource));
      }
    }
    if (reason)
      push_syntax_error(out, file, "workload.env", fmt::format("env {}: {}", name, *reason),
                        "spec.env");
  }
}

// The first failing source test of a volume, if any.
std::optional<std::string> volume_source_problem(const WorkloadVolume& volume) {
  // Looks only inside emptyDir and projected; plain object names are tested by check_volumes. A
  // single source is not assumed, as check_volumes calls this even after reporting a wrong count,
  // so with both set a good emptyDir leads on to the projected tests.
  if (volume.empty_dir) {
    if (volume.empty_dir->size_limit && !is_quantity(*volume.empty_dir->size_limit)) {
      return "emptyDir sizeLimit is not a quantity";
    }
    if (volume.empty_dir->medium && *volume.empty_dir->medium != "Memory")
      return "emptyDir medium is Memory or left out";
  }
  if (!volume.projected) return std::nullopt;
  if (volume.projected->sources.empty()) return "projected has no sources";
  for (const auto& source : volume.projected->sources) {
    const int count = int(source.config_map.has_value()) + int(source.secret.has_value()) +
                      int(source.downward_api.has_value());
    // The exact count lets the else branch below read downward_api without a test of its own,
    // since neither configMap nor secret is set there.
    if (count != 1) return "a projected source names exactly one of configMap, secret, downwardAPI";
    if (const auto& object = source.config_map ? source.config_map : source.secret; object) {
      bool good = is_dns_name(object->name);
      for (const auto& item : object->items)
        good = good && is_object_key(item.key) && is_relative_item_path(item.path);
      if (!good)
        return fmt::format("projected {}: an object name, keys and relative paths without ..",
                           q(object->name));
    } else {
      for (const auto& item : source.downward_api->items) {
        if (!is_relative_item_path(item.path) || !is_volume_field_path(item.field_path)) {
          return "projected downwardAPI: relative paths and metadata fields (name, namespace, uid, labels, "
                 "annotations)";
        }
      }
    }
  }
  return std::nullopt;
}

// Refuses relative paths, text holding ".." anywhere (even /a..b), and the four reserved folders
// with what lies beneath them.
bool mount_path_ok(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find("..") != std::string_view::npos)
    return false;
  for (std::string_view root : {"/etc/vector", "/var/lib/vector", "/var/run/secrets", "/tmp"}) {
    // The byte after the root must be a slash, so /tmp and /tmp/x are refused while /tmpfiles
    // passes. The index is in range because a path that starts with the root and differs from it
    // is longer.
    if (path == root || (path.starts_with(root) && path[root.size()] == '/')) return false;
  }
  return true;
}

// A volume can collect several findings, as its name, the number of sources, the contents of the
// source, the object name and the mount path are tested independently.
void check_volumes(std::string_view file, const Workload& workload, Diagnostics& out) {
  std::set<std::string, std::less<>> names;
  for (const auto& volume : workload.volumes) {
    const std::string name = q(volume.name);
    const bool reserved = volume.name == "tmp" || volume.name == "data" ||
                          volume.name == "identity" || volume.name == "bootstrap";
    if (!is_dns_label_of(volume.name, 63) || reserved || names.contains(volume.name)) {
      push_syntax_error(out, file, "workload.volume",
                        fmt::format("volume name {} is reserved, repeated or no DNS label", name),
                        "spec.volumes");
    } else {
      names.insert(volume.name);
    }
    const int sources = int(volume.config_map.has_value()) + int(volume.secret.has_value()) +
                        int(volume.persistent_volume_claim.has_value()) +
                        int(volume.empty_dir.has_value()) + int(volume.projected.has_value());
    if (sources != 1) {
      push_syntax_error(
          out, file, "workload.volume",
          fmt::format(
              "volume {} names exactly one of configMap, secret, persistentVolumeClaim, emptyDir, "
              "projected",
              name),
          "spec.volumes");
    }
    if (auto problem = volume_source_problem(volume)) {
      push_syntax_error(out, file, "workload.volume", fmt::format("volume {}: {}", name, *problem),
                        "spec.volumes");
    }
    // These three sources hold just an object name, so one loop over pointers serves them. It
    // stops at the first bad name, which keeps the identical message from being repeated for a
    // volume that sets several.
    for (const auto* object :
         {&volume.config_map, &volume.secret, &volume.persistent_volume_claim}) {
      if (*object && !is_dns_name(**object)) {
        push_syntax_error(out, file, "workload.volume",
                          fmt::format("volume {}: the object is a DNS name", name), "spec.volumes");
        break;
      }
    }
    if (!mount_path_ok(volume.mount_path)) {
      push_syntax_error(
          out, file, "workload.volume",
          fmt::format("mountPath {} must be absolute and outside /etc/vector, /var/lib/vector, "
                      "/var/run/secrets, /tmp",
                      q(volume.mount_path)),
          "spec.volumes");
    }
  }
}

}  // namespace

// The caller sets max: 63 for volume and route names, 52 for a Workload, 15 for a port. The empty
// test has to come first, as it guards front() and back().
bool is_dns_label_of(std::string_view text, std::size_t max) {
  if (text.empty() || text.size() > max || text.front() == '-' || text.back() == '-') return false;
  return rules_detail::all_bytes(
      text, [](char c) { return rules_detail::is_lower_or_digit(c) || c == '-'; });
}

// Relies on split_dotted keeping empty parts, which the label test then refuses, so .a, a. and
// a..b all fail. The total limit of 253 includes the dots.
bool is_dns_name(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  for (auto part : split_dotted(text)) {
    if (!is_dns_label_of(part, 63)) return false;
  }
  return true;
}

// Works from the back: trailing letters form the suffix, and the rest must parse as one number
// that is not negative. 1.5Gi splits into 1.5 and Gi; 1e3 ends in a digit, so its e stays in the
// number; 1e3k gives 1e3 and k. In 1E the letter becomes an unknown suffix and the text is
// refused.
bool is_quantity(std::string_view text) {
  std::size_t suffix_start = text.size();
  while (suffix_start > 0 && is_ascii_letter(text[suffix_start - 1])) --suffix_start;
  const std::string_view suffix = text.substr(suffix_start);
  static constexpr std::array<std::string_view, 10> kSuffixes = {"",  "m",  "k",  "M",  "G",
                                                                 "T", "Ki", "Mi", "Gi", "Ti"};
  bool known = false;
  for (auto s : kSuffixes) known = known || s == suffix;
  if (!known) return false;
  std::string_view number = text.substr(0, suffix_start);
  // std::from_chars takes a minus sign but no plus, so one plus is removed by hand. For +-1 that
  // leaves -1, which the sign test at the end refuses.
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty()) return false;
  double value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value,
                                   std::chars_format::general);
  // Success alone is not enough, because from_chars stops at the first byte it cannot use: "1.5 "
  // would parse as 1.5 with a space left over. 1e999 comes back as an out-of-range error.
  if (ec != std::errc() || end != number.data() + number.size()) return false;
  return !std::isnan(value) && !(value < 0);
}

// Reads one or more pairs of digits and unit from left to right. 1m30s takes 1, m, 30, s and ends
// exactly at the end of the text. A fraction, a missing unit or a missing number fails; the order
// and repetition of units are not restricted.
bool is_pod_monitor_duration(std::string_view text) {
  if (text.empty()) return false;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t digits = i;
    while (i < text.size() && is_ascii_digit(text[i])) ++i;
    if (i == digits) return false;
    const std::string_view rest = text.substr(i);
    // The ms test has to precede the one for m: otherwise 500ms would lose its m as minutes, and
    // the lone s would fail for want of digits.
    if (rest.starts_with("ms")) {
      i += 2;
    } else if (!rest.empty() &&
               (rest.front() == 'h' || rest.front() == 'm' || rest.front() == 's')) {
      i += 1;
    } else {
      return false;
    }
  }
  return true;
}

void check_workload(std::string_view file, std::string_view name, const Workload& workload,
                    Diagnostics& out) {
  // 1. The name becomes part of pod and route names, hence 52 and not 63.
  const bool name_ok = is_dns_label_of(name, 52);
  if (!name_ok) {
    push_syntax_error(out, file, "workload.name",
                      "a Workload's name is a DNS label of at most 52 characters", "metadata.name");
  }

  // 2. "<cluster>/<namespace>".
  {
    const auto slash = workload.connector.find('/');
    // The first slash splits the text; in c/n/x the rest is n/x, and the slash in it fails the
    // label test. The cluster may hold dots, the namespace is one label. The npos test must come
    // first, since npos + 1 wraps to 0 and would make the whole text the namespace.
    const bool ok = slash != std::string::npos &&
                    is_dns_name(std::string_view(workload.connector).substr(0, slash)) &&
                    is_dns_label_of(std::string_view(workload.connector).substr(slash + 1), 63);
    if (!ok) {
      push_syntax_error(
          out, file, "workload.connector",
          fmt::format("connector {} is not <cluster>/<namespace>", q(workload.connector)),
          "spec.connector");
    }
  }

  // 3.
  if (workload.agent_kind != core::AgentKind::vector) {
    push_syntax_error(out, file, "workload.agent_kind", "Workloads run Vector", "spec.agentKind");
  }

  // 4. The lenient reader trims white space; the image tag must not hold any.
  if (!core::parse_lenient_version(workload.version) || has_white_space(workload.version)) {
    push_syntax_error(out, file, "workload.version",
                      fmt::format("version {} is not a Vector version", q(workload.version)),
                      "spec.version");
  }

  // 5. The connector adds the tag itself.
  if (workload.image &&
      (workload.image->empty() || workload.image->find_first_of(" :@") != std::string::npos)) {
    push_syntax_error(out, file, "workload.image", "image is a repository without tag or digest",
                      "spec.image");
  }

  // 6.
  if (workload.replicas > 100)
    push_syntax_error(out, file, "workload.replicas", "replicas is at most 100", "spec.replicas");

  // 7.
  for (const auto& [key, value] : workload.labels) {
    if (key.size() >= 4 && key.starts_with("k8s.")) {
      push_syntax_error(out, file, "workload.labels",
                        fmt::format("label {}: k8s.* labels come from the connector", q(key)),
                        "spec.labels");
    }
  }
  // A second pass puts the invalid-label findings after the reserved-prefix ones. A key such as
  // k8s.a with a bad value is reported in both.
  for (const auto& [key, value] : workload.labels) {
    if (!label_ok(key, value)) {
      push_syntax_error(out, file, "workload.labels", fmt::format("invalid label {}", q(key)),
                        "spec.labels");
    }
  }

  // 8.
  for (const auto& [key, value] : workload.pod_annotations) {
    if (!core::validate_label_key(key)) {
      push_syntax_error(out, file, "workload.pod_annotations",
                        fmt::format("annotation {} is not a key like example.com/name", q(key)),
                        "spec.podAnnotations");
    } else if (is_reserved_pod_annotation(key)) {
      push_syntax_error(
          out, file, "workload.pod_annotations",
          fmt::format("annotation {} is the connector's or changes the pods' security profile",
                      q(key)),
          "spec.podAnnotations");
    }
  }

  // 9.
  std::set<std::string, std::less<>> port_names;
  // Route names must be unique across the whole Workload, so this set outlives the loop over a
  // single port. port_names is read again by step 12.
  std::set<std::string, std::less<>> route_names;
  for (const auto& port : workload.ports) {
    if (!is_dns_label_of(port.name, 15) || port_names.contains(port.name)) {
      push_syntax_error(
          out, file, "workload.port",
          fmt::format("port name {} must be a unique DNS label of at most 15 characters",
                      q(port.name)),
          "spec.ports");
    } else {
      // A name refused for its form stays out, so a pod monitor that refers to it is reported in
      // step 12 as well.
      port_names.insert(port.name);
    }
    if (port.port == 0 || port.port == 8686) {
      push_syntax_error(
          out, file, "workload.port",
          fmt::format("port {} is not available (8686 is the Vector API's)", port.port),
          "spec.ports");
    }
    // An unset protocol passes with or without routes; written out, UDP is accepted only for a
    // port that has none.
    if (port.protocol && ((*port.protocol != "TCP" && *port.protocol != "UDP") ||
                          (*port.protocol == "UDP" && !port.routes.empty()))) {
      push_syntax_error(out, file, "workload.port",
                        fmt::format("protocol {}: TCP, or UDP without routes", q(*port.protocol)),
                        "spec.ports");
    }
    for (const auto& route : port.routes) {
      // A route without a name is called after the Workload and the port: w and http give w-http.
      // Two unnamed routes on one port therefore collide, and the second is reported. A built name
      // can also be too long though both parts passed, as 52 characters, a hyphen and 15
      // characters make 68.
      const std::string route_name =
          route.name ? *route.name : fmt::format("{}-{}", name, port.name);
      const bool valid = is_dns_label_of(route_name, 63);
      // A built name that fails only because the Workload's own name does
      // was reported at the name already.
      const bool excepted = !valid && !route.name && !name_ok;
      // A bad name that is not excepted stops here and does not enter route_names. An excepted one
      // goes on to the insert below and is reported only if repeated.
      if (!valid && !excepted) {
        push_syntax_error(
            out, file, "workload.route",
            fmt::format("route name {} must be a unique DNS label of at most 63 characters",
                        q(route_name)),
            "spec.ports");
      } else if (!route_names.insert(route_name).second) {
        push_syntax_error(
            out, file, "workload.route",
            fmt::format("route name {} must be a unique DNS label of at most 63 characters",
                        q(route_name)),
            "spec.ports");
      }
      if (route.host && !is_dns_name(*route.host)) {
        push_syntax_error(out, file, "workload.route",
                          fmt::format("route host {} is not a DNS name", q(*route.host)),
                          "spec.ports");
      }
    }
  }

  // 10.
  for (const auto& spread : workload.topology_spread) {
    const bool ok = core::validate_label_key(spread.topology_key).has_value() &&
                    spread.max_skew >= 1 && spread.max_skew <= 10 &&
                    (!spread.when_unsatisfiable || *spread.when_unsatisfiable == "ScheduleAnyway" ||
                     *spread.when_unsatisfiable == "DoNotSchedule");
    if (!ok) {
      push_syntax_error(
          out, file, "workload.topology_spread",
          fmt::format(
              "topologySpread {}: a label key, maxSkew 1 to 10, whenUnsatisfiable ScheduleAnyway or "
              "DoNotSchedule",
              q(spread.topology_key)),
          "spec.topologySpread");
    }
  }

  // 11.
  check_env(file, workload, out);

  // 12.
  if (const auto& monitor = workload.pod_monitor) {
    if (!port_names.contains(monitor->port)) {
      push_syntax_error(
          out, file, "workload.pod_monitor",
          fmt::format("podMonitor port {} is not one of the Workload's ports", q(monitor->port)),
          "spec.podMonitor.port");
    }
    if (monitor->path && (monitor->path->empty() || monitor->path->front() != '/' ||
                          has_white_space(*monitor->path))) {
      push_syntax_error(out, file, "workload.pod_monitor",
                        "podMonitor path is an absolute URL path", "spec.podMonitor.path");
    }
    // The pairs hold pointers to the optional fields, so the first star reaches the optional and
    // the second its text; an unset field is skipped.
    for (const auto& [field, value] : {std::pair{"interval", &monitor->interval},
                                       std::pair{"scrapeTimeout", &monitor->scrape_timeout}}) {
      if (*value && !is_pod_monitor_duration(**value)) {
        push_syntax_error(
            out, file, "workload.pod_monitor",
            fmt::format("podMonitor {} {} is not a duration like 30s or 1m", field, q(**value)),
            fmt::format("spec.podMonitor.{}", field));
      }
    }
  }

  // 13.
  if (workload.resources) {
    for (const auto* table : {&workload.resources->requests, &workload.resources->limits}) {
      for (const auto& [key, value] : *table) {
        // Key and value are judged together: cpu with 1x and gpu with 1 both end in the same
        // finding.
        if ((key == "cpu" || key == "memory" || key == "ephemeral-storage") && is_quantity(value))
          continue;
        push_syntax_error(
            out, file, "workload.resources",
            fmt::format("{} = {}: cpu, memory or ephemeral-storage with a quantity", key, q(value)),
            "spec.resources");
      }
    }
  }

  // 14.
  if (workload.persistence) {
    if (!is_quantity(workload.persistence->size)) {
      push_syntax_error(out, file, "workload.persistence",
                        fmt::format("size {} is not a quantity", q(workload.persistence->size)),
                        "spec.persistence.size");
    }
    if (workload.persistence->storage_class && !is_dns_name(*workload.persistence->storage_class)) {
      push_syntax_error(out, file, "workload.persistence", "storageClass is a DNS name",
                        "spec.persistence.storageClass");
    }
  }

  // 15.
  check_volumes(file, workload, out);

  // 16.
  for (const auto& toleration : workload.tolerations) {
    // An unset operator or effect is accepted, and a toleration wrong in both still gives one
    // finding.
    const bool op_ok = !toleration.operator_ || *toleration.operator_ == "Equal" ||
                       *toleration.operator_ == "Exists";
    const bool effect_ok = !toleration.effect || *toleration.effect == "NoSchedule" ||
                           *toleration.effect == "PreferNoSchedule" ||
                           *toleration.effect == "NoExecute";
    if (!op_ok || !effect_ok) {
      push_syntax_error(
          out, file, "workload.toleration",
          "a toleration's operator is Equal or Exists, its effect NoSchedule, PreferNoSchedule or NoExecute",
          "spec.tolerations");
    }
  }

  // 17.
  if (workload.priority_class_name && !is_dns_name(*workload.priority_class_name)) {
    push_syntax_error(out, file, "workload.priority_class", "priorityClassName is a DNS name",
                      "spec.priorityClassName");
  }
}

}  // namespace td::spec
