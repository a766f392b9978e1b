#pragma once
// Records read from result rows, each described once: which columns a
// statement selects for the record and the member each one decodes into.
// The select list and the decoder both come from that one description, so
// they cannot drift apart.
//
//   template <>
//   struct RowShape<EnrollmentToken> {
//     static constexpr std::string_view table = "enrollment_token";
//     static constexpr auto columns = row_columns<EnrollmentToken>(
//         col("id", &EnrollmentToken::id),
//         col("agent_kind", &EnrollmentToken::agent_kind).text(),
//         ...);
//   };
//
//   select_list<EnrollmentToken>()    "id, agent_kind::text AS agent_kind, ..."
//   select_list<TrustAnchor>("t.")    "t.id, t.name, ..."
//   decode_row<EnrollmentToken>(row)  the record, or the first column that failed
//   query_rows<EnrollmentToken>(tx, "FROM enrollment_token WHERE tenant_id = $1", tenant)
//   query_opt_row<EnrollmentToken>(tx, "FROM enrollment_token WHERE ...", args...)
//   find_tenant_row<EnrollmentToken>(tx, tenant, id)
//
// A column is selected by its name, as `<name>::<type> AS <name>` when cast
// (PostgreSQL enum columns are read as text), or as `<expression> AS <name>`
// for anything computed. A shape may name the table alias its module always
// selects with (`prefix = "a."`); the prefix goes before plain and cast
// columns, never into expressions, and of("m.") gives one column an alias
// of its own. nest() reads the columns of a member that is itself a record
// with a shape (selected with that record's own prefix unless the outer
// list has one). A column marked if_present() is listed, but decoded only
// when a result has it; one marked when_selected() is never listed and is
// read only when a statement selects it itself. via(f) reads a column in
// the form the database holds and keeps f of it (bytes kept as text, say).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "td-store/pg/error.hpp"
#include "td-store/pg/pg_conn.hpp"
#include "td-store/pg/rows.hpp"

namespace td::store {

template <class T>
struct RowShape;

template <class T>
concept RowRecord = requires {
  RowShape<T>::columns;
};

template <class C, class M, class S>
struct RowConverted;

template <class C, class M>
struct RowColumn {
  using Owner = C;
  std::string_view name;  // in the result
  M C::*member;
  std::string_view cast{};        // "<name>::<cast> AS <name>"
  std::string_view expression{};  // "<expression> AS <name>"
  std::string_view table{};       // its own alias prefix, whatever the list's
  bool if_present_only = false;
  bool unlisted = false;

