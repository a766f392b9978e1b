#pragma once
// The merge's commit of the secret values staged in a change set: a value
// staged for a Secret the change set adds (new in the merged tree, not
// sourced from a connection) becomes that secret's next version, re-sealed
// under the version's owner; every other staged value is discarded. No
// staging row of the change set survives.

#include <cstdint>
#include <string>
#include <vector>

#include "td-api/error_map.hpp"
#include "td-core/result.hpp"
#include "td-core/uuid.hpp"
#include "td-secrets/key_manager.hpp"
#include "td-spec/objects/tree.hpp"
#include "td-store/pg/db.hpp"

namespace td::controllers::workflow {

struct CommittedSecret {
  std::string name;
  std::int32_t version = 0;
  friend bool operator==(const CommittedSecret&, const CommittedSecret&) = default;
};

// Both lists in staging order, which is ascending secret name.
struct StagedSecretsCommit {
  std::vector<CommittedSecret> committed;
  std::vector<std::string> discarded;
};

// Runs in the merge's transaction; the first failure ends it (a staged
// value that is missing, sealed for another owner, does not open or is
// not UTF-8 fails with "decryption failed"). `keys` may be null when
// nothing is to be committed.
td::Result<StagedSecretsCommit, api::ServiceError> commit_staged_secrets(
    store::Tx& tx, secrets::KeyManager* keys, const core::Uuid& tenant_id,
    const core::Uuid& change_set_id, const spec::SpecTree& base, const spec::SpecTree& merged);

}  // namespace td::controllers::workflow
