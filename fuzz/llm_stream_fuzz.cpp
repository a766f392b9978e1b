// The language-model client's readers of outside input. The first byte
// chooses: 0 to 2 a provider's streamed answer in the chat-completions,
// Responses or Messages protocol, cut into chunks whose length the second
// byte gives; anything else the assistant client's model call, read and
// written as each protocol's request body. A streamed answer must end in
// at most one error frame, as its last frame, and every frame must be one
// JSON object; every payload of it must give the same events, outcome
// and state whether the common deltas are read quickly or every payload
// as a whole document; and the frames must be those of the plain steps
// (a list of decoded events, each read as a document).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "fuzz/fuzz_input.hpp"
#include "td-core/json_write.hpp"
#include "td-llm/provider_call.hpp"
#include "td-llm/proxy_request.hpp"
#include "td-llm/request_body.hpp"
#include "testing/llm_frames.hpp"
#include "testing/sse_events.hpp"

namespace {

std::string outcome_text(const td::llm::ParseOutcome& outcome) {
  if (std::holds_alternative<td::llm::Continue>(outcome)) return "continue";
  if (std::holds_alternative<td::llm::StopReading>(outcome)) return "stop";
  return "failure: " + std::get<td::llm::StreamFailure>(outcome).message;
}

std::string state_text(const td::llm::StreamState& state) {
  std::string out = std::to_string(state.done) + state.stop_reason +
                    td::core::to_json_text(state.usage) + std::to_string(state.next_content_index) +
                    std::to_string(state.text_key.value_or(7)) +
                    std::to_string(state.thinking_key.value_or(7));
  for (const auto& [key, b] : state.blocks)
    out += "|" + std::to_string(key) + b.id + "," + b.call_id + "," + b.name + "," + b.phase + "," +
           b.content.str() + "," + b.signature + std::to_string(static_cast<int>(b.kind)) +
           std::to_string(b.content_index) + std::to_string(b.started) + std::to_string(b.ended);
  return out;
}

// The quick reading and the document reading of every payload agree.
void check_readings(td::llm::ProviderProtocol protocol, std::string_view input) {
  td::llm::SseDecoder decoder;
  std::vector<std::string> payloads;
  td::testing::decode_sse_bytes(decoder, input, payloads);
  td::testing::flush_sse_decoder(decoder, payloads);
  auto quick = td::llm::new_stream_state(protocol);
  auto whole = td::llm::new_stream_state(protocol);
  for (const auto& payload : payloads) {
    td::llm::StreamEvents quick_events, whole_events;
    const auto a = td::llm::parse_stream_data(quick, payload, quick_events);
    const auto b = td::llm::parse_stream_document(whole, payload, whole_events);
    if (outcome_text(a) != outcome_text(b) || quick_events != whole_events ||
        state_text(quick) != state_text(whole))
      std::abort();
    if (!std::holds_alternative<td::llm::Continue>(a)) return;
  }
}

// The driver's frames as the plain steps give them: the events decoded
// into a list, every payload read as a document, each frame written from
// its event object.
std::vector<std::string> plain_frames(td::llm::ProviderProtocol protocol, std::string_view input,
                                      std::size_t step) {
  using namespace td::llm;
  StreamState state = new_stream_state(protocol);
  SseDecoder decoder;
  StreamEvents events;
  std::vector<std::string> frames;
  auto finish = [&](std::optional<std::string> failure) {
    if (!failure) failure = finish_stream(state, events);
    for (const auto& e : events) frames.push_back(sse_data_frame(e));
    if (failure) frames.push_back(sse_data_frame(stream_error_event(*failure)));
  };
  // False once the stream has ended.
  auto parse = [&](const std::vector<std::string>& decoded) {
    for (const auto& data : decoded) {
      ParseOutcome outcome = parse_stream_document(state, data, events);
      if (auto* failed = std::get_if<StreamFailure>(&outcome)) {
        finish(failed->message);
        return false;
      }
      if (std::holds_alternative<StopReading>(outcome)) {
        finish(std::nullopt);
        return false;
      }
    }
    return true;
  };
  for (std::size_t at = 0; at < input.size(); at += step) {
    std::vector<std::string> decoded;
    td::testing::decode_sse_bytes(decoder, input.substr(at, step), decoded);
    if (!parse(decoded)) return frames;
  }
  std::vector<std::string> decoded;
  td::testing::flush_sse_decoder(decoder, decoded);
  if (parse(decoded)) finish(std::nullopt);
  return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t choice = data[0];
  const std::size_t step = data[1] == 0 ? 1 : data[1];
  auto input = td::fuzz::as_text(data + 2, size - 2);
  using td::llm::ProviderProtocol;
  if (choice <= 2) {
    const ProviderProtocol protocols[] = {ProviderProtocol::chat_completions,
                                          ProviderProtocol::responses, ProviderProtocol::messages};
    td::llm::ProviderStreamDriver driver(protocols[choice]);
    std::vector<std::string> frames;
    // Each batch is one or more whole frames.
    const td::llm::FrameBatchSink sink = [&](std::string batch) {
      if (!td::testing::split_frames(batch, frames)) std::abort();
      return true;
    };
    bool reading = true;
    for (std::size_t at = 0; reading && at < input.size(); at += step)
      reading = driver.feed(input.substr(at, step), sink);
    if (reading) driver.end(sink);
    if (driver.frames() != frames.size()) std::abort();
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const std::string& f = frames[i];
      if (f.size() < 8 || f.compare(0, 6, "data: ") != 0 || f.compare(f.size() - 2, 2, "\n\n") != 0)
        std::abort();
      boost::system::error_code ec;
      auto event = boost::json::parse(std::string_view(f).substr(6), ec);
      if (ec || !event.is_object()) std::abort();
      if (event.at("type") == "error" && i + 1 != frames.size()) std::abort();
    }
    check_readings(protocols[choice], input);
    if (frames != plain_frames(protocols[choice], input, step)) std::abort();
    return 0;
  }
  boost::system::error_code ec;
  auto value = boost::json::parse(input, ec);
  if (ec) return 0;
  auto request = td::llm::read_proxy_request(value);
  if (!request) return 0;
  td::llm::LlmTarget target;
  target.id = "m";
  target.images = (choice & 1) != 0;
  target.thinking = (choice & 2) != 0 ? "xhigh" : "medium";
  for (auto protocol : {ProviderProtocol::chat_completions, ProviderProtocol::responses,
                        ProviderProtocol::messages})
    (void)td::core::to_json_text(
        td::llm::convert_conversation_for_provider(target, *request, std::string("x"), protocol));
  return 0;
}
