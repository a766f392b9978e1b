#pragma once
// The assistant client's model call as it posts it to the server: the
// conversation context and the call options, read into the
// provider-neutral request, with the directives that the client puts into
// system messages (extra system text, named sections, tools added and
// removed) applied.

#include <string>

#include <boost/json/value.hpp>

#include "td-core/result.hpp"
#include "td-llm/conversation.hpp"

namespace td::llm {

// The only refusal: "messages must be an array".
td::Result<LlmRequest, std::string> read_proxy_request(const boost::json::value& body);

void merge_tools_by_name(std::vector<boost::json::value>& tools, const boost::json::array& added);
// A missing name removes every tool without a text name.
void remove_tools_by_name(std::vector<boost::json::value>& tools,
                          const boost::json::string* name);

}  // namespace td::llm
