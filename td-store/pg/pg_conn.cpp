/*
 * Wraps libpq so that sessions, results and errors travel as owned C++ values. Settings become a
 * session in open, SQL passes through statement_name, which prepares it or leaves it to be sent as
 * text, and results come back as Rows that share one reference-counted PGresult with the Row
 * objects taken from them. The name cache belongs to the session and is dropped with it. Batches
 * prepare first, then enter pipeline mode, read results in sending order, and leave that mode
 * before the session takes ordinary commands again.
 */
#include "td-store/pg/pg_conn.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace td::store {
namespace {

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// The deleter is bound here, where libpq is included, so the header can hold shared_ptr<pg_result>
// with the type only declared.
std::shared_ptr<pg_result> share(PGresult* r) { return {r, ResultDeleter{}}; }

// libpq ends its messages with a newline, so "failed\n" becomes "failed"; a null pointer gives an
// empty string.
std::string trim_message(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Takes the place of libpq's default processor, which prints notices to stderr.
void ignore_notice(void*, const char*) {}

// Beyond this many prepared statements per session, further statements are
// run unnamed: list queries built from filters would otherwise grow the
// cache without bound.
constexpr std::size_t max_prepared = 256;

}  // namespace

// --- ConnectOptions ---------------------------------------------------------

const std::string* ConnectOptions::get(std::string_view key) const {
  // The first match wins. The pointer aims into params, so it holds only until params is changed.
  for (const auto& [k, v] : params)
    if (k == key) return &v;
  return nullptr;
}

// An existing key keeps its position and only its value changes; a new key goes to the end.
void ConnectOptions::set(std::string_view key, std::string value) {
  for (auto& [k, v] : params) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  params.emplace_back(std::string(key), std::move(value));
}

namespace {

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  // An empty search text matches at every position, so the loop below would not end; an empty
  // password reaches this point as such a text.
  if (what.empty()) return;
  // The search resumes after the inserted text. With what "*" and with "***", resuming at the same
  // place would find the new asterisks again and never finish.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// The values of `password` settings in key/value text or a URL's query:
// from after "password=" to the next blank, "&" or quote.
void collect_password_values(std::string_view text, std::vector<std::string_view>& out) {
  constexpr std::string_view key = "password=";
  // A plain substring search, so "sslpassword=" is matched by its tail as well.
  for (auto at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
    auto value = text.substr(at + key.size());
    if (!value.empty() && value.front() == '\'') value.remove_prefix(1);
    auto end = value.find_first_of(" \t\n&'");
    // With no terminator, end is npos and the rest of the text is taken. The views point into the
    // caller's text, which must outlive them.
    out.push_back(value.substr(0, end));
  }
}

}  // namespace

std::string redact_conninfo_secrets(std::string message, std::string_view conninfo) {
  std::vector<std::string_view> secrets;
  collect_password_values(conninfo, secrets);
  if (auto scheme = conninfo.find("://"); scheme != std::string_view::npos) {
    auto authority = conninfo.substr(scheme + 3);
    // Cutting at the path or query first keeps an "@" further along from being taken for the end
    // of the user part.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // The last "@" and then the first colon mark the password: "u:a@b@host" gives the user part
    // "u:a@b" and the secret "a@b".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      auto userinfo = authority.substr(0, at);
      if (auto colon = userinfo.find(':'); colon != std::string_view::npos)
        secrets.push_back(userinfo.substr(colon + 1));
    }
  }
  // The longest first, so that no shorter secret leaves part of a longer one.
  std::sort(secrets.begin(), secrets.end(),
            [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  for (auto secret : secrets) replace_all(message, secret, "***");
  return message;
}

StoreResult<ConnectOptions> parse_connect_options(std::string_view conninfo) {
  char* err = nullptr;
  std::string text(conninfo);
  PQconninfoOption* opts = PQconninfoParse(text.c_str(), &err);
  if (!opts) {
    // libpq leaves err null when it ran out of memory, hence the fixed text. The message is copied
    // before err is freed.
    std::string message = err ? trim_message(err) : "cannot read the connection settings";
    if (err) PQfreemem(err);
    return store_fail(StoreError::database(redact_conninfo_secrets(std::move(message), conninfo)));
  }
  ConnectOptions out;
  // The array ends with an entry whose keyword is null. It lists the options libpq knows, so those
  // without a value are dropped, and an explicitly empty setting counts as absent.
  for (auto* o = opts; o->keyword; ++o) {
    if (o->val && *o->val) out.params.emplace_back(o->keyword, o->val);
  }
  PQconninfoFree(opts);
  return out;
}

// --- Row / Rows -------------------------------------------------------------

int Row::column_index(std::string_view column) const {
  // Exact, case-sensitive match; PQfnumber would fold unquoted names.
  int n = PQnfields(result_.get());
  // When two columns share a name, the leftmost is found.
  for (int i = 0; i < n; ++i)
    if (column == PQfname(result_.get(), i)) return i;
  return -1;
}

int Row::columns() const { return PQnfields(result_.get()); }

namespace {
// Prefers the name the caller asked for, then the result's own name for a valid index, then the
// bare number, so the label can be built for an index that is out of range too.
std::string column_label(const pg_result* r, int index, std::string_view column) {
  if (!column.empty()) return fmt::format("column \"{}\"", column);
  if (index >= 0 && index < PQnfields(r)) return fmt::format("column \"{}\"", PQfname(r, index));
  return fmt::format("column {}", index);
}
}  // namespace

StoreResult<Row::Raw> Row::raw(int index, std::string_view column) const {
  const PGresult* r = result_.get();
  // A failed name lookup arrives here as -1, so one check serves both ways of access and reports
  // the missing column by name.
  if (index < 0 || index >= PQnfields(r)) {
    return store_fail(
        StoreError::database(fmt::format("no {} in the result", column_label(r, index, column))));
  }
  // Rows::operator[] builds a Row without checking its index, so a bad row number first shows up
  // here.
  if (row_ < 0 || row_ >= PQntuples(r)) {
    return store_fail(StoreError::database(fmt::format("no row {} in the result", row_)));
  }
  // libpq returns an empty string for a null field, so the null flag is what tells the two apart.
  // The data pointer is into the result and lives as long as result_ does.
  Raw raw{PQftype(r, index), PQgetvalue(r, row_, index),
          static_cast<std::size_t>(PQgetlength(r, row_, index)), PQgetisnull(r, row_, index) != 0};
  return raw;
}

StoreError Row::null_error(int index, std::string_view column) const {
  return StoreError::database(
      fmt::format("{} is null", column_label(result_.get(), index, column)));
}

StoreError Row::type_error(int index, std::string_view column, Oid actual, Oid wanted) const {
  return StoreError::database(fmt::format("{} has type {}, which does not decode as {}",
                                          column_label(result_.get(), index, column),
                                          detail::oid_name(actual), detail::oid_name(wanted)));
}

StoreError Row::malformed_error(int index, std::string_view column, Oid actual) const {
  return StoreError::database(fmt::format("{} holds a malformed {} value",
                                          column_label(result_.get(), index, column),
                                          detail::oid_name(actual)));
}

StoreError Row::refused_error(int index, std::string_view column, std::string_view why) const {
  return StoreError::database(
      fmt::format("{} {}", column_label(result_.get(), index, column), why));
}

int Rows::size() const { return result_ ? PQntuples(result_.get()) : 0; }

std::int64_t Rows::affected() const {
  if (!result_) return 0;
  const char* n = PQcmdTuples(result_.get());
  // The count comes as text, and is empty for commands that have none, such as CREATE TABLE.
  if (!n || !*n) return 0;
  return std::stoll(n);
}

// --- Connection -------------------------------------------------------------

StoreResult<Connection> Connection::open(const ConnectOptions& options) {
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : options.params) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  // libpq reads the two arrays in parallel up to a null keyword. They borrow the strings in
  // options, which stays alive through the call.
  keys.push_back(nullptr);
  values.push_back(nullptr);
  // The final 0 keeps libpq from expanding a dbname value that is itself a connection string.
  PGconn* c = PQconnectdbParams(keys.data(), values.data(), 0);
  if (!c) return store_fail(StoreError::database("out of memory opening a database connection"));
  if (PQstatus(c) != CONNECTION_OK) {
    // A failed attempt still yields a connection object that must be finished. Its message belongs
    // to that object, so it is copied first.
    std::string message = trim_message(PQerrorMessage(c));
    PQfinish(c);
    return store_fail(StoreError::database(std::move(message)));
  }
  // Notices ("already exists, skipping" and the like) are not errors.
  PQsetNoticeProcessor(c, ignore_notice, nullptr);
  return Connection(c);
}

// The source is left with a null conn_, so its destructor does not finish the session a second
// time.
Connection::Connection(Connection&& o) noexcept
    : conn_(std::exchange(o.conn_, nullptr)), prepared_(std::move(o.prepared_)) {}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    // The session held so far ends before the other is taken over; the self check keeps a
    // self-move from closing its own.
    close();
    conn_ = std::exchange(o.conn_, nullptr);
    prepared_ = std::move(o.prepared_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (conn_) PQfinish(conn_);
  conn_ = nullptr;
  // Prepared names exist only within the session that made them, so they must not survive it.
  prepared_.clear();
}

// Accepts a null result, which libpq gives when it could not send or had no memory; the text then
// comes from the connection.
StoreError Connection::error_from(pg_result* result) const {
  StoreError e;
  e.kind = StoreError::Kind::Database;
  auto field = [&](int code) -> std::string {
    const char* v = result ? PQresultErrorField(result, code) : nullptr;
    return v ? v : "";
  };
  e.sqlstate = field(PG_DIAG_SQLSTATE);
  e.message = field(PG_DIAG_MESSAGE_PRIMARY);
  e.detail = field(PG_DIAG_MESSAGE_DETAIL);
  e.constraint = field(PG_DIAG_CONSTRAINT_NAME);
  e.table = field(PG_DIAG_TABLE_NAME);
  e.column = field(PG_DIAG_COLUMN_NAME);
  if (e.message.empty()) {
    // Falls back from the result's full text to the connection's message and then to a fixed one,
    // so the message is not left empty.
    e.message = trim_message(result ? PQresultErrorMessage(result) : nullptr);
    if (e.message.empty()) e.message = trim_message(conn_ ? PQerrorMessage(conn_) : nullptr);
    if (e.message.empty()) e.message = "database connection lost";
  }
  return e;
}

namespace {

// Parameters in the form libpq takes them: binary values, types given.
struct BoundParams {
  std::vector<Oid> types;
  std::vector<const char*> values;
  std::vector<int> lengths, formats;

