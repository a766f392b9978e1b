#include "td-api/mgmt/assistant/stream.hpp"

#include <openssl/crypto.h>

#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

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
                                                 core::HttpClient client, llm::ProviderCall call) {
  auto channel = std::make_shared<FrameChannel>(executor, FRAME_CHANNEL_CAPACITY);
  channel->try_send(boost::system::error_code(), llm::start_frame());
  std::thread([channel, client = std::move(client), call = std::move(call)]() mutable {
    bool open = true;
    llm::stream_provider_call(client, call, [&](std::string batch) {
      if (!open) return false;
      open = send_batch(*channel, std::move(batch));
      return open;
    });
    if (call.target.api_key) OPENSSL_cleanse(call.target.api_key->data(), call.target.api_key->size());
    if (open) send_batch(*channel, std::string());
  }).detach();
  return std::make_shared<LlmFrameStream>(std::move(channel));
}

}  // namespace td::api::mgmt::assistant
