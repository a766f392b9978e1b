// The language-model client's readers of outside input. The first byte
// chooses: 0 to 2 a provider's streamed answer in the chat-completions,
// Responses or Messages protocol, cut into chunks whose length the second
// byte gives; anything else the assistant client's model call, read and
// written as each protocol's request body. A streamed answer must end in
// at most one error frame, as its last frame, and every frame must be one
// JSON object.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "fuzz/fuzz_input.hpp"
#include "td-core/json_write.hpp"
#include "td-llm/provider_call.hpp"
#include "td-llm/proxy_request.hpp"
#include "td-llm/request_body.hpp"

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
    const td::llm::FrameSink sink = [&](std::string frame) {
      frames.push_back(std::move(frame));
      return true;
    };
    bool reading = true;
    for (std::size_t at = 0; reading && at < input.size(); at += step)
      reading = driver.feed(input.substr(at, step), sink);
    if (reading) driver.end(sink);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const std::string& f = frames[i];
      if (f.size() < 8 || f.compare(0, 6, "data: ") != 0 || f.compare(f.size() - 2, 2, "\n\n") != 0)
        std::abort();
      boost::system::error_code ec;
      auto event = boost::json::parse(std::string_view(f).substr(6), ec);
      if (ec || !event.is_object()) std::abort();
      if (event.at("type") == "error" && i + 1 != frames.size()) std::abort();
    }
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