  explicit BoundParams(std::span<const Param> params) {
    types.reserve(params.size());
    values.reserve(params.size());
    lengths.reserve(params.size());
    formats.reserve(params.size());
    for (const auto& p : params) {
      types.push_back(p.oid());
      // A null pointer is how libpq is told of an SQL NULL; the length beside it is then ignored.
      values.push_back(p.is_null() ? nullptr : p.bytes().data());
      lengths.push_back(static_cast<int>(p.bytes().size()));
      formats.push_back(1);
    }
  }
  int count() const { return static_cast<int>(types.size()); }
};

bool succeeded(ExecStatusType status) {
  return status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK;
}

}  // namespace

StoreResult<const std::string*> Connection::statement_name(std::string_view sql,
                                                           std::span<const unsigned int> types) {
  std::string key(sql);
  key.push_back('\0');
  // The zero byte ends the SQL and each comma ends a type, so types 2 and 3 give "2,3," while type
  // 23 gives "23,". The same SQL with other types is prepared separately.
  for (Oid t : types) key += std::to_string(t) + ",";
  if (auto it = prepared_.find(key); it != prepared_.end()) return &it->second;
  // A null name is a success, not an error: callers then send the text itself. Statements already
  // cached are still found above.
  if (prepared_.size() >= max_prepared) return nullptr;
  // Entries are not removed one by one, so size plus one is unused: the first is td_s1, the last
  // td_s256. A failed prepare adds no entry, and its name is tried again.
  std::string stmt = "td_s" + std::to_string(prepared_.size() + 1);
  const std::string text(sql);
  ResultPtr prep(
      PQprepare(conn_, stmt.c_str(), text.c_str(), static_cast<int>(types.size()), types.data()));
  if (PQresultStatus(prep.get()) != PGRES_COMMAND_OK) return store_fail(error_from(prep.get()));
  // unordered_map keeps its elements in place when it grows, so run_batch can hold these pointers
  // while it prepares further statements.
  return &prepared_.emplace(std::move(key), std::move(stmt)).first->second;
}

StoreResult<Rows> Connection::run(std::string_view sql, std::span<const Param> params) {
  if (!conn_) return store_fail(StoreError::database("database connection is closed"));
  const BoundParams bound(params);
  auto name = statement_name(sql, bound.types);
  if (!name) return store_fail(std::move(name.error()));

  PGresult* r;
  if (*name) {
    r = PQexecPrepared(conn_, (*name)->c_str(), bound.count(), bound.values.data(),
                       bound.lengths.data(), bound.formats.data(), 1);
  } else {
    std::string text(sql);
    r = PQexecParams(conn_, text.c_str(), bound.count(), bound.types.data(), bound.values.data(),
                     bound.lengths.data(), bound.formats.data(), 1);
  }
  ResultPtr result(r);
  // A null result reads as PGRES_FATAL_ERROR, so a failure to send takes this path too.
  if (!succeeded(PQresultStatus(result.get()))) return store_fail(error_from(result.get()));
  return Rows(share(result.release()));
}

StoreResult<std::vector<Rows>> Connection::run_batch(const Statement* opening,
                                                     std::span<const Statement> statements,
                                                     BatchFailure& failed) {
  // failed is moved forward at each stage, so that an early return reports how far the batch came.
  failed = BatchFailure::unsent;
  if (!conn_) return store_fail(StoreError::database("database connection is closed"));
  if (opening && closed_by_server()) return store_fail(error_from(nullptr));
  std::vector<BoundParams> bound;
  std::vector<const std::string*> names;
  std::vector<std::string> texts;
  bound.reserve(statements.size());
  names.reserve(statements.size());
  texts.reserve(statements.size());
  for (const auto& statement : statements) {
    bound.emplace_back(statement.params);
    // Preparing has to happen before pipeline mode, where libpq refuses the blocking PQprepare. A
    // statement new to the session costs its own round trip here.
    auto name = statement_name(statement.sql, bound.back().types);
    if (!name) {
      // If the session broke while preparing, the value stays unsent, since none of the batch
      // itself has gone out.
      if (!broken()) failed = BatchFailure::unprepared;
      return store_fail(std::move(name.error()));
    }
    names.push_back(*name);
    texts.emplace_back(statement.sql);
  }
  const std::size_t lead = opening ? 2 : 0;  // BEGIN and the opening statement
  std::optional<BoundParams> opening_bound;
  std::string opening_text;
  // Prepared once per session, as the statements are: a transaction's
  // opening is then neither parsed nor planned again.
  const std::string* begin_name = nullptr;
  const std::string* opening_name = nullptr;
  if (opening) {
    opening_bound.emplace(opening->params);
    opening_text = opening->sql;
    auto begin = statement_name("BEGIN", {});
    auto named = begin ? statement_name(opening_text, opening_bound->types) : begin;
    if (!begin || !named) {
      // A session that cannot prepare them is lost; on one that refused
      // them they are sent as they are, and their own error speaks.
      if (broken()) return store_fail(std::move(!begin ? begin.error() : named.error()));
    } else {
      begin_name = *begin;
      opening_name = *named;
    }
  }

  if (!PQenterPipelineMode(conn_)) return store_fail(error_from(nullptr));
  // From here on any part of the batch may reach the server.
  failed = BatchFailure::session;
  bool sent = true;
  // By its prepared name, or as text where it has none.
  auto send = [this](const std::string* name, const std::string& text, const BoundParams& b) {
    return name ? PQsendQueryPrepared(conn_, name->c_str(), b.count(), b.values.data(),
                                      b.lengths.data(), b.formats.data(), 1)
                : PQsendQueryParams(conn_, text.c_str(), b.count(), b.types.data(),
                                    b.values.data(), b.lengths.data(), b.formats.data(), 1);
  };
  if (opening) {
    static const std::string begin_text = "BEGIN";
    sent = send(begin_name, begin_text, BoundParams({})) &&
           send(opening_name, opening_text, *opening_bound);
  }
  for (std::size_t i = 0; sent && i < statements.size(); ++i)
    sent = send(names[i], texts[i], bound[i]);
  // The sync point ends the pipeline and flushes it; after an error the server skips ahead to it.
  // It does not commit a block that an explicit BEGIN opened.
  sent = sent && PQpipelineSync(conn_);

  std::optional<StoreError> opening_error, statement_error;
  std::vector<ResultPtr> results(statements.size());
  // A send that failed part way is stored as an opening error, so it skips both reading loops and
  // is returned as a session failure.
  if (!sent) opening_error = error_from(nullptr);
  // Each statement's results end with a null result; then the sync point.
  const std::size_t total = lead + statements.size();
  for (std::size_t index = 0; sent && index < total && PQstatus(conn_) == CONNECTION_OK; ++index) {
    while (PGresult* raw = PQgetResult(conn_)) {
      ResultPtr r(raw);
      const auto status = PQresultStatus(r.get());
      if (index < lead) {
        if (!succeeded(status) && !opening_error) opening_error = error_from(r.get());
      } else if (succeeded(status)) {
        results[index - lead] = std::move(r);
      } else if (status != PGRES_PIPELINE_ABORTED && !statement_error) {
        statement_error = error_from(r.get());
      }
    }
  }
  if (sent && PQstatus(conn_) == CONNECTION_OK) {
    while (PGresult* raw = PQgetResult(conn_)) {
      ResultPtr r(raw);
      // The sync result is not followed by a null of its own, so the loop must stop on it.
      if (PQresultStatus(r.get()) == PGRES_PIPELINE_SYNC) break;
    }
  }
  // libpq refuses to leave pipeline mode while results are still unread, so this comes after the
  // sync point has been consumed.
  const bool left = PQexitPipelineMode(conn_);
  if (opening_error || !left || broken()) {
    if (!opening_error) opening_error = error_from(nullptr);
    return store_fail(std::move(*opening_error));
  }
  // The session is alive and any opening succeeded, so what fails from here on is put down to a
  // statement.
  failed = BatchFailure::statement;
  if (statement_error) return store_fail(std::move(*statement_error));
  std::vector<Rows> out;
  out.reserve(results.size());
  for (auto& r : results) {
    if (!r) return store_fail(StoreError::database("a statement gave no result"));
    out.push_back(Rows(share(r.release())));
  }
  failed = BatchFailure::none;
  return out;
}

StoreResult<void> Connection::run_script(std::string_view sql) {
  if (!conn_) return store_fail(StoreError::database("database connection is closed"));
  std::string text(sql);
  if (!PQsendQuery(conn_, text.c_str())) return store_fail(error_from(nullptr));
  std::optional<StoreError> failure;
  // Reads to the final null even after an error, because libpq accepts no new command until then.
  while (PGresult* raw = PQgetResult(conn_)) {
    ResultPtr r(raw);
    auto status = PQresultStatus(r.get());
    // A script holding nothing but blanks or comments yields PGRES_EMPTY_QUERY, which counts as
    // success.
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY &&
        !failure) {
      failure = error_from(r.get());
    }
  }
  if (failure) return store_fail(std::move(*failure));
  return {};
}