  // Selected as text: the form enumerations decode from.
  constexpr RowColumn text() const { return cast_to("text"); }
  constexpr RowColumn cast_to(std::string_view type) const {
    RowColumn c = *this;
    c.cast = type;
    return c;
  }
  constexpr RowColumn computed(std::string_view sql) const {
    RowColumn c = *this;
    c.expression = sql;
    return c;
  }
  // Always read over this alias ("m."), for rows joined from several tables.
  constexpr RowColumn of(std::string_view alias_prefix) const {
    RowColumn c = *this;
    c.table = alias_prefix;
    return c;
  }
  // Read only when the result has the column, for records that some
  // statements return without it.
  constexpr RowColumn if_present() const {
    RowColumn c = *this;
    c.if_present_only = true;
    return c;
  }
  // Left out of the list; read when a statement selects it by hand.
  constexpr RowColumn when_selected() const {
    RowColumn c = *this;
    c.unlisted = true;
    return c;
  }
  // Read as S, the member being convert of it; last in a column's chain.
  template <class S>
  constexpr RowConverted<C, M, S> via(M (*convert)(const S&)) const {
    return {*this, convert};
  }
};

template <class C, class M, class S>
struct RowConverted {
  using Owner = C;
  RowColumn<C, M> column;
  M (*convert)(const S&);
};

// A member that is a record of its own shape, read from the same row.
template <class C, class M>
struct RowNest {
  using Owner = C;
  M C::*member;
};

template <class C, class M>
constexpr RowColumn<C, M> col(std::string_view name, M C::*member) {
  return {name, member};
}

template <class C, class M>
requires RowRecord<M>
constexpr RowNest<C, M> nest(M C::*member) { return {member}; }

template <class T, class... Cs>
constexpr std::tuple<Cs...> row_columns(Cs... columns) {
  static_assert((std::is_same_v<typename Cs::Owner, T> && ...), "a column of another record");
  return std::tuple<Cs...>(columns...);
}

namespace detail {

template <class T>
constexpr std::string_view shape_prefix() {
  if constexpr (requires { RowShape<T>::prefix; }) {
    return RowShape<T>::prefix;
  } else {
    return {};
  }
}

template <class T>
void append_select_list(std::string& out, std::string_view prefix);

template <class C, class M>
void append_select_item(std::string& out, std::string_view prefix, const RowColumn<C, M>& c) {
  if (c.unlisted) return;
  if (!out.empty()) out += ", ";
  if (!c.expression.empty()) {
    out.append(c.expression).append(" AS ").append(c.name);
    return;
  }
  out.append(c.table.empty() ? prefix : c.table).append(c.name);
  if (!c.cast.empty()) out.append("::").append(c.cast).append(" AS ").append(c.name);
}

template <class C, class M, class S>
void append_select_item(std::string& out, std::string_view prefix, const RowConverted<C, M, S>& c) {
  append_select_item(out, prefix, c.column);
}

// A nested record keeps its own prefix unless the outer list has one.
template <class C, class M>
void append_select_item(std::string& out, std::string_view prefix, const RowNest<C, M>&) {
  append_select_list<M>(out, prefix.empty() ? shape_prefix<M>() : prefix);
}

template <class T>
void append_select_list(std::string& out, std::string_view prefix) {
  std::apply([&](const auto&... c) { (append_select_item(out, prefix, c), ...); },
             RowShape<T>::columns);
}

template <class T>
bool decode_into(const Row& row, T& out, std::optional<StoreError>& error);

template <class C, class M>
bool decode_item(const Row& row, C& out, const RowColumn<C, M>& c,
                 std::optional<StoreError>& error) {
  if ((c.if_present_only || c.unlisted) && row.column_index(c.name) < 0) return true;
  auto value = row.get<M>(c.name);
  if (!value) {
    error = std::move(value.error());
    return false;
  }
  out.*(c.member) = std::move(*value);
  return true;
}

template <class C, class M, class S>
bool decode_item(const Row& row, C& out, const RowConverted<C, M, S>& c,
                 std::optional<StoreError>& error) {
  const auto& col = c.column;
  if ((col.if_present_only || col.unlisted) && row.column_index(col.name) < 0) return true;
  auto value = row.get<S>(col.name);
  if (!value) {
    error = std::move(value.error());
    return false;
  }
  out.*(col.member) = c.convert(*value);
  return true;
}

template <class C, class M>
bool decode_item(const Row& row, C& out, const RowNest<C, M>& n, std::optional<StoreError>& error) {
  return decode_into(row, out.*(n.member), error);
}

// Stops at the first column that fails.
template <class T>
bool decode_into(const Row& row, T& out, std::optional<StoreError>& error) {
  return std::apply([&](const auto&... c) { return (decode_item(row, out, c, error) && ...); },
                    RowShape<T>::columns);
}

}  // namespace detail

// The record's columns for a SELECT or RETURNING list, with the shape's
// own prefix; built once.
template <RowRecord T>
const std::string& select_list() {
  static const std::string list = [] {
    std::string out;
    detail::append_select_list<T>(out, detail::shape_prefix<T>());
    return out;
  }();
  return list;
}

// The same with another table alias ("t.").
template <RowRecord T>
std::string select_list(std::string_view prefix) {
  std::string out;
  detail::append_select_list<T>(out, prefix);
  return out;
}

// "SELECT <columns> <rest>", where rest holds FROM and what follows.
template <RowRecord T>
std::string select_sql(std::string_view rest) {
  const std::string& list = select_list<T>();
  std::string out;
  out.reserve(8 + list.size() + rest.size());
  out.append("SELECT ").append(list).append(" ").append(rest);
  return out;
}

// The record in the row; the error of the first column that is missing or
// does not decode.
template <RowRecord T>
StoreResult<T> decode_row(const Row& row) {
  T out{};
  std::optional<StoreError> error;
  if (!detail::decode_into(row, out, error)) return store_fail(std::move(*error));
  return out;
}

template <RowRecord T>
StoreResult<std::vector<T>> decode_rows(const StoreResult<Rows>& rows) {
  return decode_rows<T>(rows, [](const Row& row) { return decode_row<T>(row); });
}

template <RowRecord T>
StoreResult<std::optional<T>> decode_opt_row(const StoreResult<std::optional<Row>>& row) {
  return decode_opt_row<T>(row, [](const Row& r) { return decode_row<T>(r); });
}

// Every record that "SELECT <columns> <rest>" returns.
template <RowRecord T, class Executor, class... A>
StoreResult<std::vector<T>> query_rows(Executor& executor, std::string_view rest,
                                       const A&... args) {
  return decode_rows<T>(executor.query(select_sql<T>(rest), args...));
}

// The first record that "SELECT <columns> <rest>" returns, or none.
template <RowRecord T, class Executor, class... A>
StoreResult<std::optional<T>> query_opt_row(Executor& executor, std::string_view rest,
                                            const A&... args) {
  return decode_opt_row<T>(executor.query_opt(select_sql<T>(rest), args...));
}

// The statement of find_tenant_row:
//   SELECT <columns> FROM <table> [<alias>] WHERE <prefix>tenant_id = $1 AND <prefix>id = $2
template <RowRecord T>
requires requires { RowShape<T>::table; }
const std::string& find_tenant_row_sql() {
  static const std::string sql = [] {
    constexpr std::string_view prefix = detail::shape_prefix<T>();
    std::string rest = "FROM " + std::string(RowShape<T>::table);
    if (!prefix.empty()) rest += " " + std::string(prefix.substr(0, prefix.size() - 1));
    rest +=
        " WHERE " + std::string(prefix) + "tenant_id = $1 AND " + std::string(prefix) + "id = $2";
    return select_sql<T>(rest);
  }();
  return sql;
}

// The record of the shape's table with that tenant and id, or none. The id
// is whatever the table keys its rows by (a uuid, a bigint).
template <RowRecord T, class Executor, class Id>
requires requires { RowShape<T>::table; }
StoreResult<std::optional<T>> find_tenant_row(Executor& executor, const Uuid& tenant,
                                              const Id& id) {
  return decode_opt_row<T>(executor.query_opt(find_tenant_row_sql<T>(), tenant, id));
}

}  // namespace td::store
