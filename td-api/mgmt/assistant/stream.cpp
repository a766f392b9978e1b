#include "td-api/mgmt/assistant/stream.hpp"

#include <openssl/crypto.h>

#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "td-api/state/outside_calls.hpp"
#include "td-llm/sse.hpp"

namespace td::api::mgmt::assistant {

namespace asio = boost::asio;

namespace {

// Blocks until the channel takes the batch; false once it is closed.
bool send_batch(FrameChannel& channel, std::string batch) {
  std::promise<bool> taken;
  auto done = taken.get_future();
  channel.async_send(boost::system::error_code(), std::move(batch),
                     [&taken](boost::system::error_code ec) { taken.set_value(!ec); });
  return done.get();
}

}  // namespace

LlmFrameStream::~LlmFrameStream() {
  *gone_ = true;
  channel_->cancel();
  channel_->close();
}

asio::awaitable<std::optional<std::string>> LlmFrameStream::next() {
  auto [ec, batch] = co_await channel_->async_receive(asio::as_tuple(asio::use_awaitable));
  // The empty entry marks the end of the call; a batch is never empty.
  if (ec || batch.empty()) co_return std::nullopt;
  co_return std::move(batch);
}

std::shared_ptr<LlmFrameStream> start_llm_stream(const asio::any_io_executor& executor,
                                                 std::shared_ptr<core::FairWorkPool> calls,
                                                 core::WorkFlow flow, core::HttpClient client,
                                                 llm::ProviderCall call) {
  auto channel = std::make_shared<FrameChannel>(executor, FRAME_CHANNEL_CAPACITY);
  channel->try_send(boost::system::error_code(), llm::start_frame());
  // Shared by the work and its refusal, of which exactly one runs.
  struct Held {
    Held(core::HttpClient c, llm::ProviderCall p) : client(std::move(c)), call(std::move(p)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    core::HttpClient client;
    llm::ProviderCall call;
    ~Held() {
      if (call.target.api_key)
        OPENSSL_cleanse(call.target.api_key->data(), call.target.api_key->size());
    }
  };
  auto held = std::make_shared<Held>(std::move(client), std::move(call));
  auto gone = std::make_shared<std::atomic<bool>>(false);
  calls->submit(
      flow, core::FairWorkPool::Clock::now() + state::OUTSIDE_CALL_WAIT,
      [channel, held, gone](std::size_t) mutable {
        bool open = true;
        llm::stream_provider_call(
            held->client, held->call,
            [&](std::string batch) {
              if (!open) return false;
              open = send_batch(*channel, std::move(batch));
              return open;
            },
            {}, [&gone] { return gone->load(); });
        held.reset();
        if (open) send_batch(*channel, std::string());
      },
      [channel, held](core::WorkRefusal) mutable {
        held.reset();
        // The channel holds the start frame only: these fit without a wait,
        // which the asking thread (an I/O thread) may not make.
        channel->try_send(boost::system::error_code(),
                          llm::sse_data_frame(llm::stream_error_event(ASSISTANT_BUSY)));
        channel->try_send(boost::system::error_code(), std::string());
      });
  return std::make_shared<LlmFrameStream>(std::move(channel), std::move(gone));
}

}  // namespace td::api::mgmt::assistant
