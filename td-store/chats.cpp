#include "td-store/chats.hpp"

#include <fmt/format.h>

#include "td-core/text.hpp"
#include "td-store/pg/pg_json.hpp"
#include "td-store/pg/rows.hpp"

namespace td::store {

StoreResult<LlmProvider> decode_llm_provider_row(const Row& row) {
  RowReader r(row);
  LlmProvider p;
  p.id = r.get<Uuid>("id");
  p.name = r.get<std::string>("name");
  auto kind = r.get<std::string>("kind");
  p.base_url = r.get<std::string>("base_url");
  p.api_key_id = r.get<std::optional<Uuid>>("api_key_id");
  p.models = r.get<boost::json::value>("models");
  p.enabled = r.get<bool>("enabled");
  if (auto st = r.status(); !st) return store_fail(st.error());
  auto k = core::enum_from_text<ProviderKind>(kind);
  if (!k) return store_fail(StoreError::internal("unknown provider kind " + core::debug_quote(kind)));
  p.kind = *k;
  return p;
}

StoreResult<Chat> decode_chat_row(const Row& row) {
  RowReader r(row);
  Chat c;
  c.id = r.get<Uuid>("id");
  c.owner_id = r.get<Uuid>("owner_id");
  c.title = r.get<std::string>("title");
  c.writer_epoch = r.get<std::int64_t>("writer_epoch");
  c.last_seq = r.get<std::int64_t>("last_seq");
  c.last_digest = r.get<std::optional<std::string>>("last_digest");
  c.stored_bytes = r.get<std::int64_t>("stored_bytes");
  c.created_at = r.get<Timestamp>("created_at");
  c.updated_at = r.get<Timestamp>("updated_at");
  c.deleted_at = r.get<std::optional<Timestamp>>("deleted_at");
  if (auto st = r.status(); !st) return store_fail(st.error());
  return c;
}

StoreResult<ChatRow> decode_chat_log_row(const Row& row) {
  RowReader r(row);
  ChatRow c;
  c.seq = r.get<std::int64_t>("seq");
  c.pos = r.get<std::int32_t>("pos");
  c.key = r.get<std::optional<std::string>>("key");
  c.replace = r.get<bool>("replace");
  c.payload = r.get<std::string>("payload");
  if (auto st = r.status(); !st) return store_fail(st.error());
  return c;
}

StoreResult<std::vector<LlmProvider>> select_llm_provider(Tx& tx, const Uuid& tenant_id) {
  return decode_rows<LlmProvider>(
      tx.query(fmt::format("SELECT {} FROM llm_provider WHERE tenant_id = $1 ORDER BY name",
                           LLM_PROVIDER_COLUMNS),
               tenant_id),
      decode_llm_provider_row);
}

StoreResult<std::optional<LlmProvider>> select_llm_provider_by_name(Tx& tx, const Uuid& tenant_id,
                                                                    std::string_view name) {
  return decode_opt_row<LlmProvider>(
      tx.query_opt(fmt::format("SELECT {} FROM llm_provider WHERE tenant_id = $1 AND name = $2",
                               LLM_PROVIDER_COLUMNS),
                   tenant_id, name),
      decode_llm_provider_row);
}

StoreResult<void> upsert_llm_provider(Tx& tx, const Uuid& tenant_id, const LlmProvider& p) {
  auto r = tx.execute(
      "INSERT INTO llm_provider (id, tenant_id, name, kind, base_url, api_key_id, models, enabled) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8) "
      "ON CONFLICT (id) DO UPDATE SET name = EXCLUDED.name, kind = EXCLUDED.kind, "
      "base_url = EXCLUDED.base_url, api_key_id = EXCLUDED.api_key_id, "
      "models = EXCLUDED.models, enabled = EXCLUDED.enabled",
      p.id, tenant_id, p.name, core::enum_text(p.kind), p.base_url, p.api_key_id, p.models,
      p.enabled);
  if (!r) return store_fail(std::move(r.error()));
  return {};
}

StoreResult<std::vector<Uuid>> delete_other_llm_providers(Tx& tx, const Uuid& tenant_id,
                                                          const std::vector<Uuid>& keep) {
  return decode_column<Uuid>(
      tx.query("WITH gone AS (DELETE FROM llm_provider WHERE tenant_id = $1 AND NOT (id = ANY($2)) "
               "RETURNING api_key_id) "
               "SELECT api_key_id FROM gone WHERE api_key_id IS NOT NULL ORDER BY api_key_id",
               tenant_id, keep));
}

StoreResult<std::optional<Chat>> select_chat(Tx& tx, const Uuid& tenant_id, const Uuid& chat_id,
                                             bool lock) {
  return decode_opt_row<Chat>(
      tx.query_opt(fmt::format("SELECT {} FROM chat WHERE tenant_id = $1 AND id = $2{}",
                               CHAT_COLUMNS, lock ? " FOR UPDATE" : ""),
                   tenant_id, chat_id),
      decode_chat_row);
}

StoreResult<std::optional<Chat>> open_chat(Tx& tx, const Uuid& tenant_id, const Uuid& chat_id,
                                           const Uuid& user_id) {
  // Creating takes every unique index as arbiter: with only `id` as the
  // conflict target, two first openings racing each other fail on the
  // (tenant_id, id) index instead of one waiting for the other. The one that
  // loses (nothing inserted) then takes over the committed row; the update
  // locks the row, so concurrent openings each raise the epoch once.
  auto created = decode_opt_row<Chat>(
      tx.query_opt(fmt::format("INSERT INTO chat (id, tenant_id, owner_id, writer_epoch) "
                               "VALUES ($1, $2, $3, 1) ON CONFLICT DO NOTHING RETURNING {}",
                               CHAT_COLUMNS),
                   chat_id, tenant_id, user_id),
      decode_chat_row);
  if (!created || *created) return created;
  return decode_opt_row<Chat>(
      tx.query_opt(fmt::format("UPDATE chat SET writer_epoch = writer_epoch + 1, updated_at = now() "
                               "WHERE id = $1 AND tenant_id = $2 AND owner_id = $3 "
                               "AND deleted_at IS NULL RETURNING {}",
                               CHAT_COLUMNS),
                   chat_id, tenant_id, user_id),
      decode_chat_row);
}

StoreResult<std::int64_t> update_chat_title(Tx& tx, const Uuid& tenant_id, const Uuid& chat_id,
                                            std::string_view title) {
  return tx.execute(
      "UPDATE chat SET title = $3, updated_at = now() "
      "WHERE tenant_id = $1 AND id = $2 AND deleted_at IS NULL",
      tenant_id, chat_id, title);
}

StoreResult<void> delete_chat(Tx& tx, const Uuid& tenant_id, const Uuid& chat_id) {
  auto rows = tx.execute("DELETE FROM chat_row WHERE tenant_id = $1 AND chat_id = $2", tenant_id,
                         chat_id);
  if (!rows) return store_fail(std::move(rows.error()));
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
    return decode_rows<Chat>(
        tx.query(fmt::format("SELECT {} FROM chat WHERE tenant_id = $1 AND owner_id = $2 "
                             "AND deleted_at IS NULL AND (updated_at, id) < ($3, $4) "
                             "ORDER BY updated_at DESC, id DESC LIMIT $5",
                             CHAT_COLUMNS),
                 tenant_id, user_id, cursor->updated_at, cursor->id, limit),
        decode_chat_row);
  }
  return decode_rows<Chat>(
      tx.query(fmt::format("SELECT {} FROM chat WHERE tenant_id = $1 AND owner_id = $2 "
                           "AND deleted_at IS NULL ORDER BY updated_at DESC, id DESC LIMIT $3",
                           CHAT_COLUMNS),
               tenant_id, user_id, limit),
      decode_chat_row);
}

