#pragma once
// Finding the holder of an agent-side bearer credential by its digest,
// across tenants: the owner (agent instance or connector) of a live
// credential, and the enrollment token of a token text. Both need a
// platform transaction; the caller judges what it finds.

#include <optional>

#include "td-store/agents_enrollment.hpp"
#include "td-store/credentials.hpp"
#include "td-store/pg/db.hpp"

namespace td::store {

struct CredentialHolder {
  Uuid tenant_id;
  Uuid owner_id;
  friend bool operator==(const CredentialHolder&, const CredentialHolder&) = default;
};

StoreResult<std::optional<CredentialHolder>> find_credential_holder(Tx& tx, CredentialOwner owner,
                                                                    const Bytes& credential_hash);

// Revoked and expired tokens too.
StoreResult<std::optional<EnrollmentToken>> find_enrollment_token_by_hash(Tx& tx,
                                                                          const Bytes& token_hash);

}  // namespace td::store
