#pragma once
// Readers of the answers secret stores send (Vault, Conjur, the Central
// Credential Provider): outside input, read without trusting its shape.
// A failure is a short text naming what was missing or the JSON parser's
// message; no failure text repeats any part of the answer, since answers
// carry tokens and secret values.

#include <optional>
#include <string>
#include <string_view>

#include "td-core/http_client.hpp"
#include "td-core/result.hpp"

namespace td::api::connections {

// The largest answer a store may send for one request.
inline constexpr std::size_t SECRET_SOURCE_ANSWER_LIMIT = 1 << 20;

template <class T>
using AnswerResult = td::Result<T, std::string>;

// `auth.client_token` of a Vault login answer; "no client_token" when it
// is missing or no text.
AnswerResult<core::WipedText> read_vault_client_token(std::string_view body);

// `data.current_version` of a KV metadata answer when it is an integer
// that fits 64 signed bits, in decimal; none otherwise.
AnswerResult<std::optional<std::string>> read_vault_current_version(std::string_view body);

// `data.data[key]` of a KV data answer when it is a text; "no key {key}"
// otherwise.
AnswerResult<core::WipedText> read_vault_value(std::string_view body, std::string_view key);

// The highest integer `version` among the elements of `secrets` of a
// Conjur resource answer, in decimal; none without one.
AnswerResult<std::optional<std::string>> read_conjur_version(std::string_view body);

// A Conjur answer read as text (the login's access token, a variable's
// value): the whole body, untrimmed; "not UTF-8 text" when it is not.
AnswerResult<core::WipedText> read_conjur_text(core::WipedText body);

// `Content` of a Central Credential Provider answer when it is a text;
// "no Content" otherwise.
AnswerResult<core::WipedText> read_ccp_content(std::string_view body);

}  // namespace td::api::connections
