#pragma once
// One leader among the connector's replicas in a namespace, elected with a
// coordination.k8s.io/v1 Lease: every pass reads the Lease and creates,
// renews or takes it over, each write carrying the resourceVersion read,
// so that the API server lets only one replica win.

#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "td-connector/kube.hpp"
#include "td-core/time.hpp"

namespace td::connector {

inline constexpr std::int64_t kLeaseDurationSeconds = 15;
inline constexpr std::chrono::seconds kLeasePass{5};

class Leadership {
 public:
  Leadership(std::string lease, std::string identity)
      : lease_(std::move(lease)), identity_(std::move(identity)) {}

  const std::string& lease() const { return lease_; }
  const std::string& identity() const { return identity_; }
  bool is_leader() const { return leader_.load(std::memory_order_acquire); }
  // Only the election writes the flag.
  void set_leader(bool leader) { leader_.store(leader, std::memory_order_release); }

 private:
  std::string lease_;
  std::string identity_;
  std::atomic<bool> leader_{false};
};

// What a pass reads of a Lease's spec, with the defaults for members that
// are missing or do not read.
struct LeaseRecord {
  std::string holder;                    // "" unless a string
  std::optional<core::Timestamp> renewed;  // none unless an RFC 3339 string
  std::int64_t duration_seconds = kLeaseDurationSeconds;
  std::int64_t transitions = 0;
};
LeaseRecord read_lease(const boost::json::value& lease);

// Whether a Lease renewed at `renewed` (none: never, or unreadable) for
// `duration_seconds` has run out at `now`; a renewal in the future never
// has.
bool lease_expired(std::optional<core::Timestamp> renewed, std::int64_t duration_seconds,
                   core::Timestamp now);

// One pass at `now`: true when this replica holds the Lease afterwards;
// an error for any outcome but success or a lost race (409).
ConnectorResult<bool> lease_pass(const Leadership& leadership, const KubeClient& kube,
                                 core::Timestamp now);

// A pass, then the flag published ("leadership changed" when it moves;
// warning "lease" and not leader after an error).
void run_lease_pass(Leadership& leadership, const KubeClient& kube, core::Timestamp now);

// A pass every five seconds until `stop` is requested.
void run_lease_election(std::shared_ptr<Leadership> leadership,
                        std::shared_ptr<const KubeClient> kube, std::stop_token stop);

}  // namespace td::connector
