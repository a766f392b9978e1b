/*
 * Answers the requests on a user's assistant chats: listing, reading, opening, committing rows,
 * renaming and deleting. Each handler validates what it can without the database, opens a tenant
 * transaction, finds the chat and checks its owner, does its work and commits before building a
 * success answer that carries data. Errors return early with the transaction uncommitted, so a
 * change and its audit event are kept together or not at all. Writers are kept apart by the epoch
 * that an open hands out and a commit must repeat, together with the row lock.
 */
#include "td-api/mgmt/assistant/chat_handlers.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "td-api/auth/audit_record.hpp"
#include "td-api/auth/tenant_tx.hpp"
#include "td-api/limits.hpp"
#include "td-api/mgmt/assistant/chat_cursor.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-core/json_read.hpp"
#include "td-core/json_write.hpp"
#include "td-core/record/core.hpp"
#include "td-store/audit.hpp"

namespace td::api::mgmt::assistant {

namespace {

namespace json = boost::json;
using auth::TenantAuth;
using common::HandlerAnswer;

constexpr core::api::PageBounds CHAT_LIST_BOUNDS{100, 1000};
constexpr core::api::PageBounds CHAT_LOG_BOUNDS{5000, 20000};

template <class T>
http::Response json_answer(const T& record) {
  return http::json_response(200, core::to_json(record));
}

http::Response no_content() { return http::Response{.status = 204}; }

// Answered when a commit's epoch is not the one in the chat's row, as happens to a view after a
// later open has raised it.
ApiError writer_lost_error() {
  return make_api_error(409, "chat.writer_lost", "another view opened the chat");
}

// Names the one new number that would be accepted, so a client that lost count can tell where the
// chat stands.
ApiError sequence_error(std::int64_t expected) {
  return make_api_error(409, "chat.sequence", fmt::format("seq must be {}", expected));
}

ApiError chat_bytes_exceeded_error() {
  return make_api_error(403, "tenant.limit_exceeded",
                        "chat_bytes exceeded; delete chats to free space");
}

// The tenant's own "chat_bytes" when it reads as a whole number, else the
// server's default of that name, else none.
std::optional<std::int64_t> chat_bytes_limit(const TenantAuth& auth) {
  // Limits that are not an object, a missing key and a value that does not read all come out as
  // none, so the caller need not tell them apart.
  auto entry = [](const json::value& limits) -> std::optional<std::int64_t> {
    const auto* object = limits.if_object();
    const auto* value = object ? object->if_contains("chat_bytes") : nullptr;
    if (!value) return std::nullopt;
    return read_limit_value(*value);
  };
  // A tenant entry that does not read falls through to the default instead of counting as zero. If
  // neither reads, commit_chat skips the quota check.
  if (auto own = entry(auth.tenant.limits)) return own;
  return entry(auth.state->config.tenants.default_limits);
}

td::Result<void, ApiError> append_audit(store::Tx& tx, const TenantAuth& auth,
                                        std::string_view action, const core::Uuid& chat_id,
                                        json::object details) {
  auto event = auth::build_audit_event(auth, action, "chat", chat_id, json::value(std::move(details)));
  // Uses the caller's transaction, so the event must be appended before that transaction commits.
  return db(store::append_audit_event(tx, auth.tenant_id(), event));
}

// The stored text as the client's JSON again; a text that does not read
// (written by other means) goes out as a JSON string of itself.
json::value stored_payload(const std::string& text) {
  auto value = core::read_json(text);
  if (!value) return json::value(json::string(text));
  return std::move(*value);
}

}  // namespace

ApiError chat_not_found_error() { return make_api_error(404, "not_found", "chat not found"); }

ApiError chat_deleted_error() {
  return make_api_error(410, "chat.deleted", "the chat was deleted");
}

td::Result<store::Chat, ApiError> lookup_owned_chat(const TenantAuth& auth, store::Tx& tx,
                                                    const core::Uuid& chat_id, bool lock) {
  // Two layers come back: an error when the query failed, and an empty optional when no row has
  // the id. Only the second becomes a 404.
  auto row = db(store::select_chat(tx, auth.tenant_id(), chat_id, lock));
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row || (*row)->owner_id != auth.principal.id())
    return std::unexpected(chat_not_found_error());
  if ((*row)->deleted_at) return std::unexpected(chat_deleted_error());
  return std::move(**row);
}

