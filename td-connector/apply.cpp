/*
 * Turns the server's list of Workloads into Kubernetes objects and into one status record for each
 * entry it handles. apply_workloads fetches the list and sends a removed entry to
 * prune_workload_objects and a live one to apply_one, which builds, checks ownership, writes,
 * prunes and reads the rollout back. A failure becomes that entry's record, and the loop goes on
 * with the next. Names whose StatefulSet is owned are gathered on the way and stored in the shared
 * State at the end; a failed fetch returns before that and leaves the State alone.
 */
#include "td-connector/apply.hpp"

#include <fmt/format.h>

#include "td-core/log.hpp"

namespace td::connector {

namespace {

namespace json = boost::json;

// A function-local static is built on first use, and the language makes that initialisation
// thread-safe.
const log::Logger& apply_log() {
  static const log::Logger logger("td_connector::workloads");
  return logger;
}

constexpr std::string_view kRoutesPath = "route.openshift.io/v1/routes";

// Null in gives null out, so lookups can be nested without checks: for an object with no metadata,
// the inner call returns null and so does the outer. The pointer refers into `value` and lives no
// longer than it.
const json::value* member(const json::value* value, std::string_view key) {
  if (value == nullptr) return nullptr;
  const auto* object = value->if_object();
  return object != nullptr ? object->if_contains(key) : nullptr;
}

// A missing member or a number is simply not equal, never an error.
bool is_text(const json::value* value, std::string_view expected) {
  return value != nullptr && value->is_string() && value->get_string() == expected;
}

// "v1/services" -> ("/api/v1", "services").
std::pair<std::string, std::string_view> split_kind(std::string_view path) {
  // The last slash separates the resource, because a group/version may hold a slash itself:
  // "apps/v1/statefulsets" gives "apps/v1" and "statefulsets".
  const auto slash = path.rfind('/');
  const std::string_view group_version = path.substr(0, slash);
  const std::string_view resource = path.substr(slash + 1);
  // The core group has no group name and lives under /api, the others under /apis. The resource is
  // a view into `path`, which must outlive it.
  return {group_version == "v1" ? std::string("/api/v1") : fmt::format("/apis/{}", group_version),
          resource};
}

struct SweptKind {
  std::string_view path;
  // The switch a kind depends on; a kind whose switch is off is not even listed.
  enum { always, pod_monitors, openshift } when;
};

// The paths must be spelled exactly as the builder spells them in DesiredObject, since the keep
// set is searched by this text; another spelling would delete objects just applied. A kind absent
// from this table, such as PersistentVolumeClaims, is never deleted.
constexpr SweptKind kSweptKinds[] = {
    {"monitoring.coreos.com/v1/podmonitors", SweptKind::pod_monitors},
    {"route.openshift.io/v1/routes", SweptKind::openshift},
    {"policy/v1/poddisruptionbudgets", SweptKind::always},
    {"apps/v1/statefulsets", SweptKind::always},
    {"v1/services", SweptKind::always},
};

json::object failed_record(std::string_view name, std::string_view reason, std::string message) {
  return json::object{
      {"name", name}, {"state", "failed"}, {"reason", reason}, {"message", std::move(message)}};
}

// `reason` is the short code for the status record, `message` the text for people.
struct Failure {
  std::string reason;
  std::string message;
};

Failure apply_failed(const ConnectorError& error) { return {"apply_failed", error_text(error)}; }

// Steps 4 to 10 of one live Workload: its applied record, or why it failed.
td::Result<json::object, Failure> apply_one(const KubeClient& kube, const BuildSettings& build,
                                            const std::string& name, const std::string& hash,
                                            const json::value& desired) {
  // The whole set is built before the cluster is asked anything, so a spec the builder rejects
  // changes nothing.
  auto built = build_vector_statefulset(name, hash, desired, build);
  if (!built) return std::unexpected(Failure{"rejected_by_connector", std::move(built.error())});
  const std::vector<DesiredObject>& objects = *built;

  bool changed = false;
  // This loop only reads. Ownership of all objects is settled before the first write, so a
  // conflict on the last one does not leave the earlier ones half updated.
  for (const auto& object : objects) {
    auto found = kube.get(object_url(object.path, build.ns, object.name));
    if (!found) return std::unexpected(apply_failed(found.error()));
    if (!*found) {
      changed = true;
      continue;
    }
    // An object of the same name without this Workload's labels belongs to someone else and stops
    // the whole Workload.
    if (!belongs_to_workload(**found, name)) {
      const auto* kind = object.body.if_contains("kind");
      const std::string_view shown = kind != nullptr && kind->is_string()
                                         ? std::string_view(kind->get_string())
                                         : std::string_view(object.path);
      return std::unexpected(Failure{
          "conflict", fmt::format("the {} {} exists and was not created by the connector for "
                                  "this Workload; it is not taken over",
                                  shown, object.name)});
    }
    // Only the hash annotation is compared, not the fields. A missing annotation counts as
    // different, and one stale object is enough to have all of them applied again.
    const auto* annotations = member(member(&**found, "metadata"), "annotations");
    if (!is_text(member(annotations, kWorkloadHashKey), hash)) changed = true;
  }

  if (changed) {
    for (const auto& object : objects) {
      // An empty or false answer is told apart from an error: false means another manager holds
      // the fields. Objects applied before a failure stay as they are.
      auto applied = kube.apply(object_url(object.path, build.ns, object.name), object.body);
      if (!applied) return std::unexpected(apply_failed(applied.error()));
      if (!*applied)
        return std::unexpected(Failure{
            "conflict",
            fmt::format("{} {}: another manager holds its fields", object.path, object.name)});
    }
    // Everything just applied is kept, so pruning hits only what the new spec dropped. It runs
    // after the writes, so a failed write deletes nothing.
    KeepSet keep;
    for (const auto& object : objects) keep.emplace(object.path, object.name);
    auto pruned = prune_workload_objects(kube, build, name, keep);
    if (!pruned)
      return std::unexpected(Failure{"apply_failed",
                                     "deleting what the Workload no longer has: " +
                                         error_text(pruned.error())});
    apply_log().info("Workload applied", {{"workload", name}, {"hash", hash}});
  }

  // Read after any write, so the record shows the StatefulSet as it is now. It can have been
  // deleted in between, hence the check for an empty result.
  auto statefulset = kube.get_statefulset(name);
  if (!statefulset) return std::unexpected(apply_failed(statefulset.error()));
  if (!*statefulset) return std::unexpected(Failure{"apply_failed", "the StatefulSet vanished"});
  const StatefulSetReadiness readiness = read_statefulset_status(**statefulset, hash);
  json::array routes;
  for (const auto& object : objects) {
    if (object.path != kRoutesPath) continue;
    auto route = kube.get(object_url(object.path, build.ns, object.name));
    // A Route that cannot be read is left out of the record and does not fail the Workload.
    if (route && *route) routes.push_back(read_route_admission_status(**route));
  }
  return json::object{{"name", name},
                      {"applied_hash", hash},
                      {"state", readiness.state},
                      {"replicas", readiness.replicas},
                      {"ready_replicas", readiness.ready_replicas},
                      {"updated_replicas", readiness.updated_replicas},
                      {"routes", std::move(routes)}};
}

}  // namespace

// The parts go in as they are, without percent-encoding, so a name from outside needs an
// is_object_name check first.
std::string object_url(std::string_view path, std::string_view ns, std::string_view name) {
  const auto [prefix, resource] = split_kind(path);
  return fmt::format("{}/namespaces/{}/{}/{}", prefix, ns, resource, name);
}

// Missing metadata or labels come through `member` as null and count as not owned.
bool belongs_to_workload(const json::value& object, std::string_view name) {
  const auto* labels = member(member(&object, "metadata"), "labels");
  return is_text(member(labels, kManagedByKey), kManagedByValue) &&
         is_text(member(labels, kWorkloadLabelKey), name);
}

BuildSettings pass_build_settings(const ConnectorSettings& settings, std::string_view ns,
                                  bool pod_monitors) {
  BuildSettings build{settings, std::string(ns)};
  // Changes the pass's own copy; the connector's settings keep their value.
  build.settings.pod_monitors = pod_monitors;
  // The builder has no use for the enrollment token: no copy of it.
  build.settings.enrollment_token.reset();
  return build;
}

// The result describes this sweep: one that deletes four objects returns false, and the next one,
// finding none, returns true. An error ends the sweep, and deletions already made stand.
ConnectorResult<bool> prune_workload_objects(const KubeClient& kube, const BuildSettings& build,
                                             std::string_view name, const KeepSet& keep) {
  std::size_t deletions = 0;
  // The slash and the equals sign must be encoded for the query: "taldrin.io/workload=web" becomes
  // "taldrin.io%2Fworkload%3Dweb".
  const std::string selector =
      percent_encode(fmt::format("{}={}", kWorkloadLabelKey, name));
  for (const auto& kind : kSweptKinds) {
    if (kind.when == SweptKind::pod_monitors && !build.settings.pod_monitors) continue;
    if (kind.when == SweptKind::openshift && !build.settings.openshift) continue;
    const auto [prefix, resource] = split_kind(kind.path);
    auto listed = kube.get(
        fmt::format("{}/namespaces/{}/{}?labelSelector={}", prefix, build.ns, resource, selector));
    if (!listed) return std::unexpected(std::move(listed.error()));
    // An empty answer means there is nothing of this kind to delete.
    if (!*listed) continue;
    const auto* items = member(&**listed, "items");
    if (items == nullptr || !items->is_array()) continue;
    for (const auto& item : items->get_array()) {
      const auto* item_name = member(member(&item, "metadata"), "name");
      if (item_name == nullptr || !item_name->is_string()) continue;
      const std::string object_name(item_name->get_string());
      // The selector matched the Workload label only; this also demands the managed-by label
      // before anything is deleted.
      if (!belongs_to_workload(item, name)) continue;
      if (keep.contains({std::string(kind.path), object_name})) continue;
      // A name the cluster listed, but one that could not name an object
      // is not put into a path.
      if (!is_object_name(object_name)) continue;
      auto deleted = kube.delete_object(object_url(kind.path, build.ns, object_name));
      if (!deleted) return std::unexpected(std::move(deleted.error()));
      ++deletions;
    }
  }
  return deletions == 0;
}

std::vector<json::object> apply_workloads(ConnectorContext& context, bool pod_monitors) {
  std::vector<json::object> statuses;
  auto reply = context.upstream->get_path("/agent/v1/connector/workloads");
  if (!reply) {
    apply_log().warn("fetching Workloads", {{"error", error_text(reply.error())}});
    return statuses;
  }
  if (reply->status < 200 || reply->status > 299) {
    apply_log().warn("fetching Workloads refused", {{"status", reply->status}});
    return statuses;
  }
  // An answer without a "workloads" array skips the loop but still reaches the update below, which
  // then stores an empty set of names.
  const json::value answer = reply_json(*reply);
  const auto* list = member(&answer, "workloads");
  const KubeClient& kube = *context.kube;
  const BuildSettings build = pass_build_settings(context.settings, kube.ns(), pod_monitors);
  // Taken before the update, to fall back on for a StatefulSet that cannot be read in this pass.
  const std::set<std::string> previous = context.cache.snapshot()->workloads;
  std::set<std::string> recorded;

  if (list != nullptr && list->is_array()) {
    for (const auto& item : list->get_array()) {
      const auto* name_value = member(&item, "name");
      if (name_value == nullptr || !name_value->is_string()) continue;
      const std::string name(name_value->get_string());
      const auto* removed = member(&item, "removed");
      // Nothing is kept, so every labelled object of the swept kinds goes. The name is not
      // recorded, whether or not the sweep succeeds.
      if (removed != nullptr && removed->is_bool() && removed->get_bool()) {
        auto pruned = prune_workload_objects(kube, build, name, {});
        if (pruned)
          statuses.push_back(
              json::object{{"name", name}, {"state", "applying"}, {"deleted", *pruned}});
        else
          statuses.push_back(
              failed_record(name, "apply_failed", "deleting: " + error_text(pruned.error())));
        continue;
      }
      const auto* hash = member(&item, "hash");
      const auto* desired = member(&item, "desired");
      if (hash == nullptr || !hash->is_string() || desired == nullptr || desired->is_null())
        continue;

      // A successful result means the StatefulSet was just read back, so its name can be recorded
      // without asking again.
      auto applied = apply_one(kube, build, name, std::string(hash->get_string()), *desired);
      if (applied) {
        statuses.push_back(std::move(*applied));
        recorded.insert(name);
        continue;
      }
      statuses.push_back(failed_record(name, applied.error().reason, applied.error().message));
      // A name that cannot name an object has no StatefulSet to look for.
      if (!is_object_name(name)) continue;
      // A failed Workload may still have a StatefulSet running from an earlier pass, and its name
      // must stay recorded then.
      auto statefulset = kube.get_statefulset(name);
      if (!statefulset) {
        apply_log().warn("reading a StatefulSet",
                         {{"error", error_text(statefulset.error())}, {"workload", name}});
        // A failed read proves nothing either way, so the earlier record decides.
        if (previous.contains(name)) recorded.insert(name);
      } else if (*statefulset && belongs_to_workload(**statefulset, name)) {
        recorded.insert(name);
      }
    }
  }

  // Replaces the whole set, so names no longer listed disappear. A failed update is only logged,
  // and the statuses are still returned.
  auto updated =
      context.cache.update(kube, [&](State& state) { state.workloads = recorded; });
  if (!updated)
    apply_log().warn("caching the Workloads' names", {{"error", error_text(updated.error())}});
  return statuses;
}

}  // namespace td::connector
