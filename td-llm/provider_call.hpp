#pragma once
// One streamed call to a language-model provider: the endpoint of each
// protocol, the refusal that asks for the Responses endpoint, the reading
// of the provider's answer into frames of the assistant's event stream,
// and the call itself over the program's HTTP client.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/http_client.hpp"
#include "td-llm/conversation.hpp"
#include "td-llm/sse.hpp"
#include "td-llm/stream_parse.hpp"

namespace td::llm {

std::string provider_endpoint_url(std::string_view base_url, ProviderProtocol protocol);

bool wants_responses_api(int status, std::string_view body);

// "provider answered {status}: " + the first 32768 bytes of the body as
// text.
std::string provider_status_message(int status, std::string_view body);

// Takes one batch: one or more whole frames, one after another, never
// empty. False once the receiving side has gone, after which nothing is
// offered again.
using FrameBatchSink = std::function<bool(std::string batch)>;

// Reads one provider answer: each chunk of its body goes in, and the
// frames of the events it completes go out together as one batch (none
// when it completes none). `end` and `fail` hand over at most one batch
// each, the last frame of it the "done" or error frame.
class ProviderStreamDriver {
 public:
  explicit ProviderStreamDriver(ProviderProtocol protocol) : state_(new_stream_state(protocol)) {}

  // False once nothing more is to be read (the provider's end, a failure,
  // or the sink gone).
  bool feed(std::string_view chunk, const FrameBatchSink& sink);
  // The end of the body: the last events, then "done" or an error frame.
  void end(const FrameBatchSink& sink);
  // A read error of the body.
  void fail(std::string_view transport_error, const FrameBatchSink& sink);

  bool finished() const { return finished_; }
  // Frames offered so far, counted within the batches.
  std::size_t frames() const { return frames_; }

 private:
  bool forward(const FrameBatchSink& sink);
  void finish(std::optional<std::string> failure, const FrameBatchSink& sink);

  // Parses one event's data; false once reading is to stop.
  bool take(std::string_view data);

  StreamState state_;
  SseDecoder decoder_;
  // The frames of the events parsed since the last batch was handed over.
  FrameBatch batch_;
  // Set by take when the stream is to end.
  std::optional<ParseOutcome> stop_;
  bool finished_ = false;
  bool closed_ = false;
  std::size_t frames_ = 0;
};

// What the handler resolved for one call.
struct ProviderCall {
  bool anthropic = false;         // the provider's kind
  std::string model_protocol;     // "auto", "chat-completions", "responses", "messages"
  LlmTarget target;
  LlmRequest request;
  std::optional<std::string> tenant_instructions;
};

ProviderProtocol choose_protocol(bool anthropic, std::string_view model_protocol);

struct CallTimeouts {
  std::chrono::milliseconds connect{10'000};
  // The longest wait for the next bytes of the answer.
  std::chrono::milliseconds idle{300'000};
};

// Sends the call (once more on the Responses protocol when a refused
// chat-completions call asks for it) and offers every frame after the
// start frame to `sink` in batches, the last frame a "done" or error
// event. Blocks
// until the answer has been read; run it off the asynchronous threads.
// `abandoned`, when set, is asked while the answer is awaited (at least
// about once a second, however silent the provider): once it answers true
// the call to the provider ends, and nothing more is sent to it.
void stream_provider_call(const core::HttpClient& client, const ProviderCall& call,
                          const FrameBatchSink& sink, CallTimeouts timeouts = {},
                          const std::function<bool()>& abandoned = {});

}  // namespace td::llm
