#pragma once
// The tenant's language-model providers and the assistant's chats. A chat
// is a head row and an append-only log of rows that the browser writes in
// numbered commits; the rows are the client's JSON texts, never parsed
// here. Providers keep their API key only as the id of a sealed value.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/api/assistant.hpp"
#include "td-core/enum_text.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/pg/error.hpp"
#include "td-store/pg/pg_conn.hpp"
#include "td-store/pg/pg_json.hpp"
#include "td-store/pg/row_shape.hpp"

namespace td::store {

// Read exactly as written ("openai-compatible", "anthropic"); any other
// text is an unknown variant naming both.
using ProviderKind = api::ProviderKind;

struct LlmProvider {
  Uuid id;
  std::string name;
  ProviderKind kind = ProviderKind::openai_compatible;
  std::string base_url;
  std::optional<Uuid> api_key_id;  // the sealed API key
  boost::json::value models;
  bool enabled = true;
};

template <>
struct RowShape<LlmProvider> {
  using T = LlmProvider;
  static constexpr auto columns =
      row_columns<T>(col("id", &T::id), col("name", &T::name), col("kind", &T::kind),
                     col("base_url", &T::base_url), col("api_key_id", &T::api_key_id),
                     col("models", &T::models), col("enabled", &T::enabled));
};

struct Chat {
  Uuid id;
  Uuid owner_id;
  std::string title;
  std::int64_t writer_epoch = 0;
  std::int64_t last_seq = 0;
  std::optional<std::string> last_digest;
  std::int64_t stored_bytes = 0;
  Timestamp created_at{};
  Timestamp updated_at{};
  std::optional<Timestamp> deleted_at;
};

template <>
struct RowShape<Chat> {
  using T = Chat;
  static constexpr std::string_view table = "chat";
  static constexpr auto columns =
      row_columns<T>(col("id", &T::id), col("owner_id", &T::owner_id), col("title", &T::title),
                     col("writer_epoch", &T::writer_epoch), col("last_seq", &T::last_seq),
                     col("last_digest", &T::last_digest), col("stored_bytes", &T::stored_bytes),
                     col("created_at", &T::created_at), col("updated_at", &T::updated_at),
                     col("deleted_at", &T::deleted_at));
};

struct ChatRow {
  std::int64_t seq = 0;
  std::int32_t pos = 0;
  std::optional<std::string> key;
  bool replace = false;
  std::string payload;

  friend bool operator==(const ChatRow&, const ChatRow&) = default;
};

template <>
struct RowShape<ChatRow> {
  using T = ChatRow;
  static constexpr auto columns =
      row_columns<T>(col("seq", &T::seq), col("pos", &T::pos), col("key", &T::key),
                     col("replace", &T::replace), col("payload", &T::payload));
};

// One row of a commit, as the client sends it.
struct NewChatRow {
  std::optional<std::string> key;
  bool replace = false;
  std::string payload;
};

// ----------------------------------------------------------------- providers

// All providers of the tenant by name.
StoreResult<std::vector<LlmProvider>> select_llm_provider(Tx& tx, const Uuid& tenant_id);

StoreResult<std::optional<LlmProvider>> select_llm_provider_by_name(Tx& tx, const Uuid& tenant_id,
                                                                    std::string_view name);

// Inserts, or on a taken id updates every column but the tenant.
StoreResult<void> upsert_llm_provider(Tx& tx, const Uuid& tenant_id, const LlmProvider& provider);

// Deletes the tenant's providers not in `keep`; returns their sealed API key
// ids (providers without a key add none).
StoreResult<std::vector<Uuid>> delete_other_llm_providers(Tx& tx, const Uuid& tenant_id,
                                                          const std::vector<Uuid>& keep);

// --------------------------------------------------------------------- chats

// The head by id, deleted or not; FOR UPDATE with `lock`.
StoreResult<std::optional<Chat>> select_chat(Tx& tx, const Uuid& tenant_id, const Uuid& chat_id,
                                             bool lock);

// Creates the chat (writer epoch 1) or takes over writing it (epoch + 1).
// Absent when the id belongs to another user or tenant, or to a deleted
// chat; nothing changes then.
StoreResult<std::optional<Chat>> open_chat(Tx& tx, const Uuid& tenant_id, const Uuid& chat_id,
                                           const Uuid& user_id);

// Renames a chat that is not deleted; rows changed.
StoreResult<std::int64_t> update_chat_title(Tx& tx, const Uuid& tenant_id, const Uuid& chat_id,
                                            std::string_view title);

// Deletes all its rows and leaves the head as a tombstone (the first
// deleted_at stays).
StoreResult<void> delete_chat(Tx& tx, const Uuid& tenant_id, const Uuid& chat_id);

struct ChatCursor {
  Timestamp updated_at{};
  Uuid id;
};

// The user's live chats, most recently updated first, after the cursor.
StoreResult<std::vector<Chat>> list_chats(Tx& tx, const Uuid& tenant_id, const Uuid& user_id,
                                          const std::optional<ChatCursor>& cursor,
                                          std::int64_t limit);

// The rows after (seq, pos), in order.
StoreResult<std::vector<ChatRow>> select_chat_rows(Tx& tx, const Uuid& tenant_id,
                                                   const Uuid& chat_id, std::int64_t after_seq,
                                                   std::int32_t after_pos, std::int64_t limit);

// Writes one commit after the caller locked and checked the head: each
// replacing row first deletes the chat's rows of its key; the head gets the
// commit number, the digest and the change in payload bytes.
StoreResult<void> append_chat_rows(Tx& tx, const Uuid& tenant_id, const Uuid& chat_id,
                                   std::int64_t seq, std::string_view digest,
                                   const std::vector<NewChatRow>& rows);

// Payload bytes of all the tenant's chats.
StoreResult<std::int64_t> sum_chat_bytes(Tx& tx, const Uuid& tenant_id);

}  // namespace td::store
