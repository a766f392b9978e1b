#include "td-store/pg/relaxed_commit.hpp"

namespace td::store {

StoreResult<void> relax_commit_durability(Tx& tx) {
  auto set = tx.execute("SET LOCAL synchronous_commit = off");
  if (!set) return store_fail(std::move(set.error()));
  return {};
}

}  // namespace td::store
