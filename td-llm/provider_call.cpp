/*
 * Sends one conversation to a language-model provider and turns the streamed answer into batches
 * of SSE frames for a sink. stream_provider_call picks the protocol and runs attempt, which builds
 * the URL, headers and body and feeds a 2xx answer to a ProviderStreamDriver chunk by chunk. The
 * driver's parsing steps write into the shared batch_, which feed, end or fail then hand on
 * through forward. A non-2xx body bypasses the driver and comes back in Attempt, so that the
 * caller can retry on the Responses endpoint or report the refusal itself.
 */
#include "td-llm/provider_call.hpp"

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "td-core/json_write.hpp"
#include "td-core/text.hpp"
#include "td-llm/request_body.hpp"

namespace td::llm {

namespace json = boost::json;

namespace {

// Folds A-Z alone, whatever the locale; the bytes of non-ASCII characters have to match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Bounds the part of a body quoted in an error event. The 1048576 bytes kept below are far more,
// because wants_responses_api parses the kept text as JSON and a cut document would not parse.
constexpr std::size_t ERROR_TEXT_BYTES = 32768;
// A refused answer's body is read whole; what is kept of it is bounded.
constexpr std::size_t ERROR_BODY_KEPT = 1 << 20;

}  // namespace

std::string provider_endpoint_url(std::string_view base_url, ProviderProtocol protocol) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  std::string base(base_url);
  switch (protocol) {
    case ProviderProtocol::chat_completions: return base + "/chat/completions";
    case ProviderProtocol::responses: return base + "/responses";
    case ProviderProtocol::messages: break;
  }
  return base_url.ends_with("/v1") ? base + "/messages" : base + "/v1/messages";
}

// All the conditions have to hold together, so that an ordinary bad request is reported and not
// sent twice. A body that is not JSON, such as an HTML page, ends in the error code and not in an
// exception.
bool wants_responses_api(int status, std::string_view body) {
  if (status != 400) return false;
  boost::system::error_code ec;
  const json::value value = json::parse(body, ec);
  if (ec) return false;
  const auto* error = member(value, "error");
  if (error == nullptr) return false;
  const auto* type = member(error, "type");
  if (type == nullptr || !type->is_string() ||
      !ascii_iequals(type->get_string(), "invalid_request_error"))
    return false;
  const auto* param = member(error, "param");
  if (param == nullptr || !param->is_string() ||
      !ascii_iequals(param->get_string(), "reasoning_effort"))
    return false;
  std::string message(text_of(member(error, "message")));
  for (char& c : message)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return message.find("/v1/responses") != std::string::npos;
}

std::string provider_status_message(int status, std::string_view body) {
  // Cutting comes before the repair of invalid bytes, so the limit counts bytes of the raw body. A
  // replacement character takes three bytes, so the repaired text can be longer than the limit.
  return fmt::format("provider answered {}: {}", status,
                     utf8_lossy(core::truncate_utf8(body, ERROR_TEXT_BYTES)));
}

// ---- the driver

bool ProviderStreamDriver::forward(const FrameBatchSink& sink) {
  if (batch_.frames == 0) return true;
  frames_ += batch_.frames;
  // Reset before the sink runs; the count has already been added to frames_, so a batch the sink
  // refuses is counted as well.
  batch_.frames = 0;
  const bool open = sink(std::move(batch_.bytes));
  // A moved-from string has unspecified content, so it is emptied before the next frames are
  // appended.
  batch_.bytes.clear();
  if (!open) {
    closed_ = true;
    finished_ = true;
    return false;
  }
  return true;
}

void ProviderStreamDriver::finish(std::optional<std::string> failure, const FrameBatchSink& sink) {
  // Without a failure given, finish_stream adds the closing frames or reports that the stream may
  // not end here. Either way, frames already waiting in batch_ go out ahead of the last one, in
  // the same batch.
  if (!failure) failure = finish_stream(state_, batch_);
  if (failure) {
    append_sse_data_frame(batch_.bytes, stream_error_event(*failure));
    ++batch_.frames;
  }
  finished_ = true;
  forward(sink);
}

