#pragma once
// A PostgreSQL session (libpq) with bound parameters only, binary values,
// result rows decoded by column name, and every error carrying SQLSTATE and
// constraint name. libpq itself stays out of this header.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "td-store/pg/error.hpp"
#include "td-store/pg/pg_codec.hpp"

struct pg_conn;
struct pg_result;

namespace td::store {

// Connection settings as libpq keyword/value pairs, in order.
struct ConnectOptions {
  std::vector<std::pair<std::string, std::string>> params;

  const std::string* get(std::string_view key) const;
  void set(std::string_view key, std::string value);
};

// Reads a connection URL ("postgresql://...") or a key=value string; fails
// with libpq's message when it cannot.
StoreResult<ConnectOptions> parse_connect_options(std::string_view conninfo);

// `message` with every password that `conninfo` (a URL or key/value text)
// carries replaced by "***": libpq's parse errors quote the text they
// stopped at, which may be the password or the whole URL.
std::string redact_conninfo_secrets(std::string message, std::string_view conninfo);

class Row {
 public:
  // The value of the named column. A null fails unless T is std::optional.
  // Fails when the column is missing or its type does not decode as T.
  template <class T>
  StoreResult<T> get(std::string_view column) const {
    return get_impl<T>(column_index(column), column);
  }
  // The same by position (0-based).
  template <class T>
  StoreResult<T> get(int index) const {
    return get_impl<T>(index, {});
  }

  int column_index(std::string_view column) const;  // -1 when missing
  int columns() const;

 private:
  friend class Rows;
  Row(std::shared_ptr<pg_result> result, int row) : result_(std::move(result)), row_(row) {}

  struct Raw {
    Oid oid;
    const char* data;
    std::size_t size;
    bool null;
  };
  StoreResult<Raw> raw(int index, std::string_view column) const;
  StoreError null_error(int index, std::string_view column) const;
  StoreError type_error(int index, std::string_view column, Oid actual, Oid wanted) const;
  StoreError malformed_error(int index, std::string_view column, Oid actual) const;
  // "column "x" <why>", for codecs that say why a value does not decode.
  StoreError refused_error(int index, std::string_view column, std::string_view why) const;

  template <class T>
  struct Unwrap {
    using type = T;
    static constexpr bool optional = false;
  };
  template <class T>
  struct Unwrap<std::optional<T>> {
    using type = T;
    static constexpr bool optional = true;
  };

  template <class T>
  StoreResult<T> get_impl(int index, std::string_view column) const {
    using V = typename Unwrap<T>::type;
    static_assert(Decodable<V>, "no PgCodec decodes this type");
    auto r = raw(index, column);
    if (!r) return store_fail(std::move(r.error()));
    if (r->null) {
      if constexpr (Unwrap<T>::optional) {
        return T{};
      } else {
        return store_fail(null_error(index, column));
      }
    }
    if (!PgCodec<V>::accepts(r->oid))
      return store_fail(type_error(index, column, r->oid, PgCodec<V>::type_oid));
    V value{};
    if (!PgCodec<V>::decode(r->data, r->size, value)) {
      if constexpr (requires { PgCodec<V>::refusal(r->data, r->size); }) {
        return store_fail(refused_error(index, column, PgCodec<V>::refusal(r->data, r->size)));
      } else {
        return store_fail(malformed_error(index, column, r->oid));
      }
    }
    return T(std::move(value));
  }

  std::shared_ptr<pg_result> result_;
  int row_ = 0;
};

// Decodes the columns of one record, keeping the first failure: fields read
// after a failure come back default-constructed, and status() reports it.
class RowReader {
 public:
  explicit RowReader(const Row& row) : row_(row) {}

  template <class T>
  T get(std::string_view column) {
    if (error_) return T{};
    auto v = row_.get<T>(column);
    if (!v) {
      error_ = std::move(v.error());
      return T{};
    }
    return std::move(*v);
  }

  StoreResult<void> status() const {
    if (error_) return store_fail(*error_);
    return {};
  }

 private:
  const Row& row_;
  std::optional<StoreError> error_;
};

class Rows {
 public:
  Rows() = default;

  int size() const;
  bool empty() const { return size() == 0; }
  Row operator[](int i) const { return Row(result_, i); }
  // Rows affected by INSERT, UPDATE, DELETE (and rows returned by SELECT).
  std::int64_t affected() const;

