/*
 * Keeps one replica's claim on a shared Lease up to date and publishes the result as a flag.
 * run_lease_election repeats run_lease_pass until stopped; that calls lease_pass, which does the
 * reading and writing, and stores the outcome in Leadership, where other threads can read it.
 * lease_pass relies on read_lease for tolerant parsing and on lease_expired to decide whether
 * another holder may be replaced.
 */
#include "td-connector/lease.hpp"

#include <condition_variable>
#include <mutex>

#include <boost/json/object.hpp>

#include "td-core/log.hpp"

namespace td::connector {

namespace {

const log::Logger& lease_log() {
  static const log::Logger logger("td_connector::lease");
  return logger;
}

// Boost.JSON keeps integers as signed or unsigned, so both are tried. Values above INT64_MAX and
// doubles such as 15.0 give none, and the caller's default applies.
std::optional<std::int64_t> as_int64(const boost::json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v->get_uint64());
  return std::nullopt;
}

}  // namespace

LeaseRecord read_lease(const boost::json::value& lease) {
  LeaseRecord record;
  const auto* object = lease.if_object();
  const auto* spec_value = object != nullptr ? object->if_contains("spec") : nullptr;
  if (spec_value == nullptr || !spec_value->is_object()) return record;
  const auto& spec = spec_value->get_object();
  if (const auto* h = spec.if_contains("holderIdentity"); h != nullptr && h->is_string())
    record.holder = std::string(h->get_string());
  if (const auto* r = spec.if_contains("renewTime"); r != nullptr && r->is_string())
    record.renewed = core::parse_rfc3339(r->get_string());
  // This is the duration the holder wrote, so expiry is judged by the holder's terms and not by
  // this replica's constant.
  record.duration_seconds =
      as_int64(spec.if_contains("leaseDurationSeconds")).value_or(kLeaseDurationSeconds);
  record.transitions = as_int64(spec.if_contains("leaseTransitions")).value_or(0);
  return record;
}

bool lease_expired(std::optional<core::Timestamp> renewed, std::int64_t duration_seconds,
                   core::Timestamp now) {
  if (!renewed) return true;
  if (*renewed >= now) return false;
  // Compared in microseconds without overflow for any duration read.
  const auto elapsed = now - *renewed;
  const auto limit = std::chrono::duration<long double>(static_cast<long double>(duration_seconds));
  // Strictly greater: with 15 seconds, a Lease renewed at 12:00:00 is still held at 12:00:15
  // exactly.
  return std::chrono::duration<long double>(elapsed) > limit;
}

ConnectorResult<bool> lease_pass(const Leadership& leadership, const KubeClient& kube,
                                 core::Timestamp now) {
  const std::string object_path =
      kube.path("coordination.k8s.io/v1", "leases", leadership.lease());
  const std::string collection = kube.path("coordination.k8s.io/v1", "leases");
  const std::string stamp = core::format_rfc3339_micros(now);

  auto found = kube.get(object_path);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) {
    boost::json::object lease{
        {"apiVersion", "coordination.k8s.io/v1"},
        {"kind", "Lease"},
        {"metadata", {{"name", leadership.lease()}, {"namespace", kube.ns()}}},
        {"spec",
         {{"holderIdentity", leadership.identity()},
          {"leaseDurationSeconds", kLeaseDurationSeconds},
          {"acquireTime", stamp},
          {"renewTime", stamp},
          {"leaseTransitions", 0}}}};
    auto created = kube.create(collection, lease);
    if (!created) return std::unexpected(std::move(created.error()));
    // Empty means that another replica created the Lease between the read and this write, so this
    // one is not leader.
    return created->has_value();
  }

  // The object read is edited rather than built anew, so its metadata.resourceVersion goes back
  // with the replace and a write by another replica in between turns into a 409.
  boost::json::value object = std::move(**found);
  const LeaseRecord read = read_lease(object);
  if (!object.is_object()) object = boost::json::object();
  auto& root = object.get_object();
  // operator[] inserts null for a missing member, so one test covers both a missing spec and one
  // of the wrong type.
  if (!root["spec"].is_object()) root["spec"] = boost::json::object();
  auto& spec = root["spec"].get_object();

  // If this replica is already the holder, the block is skipped: it renews even after expiry, and
  // acquireTime and the transition count stay as they were.
  if (read.holder != leadership.identity()) {
    if (!lease_expired(read.renewed, read.duration_seconds, now)) return false;
    // Take over.
    spec["acquireTime"] = stamp;
    // A takeover raises the count, say from 2 to 3; at INT64_MAX it stays put, since adding one
    // would overflow.
    spec["leaseTransitions"] = read.transitions < INT64_MAX ? read.transitions + 1 : read.transitions;
  }
  spec["holderIdentity"] = leadership.identity();
  spec["renewTime"] = stamp;
  spec["leaseDurationSeconds"] = kLeaseDurationSeconds;
  auto replaced = kube.replace(object_path, object);
  if (!replaced) return std::unexpected(std::move(replaced.error()));
  return replaced->has_value();
}

void run_lease_pass(Leadership& leadership, const KubeClient& kube, core::Timestamp now) {
  auto outcome = lease_pass(leadership, kube, now);
  if (!outcome) {
    lease_log().warn("lease", {{"error", error_text(outcome.error())}});
    // After an error it is unknown who holds the Lease, so leadership is given up until a later
    // pass succeeds.
    leadership.set_leader(false);
    return;
  }
  // Compared before the flag is stored, as the old value is needed to see a change.
  if (*outcome != leadership.is_leader())
    lease_log().info("leadership changed", {{"leader", *outcome}});
  leadership.set_leader(*outcome);
}

void run_lease_election(std::shared_ptr<Leadership> leadership,
                        std::shared_ptr<const KubeClient> kube, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    run_lease_pass(*leadership, *kube, core::now());
    std::unique_lock lock(mutex);
    // The predicate is always false, so only the timeout or a stop request ends the wait, and a
    // stop does so at once. The mutex guards no data; the wait merely needs a lock.
    wake.wait_for(lock, stop, kLeasePass, [] { return false; });
  }
}

}  // namespace td::connector
