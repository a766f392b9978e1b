#pragma once
// Statements sent together with the end of a transaction:
//
//   const BoundStatement reads[] = {tenant_access_statement(...), ...};
//   std::vector<Connection::Statement> batch;
//   for (const auto& r : reads) batch.push_back(r.statement());
//   auto rows = run_batch_and_commit(tx, batch);  // one round trip
//
// For a transaction whose last work is those statements; when they are also
// its first, the opening goes with them and the whole transaction costs one
// round trip.

#include <span>
#include <string_view>
#include <vector>

#include "td-store/pg/db.hpp"

namespace td::store {

// A statement to send with others: its text, which outlives it, and its
// parameters.
struct BoundStatement {
  std::string_view sql;
  std::vector<Param> params;

  Connection::Statement statement() const { return {sql, params}; }
};

// The statements and then COMMIT (with what Tx::run_at_commit and
// Tx::relax_commit put with it), in one round trip; the rows of each
// statement. A failing statement skips the rest and rolls the transaction
// back. Either way the transaction is finished.
StoreResult<std::vector<Rows>> run_batch_and_commit(Tx& tx,
                                                    std::span<const Connection::Statement> statements);

}  // namespace td::store
