/*
 * Builds the JSON request body for one of three provider protocols from the same LlmRequest.
 * convert_conversation_for_provider has prepare work out the values that the protocols share, then
 * hands them to one body builder. Each builder walks the messages in order and translates the
 * user, assistant and toolResult roles; a message of another role adds nothing to the body. Kept
 * images are identified by message index and by ordinal among that message's images with data, so
 * collect_kept_images and the builders must count images by the same rule.
 */
#include "td-llm/request_body.hpp"

#include <boost/json/parse.hpp>

#include "td-core/json_write.hpp"

namespace td::llm {

namespace json = boost::json;

namespace {

// Decides which images count at all. An image without data is left out of the body and takes no
// ordinal, so each place that numbers images has to apply this same test.
bool has_data(const json::value& part) {
  return text_of(member(part, "type")) == "image" && !text_of(member(part, "data")).empty();
}

// The data is inserted as it stands and must already be base64: image/png with QUJD gives
// data:image/png;base64,QUJD.
std::string data_url(const json::value& image) {
  return "data:" + std::string(text_of(member(image, "mimeType"))) + ";base64," +
         std::string(text_of(member(image, "data")));
}

// An image is left out for one of two reasons: the model takes images but newer ones fill the kept
// set, or the model takes none and the kept set is empty.
std::string_view placeholder(const LlmTarget& target) {
  return target.images ? EARLIER_IMAGE_OMITTED : IMAGE_NOT_TAKEN;
}

json::object text_item(std::string_view type, std::string_view text) {
  json::object o;
  o["type"] = type;
  o["text"] = text;
  return o;
}

// The parameters member, or {"type":"object"} when absent.
json::value parameters_of(const json::value& tool) {
  // A member that is present is copied whole, without a check that it is a schema.
  if (const auto* p = member(tool, "parameters")) return *p;
  json::object o;
  o["type"] = "object";
  return o;
}

// Compact JSON text of the arguments; "{}" when absent (or, with
// `null_as_empty`, null).
std::string arguments_text(const json::value* arguments, bool null_as_empty) {
  if (arguments == nullptr || (null_as_empty && arguments->is_null())) return "{}";
  // Chat completions and Responses carry arguments as a string of JSON, whereas messages_body
  // passes the object itself.
  return core::to_json_text(*arguments);
}

// A missing or non-text role gives an empty view, which matches no branch in the builders. The
// view points into the message and must not outlive it.
std::string_view role_of(const json::value& message) {
  const auto* role = member(message, "role");
  return role != nullptr && role->is_string() ? std::string_view(role->get_string())
                                              : std::string_view();
}

// Results that do not depend on the protocol, worked out once per request. An empty system text is
// left out of the body. Without a limit, chat and Responses omit the field, while Messages falls
// back to a default.
struct Prepared {
  std::string system;
  std::optional<std::string> reasoning;
  KeptImageSet kept;
  std::optional<std::int64_t> limit;
};

Prepared prepare(const LlmTarget& target, const LlmRequest& request,
                 const std::optional<std::string>& tenant_instructions) {
  // The values are assigned by position, so their order must follow the fields of Prepared.
  return {combine_system_prompt(request.system_prompt, tenant_instructions),
          effective_reasoning(target, request.reasoning),
          collect_kept_images(target, request.messages), output_limit(target, request)};
}

// ---- chat completions

json::object chat_body(const LlmTarget& target, const LlmRequest& request, const Prepared& p) {
  json::array messages;
  if (!p.system.empty()) {
    json::object system;
    system["role"] = "system";
    system["content"] = p.system;
    messages.push_back(std::move(system));
  }
  // A tool message here carries text only, so kept images of tool results wait in this array. They
  // go out in one user message after the whole run of results, because a user message between two
  // results would separate the later one from the assistant turn that made the calls.
  json::array pending;
  auto flush = [&] {
    // With nothing waiting this has no effect, so it can be called before each message that is not
    // a tool result.
    if (pending.empty()) return;
    json::array content;
    content.push_back(text_item("text", "Images from the tool results above:"));
    for (auto& picture : pending) content.push_back(std::move(picture));
    // The elements have been moved from, so the array is emptied before the next run of results
    // fills it.
    pending.clear();
    json::object user;
    user["role"] = "user";
    user["content"] = std::move(content);
    messages.push_back(std::move(user));
  };
  auto image_url = [](const json::value& image) {
    json::object url;
    url["url"] = data_url(image);
    json::object o;
    o["type"] = "image_url";
    o["image_url"] = std::move(url);
    return o;
  };
  for (std::size_t i = 0; i < request.messages.size(); ++i) {
    const auto& message = request.messages[i];
    const std::string_view role = role_of(message);
    if (role != "toolResult") flush();
    const auto parts = content_parts(member(message, "content"));
    if (role == "assistant") {
      std::string text;
      // Tracks the first text part by a flag and not by an empty string, so that an empty part
      // still counts as a line: the parts "" and "x" give a newline followed by x.
      bool first = true;
      bool calls = false;
      for (const auto& part : parts) {
        const auto type = text_of(member(part, "type"));
        if (type == "toolCall") calls = true;
        if (type != "text") continue;
        if (!first) text += '\n';
        text += text_of(member(part, "text"));
        first = false;
      }
      json::object out;
      out["role"] = "assistant";
      out["content"] = text;
      // The member is written only when there is a call, so a plain text answer carries no empty
      // tool_calls array.
      if (calls) out["tool_calls"] = chat_tool_calls(parts);
      messages.push_back(std::move(out));
    } else if (role == "user") {
      // The single space is the fallback text handed to content_text_or for a message without
      // text.
      const std::string text = content_text_or(member(message, "content"), " ");
      const auto images = images_with_data(parts);
      json::object out;
      out["role"] = "user";
      // Without images the content is a plain string. With images it is an array that starts with
      // the whole text, so the original interleaving of text and images is not kept in this
      // protocol.
      if (images.empty()) {
        out["content"] = text;
      } else {
        json::array content;
        content.push_back(text_item("text", text));
        for (std::size_t k = 0; k < images.size(); ++k) {
          // The key is message index and image ordinal. k matches the numbering of
          // collect_kept_images because both skip images without data.
          if (p.kept.contains({i, k}))
            content.push_back(image_url(images[k]));
          else
            content.push_back(text_item("text", placeholder(target)));
        }
        out["content"] = std::move(content);
      }
      messages.push_back(std::move(out));
    } else if (role == "toolResult") {
      std::string text = tool_result_text(message);
      const auto images = images_with_data(parts);
      for (std::size_t k = 0; k < images.size(); ++k) {
        // With two images of which only the second is kept, the text gains one placeholder line
        // and the second image waits for flush. The text must therefore be finished before it is
        // stored as content below.
        if (p.kept.contains({i, k})) {
          pending.push_back(image_url(images[k]));
        } else {
          text += '\n';
          text += placeholder(target);
        }
      }
      json::object out;
      out["role"] = "tool";
      // Goes through the same call_id_of as the ids in chat_tool_calls, so that a result still
      // names its call.
      out["tool_call_id"] = call_id_of(text_of(member(message, "toolCallId")));
      out["content"] = text;
      if (auto name = text_of(member(message, "toolName")); !name.empty()) out["name"] = name;
      messages.push_back(std::move(out));
    }
  }
  // A conversation that ends with tool results has no later message to trigger the flush, so their
  // images would be lost without this call.
  flush();

  json::object body;
  body["model"] = target.id;
  body["messages"] = std::move(messages);
  if (!request.tools.empty()) body["tools"] = chat_tool_definitions(request.tools);
  body["stream"] = true;
  json::object options;
  // A streamed chat completion reports token usage only when this option asks for it.
  options["include_usage"] = true;
  body["stream_options"] = std::move(options);
  if (request.temperature) body["temperature"] = *request.temperature;
  if (p.limit) body["max_tokens"] = *p.limit;
  // The effort is written only for a target with a non-empty thinking setting. "off" from either
  // the target or the request gives "none"; otherwise the prepared level is used, with "xhigh"
  // lowered to "high", and without a level the member is omitted.
  if (target.thinking && !target.thinking->empty()) {
    if (*target.thinking == "off" || (request.reasoning && *request.reasoning == "off"))
      body["reasoning_effort"] = "none";
    else if (p.reasoning)
      body["reasoning_effort"] = *p.reasoning == "xhigh" ? std::string("high") : *p.reasoning;
  }
  return body;
}

// ---- Responses

json::array responses_input_content(const LlmTarget& target, std::string_view text,
                                    const std::vector<json::value>& images, std::size_t i,
                                    const KeptImageSet& kept) {
  json::array content;
  content.push_back(text_item("input_text", text));
  for (std::size_t k = 0; k < images.size(); ++k) {
    if (kept.contains({i, k})) {
      json::object o;
      o["type"] = "input_image";
      o["image_url"] = data_url(images[k]);
      content.push_back(std::move(o));
    } else {
      content.push_back(text_item("input_text", placeholder(target)));
    }
  }
  return content;
}

// Uses the error code form of the parser, which reports malformed or empty text without throwing.
// A part with no usable signature thus gives nullopt and the conversion goes on.
std::optional<json::value> parse_json(std::string_view text) {
  boost::system::error_code ec;
  auto value = json::parse(text, ec);
  if (ec) return std::nullopt;
  return value;
}

json::object responses_body(const LlmTarget& target, const LlmRequest& request,
                            const Prepared& p) {
  json::array input;
  // Numbers the text and toolCall items across the whole conversation, so that fallback ids do not
  // repeat among themselves: a text followed by a call without an id gives msg_0 and call_1.
  // Thinking parts do not advance it.
  std::uint32_t counter = 0;
  for (std::size_t i = 0; i < request.messages.size(); ++i) {
    const auto& message = request.messages[i];
    const std::string_view role = role_of(message);
    const auto parts = content_parts(member(message, "content"));
    if (role == "assistant") {
      for (const auto& part : parts) {
        const auto type = text_of(member(part, "type"));
        if (type == "text") {
          const auto signature = parse_json(text_of(member(part, "textSignature")));
          std::string id = "msg_" + std::to_string(counter);
          std::string_view phase;
          if (signature) {
            const auto given = text_of(member(*signature, "id"));
            const auto* id_value = member(*signature, "id");
            // The stored id is reused only with the msg_ prefix and at most 64 characters;
            // otherwise the numbered fallback stays.
            if (id_value != nullptr && id_value->is_string() && given.starts_with("msg_") &&
                given.size() >= 4 && given.size() <= 64)
              id = std::string(given);
            // This view points into signature, which has to stay alive until phase is copied into
            // the item below.
            phase = text_of(member(*signature, "phase"));
          }
          json::array content;
          json::object text;
          text["type"] = "output_text";
          text["text"] = text_of(member(part, "text"));
          text["annotations"] = json::array();
          content.push_back(std::move(text));
          json::object item;
          item["type"] = "message";
          item["id"] = id;
          item["role"] = "assistant";
          item["status"] = "completed";
          item["content"] = std::move(content);
          if (!phase.empty()) item["phase"] = phase;
          input.push_back(std::move(item));
          ++counter;
        } else if (type == "thinking") {
          // A stored reasoning item is sent back whole, in its place among the other parts. A
          // signature that is not JSON, or is JSON of another type, drops the thinking part from
          // the input.
          auto signature = parse_json(text_of(member(part, "thinkingSignature")));
          if (signature && text_of(member(*signature, "type")) == "reasoning")
            input.push_back(std::move(*signature));
        } else if (type == "toolCall") {
          // The id may hold two ids joined by a bar: "call_1|fc_9" splits into call id call_1 and
          // item id fc_9. Without a bar the whole text is the call id and the item id is empty.
          const std::string_view whole = text_of(member(part, "id"));
          const auto bar = whole.find('|');
          std::string call_id(whole.substr(0, bar));
          const std::string_view item_id =
              bar == std::string_view::npos ? std::string_view() : whole.substr(bar + 1);
          if (call_id.empty()) call_id = "call_" + std::to_string(counter);
          json::object item;
          item["type"] = "function_call";
          item["call_id"] = call_id;
          item["name"] = text_of(member(part, "name"));
          item["arguments"] = arguments_text(member(part, "arguments"), true);
          // The item id is optional here, so one without the fc_ prefix or over 64 characters is
          // left out, not replaced; call_id alone links the call to its output.
          if (item_id.size() >= 3 && item_id.size() <= 64 && item_id.starts_with("fc_"))
            item["id"] = item_id;
          input.push_back(std::move(item));
          ++counter;
        }
      }
    } else if (role == "user") {
      const std::string text = content_text_or(member(message, "content"), " ");
      json::object item;
      item["role"] = "user";
      item["content"] = responses_input_content(target, text, images_with_data(parts), i, p.kept);
      input.push_back(std::move(item));
    } else if (role == "toolResult") {
      const auto images = images_with_data(parts);
      const std::string text = tool_result_text(message);
      json::object item;
      item["type"] = "function_call_output";
      item["call_id"] = call_id_of(text_of(member(message, "toolCallId")));
      // Images can stay inside the tool output in this protocol, so no extra user message is
      // needed as in chat_body.
      if (images.empty())
        item["output"] = text;
      else
        item["output"] = responses_input_content(target, text, images, i, p.kept);
      input.push_back(std::move(item));
    }
  }
  json::object body;
  body["model"] = target.id;
  if (!p.system.empty()) body["instructions"] = p.system;
  body["input"] = std::move(input);
  if (!request.tools.empty()) body["tools"] = responses_tool_definitions(request.tools);
  body["stream"] = true;
  body["store"] = false;
  if (request.temperature) body["temperature"] = *request.temperature;
  if (p.limit) body["max_output_tokens"] = *p.limit;
  if (p.reasoning) {
    json::object reasoning;
    reasoning["effort"] = *p.reasoning == "xhigh" ? std::string("high") : *p.reasoning;
    reasoning["summary"] = "auto";
    body["reasoning"] = std::move(reasoning);
    // With store set to false the provider keeps no response to refer back to. The encrypted
    // reasoning has to come back in the reply so that a later request can send it again as a
    // reasoning item.
    body["include"] = json::array{"reasoning.encrypted_content"};
  }
  return body;
}

// ---- Anthropic Messages

struct Budget {
  std::int64_t min_max_tokens;
  std::int64_t budget;
};

Budget thinking_budget(std::string_view level) {
  if (level == "minimal") return {2048, 1024};
  if (level == "low") return {3072, 2048};
  if (level == "medium") return {9216, 8192};
  // "high", "xhigh" and any level not named above share the largest budget.
  return {17408, 16384};
}

json::object image_block(const json::value& image) {
  json::object source;
  source["type"] = "base64";
  source["media_type"] = text_of(member(image, "mimeType"));
  source["data"] = text_of(member(image, "data"));
  json::object o;
  o["type"] = "image";
  o["source"] = std::move(source);
  return o;
}

// Tells whether the next tool result can join the last message. A user message with any text or
// image block of its own gives false, so results are gathered only with other results.
bool is_tool_result_turn(const json::array& messages) {
  if (messages.empty()) return false;
  const auto& last = messages.back();
  if (text_of(member(last, "role")) != "user") return false;
  const auto* content = member(last, "content");
  if (content == nullptr || !content->is_array()) return false;
  for (const auto& block : content->get_array())
    if (text_of(member(block, "type")) != "tool_result") return false;
  return true;
}

json::object messages_body(const LlmTarget& target, const LlmRequest& request,
                           const Prepared& p) {
  json::array messages;
  for (std::size_t i = 0; i < request.messages.size(); ++i) {
    const auto& message = request.messages[i];
    const std::string_view role = role_of(message);
    const auto parts = content_parts(member(message, "content"));
    if (role == "assistant") {
      json::array blocks;
      for (const auto& part : parts) {
        const auto type = text_of(member(part, "type"));
        if (type == "thinking") {
          const auto signature = text_of(member(part, "thinkingSignature"));
          // The API takes a thinking block back only with its signature, so a part without one is
          // left out.
          if (signature.empty()) continue;
          json::object b;
          b["type"] = "thinking";
          b["thinking"] = text_of(member(part, "thinking"));
          b["signature"] = signature;
          blocks.push_back(std::move(b));
        } else if (type == "toolCall") {
          json::object b;
          b["type"] = "tool_use";
          b["id"] = call_id_of(text_of(member(part, "id")));
          b["name"] = text_of(member(part, "name"));
          const auto* arguments = member(part, "arguments");
          // tool_use needs an object as input; absent, null or otherwise typed arguments become an
          // empty object.
          b["input"] = arguments != nullptr && arguments->is_object() ? *arguments
                                                                      : json::value(json::object());
          blocks.push_back(std::move(b));
        } else if (type == "text") {
          const auto text = text_of(member(part, "text"));
          // The API refuses empty text blocks, so they are dropped here and in the user branch.
          if (!text.empty()) blocks.push_back(text_item("text", text));
        }
      }
      // An assistant message with no blocks left is skipped entirely, whereas a user message in
      // that state gets a single space and keeps its turn.
      if (blocks.empty()) continue;
      json::object out;
      out["role"] = "assistant";
      out["content"] = std::move(blocks);
      messages.push_back(std::move(out));
    } else if (role == "user") {
      json::array blocks;
      // Text and images keep their original order here, so the ordinal is counted by hand. It
      // advances for a placeholder too, but not for an image without data: of three images where
      // the first has no data, the others get 0 and 1.
      std::size_t ordinal = 0;
      for (const auto& part : parts) {
        const auto type = text_of(member(part, "type"));
        if (type == "image") {
          if (!has_data(part)) continue;
          if (p.kept.contains({i, ordinal}))
            blocks.push_back(image_block(part));
          else
            blocks.push_back(text_item("text", placeholder(target)));
          ++ordinal;
        } else if (type == "text") {
          const auto text = text_of(member(part, "text"));
          if (!text.empty()) blocks.push_back(text_item("text", text));
        }
      }
      if (blocks.empty()) blocks.push_back(text_item("text", " "));
      json::object out;
      out["role"] = "user";
      out["content"] = std::move(blocks);
      messages.push_back(std::move(out));
    } else if (role == "toolResult") {
      const std::string text = content_text_or(member(message, "content"), "(empty tool result)");
      const auto images = images_with_data(parts);
      json::object block;
      block["type"] = "tool_result";
      block["tool_use_id"] = call_id_of(text_of(member(message, "toolCallId")));
      if (images.empty()) {
        // Without images the result is a plain string; otherwise the text comes first and the
        // images follow inside the same block.
        block["content"] = text;
      } else {
        json::array content;
        content.push_back(text_item("text", text));
        for (auto& b : messages_tool_result_images(images, i, p.kept, target.images))
          content.push_back(std::move(b));
        block["content"] = std::move(content);
      }
      const auto* error = member(message, "isError");
      // Only the boolean true marks an error; an absent member or the text "true" gives false.
      block["is_error"] = error != nullptr && error->is_bool() && error->get_bool();
      // Results of parallel calls belong in one user message after the assistant turn. The first
      // result opens that message and the following ones are appended to it, which is possible
      // because the check has confirmed that its content is an array.
      if (is_tool_result_turn(messages)) {
        messages.back().as_object()["content"].as_array().push_back(std::move(block));
      } else {
        json::object out;
        out["role"] = "user";
        out["content"] = json::array{std::move(block)};
        messages.push_back(std::move(out));
      }
    }
  }
  json::object body;
  body["model"] = target.id;
  if (!p.system.empty()) body["system"] = p.system;
  body["messages"] = std::move(messages);
  if (!request.tools.empty()) body["tools"] = messages_tool_definitions(request.tools);
  body["stream"] = true;
  // The Messages API requires max_tokens, so 4096 is used when neither the request nor the target
  // sets a limit.
  std::int64_t max_tokens = p.limit.value_or(4096);
  if (p.reasoning) {
    const Budget b = thinking_budget(*p.reasoning);
    json::object thinking;
    thinking["type"] = "enabled";
    thinking["budget_tokens"] = b.budget;
    body["thinking"] = std::move(thinking);
    // Raises the limit to fit the budget and never lowers it: level "low" turns 1000 into 3072 but
    // leaves 4096 as it is.
    if (b.min_max_tokens > max_tokens) max_tokens = b.min_max_tokens;
  } else if (request.temperature) {
    body["temperature"] = *request.temperature;
  }
  body["max_tokens"] = max_tokens;
  return body;
}

}  // namespace

// The position of an image in the result is its ordinal in a KeptImageSet key. The parts are
// copied, so the result does not depend on the array passed in.
std::vector<json::value> images_with_data(const json::array& parts) {
  std::vector<json::value> out;
  for (const auto& part : parts)
    if (has_data(part)) out.push_back(part);
  return out;
}

// Keeps the last three images with data across the whole conversation, counting messages of all
// roles alike. A model that takes no images gets an empty set, which makes the builders write
// placeholders.
KeptImageSet collect_kept_images(const LlmTarget& target, const std::vector<json::value>& messages) {
  if (!target.images) return {};
  std::vector<std::pair<std::size_t, std::size_t>> all;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    std::size_t ordinal = 0;
    for (const auto& part : content_parts(member(messages[i], "content")))
      if (has_data(part)) all.emplace_back(i, ordinal++);
  }
  KeptImageSet kept;
  // Five images start at index 2 and keep 2, 3 and 4. The size test comes first because the
  // subtraction is unsigned and would wrap around with fewer than three.
  for (std::size_t k = all.size() > 3 ? all.size() - 3 : 0; k < all.size(); ++k)
    kept.insert(all[k]);
  return kept;
}