bool ProviderStreamDriver::take(std::string_view data) {
  ParseOutcome outcome = parse_stream_data(state_, data, batch_);
  if (std::holds_alternative<Continue>(outcome)) return true;
  // Keeps the outcome for feed and end: a StreamFailure becomes an error frame, any other stop
  // takes the normal ending.
  stop_ = std::move(outcome);
  return false;
}

bool ProviderStreamDriver::feed(std::string_view chunk, const FrameBatchSink& sink) {
  if (finished_) return false;
  stop_.reset();
  SseEventHandler handler;
  // A delta that repeats the last one's bytes around another text is read
  // straight from the chunk.
  handler.take_line = [](void* driver, std::string_view rest) {
    auto* self = static_cast<ProviderStreamDriver*>(driver);
    return parse_repeated_delta_line(self->state_, rest, self->batch_);
  };
  // The two callbacks capture nothing and get the driver back through this pointer.
  handler.context = this;
  handler.take = [](void* driver, std::string_view data) {
    return static_cast<ProviderStreamDriver*>(driver)->take(data);
  };
  // Room for the chunk's frames, which are mostly fewer bytes than the
  // events they come from: the batch is then one allocation.
  if (batch_.bytes.capacity() < chunk.size()) batch_.bytes.reserve(chunk.size());
  decode_sse_chunk(decoder_, chunk, handler);
  // Tested before forward, so that the frames of the chunk's earlier events and the closing frames
  // share one batch.
  if (stop_) {
    auto* failed = std::get_if<StreamFailure>(&*stop_);
    finish(failed != nullptr ? std::optional<std::string>(std::move(failed->message)) : std::nullopt,
           sink);
    return false;
  }
  return forward(sink);
}

void ProviderStreamDriver::end(const FrameBatchSink& sink) {
  if (finished_) return;
  stop_.reset();
  auto take_event = [&](std::string_view data) { return take(data); };
  // Events still held by the decoder are parsed first, since a failure among them decides how the
  // stream ends.
  flush_sse_chunk(decoder_, SseEventHandler::of(take_event));
  if (stop_)
    if (auto* failed = std::get_if<StreamFailure>(&*stop_)) {
      finish(std::move(failed->message), sink);
      return;
    }
  finish(std::nullopt, sink);
}

void ProviderStreamDriver::fail(std::string_view transport_error, const FrameBatchSink& sink) {
  if (finished_) return;
  finish(fmt::format("reading the provider stream: {}", transport_error), sink);
}

// ---- the call

ProviderProtocol choose_protocol(bool anthropic, std::string_view model_protocol) {
  // The provider's kind wins over the model's setting: anthropic with "chat-completions" still
  // gives messages. "auto" and unknown names fall through to chat completions.
  if (anthropic || model_protocol == "messages") return ProviderProtocol::messages;
  if (model_protocol == "responses") return ProviderProtocol::responses;
  return ProviderProtocol::chat_completions;
}

