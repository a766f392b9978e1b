#pragma once
// A model the assistant can use, as the API describes it, and the text of
// a provider's kind in messages.

#include <string_view>

#include <fmt/format.h>

#include "td-api/openapi/model.hpp"
#include "td-core/enum_text.hpp"
#include "td-store/chats.hpp"

namespace td::api::mgmt::assistant {

inline constexpr std::string_view LLM_MODEL_SCHEMA = "LlmModel";

// id, provider, display_name, context_window, max_output_tokens, thinking
// (the only nullable member), images; id, provider and images required.
openapi::ObjectSchema build_llm_model_schema();

}  // namespace td::api::mgmt::assistant

// The kind's text ("openai-compatible", "anthropic"), whatever width or
// other format the caller asks for.
template <>
struct fmt::formatter<td::store::ProviderKind> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  template <class Context>
  auto format(td::store::ProviderKind kind, Context& ctx) const {
    const std::string_view text = td::core::enum_text(kind);
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