// Gives the smaller of the two limits when both are set: 8000 requested against 4096 allowed gives
// 4096, and 1000 stays 1000. With one limit set that one is used, and with none the result is
// empty.
std::optional<std::int64_t> output_limit(const LlmTarget& target, const LlmRequest& request) {
  if (request.max_tokens) {
    if (target.max_output_tokens && *target.max_output_tokens < *request.max_tokens)
      return target.max_output_tokens;
    return request.max_tokens;
  }
  return target.max_output_tokens;
}

// Chat completions nests the definition under a function member, unlike the flat form that
// Responses takes.
json::array chat_tool_definitions(const std::vector<json::value>& tools) {
  json::array out;
  for (const auto& tool : tools) {
    json::object function;
    function["name"] = text_of(member(tool, "name"));
    function["description"] = text_of(member(tool, "description"));
    function["parameters"] = parameters_of(tool);
    json::object o;
    o["type"] = "function";
    o["function"] = std::move(function);
    out.push_back(std::move(o));
  }
  return out;
}

json::array responses_tool_definitions(const std::vector<json::value>& tools) {
  json::array out;
  for (const auto& tool : tools) {
    json::object o;
    o["type"] = "function";
    o["name"] = text_of(member(tool, "name"));
    o["description"] = text_of(member(tool, "description"));
    o["parameters"] = parameters_of(tool);
    out.push_back(std::move(o));
  }
  return out;
}

