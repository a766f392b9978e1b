/*
 * Passes the request to the transaction's relax_commit() and always returns success.
 */
#include "td-store/pg/relaxed_commit.hpp"

namespace td::store {

StoreResult<void> relax_commit_durability(Tx& tx) {
  tx.relax_commit();
  return {};
}

}  // namespace td::store