// Shared by the list, the read, the open and the rename, so a chat has the same fields in all four
// answers.
ChatSummary chat_summary(const store::Chat& chat) {
  return ChatSummary{chat.id, chat.title, chat.created_at, chat.updated_at, chat.stored_bytes};
}

td::Result<void, ApiError> check_commit_body(const CommitIn& body) {
  // Sizes count bytes, not characters: 512 bytes pass and 513 are refused, so non-ASCII text in
  // UTF-8 reaches the limit with fewer characters.
  if (body.digest.size() > CHAT_TEXT_LIMIT)
    return std::unexpected(make_api_error(400, "chat.digest", "digest longer than 512 bytes"));
  for (const auto& row : body.rows) {
    if (!row.key && row.replace)
      return std::unexpected(make_api_error(400, "chat.row", "replace requires key"));
    if (row.key && row.key->size() > CHAT_TEXT_LIMIT)
      return std::unexpected(make_api_error(400, "chat.row", "key longer than 512 bytes"));
  }
  return {};
}

// ------------------------------------------------------------------ reading

HandlerAnswer list_chats(TenantAuth& auth, const core::api::PageQuery& query) {
  // Decoded before the transaction is opened, so a bad cursor costs no database work.
  auto position = decode_chat_list_cursor(query.cursor);
  if (!position) return std::unexpected(std::move(position.error()));
  const auto size = static_cast<std::int64_t>(core::api::page_size(query, CHAT_LIST_BOUNDS));
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  std::optional<store::ChatCursor> after;
  if (*position) after = store::ChatCursor{(*position)->updated_at, (*position)->id};
  // Asks for one row more than the page holds. With a size of 100, a 101st row proves that another
  // page exists without a separate count.
  auto rows = db(store::list_chats(*tx, auth.tenant_id(), auth.principal.id(), after, size + 1));
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  ChatPage page;
  const bool more = static_cast<std::int64_t>(rows->size()) > size;
  if (more) rows->resize(static_cast<std::size_t>(size));
  for (const auto& row : *rows) page.items.push_back(chat_summary(row));
  // Runs after the extra row was cut off, so the cursor names the last chat the client received.
  // Taken from the extra row instead, the next page would start after it and that chat would never
  // be shown.
  if (more) page.next_cursor = encode_chat_list_cursor({rows->back().updated_at, rows->back().id});
  return json_answer(page);
}

HandlerAnswer get_chat(TenantAuth& auth, const core::Uuid& chat_id) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto chat = lookup_owned_chat(auth, *tx, chat_id, false);
  if (!chat) return std::unexpected(std::move(chat.error()));
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  return json_answer(chat_summary(*chat));
}

HandlerAnswer get_chat_log(TenantAuth& auth, const core::Uuid& chat_id,
                           const core::api::PageQuery& query) {
  auto position = decode_chat_log_cursor(query.cursor);
  if (!position) return std::unexpected(std::move(position.error()));
  // Without a cursor the read starts after (-1, -1), which sorts before every pair of non-negative
  // numbers, so a first row at (0, 0) would be included.
  const ChatLogPosition after = position->value_or(ChatLogPosition{-1, -1});
  const auto size = static_cast<std::int64_t>(core::api::page_size(query, CHAT_LOG_BOUNDS));
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // The owner must be checked here, since the row query below is given only the tenant and the
  // chat id. The cursor names no chat either: it is just a position within the one in the request.
  auto chat = lookup_owned_chat(auth, *tx, chat_id, false);
  if (!chat) return std::unexpected(std::move(chat.error()));
  auto rows = db(
      store::select_chat_rows(*tx, auth.tenant_id(), chat_id, after.seq, after.pos, size + 1));
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  ChatLog log;
  // This is the head's number, not that of the page's last row, so a client can see how far the
  // log goes beyond this page.
  log.last_seq = chat->last_seq;
  const bool more = static_cast<std::int64_t>(rows->size()) > size;
  if (more) rows->resize(static_cast<std::size_t>(size));
  log.items.reserve(rows->size());
  // Only the key is moved out of the row; seq and pos are copied and stay readable for the cursor
  // built after the loop.
  for (auto& row : *rows)
    log.items.push_back(
        ChatRow{std::move(row.key), row.replace, stored_payload(row.payload), row.seq, row.pos});
  if (more) log.next_cursor = encode_chat_log_cursor({rows->back().seq, rows->back().pos});
  return json_answer(log);
}

