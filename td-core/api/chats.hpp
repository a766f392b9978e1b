#pragma once
// Records of the assistant's chat routes that the commit records beside
// the providers (td-core/api/assistant.hpp) do not cover: the open and
// rename bodies, the page of chat summaries and the pages of a chat's log.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/api/assistant.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/record/instances.hpp"

namespace td::api {

// Body of opening a chat for writing. `create` false opens only a chat
// that exists; absent or null creates a missing one. `title` names a
// chat this call creates and is ignored otherwise.
struct OpenIn {
  std::optional<bool> create;
  std::optional<std::string> title;
  static constexpr auto describe() {
    return record<OpenIn>("OpenIn", {.strict = true}, field("create", &OpenIn::create),
                          field("title", &OpenIn::title));
  }
};

// Body of renaming a chat; the empty title is a title.
struct Rename {
  std::string title;
  static constexpr auto describe() {
    return record<Rename>("Rename", {.strict = true}, field("title", &Rename::title));
  }
};

// One page of the caller's chats, most recently changed first.
struct ChatPage {
  std::vector<ChatSummary> items;
  std::optional<std::string> next_cursor;
  static constexpr auto describe() {
    return record<ChatPage>("ChatPage", {}, field("items", &ChatPage::items),
                            field("next_cursor", &ChatPage::next_cursor).always());
  }
};

// One row of a chat's log as stored by a commit: the client's JSON back,
// with the commit's number and the row's place in it.
struct ChatRow {
  std::optional<std::string> key;
  bool replace = false;
  boost::json::value payload;
  std::int64_t seq = 0;
  std::int32_t pos = 0;
  static constexpr auto describe() {
    return record<ChatRow>("ChatRow", {}, field("key", &ChatRow::key).omit_absent(),
                           field("replace", &ChatRow::replace),
                           field("payload", &ChatRow::payload), field("seq", &ChatRow::seq),
                           field("pos", &ChatRow::pos));
  }
};

// One page of a chat's log in (seq, pos) order, with the chat's last
// commit number as it stood before the rows were read.
struct ChatLog {
  std::int64_t last_seq = 0;
  std::vector<ChatRow> items;
  std::optional<std::string> next_cursor;
  static constexpr auto describe() {
    return record<ChatLog>("ChatLog", {}, field("last_seq", &ChatLog::last_seq),
                           field("items", &ChatLog::items),
                           field("next_cursor", &ChatLog::next_cursor).always());
  }
};

}  // namespace td::api

TD_RECORD_EXTERN(td::api::OpenIn)
TD_RECORD_EXTERN(td::api::Rename)
TD_RECORD_EXTERN(td::api::ChatPage)
TD_RECORD_EXTERN(td::api::ChatLog)