StoreResult<std::vector<ChatRow>> select_chat_rows(Tx& tx, const Uuid& tenant_id,
                                                   const Uuid& chat_id, std::int64_t after_seq,
                                                   std::int32_t after_pos, std::int64_t limit) {
  return decode_rows<ChatRow>(
      tx.query(fmt::format("SELECT {} FROM chat_row WHERE tenant_id = $1 AND chat_id = $2 "
                           "AND (seq, pos) > ($3, $4) ORDER BY seq, pos LIMIT $5",
                           CHAT_ROW_COLUMNS),
               tenant_id, chat_id, after_seq, after_pos, limit),
      decode_chat_log_row);
}

StoreResult<void> append_chat_rows(Tx& tx, const Uuid& tenant_id, const Uuid& chat_id,
                                   std::int64_t seq, std::string_view digest,
                                   const std::vector<NewChatRow>& rows) {
  std::int64_t delta = 0;
  std::int32_t pos = 0;
  for (const auto& row : rows) {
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
    delta += static_cast<std::int64_t>(row.payload.size());
    ++pos;
  }
  auto head = tx.execute(
      "UPDATE chat SET last_seq = $3, last_digest = $4, stored_bytes = stored_bytes + $5, "
      "updated_at = now() WHERE tenant_id = $1 AND id = $2",
      tenant_id, chat_id, seq, digest, delta);
  if (!head) return store_fail(std::move(head.error()));
  return {};
}

StoreResult<std::int64_t> sum_chat_bytes(Tx& tx, const Uuid& tenant_id) {
  return tx.query_value<std::int64_t>(
      "SELECT coalesce(sum(stored_bytes), 0)::int8 FROM chat WHERE tenant_id = $1", tenant_id);
}

}  // namespace td::store