// ------------------------------------------------------------------ writing

HandlerAnswer open_chat(TenantAuth& auth, const core::Uuid& chat_id, const OpenIn& body) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // Does not go through lookup_owned_chat, because a missing row is no error here but the case
  // that may create the chat. The owner is still asked before the tombstone, as it is there.
  auto existing = db(store::select_chat(*tx, auth.tenant_id(), chat_id, true));
  if (!existing) return std::unexpected(std::move(existing.error()));
  bool creates = false;
  if (!*existing) {
    // Refuses a caller that wants only an existing chat; otherwise the open below makes the row.
    if (body.create == false) return std::unexpected(chat_not_found_error());
    creates = true;
  } else if ((*existing)->owner_id != auth.principal.id()) {
    return std::unexpected(chat_not_found_error());
  } else if ((*existing)->deleted_at) {
    return std::unexpected(chat_deleted_error());
  }

  // The select above can lock only a row that exists, so for a new id another open may slip in
  // before this call. An open that comes back empty is answered as a missing chat.
  auto opened = db(store::open_chat(*tx, auth.tenant_id(), chat_id, auth.principal.id()));
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return std::unexpected(chat_not_found_error());
  store::Chat chat = std::move(**opened);

  // A call that meant to create but met the row a simultaneous open of the
  // same user had just made took that chat over (its epoch is above 1):
  // the creating call names the chat and records its creation, not this.
  if (creates && chat.writer_epoch == 1) {
    // Without a title the audit event records an empty string, and the title column is not
    // written.
    const std::string title = body.title.value_or("");
    if (body.title) {
      auto titled = db(store::update_chat_title(*tx, auth.tenant_id(), chat_id, title));
      if (!titled) return std::unexpected(std::move(titled.error()));
      // The row in hand was returned before the title was written, so it is brought up to date for
      // the summary in the answer.
      chat.title = title;
    }
    json::object details;
    details["title"] = title;
    if (auto audited = append_audit(*tx, auth, "chat.create", chat_id, std::move(details));
        !audited)
      return std::unexpected(std::move(audited.error()));
  }
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  // Gives the client what its next commit needs: the epoch to repeat and the number to count on
  // from. The last digest lets it recognise whether a commit whose answer it lost had been stored.
  OpenedChat answer{chat_summary(chat), chat.writer_epoch, chat.last_seq, chat.last_digest};
  return json_answer(answer);
}