bool Connection::check() {
  if (!conn_ || PQstatus(conn_) != CONNECTION_OK) return false;
  ResultPtr r(PQexec(conn_, ""));
  return PQresultStatus(r.get()) == PGRES_EMPTY_QUERY && PQstatus(conn_) == CONNECTION_OK;
}

// Looks only at what libpq already knows: a server that has gone away shows up after a read or
// write has failed.
bool Connection::broken() const { return !conn_ || PQstatus(conn_) != CONNECTION_OK; }

bool Connection::closed_by_server() {
  // A closing server sends its error and then ends the stream; each look
  // reads what has arrived, so a few tell the two apart from silence.
  for (int looks = 0; looks < 4 && !broken(); ++looks) {
    pollfd waiting{PQsocket(conn_), POLLIN, 0};
    // The zero timeout makes this return at once. Silence means the session is taken as open, and
    // so does a failed poll.
    if (::poll(&waiting, 1, 0) != 1) return false;
    if (!PQconsumeInput(conn_)) return true;
  }
  return broken();
}

// Also false while a command is running or when the connection is bad, since libpq reports other
// states for those.
bool Connection::idle() const { return conn_ && PQtransactionStatus(conn_) == PQTRANS_IDLE; }

bool Connection::in_failed_transaction() const {
  return conn_ && PQtransactionStatus(conn_) == PQTRANS_INERROR;
}

int Connection::backend_pid() const { return conn_ ? PQbackendPID(conn_) : 0; }

}  // namespace td::store
