#pragma once
// The request bodies of the three provider protocols, written from one
// provider-neutral request, and the pieces they are assembled from. All
// pure: nothing fails, a member of the wrong kind takes its default, and
// every object keeps the member order of its protocol.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "td-llm/conversation.hpp"

namespace td::llm {

// Pairs (message index, image ordinal) of the pictures sent as images.
using KeptImageSet = std::set<std::pair<std::size_t, std::size_t>>;

inline constexpr std::string_view EARLIER_IMAGE_OMITTED = "[earlier image omitted]";
inline constexpr std::string_view IMAGE_NOT_TAKEN =
    "[image omitted: this model does not take images]";

// The last three pictures of the conversation when the model takes images.
KeptImageSet collect_kept_images(const LlmTarget& target, const std::vector<boost::json::value>& messages);
// The image parts with non-empty string data, in part order.
std::vector<boost::json::value> images_with_data(const boost::json::array& parts);
std::optional<std::int64_t> output_limit(const LlmTarget& target, const LlmRequest& request);

boost::json::array chat_tool_definitions(const std::vector<boost::json::value>& tools);
boost::json::array responses_tool_definitions(const std::vector<boost::json::value>& tools);
boost::json::array messages_tool_definitions(const std::vector<boost::json::value>& tools);
boost::json::array chat_tool_calls(const boost::json::array& parts);
boost::json::array messages_tool_result_images(const std::vector<boost::json::value>& images,
                                               std::size_t message_index,
                                               const KeptImageSet& kept, bool model_takes_images);
std::string responses_message_text(const boost::json::value* content);

boost::json::object convert_conversation_for_provider(
    const LlmTarget& target, const LlmRequest& request,
    const std::optional<std::string>& tenant_instructions, ProviderProtocol protocol);

}  // namespace td::llm