namespace {

// Read in this order: streamed means the driver has dealt with the sink, send_error means no
// status arrived, and otherwise status and refused_body describe a refusal.
struct Attempt {
  // Set when the request could not be sent, or failed before a 2xx.
  std::optional<std::string> send_error;
  int status = 0;
  std::string refused_body;  // the start of a non-2xx body
  bool streamed = false;     // a 2xx answer went to the driver
};

Attempt attempt(const core::HttpClient& client, const ProviderCall& call, ProviderProtocol protocol,
                const FrameBatchSink& sink, const CallTimeouts& timeouts,
                const std::function<bool()>& abandoned) {
  const std::string url = provider_endpoint_url(call.target.base_url, protocol);
  const std::string body = core::to_json_text(
      convert_conversation_for_provider(call.target, call.request, call.tenant_instructions,
                                        protocol));
  // Lives outside the branches so that the text behind credential.view() lasts until the request
  // is done. Each branch completes the text before it takes the view.
  core::WipedText credential;
  std::vector<core::HttpHeaderRef> headers = {{"accept", "text/event-stream"},
                                              {"content-type", "application/json"}};
  if (protocol == ProviderProtocol::messages) {
    headers.push_back({"anthropic-version", "2023-06-01"});
    if (call.target.api_key) {
      credential.append(*call.target.api_key);
      headers.push_back({"x-api-key", credential.view()});
    }
  } else if (call.target.api_key) {
    credential.append("Bearer ").append(*call.target.api_key);
    headers.push_back({"authorization", credential.view()});
  }

  Attempt result;
  ProviderStreamDriver driver(protocol);
  core::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = std::move(headers);
  request.body = body;
  request.timeout = std::chrono::milliseconds(0);  // no limit on the whole call
  request.connect_timeout = timeouts.connect;
  request.idle_timeout = timeouts.idle;
  if (abandoned) request.cancelled = abandoned;
  // The status is known once the head is in, also when the body then
  // breaks off before its first byte.
  request.on_head = [&](int status) {
    result.status = status;
    return true;
  };
  request.on_body = [&](int status, std::string_view chunk) {
    result.status = status;
    if (status >= 200 && status <= 299) {
      result.streamed = true;
      // The driver's false goes back to the client, as nothing more of the body is needed.
      return driver.feed(chunk, sink);
    }
    // The inner min keeps the unsigned subtraction from wrapping. With 1048000 bytes kept, 576
    // more fit, and the rest of the chunk is dropped.
    const std::size_t room = ERROR_BODY_KEPT - std::min(ERROR_BODY_KEPT, result.refused_body.size());
    result.refused_body.append(chunk.substr(0, std::min(room, chunk.size())));
    return true;
  };
  auto answer = client.send(request);
  const bool accepted = result.status >= 200 && result.status <= 299;
  // A 2xx answer without a single body byte never reaches on_body, yet it must end through the
  // driver and not be reported as a refusal.
  if (result.streamed || accepted || (answer && answer->status >= 200 && answer->status <= 299)) {
    result.streamed = true;
    // The driver stopped by itself, so an error that send returns for the broken-off read is of no
    // interest.
    if (driver.finished()) return result;
    if (!answer)
      driver.fail(answer.error().message, sink);
    else
      driver.end(sink);
    return result;
  }
  if (!answer) {
    // No head arrived, so there is no status to report, just the transport error.
    if (result.status == 0) {
      result.send_error = answer.error().message;
      return result;
    }
    // A refused answer whose body broke off counts as one without a body.
    result.refused_body.clear();
    return result;
  }
  result.status = answer->status;
  return result;
}

}  // namespace

void stream_provider_call(const core::HttpClient& client, const ProviderCall& call,
                          const FrameBatchSink& sink, CallTimeouts timeouts,
                          const std::function<bool()>& abandoned) {
  // Its client went before the call could start.
  if (abandoned && abandoned()) return;
  ProviderProtocol protocol = choose_protocol(call.anthropic, call.model_protocol);
  Attempt first = attempt(client, call, protocol, sink, timeouts, abandoned);
  if (first.streamed) return;
  // Prevents both an error event for a client that has gone and a second request on its behalf.
  if (abandoned && abandoned()) return;
  if (first.send_error) {
    sink(sse_data_frame(stream_error_event("provider request failed: " + *first.send_error)));
    return;
  }
  // A refusal has put nothing into the sink, so the second attempt starts with a clean stream. A
  // protocol set explicitly is kept, and a second refusal is reported even when it asks for
  // Responses again.
  if (protocol == ProviderProtocol::chat_completions && call.model_protocol == "auto" &&
      wants_responses_api(first.status, first.refused_body)) {
    Attempt second = attempt(client, call, ProviderProtocol::responses, sink, timeouts, abandoned);
    if (second.streamed) return;
    if (second.send_error) {
      sink(sse_data_frame(stream_error_event(*second.send_error)));
      return;
    }
    sink(sse_data_frame(
        stream_error_event(provider_status_message(second.status, second.refused_body))));
    return;
  }
  sink(sse_data_frame(stream_error_event(provider_status_message(first.status, first.refused_body))));
}

}  // namespace td::llm
