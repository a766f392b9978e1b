#pragma once
// The body of the language-model stream: frames that a provider call
// produces on a thread of its own travel to the response through a
// channel of 64 entries, each entry one batch of whole frames (the start
// frame alone, or the frames that one chunk of the provider's answer
// completed), written to the client as one piece. A full channel holds
// the call (and so the reading of the provider's answer) until the client
// takes batches; a client that goes away closes the channel and ends the
// call to the provider, however silent the provider is meanwhile (within
// about a second), so that the call gives its outside-call thread back.
// An empty entry marks the end of the call.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "td-api/http/body_stream.hpp"
#include "td-core/fair_work_pool.hpp"
#include "td-core/http_client.hpp"
#include "td-llm/provider_call.hpp"

namespace td::api::mgmt::assistant {

// Entries (batches of frames) the channel holds.
inline constexpr std::size_t FRAME_CHANNEL_CAPACITY = 64;

using FrameChannel = boost::asio::experimental::concurrent_channel<void(
    boost::system::error_code, std::string)>;

class LlmFrameStream final : public http::BodyStream {
 public:
  LlmFrameStream(std::shared_ptr<FrameChannel> channel, std::shared_ptr<std::atomic<bool>> gone)
      : channel_(std::move(channel)), gone_(std::move(gone)) {}
  ~LlmFrameStream() override;
  boost::asio::awaitable<std::optional<std::string>> next() override;

 private:
  std::shared_ptr<FrameChannel> channel_;
  // Set when the stream goes (its client went away, or its answer ended).
  std::shared_ptr<std::atomic<bool>> gone_;
};

// The stream of one call: its start frame, then the frames of
// `stream_provider_call`, run for `flow` on one of the outside-call
// threads (`calls`), which owns the client and the call until the call
// ends. A call that gets no thread (its caller's queue full, none free in
// time) ends with the error frame ASSISTANT_BUSY.
inline constexpr std::string_view ASSISTANT_BUSY =
    "the assistant is busy: too many language-model calls are running; try again shortly";
std::shared_ptr<LlmFrameStream> start_llm_stream(const boost::asio::any_io_executor& executor,
                                                 std::shared_ptr<core::FairWorkPool> calls,
                                                 core::WorkFlow flow, core::HttpClient client,
                                                 llm::ProviderCall call);

}  // namespace td::api::mgmt::assistant
