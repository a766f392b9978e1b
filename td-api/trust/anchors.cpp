#include "td-api/trust/anchors.hpp"

#include <algorithm>

#include "td-api/error_map.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/hash.hpp"

namespace td::api {

namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

core::Bytes leaf_fingerprint(std::string_view der) {
  const auto digest = core::sha256(der);
  return core::Bytes(digest.begin(), digest.end());
}

}  // namespace

std::optional<CertIdentity> match_trust_anchors(CrlCache& crls,
                                                std::span<const store::TrustAnchor> anchors,
                                                std::span<const std::string> chain_der,
                                                std::string_view host) {
  if (chain_der.empty()) return std::nullopt;
  const std::string wanted = lower_ascii(host);
  static const RevocationLists none;
  for (const auto& anchor : anchors) {
    // An anchor that names another host, or whose certificates do not
    // vouch for the chain, decides nothing whatever its lists say: only
    // the lists of an anchor that would match are fetched, or waited for.
    auto names = read_client_cert_identity(chain_der.front(), anchor.host_mapping);
    if (std::find(names.names.begin(), names.names.end(), wanted) == names.names.end()) continue;
    if (!verify_client_cert_chain(chain_der, anchor.ca_pem, none)) continue;
    const auto lists = refresh_trust_anchor_crl(crls, anchor);
    // No lists yet (under a deferral): the next anchors' are asked for
    // too, so that every list this chain may need is fetched at once.
    if (!lists) continue;
    if (!lists->empty() && !verify_client_cert_chain(chain_der, anchor.ca_pem, *lists)) continue;
    return CertIdentity{std::move(names.subject), leaf_fingerprint(chain_der.front()), anchor.id,
                        core::Timestamp(std::chrono::seconds(names.not_after))};
  }
  return std::nullopt;
}

bool bound_identity_holds(CrlCache& crls, const std::optional<store::TrustAnchor>& anchor,
                          const BoundIdentity& bound, std::span<const std::string> chain_der,
                          core::Timestamp now) {
  if (!bound.fingerprint || !bound.anchor_id || !bound.not_after || chain_der.empty()) return false;
  if (bound.fingerprint->size() != 32 || *bound.fingerprint != leaf_fingerprint(chain_der.front()))
    return false;
  if (!(now < *bound.not_after)) return false;
  if (!anchor || anchor->id != *bound.anchor_id) return false;
  const auto lists = refresh_trust_anchor_crl(crls, *anchor);
  return lists && verify_client_cert_chain(chain_der, anchor->ca_pem, *lists);
}

ApiError crl_fetch_pending_error() {
  return make_api_error(503, "overloaded", "the trust anchor's revocation list is being fetched");
}

namespace {

// Whether the checks just made wait for lists that work on the blocking
// pool neither fetches nor waits for (CrlDeferral): then their answer
// stands for nothing.
bool crl_fetch_pending(const core::Uuid& tenant) {
  CrlDeferral* deferral = CrlDeferral::current();
  if (deferral == nullptr || CrlDeferral::current_mode() != CrlDeferral::Mode::defer ||
      (deferral->wanted.empty() && deferral->awaited.empty()))
    return false;
  deferral->tenant = tenant;
  return true;
}

}  // namespace

Result<std::optional<CertIdentity>, ApiError> load_tenant_trust_anchors(
    const store::StorePool& db, CrlCache& crls, const core::Uuid& tenant,
    std::span<const std::string> chain_der, std::string_view host) {
  if (chain_der.empty()) return std::nullopt;
  auto anchors = store::transact(db, store::TxScope::tenant(tenant), [&](store::Tx& tx) {
    return store::list_trust_anchors(tx, tenant);
  });
  if (!anchors) return std::unexpected(convert_db_error_to_api_error(anchors.error()));
  // The transaction has ended: the revocation-list fetches may take a while.
  auto matched = match_trust_anchors(crls, *anchors, chain_der, host);
  if (crl_fetch_pending(tenant)) return std::unexpected(crl_fetch_pending_error());
  return matched;
}

Result<std::optional<CertIdentity>, ApiError> load_tenant_trust_anchors(
    state::AppState& state, const core::Uuid& tenant, std::span<const std::string> chain_der,
    std::string_view host) {
  return load_tenant_trust_anchors(state.db, *state.crl_cache, tenant, chain_der, host);
}

Result<bool, ApiError> load_trust_anchor_by_id(const store::StorePool& db, CrlCache& crls,
                                               const core::Uuid& tenant, const BoundIdentity& bound,
                                               std::span<const std::string> chain_der) {
  const auto now =
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  // Cheap refusals first: no database work for a chain that cannot hold.
  if (!bound.fingerprint || !bound.anchor_id || !bound.not_after || chain_der.empty() ||
      bound.fingerprint->size() != 32 ||
      *bound.fingerprint != leaf_fingerprint(chain_der.front()) || !(now < *bound.not_after))
    return false;
  auto anchors = store::transact(db, store::TxScope::tenant(tenant), [&](store::Tx& tx) {
    return store::list_trust_anchors(tx, tenant);
  });
  if (!anchors) return std::unexpected(convert_db_error_to_api_error(anchors.error()));
  std::optional<store::TrustAnchor> anchor;
  for (auto& a : *anchors)
    if (a.id == *bound.anchor_id) anchor = std::move(a);
  const bool holds = bound_identity_holds(crls, anchor, bound, chain_der, now);
  if (crl_fetch_pending(tenant)) return std::unexpected(crl_fetch_pending_error());
  return holds;
}

Result<bool, ApiError> load_trust_anchor_by_id(state::AppState& state, const core::Uuid& tenant,
                                               const BoundIdentity& bound,
                                               std::span<const std::string> chain_der) {
  return load_trust_anchor_by_id(state.db, *state.crl_cache, tenant, bound, chain_der);
}

}  // namespace td::api
