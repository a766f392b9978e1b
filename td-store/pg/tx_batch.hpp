#pragma once
// Statements sent together with the end of a transaction.
//
//   const BoundStatement reads[] = {first(...), second(...)};
//   std::vector<Connection::Statement> batch;  // views of them
//   auto rows = run_batch_and_commit(tx, batch);
//
// For a transaction whose last work is those statements: a read that ends
// a request with its commit costs one round trip, or, when it is the
// transaction's first work, the only one (the opening goes with it).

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
