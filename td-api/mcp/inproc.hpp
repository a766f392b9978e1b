#pragma once
// The in-process transport of MCP tool calls: the command library's
// ApiTransport answered by the management router inside this process. Each
// request carries the MCP caller's credential and the MCP call mark, so it
// passes the same layers, authentication, authorization and audit as a
// request from outside; no connection is made.
//
// `send` blocks its thread until the router has answered: call it from a
// thread of its own (a tool call's), never from the router's executor.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "td-api/http/message.hpp"
#include "td-api/http/router.hpp"
#include "td-commands/transport.hpp"
#include "td-core/uuid.hpp"

namespace td::api::mcp {

// The assembled management router, put in the extensions of MCP requests
// for the tool calls' in-process requests.
struct InprocRouter {
  std::shared_ptr<const http::Router> router;
};

// Puts the handle on requests to the MCP endpoint.
http::Layer inproc_router_layer(std::shared_ptr<const http::Router> router);

inline constexpr std::size_t INPROC_BODY_LIMIT = 67'108'864;

// authorization, x-forwarded-for and x-request-id of the MCP request, each
// when present.
http::Headers copy_forwarded_headers(const http::Headers& headers);

class McpInprocTransport : public commands::ApiTransport {
 public:
  McpInprocTransport(boost::asio::any_io_executor executor,
                     std::shared_ptr<const http::Router> router, std::string server_base_url,
                     http::Headers forwarded_headers, core::Uuid mcp_call,
                     std::optional<http::PeerAddress> peer);

  std::optional<std::string> server_url() const override;
  commands::CommandResult<commands::ApiResponse> send(const commands::ApiRequest& request) override;

  // After the deadline no request is sent, a waiting one is dropped, and
  // pause() returns at once; a deadline set while a request or a pause is
  // waiting ends that wait when it passes. Of two deadlines the earlier
  // holds: a call that was ended stays ended.
  void set_deadline(std::chrono::steady_clock::time_point deadline);
  bool past_deadline() const;
  // Sleeps for the duration or until the deadline, whichever comes first.
  void pause(std::chrono::milliseconds duration);

  // The deadline and what waits for it or for a request's answer; shared
  // with the requests under way, which may end after the transport.
  struct Clock {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    bool passed() const { return deadline && std::chrono::steady_clock::now() >= *deadline; }
  };

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<const http::Router> router_;
  std::string server_base_url_;
  http::Headers forwarded_headers_;
  core::Uuid mcp_call_;
  std::optional<http::PeerAddress> peer_;

  std::shared_ptr<Clock> clock_ = std::make_shared<Clock>();
};

}  // namespace td::api::mcp
