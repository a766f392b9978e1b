#pragma once
// The assistant's chats: a head row per chat and a log of the rows its
// writer commits. Only the chat's owner finds it; another user's chat
// answers exactly like a missing one. A deleted chat stays as a tombstone
// that nothing writes to again.
//
// Writing: opening a chat raises its writer epoch, which makes the caller
// its only writer; a commit carries that epoch and the next sequence
// number (last_seq + 1), and a repeat of the last accepted commit (same
// sequence number and digest) is answered again without effect. Opens,
// commits, renames and deletes lock the chat's row, so they apply one at
// a time per chat; the list, the read and the log lock nothing.
//
// Each handler runs on the blocking pool in one tenant transaction.

#include <string_view>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-core/api/assistant.hpp"
#include "td-core/api/chats.hpp"
#include "td-core/api/page.hpp"
#include "td-store/chats.hpp"

namespace td::api::mgmt::assistant {

// 404 not_found "chat not found".
ApiError chat_not_found_error();
// 410 chat.deleted "the chat was deleted".
ApiError chat_deleted_error();

// The caller's chat in the tenant: 404 when none has the id or another
// user owns it (asked before the tombstone, so another user's deleted chat
// is 404 too), 410 when it is deleted. `lock` holds the row until the
// transaction ends.
td::Result<store::Chat, ApiError> lookup_owned_chat(const auth::TenantAuth& auth, store::Tx& tx,
                                                    const core::Uuid& chat_id, bool lock);

ChatSummary chat_summary(const store::Chat& chat);

// Most bytes of a commit's digest and of a row's key.
inline constexpr std::size_t CHAT_TEXT_LIMIT = 512;

// The commit's own checks, before any database work: 400 chat.digest
// "digest longer than 512 bytes"; for the first failing row, 400 chat.row
// "replace requires key" or "key longer than 512 bytes".
td::Result<void, ApiError> check_commit_body(const CommitIn& body);

common::HandlerAnswer list_chats(auth::TenantAuth& auth, const core::api::PageQuery& query);
common::HandlerAnswer get_chat(auth::TenantAuth& auth, const core::Uuid& chat_id);
common::HandlerAnswer open_chat(auth::TenantAuth& auth, const core::Uuid& chat_id,
                                const OpenIn& body);
common::HandlerAnswer commit_chat(auth::TenantAuth& auth, const core::Uuid& chat_id,
                                  const CommitIn& body);
common::HandlerAnswer rename_chat(auth::TenantAuth& auth, const core::Uuid& chat_id,
                                  const Rename& body);
common::HandlerAnswer delete_chat(auth::TenantAuth& auth, const core::Uuid& chat_id);
common::HandlerAnswer get_chat_log(auth::TenantAuth& auth, const core::Uuid& chat_id,
                                   const core::api::PageQuery& query);

}  // namespace td::api::mgmt::assistant