// This protocol has no type member around a tool and calls the schema input_schema.
json::array messages_tool_definitions(const std::vector<json::value>& tools) {
  json::array out;
  for (const auto& tool : tools) {
    json::object o;
    o["name"] = text_of(member(tool, "name"));
    o["description"] = text_of(member(tool, "description"));
    o["input_schema"] = parameters_of(tool);
    out.push_back(std::move(o));
  }
  return out;
}

json::array chat_tool_calls(const json::array& parts) {
  json::array out;
  for (const auto& part : parts) {
    if (text_of(member(part, "type")) != "toolCall") continue;
    json::object function;
    function["name"] = text_of(member(part, "name"));
    // Null arguments are written out as JSON here, while responses_body turns them into "{}".
    function["arguments"] = arguments_text(member(part, "arguments"), false);
    json::object o;
    o["id"] = call_id_of(text_of(member(part, "id")));
    o["type"] = "function";
    o["function"] = std::move(function);
    out.push_back(std::move(o));
  }
  return out;
}

// Gives one block per image in the original order, so a dropped picture still leaves a note for
// the model. The list must be numbered as by images_with_data for that message.
json::array messages_tool_result_images(const std::vector<json::value>& images,
                                        std::size_t message_index, const KeptImageSet& kept,
                                        bool model_takes_images) {
  json::array out;
  for (std::size_t k = 0; k < images.size(); ++k) {
    if (kept.contains({message_index, k}))
      out.push_back(image_block(images[k]));
    else
      out.push_back(
          text_item("text", model_takes_images ? EARLIER_IMAGE_OMITTED : IMAGE_NOT_TAKEN));
  }
  return out;
}

// Joins answer text and refusal text in order without a separator and passes over other part
// types. Content that is not an array gives an empty string.
std::string responses_message_text(const json::value* content) {
  std::string out;
  if (content == nullptr || !content->is_array()) return out;
  for (const auto& part : content->get_array()) {
    const auto type = text_of(member(part, "type"));
    if (type == "output_text") out += text_of(member(part, "text"));
    else if (type == "refusal") out += text_of(member(part, "refusal"));
  }
  return out;
}

json::object convert_conversation_for_provider(const LlmTarget& target, const LlmRequest& request,
                                               const std::optional<std::string>& tenant_instructions,
                                               ProviderProtocol protocol) {
  const Prepared p = prepare(target, request, tenant_instructions);
  switch (protocol) {
    case ProviderProtocol::responses: return responses_body(target, request, p);
    case ProviderProtocol::messages: return messages_body(target, request, p);
    // Leaves the switch so that chat completions is also the fallback after it, and each path
    // returns a body.
    case ProviderProtocol::chat_completions: break;
  }
  return chat_body(target, request, p);
}

}  // namespace td::llm
