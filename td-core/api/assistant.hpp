#pragma once
// Records of the assistant routes: the replacement of the tenant's language
// model providers, the commits of a chat's log, and the chat answers.

#include <array>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/enum_text.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/record/instances.hpp"
#include "td-core/time.hpp"
#include "td-core/uuid.hpp"

namespace td::api {

// The protocol family of a provider.
enum class ProviderKind { openai_compatible, anthropic };
// The request protocol used for a model.
enum class ModelProtocol { auto_, chat_completions, responses, messages };

}  // namespace td::api

template <>
struct td::core::EnumText<td::api::ProviderKind> {
  static constexpr std::string_view name = "ProviderKind";
  static constexpr std::string_view schema = "ProviderKind";
  static constexpr std::array<std::string_view, 2> texts = {"openai-compatible", "anthropic"};
};
template <>
struct td::core::EnumText<td::api::ModelProtocol> {
  static constexpr std::string_view name = "ModelProtocol";
  static constexpr std::string_view schema = "ModelProtocol";
  static constexpr std::array<std::string_view, 4> texts = {"auto", "chat-completions", "responses",
                                                            "messages"};
};

namespace td::api {

using core::field;
using core::record;

// One model offered through a provider.
struct ModelApi {
  std::string id;
  std::optional<std::string> display_name;
  std::optional<std::int64_t> context_window;
  std::optional<std::int64_t> max_output_tokens;
  std::optional<ModelProtocol> protocol;
  std::optional<std::string> thinking;
  bool images = false;
  static constexpr auto describe() {
    return record<ModelApi>("ModelApi", {.strict = true}, field("id", &ModelApi::id),
                            field("display_name", &ModelApi::display_name),
                            field("context_window", &ModelApi::context_window),
                            field("max_output_tokens", &ModelApi::max_output_tokens),
                            field("protocol", &ModelApi::protocol),
                            field("thinking", &ModelApi::thinking),
                            field("images", &ModelApi::images).defaulted());
  }
};

// One provider. An unset `api_key` keeps the stored key on replacement; the
// key is a secret and goes only to the handler, which stores it sealed.
// `api_key_set` is what the listing reports; it may be left out of the
// array form too, which only moves the refusal to `models`.
struct ProviderIn {
  std::string name;
  ProviderKind kind = ProviderKind::openai_compatible;
  std::string base_url;
  std::optional<std::string> api_key;
  std::optional<bool> api_key_set;
  std::vector<ModelApi> models;
  std::optional<bool> enabled;
  static constexpr std::string_view SECRET_FIELDS[] = {"api_key"};
  static constexpr auto describe() {
    return record<ProviderIn>(
        "ProviderIn", {.strict = true}, field("name", &ProviderIn::name),
        field("kind", &ProviderIn::kind), field("base_url", &ProviderIn::base_url),
        field("api_key", &ProviderIn::api_key),
        field("api_key_set", &ProviderIn::api_key_set).defaulted(),
        field("models", &ProviderIn::models), field("enabled", &ProviderIn::enabled));
  }
};

// Body of the providers replacement: the tenant's whole configuration.
struct ProvidersIn {
  std::vector<ProviderIn> items;
  static constexpr auto describe() {
    return record<ProvidersIn>("ProvidersIn", {.strict = true},
                               field("items", &ProvidersIn::items));
  }
};

// One row of a chat commit. `payload` is any JSON value, null included, and
// is stored as sent.
struct RowIn {
  std::optional<std::string> key;
  bool replace = false;
  boost::json::value payload;
  static constexpr auto describe() {
    return record<RowIn>("RowIn", {.strict = true}, field("key", &RowIn::key),
                         field("replace", &RowIn::replace).defaulted(),
                         field("payload", &RowIn::payload));
  }
};

// Body of a commit to a chat's log.
struct CommitIn {
  std::int64_t epoch = 0;
  std::int64_t seq = 0;
  std::string digest;
  std::vector<RowIn> rows;
  std::optional<std::string> title;
  static constexpr auto describe() {
    return record<CommitIn>("CommitIn", {.strict = true}, field("epoch", &CommitIn::epoch),
                            field("seq", &CommitIn::seq), field("digest", &CommitIn::digest),
                            field("rows", &CommitIn::rows), field("title", &CommitIn::title));
  }
};

// A chat as lists, renames and opens answer it.
struct ChatSummary {
  core::Uuid id;
  std::string title;
  core::Timestamp created_at;
  core::Timestamp updated_at;
  std::int64_t stored_bytes = 0;
  static constexpr auto describe() {
    return record<ChatSummary>("ChatSummary", {}, field("id", &ChatSummary::id),
                               field("title", &ChatSummary::title),
                               field("created_at", &ChatSummary::created_at),
                               field("updated_at", &ChatSummary::updated_at),
                               field("stored_bytes", &ChatSummary::stored_bytes));
  }
};

// Answer of opening a chat for writing: the epoch the caller's commits
// carry and where the log stands.
struct OpenedChat {
  ChatSummary chat;
  std::int64_t epoch = 0;
  std::int64_t last_seq = 0;
  std::optional<std::string> last_digest;
  static constexpr auto describe() {
    return record<OpenedChat>(
        "OpenedChat", {}, field("chat", &OpenedChat::chat), field("epoch", &OpenedChat::epoch),
        field("last_seq", &OpenedChat::last_seq), field("last_digest", &OpenedChat::last_digest));
  }
};

// Answer of a commit.
struct Committed {
  std::int64_t seq = 0;
  core::Timestamp updated_at;
  static constexpr auto describe() {
    return record<Committed>("Committed", {}, field("seq", &Committed::seq),
                             field("updated_at", &Committed::updated_at));
  }
};

}  // namespace td::api

TD_RECORD_EXTERN(td::api::ProvidersIn)
TD_RECORD_EXTERN(td::api::CommitIn)
TD_RECORD_EXTERN(td::api::ChatSummary)
TD_RECORD_EXTERN(td::api::OpenedChat)
TD_RECORD_EXTERN(td::api::Committed)