  class iterator {
   public:
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const Rows* rows, int i) : rows_(rows), i_(i) {}
    Row operator*() const { return (*rows_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      auto old = *this;
      ++i_;
      return old;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const Rows* rows_ = nullptr;
    int i_ = 0;
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }

 private:
  friend class Connection;
  explicit Rows(std::shared_ptr<pg_result> r) : result_(std::move(r)) {}
  std::shared_ptr<pg_result> result_;
};

// Query helpers shared by everything that can run a statement (a
// connection, a pooled connection, a transaction). Self provides
//   StoreResult<Rows> run(std::string_view sql, std::span<const Param>).
template <class Self>
class Queries {
 public:
  // All rows of one statement.
  template <class... A>
  StoreResult<Rows> query(std::string_view sql, const A&... args) {
    std::array<Param, sizeof...(A)> params{Param(args)...};
    return self().run(sql, std::span<const Param>(params));
  }

  // Runs a statement and returns the number of rows it affected.
  template <class... A>
  StoreResult<std::int64_t> execute(std::string_view sql, const A&... args) {
    auto rows = query(sql, args...);
    if (!rows) return store_fail(std::move(rows.error()));
    return rows->affected();
  }

  // The first row; fails with a "no row" error when there is none.
  template <class... A>
  StoreResult<Row> query_one(std::string_view sql, const A&... args) {
    auto rows = query(sql, args...);
    if (!rows) return store_fail(std::move(rows.error()));
    if (rows->empty()) return store_fail(StoreError::database("query returned no rows"));
    return (*rows)[0];
  }

  // The first row, or nothing.
  template <class... A>
  StoreResult<std::optional<Row>> query_opt(std::string_view sql, const A&... args) {
    auto rows = query(sql, args...);
    if (!rows) return store_fail(std::move(rows.error()));
    if (rows->empty()) return std::optional<Row>();
    return std::optional<Row>((*rows)[0]);
  }

  // The first column of the first row.
  template <class T, class... A>
  StoreResult<T> query_value(std::string_view sql, const A&... args) {
    auto row = query_one(sql, args...);
    if (!row) return store_fail(std::move(row.error()));
    return row->template get<T>(0);
  }

 private:
  Self& self() { return static_cast<Self&>(*this); }
};

// One database session. Not thread-safe: one user at a time.
class Connection : public Queries<Connection> {
 public:
  // Opens a session; fails with libpq's message.
  static StoreResult<Connection> open(const ConnectOptions& options);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // One statement with bound parameters (extended protocol, binary values).
  // Statements are prepared once per session and reused.
  StoreResult<Rows> run(std::string_view sql, std::span<const Param> params);
  // One or more statements without parameters, as one batch (simple
  // protocol); the error of the first failing statement.
  StoreResult<void> run_script(std::string_view sql);

  // One statement of a batch.
  struct Statement {
    std::string_view sql;
    std::span<const Param> params;
  };
  // Where a batch stopped.
  enum class BatchFailure {
    none,
    unsent,      // the session was found unusable before any of the batch was sent
    session,     // the session was lost once the batch was under way (the server may
                 // have run any part of it), or the server refused BEGIN or the opening
                 // statement (the session may then be inside an aborted transaction block)
    unprepared,  // a statement could not be prepared: nothing was sent
    statement,   // a statement failed: the transaction is open and aborted
  };
  // The statements, sent together in one round trip, preceded by BEGIN and
  // `opening` (its rows discarded) when one is given; the rows of each.
  // Statements after a failing one are skipped. A batch with an opening
  // first looks whether the server has closed the idle session.
  StoreResult<std::vector<Rows>> run_batch(const Statement* opening,
                                           std::span<const Statement> statements,
                                           BatchFailure& failed);

  // Round trip with an empty statement: false when the session is unusable.
  bool check();
  // The session was lost (server gone, connection reset).
  bool broken() const;
  // Whether the server has closed this idle session, as far as can be told
  // without a round trip: what waits on its socket (an error, the end of
  // the stream) is read.
  bool closed_by_server();
  // Outside any transaction block.
  bool idle() const;
  // Inside a transaction block that an error has aborted: every further
  // statement fails, and COMMIT only rolls back.
  bool in_failed_transaction() const;
  int backend_pid() const;

 private:
  explicit Connection(pg_conn* conn) : conn_(conn) {}
  StoreError error_from(pg_result* result) const;
  // The name `sql` is prepared under in this session (preparing it on first
  // use); null once the cache is full.
  StoreResult<const std::string*> statement_name(std::string_view sql,
                                                 std::span<const unsigned int> types);
  void close();

  pg_conn* conn_ = nullptr;
  std::unordered_map<std::string, std::string> prepared_;  // key: sql + types
};

}  // namespace td::store
