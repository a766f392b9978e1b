#pragma once
// A scripted ApiTransport for command-library tests: answers (or transport
// failures) handed out in order, the requests it was sent kept, and a
// command context around it whose pauses are recorded instead of slept.

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "td-commands/context.hpp"
#include "td-commands/streams.hpp"
#include "td-commands/transport.hpp"
#include "testing/capture_stream.hpp"

namespace td::testing {

class FakeApiTransport : public td::commands::ApiTransport {
 public:
  std::optional<std::string> server_url() const override { return "https://td.example"; }

  td::commands::CommandResult<td::commands::ApiResponse> send(
      const td::commands::ApiRequest& request) override {
    requests.push_back(request);
    if (answers.empty()) return td::commands::command_error("no scripted answer");
    auto next = std::move(answers.front());
    answers.pop_front();
    return next;
  }

  void answer(std::uint16_t status, std::string body = "",
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    answers.push_back(td::commands::ApiResponse{std::move(headers), std::move(body), status});
  }
  void fail(std::string message) {
    answers.push_back(std::unexpected(td::commands::CommandError{
        td::commands::CommandError::Kind::plain, std::move(message), {}, {}}));
  }

  std::deque<td::commands::CommandResult<td::commands::ApiResponse>> answers;
  std::vector<td::commands::ApiRequest> requests;
};

// A context over a fake transport with captured streams.
struct FakeCommandContext {
  std::shared_ptr<FakeApiTransport> api = std::make_shared<FakeApiTransport>();
  std::shared_ptr<std::string> out = std::make_shared<std::string>();
  std::shared_ptr<std::string> err = std::make_shared<std::string>();
  std::vector<std::chrono::milliseconds> pauses;
  td::commands::CommandContext ctx;

  FakeCommandContext() {
    ctx.transport = api;
    ctx.output = std::make_unique<CaptureStream>(out);
    ctx.error = std::make_unique<CaptureStream>(err);
    ctx.input = std::make_unique<td::commands::TextInput>("");
    ctx.sleep = [this](std::chrono::milliseconds pause) { pauses.push_back(pause); };
  }
};

}  // namespace td::testing
