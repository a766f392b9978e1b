#pragma once
// The two checks that tie a presented client certificate chain to a
// tenant's trust anchors: finding the anchor that vouches for it and names
// the expected host (enrollment), and re-checking a bound identity on
// later requests.
//
// Both read the anchors in a short transaction of their own and get the
// revocation lists after it has ended, so no fetch ever runs while a
// transaction is open: call them before opening the caller's transaction,
// on the blocking pool through run_blocking_fetching_crls
// (td-api/trust/crl_wait.hpp), which fetches the lists they lack on an
// outside-call thread. Under its deferral a check that lacks lists ends
// with crl_fetch_pending_error() and is run again once they are fetched
// (or another caller's fetch of them has ended).

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "td-api/error.hpp"
#include "td-api/trust/crl.hpp"
#include "td-core/encoding.hpp"
#include "td-core/fair_work_pool.hpp"
#include "td-core/time.hpp"
#include "td-core/uuid.hpp"
#include "td-store/agents_enrollment.hpp"
#include "td-store/pg/db.hpp"

namespace td::api {

namespace state {
struct AppState;
}

// The identity a matching anchor yields, bound to the agent at enrollment.
struct CertIdentity {
  std::string subject;
  core::Bytes fingerprint;  // SHA-256 of the leaf's DER
  core::Uuid anchor_id;
  std::optional<core::Timestamp> not_after;
  friend bool operator==(const CertIdentity&, const CertIdentity&) = default;
};

// The identity an agent is bound to, as stored; each part may be absent.
struct BoundIdentity {
  std::optional<core::Bytes> fingerprint;
  std::optional<core::Uuid> anchor_id;
  std::optional<core::Timestamp> not_after;
};

// The first anchor, in the given order, whose lists and CA certificates
// accept the chain and whose host mapping yields `host` (ASCII case
// ignored, no wildcards); none when no anchor does. Only the lists of
// anchors that would match without them are asked for.
std::optional<CertIdentity> match_trust_anchors(CrlCache& crls,
                                                std::span<const store::TrustAnchor> anchors,
                                                std::span<const std::string> chain_der,
                                                std::string_view host);

// Whether the chain is still the bound one and valid under `anchor` (none:
// the anchor is gone) at `now`: the leaf's SHA-256 equals the 32-byte
// fingerprint, `now` is before the stored not-after, and the chain passes
// the anchor with its current lists.
bool bound_identity_holds(CrlCache& crls, const std::optional<store::TrustAnchor>& anchor,
                          const BoundIdentity& bound, std::span<const std::string> chain_der,
                          core::Timestamp now);

// The tenant's anchors in name order, matched as above. Database failures
// are mapped to ApiError values.
Result<std::optional<CertIdentity>, ApiError> load_tenant_trust_anchors(
    const store::StorePool& db, CrlCache& crls, const core::Uuid& tenant,
    std::span<const std::string> chain_der, std::string_view host);
Result<std::optional<CertIdentity>, ApiError> load_tenant_trust_anchors(
    state::AppState& state, const core::Uuid& tenant, std::span<const std::string> chain_der,
    std::string_view host);

// What a check that waits for revocation lists under a deferral answers
// (only the first of the two runs of run_blocking_fetching_crls gives it,
// and that answer is never sent).
ApiError crl_fetch_pending_error();

// bound_identity_holds with the tenant's anchor of the bound id, now.
Result<bool, ApiError> load_trust_anchor_by_id(const store::StorePool& db, CrlCache& crls,
                                               const core::Uuid& tenant, const BoundIdentity& bound,
                                               std::span<const std::string> chain_der);
Result<bool, ApiError> load_trust_anchor_by_id(state::AppState& state, const core::Uuid& tenant,
                                               const BoundIdentity& bound,
                                               std::span<const std::string> chain_der);

}  // namespace td::api
