#pragma once
// The live bearer credentials of agent instances and connectors: only their
// SHA-256 digest is stored (credential_hash). Every change is announced on
// the channel td_cache as "credential:<owner id>", delivered when the
// caller's transaction commits, so each replica drops its cached entry.

#include <string>

#include "td-store/pg/db.hpp"

namespace td::store {

// Whose credential: the table is chosen from this value, never from input.
enum class CredentialOwner { agent_instance, connector };

// "credential:" followed by the lower-case hyphenated owner id.
std::string credential_notice_payload(const Uuid& owner_id);

StoreResult<void> notify_credential_revoked(Tx& tx, const Uuid& owner_id);

// Sets the owner's credential hash, then announces the change (also when no
// row of the tenant has that id). A hash another owner holds fails at the
// unique key and announces nothing.
StoreResult<void> set_credential_hash(Tx& tx, CredentialOwner owner, const Uuid& tenant_id,
                                      const Uuid& owner_id, const Bytes& hash);

// Revokes the owner's credential: true and one notice when there was one,
// false and no notice otherwise.
StoreResult<bool> clear_credential_hash(Tx& tx, CredentialOwner owner, const Uuid& tenant_id,
                                        const Uuid& owner_id);

}  // namespace td::store