HandlerAnswer commit_chat(TenantAuth& auth, const core::Uuid& chat_id, const CommitIn& body) {
  if (auto checked = check_commit_body(body); !checked)
    return std::unexpected(std::move(checked.error()));
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // The lock keeps last_seq and the epoch still between the checks and the append. Without it two
  // commits with the same number could both pass the checks.
  auto chat = lookup_owned_chat(auth, *tx, chat_id, true);
  if (!chat) return std::unexpected(std::move(chat.error()));
  // Comes before the repeat check, so a view that lost the chat is told so even when it resends a
  // commit that had been accepted.
  if (body.epoch != chat->writer_epoch) return std::unexpected(writer_lost_error());
  // With last_seq 7, a commit of 7 with the stored digest is answered as done, 7 with another
  // digest gets "seq must be 8", 8 goes on to be stored and 9 is refused.
  if (body.seq == chat->last_seq && chat->last_digest && *chat->last_digest == body.digest) {
    // The last commit again: nothing of it is looked at a second time.
    if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
    return json_answer(Committed{chat->last_seq, chat->updated_at});
  }
  if (body.seq != chat->last_seq + 1)
    return std::unexpected(sequence_error(chat->last_seq + 1));

  std::vector<store::NewChatRow> rows;
  rows.reserve(body.rows.size());
  for (const auto& row : body.rows)
    rows.push_back({row.key, row.replace, core::to_json_text(row.payload)});
  // Noted before the append changes the head, to be compared with the size read afterwards.
  const std::int64_t before = chat->stored_bytes;
  if (auto appended = db(store::append_chat_rows(*tx, auth.tenant_id(), chat_id, body.seq,
                                                 body.digest, rows));
      !appended)
    return std::unexpected(std::move(appended.error()));

  // Reads the head again for its new size, number and time. No lock is asked for, as this
  // transaction already holds the row.
  auto after = lookup_owned_chat(auth, *tx, chat_id, false);
  if (!after) return std::unexpected(std::move(after.error()));
  // The quota holds only commits that add more bytes than they free.
  if (after->stored_bytes > before) {
    if (auto limit = chat_bytes_limit(auth)) {
      // The sum runs in the same transaction after the append, so it already counts the new rows.
      // A total equal to the limit passes; above it, the early return leaves the append
      // uncommitted.
      auto total = db(store::sum_chat_bytes(*tx, auth.tenant_id()));
      if (!total) return std::unexpected(std::move(total.error()));
      if (*total > *limit) return std::unexpected(chat_bytes_exceeded_error());
    }
  }
  // The title's write keeps the head's time: both are the transaction's.
  if (body.title) {
    auto titled = db(store::update_chat_title(*tx, auth.tenant_id(), chat_id, *body.title));
    if (!titled) return std::unexpected(std::move(titled.error()));
  }
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  return json_answer(Committed{after->last_seq, after->updated_at});
}

HandlerAnswer rename_chat(TenantAuth& auth, const core::Uuid& chat_id, const Rename& body) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto chat = lookup_owned_chat(auth, *tx, chat_id, true);
  if (!chat) return std::unexpected(std::move(chat.error()));
  auto titled = db(store::update_chat_title(*tx, auth.tenant_id(), chat_id, body.title));
  if (!titled) return std::unexpected(std::move(titled.error()));
  // Reads the row back so that the answer shows the title and time as stored, not as they were
  // before the write.
  auto renamed = lookup_owned_chat(auth, *tx, chat_id, false);
  if (!renamed) return std::unexpected(std::move(renamed.error()));
  json::object details;
  details["title"] = body.title;
  if (auto audited = append_audit(*tx, auth, "chat.rename", chat_id, std::move(details)); !audited)
    return std::unexpected(std::move(audited.error()));
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  return json_answer(chat_summary(*renamed));
}

HandlerAnswer delete_chat(TenantAuth& auth, const core::Uuid& chat_id) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto chat = lookup_owned_chat(auth, *tx, chat_id, true);
  if (!chat) {
    // Deleting a tombstone again changes nothing and records nothing.
    if (chat.error().status == 410) return no_content();
    return std::unexpected(std::move(chat.error()));
  }
  if (auto deleted = db(store::delete_chat(*tx, auth.tenant_id(), chat_id)); !deleted)
    return std::unexpected(std::move(deleted.error()));
  // Written after the delete succeeded and before the commit, so a failure here also leaves the
  // chat undeleted.
  if (auto audited = append_audit(*tx, auth, "chat.delete", chat_id, json::object()); !audited)
    return std::unexpected(std::move(audited.error()));
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  return no_content();
}

}  // namespace td::api::mgmt::assistant
