#pragma once
// Trust anchors: the CA certificates a tenant accepts for its agents'
// client certificates. Listed, added (checked first: CA certificates only,
// a revocation-list URL outside the egress deny list) and removed (which
// unbinds the agent identities issued under the anchor in the same
// transaction); all of it needs tenant administration, checked before a
// body is read. An anchor never changes once made.

#include <memory>
#include <optional>
#include <span>

#include "td-api/http/router.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/api/trust_anchors.hpp"
#include "td-core/uuid.hpp"
#include "td-store/agents_enrollment.hpp"

namespace td::api::mgmt::enrollment {

// The stored values with the subject and end of validity of the anchor's
// first certificate, when that reads.
TrustAnchorView build_trust_anchor_view(const store::TrustAnchor& row);

const store::TrustAnchor* find_trust_anchor_in_list(std::span<const store::TrustAnchor> rows,
                                                    const core::Uuid& id);

// GET and POST /api/v1/trust-anchors, DELETE /api/v1/trust-anchors/{id}.
void add_trust_anchor_routes(http::Router& router, const std::shared_ptr<state::AppState>& state);

}  // namespace td::api::mgmt::enrollment
