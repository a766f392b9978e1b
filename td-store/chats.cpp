/*
 * Reads and writes the tenant's model providers and chats in SQL, inside a transaction that the
 * caller begins and ends. A chat starts with open_chat, which hands out the writer epoch; a commit
 * then locks the head through select_chat and adds its rows with append_chat_rows in the same
 * transaction. The head's stored_bytes is a running total: appending adjusts it by the bytes added
 * and freed, deleting zeroes it, and sum_chat_bytes adds up these totals without reading payloads.
 * Database errors come back as failed results.
 */
#include "td-store/chats.hpp"

#include "td-core/text.hpp"
#include "td-store/pg/pg_json.hpp"
#include "td-store/pg/rows.hpp"

namespace td::store {

StoreResult<std::vector<LlmProvider>> select_llm_provider(Tx& tx, const Uuid& tenant_id) {
  return query_rows<LlmProvider>(tx, "FROM llm_provider WHERE tenant_id = $1 ORDER BY name",
                                 tenant_id);
}

StoreResult<std::optional<LlmProvider>> select_llm_provider_by_name(Tx& tx, const Uuid& tenant_id,
                                                                    std::string_view name) {
  return query_opt_row<LlmProvider>(tx, "FROM llm_provider WHERE tenant_id = $1 AND name = $2",
                                    tenant_id, name);
}

StoreResult<void> upsert_llm_provider(Tx& tx, const Uuid& tenant_id, const LlmProvider& p) {
  // Only a clash on id turns into an update. A name that another provider of the tenant holds
  // still fails on its unique constraint, and the caller sees that error.
  auto r = tx.execute(
      "INSERT INTO llm_provider (id, tenant_id, name, kind, base_url, api_key_id, models, enabled) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8) "
      "ON CONFLICT (id) DO UPDATE SET name = EXCLUDED.name, kind = EXCLUDED.kind, "
      "base_url = EXCLUDED.base_url, api_key_id = EXCLUDED.api_key_id, "
      "models = EXCLUDED.models, enabled = EXCLUDED.enabled",
      p.id, tenant_id, p.name, p.kind, p.base_url, p.api_key_id, p.models, p.enabled);
  if (!r) return store_fail(std::move(r.error()));
  return {};
}

StoreResult<std::vector<Uuid>> delete_other_llm_providers(Tx& tx, const Uuid& tenant_id,
                                                          const std::vector<Uuid>& keep) {
  // The delete sits in a CTE so that its returned key ids can be filtered and sorted. With an
  // empty `keep`, `id = ANY` is false for each row, so all of the tenant's providers go.
  return decode_column<Uuid>(
      tx.query("WITH gone AS (DELETE FROM llm_provider WHERE tenant_id = $1 AND NOT (id = ANY($2)) "
               "RETURNING api_key_id) "
               "SELECT api_key_id FROM gone WHERE api_key_id IS NOT NULL ORDER BY api_key_id",
               tenant_id, keep));
}

StoreResult<std::optional<Chat>> select_chat(Tx& tx, const Uuid& tenant_id, const Uuid& chat_id,
                                             bool lock) {
  // The lock, when asked for, lasts until the caller's transaction ends, so a head checked under
  // it cannot change before the commit's rows are written.
  if (!lock) return find_tenant_row<Chat>(tx, tenant_id, chat_id);
  return query_opt_row<Chat>(tx, "FROM chat WHERE tenant_id = $1 AND id = $2 FOR UPDATE", tenant_id,
                             chat_id);
}

StoreResult<std::optional<Chat>> open_chat(Tx& tx, const Uuid& tenant_id, const Uuid& chat_id,
                                           const Uuid& user_id) {
  // Creating takes every unique index as arbiter: with only `id` as the
  // conflict target, two first openings racing each other fail on the
  // (tenant_id, id) index instead of one waiting for the other. The one that
  // loses (nothing inserted) then takes over the committed row; the update
  // locks the row, so concurrent openings each raise the epoch once.
  static const std::string create_sql =
      "INSERT INTO chat (id, tenant_id, owner_id, writer_epoch) "
      "VALUES ($1, $2, $3, 1) ON CONFLICT DO NOTHING RETURNING " +
      select_list<Chat>();
  // The owner and deleted_at conditions turn a foreign or deleted chat into an empty result with
  // its epoch untouched.
  static const std::string take_over_sql =
      "UPDATE chat SET writer_epoch = writer_epoch + 1, updated_at = now() "
      "WHERE id = $1 AND tenant_id = $2 AND owner_id = $3 "
      "AND deleted_at IS NULL RETURNING " +
      select_list<Chat>();
  auto created = decode_opt_row<Chat>(tx.query_opt(create_sql, chat_id, tenant_id, user_id));
  // An error or a new row is final; only an insert that hit an existing row goes on to the
  // take-over.
  if (!created || *created) return created;
  // This must be a statement of its own: under PostgreSQL's default isolation level it gets a
  // newer snapshot than the insert and so sees the row a racing opening has just committed.
  return decode_opt_row<Chat>(tx.query_opt(take_over_sql, chat_id, tenant_id, user_id));
}

StoreResult<std::int64_t> update_chat_title(Tx& tx, const Uuid& tenant_id, const Uuid& chat_id,
                                            std::string_view title) {
  // Moving updated_at also brings the renamed chat to the front of list_chats.
  return tx.execute(
      "UPDATE chat SET title = $3, updated_at = now() "
      "WHERE tenant_id = $1 AND id = $2 AND deleted_at IS NULL",
      tenant_id, chat_id, title);
}

StoreResult<void> delete_chat(Tx& tx, const Uuid& tenant_id, const Uuid& chat_id) {
  auto rows =
      tx.execute("DELETE FROM chat_row WHERE tenant_id = $1 AND chat_id = $2", tenant_id, chat_id);
  if (!rows) return store_fail(std::move(rows.error()));
  // The byte total is zeroed in the same transaction that drops the rows, so the tenant's sum
  // stays right. On a repeated call the deleted_at condition matches nothing, which is not an
  // error.
  auto head = tx.execute(
      "UPDATE chat SET deleted_at = now(), stored_bytes = 0 "
      "WHERE tenant_id = $1 AND id = $2 AND deleted_at IS NULL",
      tenant_id, chat_id);
  if (!head) return store_fail(std::move(head.error()));
  return {};
}

StoreResult<std::vector<Chat>> list_chats(Tx& tx, const Uuid& tenant_id, const Uuid& user_id,
                                          const std::optional<ChatCursor>& cursor,
                                          std::int64_t limit) {
  if (cursor) {
    // The pair comparison follows the sort order, with id breaking ties: after a cursor (10:00, B)
    // come chats of 10:00 with an id below B, then older ones. Comparing the time alone would skip
    // or repeat chats that share it.
    return query_rows<Chat>(tx,
                            "FROM chat WHERE tenant_id = $1 AND owner_id = $2 "
                            "AND deleted_at IS NULL AND (updated_at, id) < ($3, $4) "
                            "ORDER BY updated_at DESC, id DESC LIMIT $5",
                            tenant_id, user_id, cursor->updated_at, cursor->id, limit);
  }
  return query_rows<Chat>(tx,
                          "FROM chat WHERE tenant_id = $1 AND owner_id = $2 "
                          "AND deleted_at IS NULL ORDER BY updated_at DESC, id DESC LIMIT $3",
                          tenant_id, user_id, limit);
}

StoreResult<std::vector<ChatRow>> select_chat_rows(Tx& tx, const Uuid& tenant_id,
                                                   const Uuid& chat_id, std::int64_t after_seq,
                                                   std::int32_t after_pos, std::int64_t limit) {
  // Compares as a pair, strictly: after (3, 1) comes (3, 2), then (4, 0).
  return query_rows<ChatRow>(tx,
                             "FROM chat_row WHERE tenant_id = $1 AND chat_id = $2 "
                             "AND (seq, pos) > ($3, $4) ORDER BY seq, pos LIMIT $5",
                             tenant_id, chat_id, after_seq, after_pos, limit);
}

StoreResult<void> append_chat_rows(Tx& tx, const Uuid& tenant_id, const Uuid& chat_id,
                                   std::int64_t seq, std::string_view digest,
                                   const std::vector<NewChatRow>& rows) {
  // Net change in payload bytes; negative when replacing frees more than the commit adds.
  std::int64_t delta = 0;
  std::int32_t pos = 0;
  for (const auto& row : rows) {
    // The delete also sees rows inserted earlier in this loop, so of two replacing rows with one
    // key the later wins. A key without rows frees 0 through coalesce, and a null key matches no
    // row.
    if (row.replace) {
      // Every earlier row of the key goes, so the chat keeps only the newest.
      auto freed = tx.query_value<std::int64_t>(
          "WITH gone AS (DELETE FROM chat_row WHERE tenant_id = $1 AND chat_id = $2 AND key = $3 "
          "RETURNING octet_length(payload) AS size) "
          "SELECT coalesce(sum(size), 0)::int8 FROM gone",
          tenant_id, chat_id, row.key);
      if (!freed) return store_fail(std::move(freed.error()));
      delta -= *freed;
    }
    auto inserted = tx.execute(
        "INSERT INTO chat_row (tenant_id, chat_id, seq, pos, key, replace, payload) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7)",
        tenant_id, chat_id, seq, pos, row.key, row.replace, row.payload);
    if (!inserted) return store_fail(std::move(inserted.error()));
    // size() counts bytes, the same unit as octet_length above, so adding and freeing a payload
    // cancel out.
    delta += static_cast<std::int64_t>(row.payload.size());
    ++pos;
  }
  // Runs for an empty commit too, which then moves only the sequence, digest and time. If any
  // statement here fails, the rows already written go away only with the caller's rollback.
  auto head = tx.execute(
      "UPDATE chat SET last_seq = $3, last_digest = $4, stored_bytes = stored_bytes + $5, "
      "updated_at = now() WHERE tenant_id = $1 AND id = $2",
      tenant_id, chat_id, seq, digest, delta);
  if (!head) return store_fail(std::move(head.error()));
  return {};
}

StoreResult<std::int64_t> sum_chat_bytes(Tx& tx, const Uuid& tenant_id) {
  // PostgreSQL sums bigint values as numeric, hence the cast; coalesce gives 0 for a tenant
  // without chats.
  return tx.query_value<std::int64_t>(
      "SELECT coalesce(sum(stored_bytes), 0)::int8 FROM chat WHERE tenant_id = $1", tenant_id);
}

}  // namespace td::store
