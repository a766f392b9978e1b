// The threads of tool calls: a place per running call, and a call that
// ends when its caller is cancelled or the pool goes away.

#include "td-api/mcp/inproc_calls.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace td::api::mcp {
namespace {

namespace asio = boost::asio;

class ToolCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    runner_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    io_.stop();
    runner_.join();
  }

  std::shared_ptr<McpInprocTransport> transport() {
    return std::make_shared<McpInprocTransport>(io_.get_executor(), nullptr, "https://td.example",
                                                http::Headers{}, core::Uuid::v7(), std::nullopt);
  }

  // Starts a call that waits on its transport for an hour and returns once
  // it runs; `ended` is set when the caller has resumed.
  void start_waiting_call(ToolCallPool& calls, Permits::Permit slot,
                          std::shared_ptr<McpInprocTransport> transport,
                          std::promise<void>& ended) {
    auto started = std::make_shared<std::promise<void>>();
    auto running = started->get_future();
    asio::co_spawn(io_.get_executor(),
                   calls.run(std::move(slot), transport,
                             [transport, started] {
                               started->set_value();
                               transport->pause(std::chrono::hours(1));
                             }),
                   asio::bind_cancellation_slot(
                       cancel_.slot(), [&ended](std::exception_ptr) { ended.set_value(); }));
    running.wait();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  asio::cancellation_signal cancel_;
  std::thread runner_;
};

TEST_F(ToolCalls, ACancelledCallerEndsItsCallAndFreesItsPlace) {
  ToolCallPool calls(1);
  EXPECT_EQ(calls.limit(), 1u);
  auto slot = calls.reserve({"t", "c"});
  ASSERT_TRUE(slot);
  EXPECT_FALSE(calls.reserve({"t", "c"}));  // the one place is taken

  std::promise<void> ended;
  start_waiting_call(calls, std::move(*slot), transport(), ended);
  auto resumed = ended.get_future();
  EXPECT_FALSE(calls.reserve({"t", "c"}));

  // The client went away: the listener cancels the request's handler.
  asio::post(io_, [this] { cancel_.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(resumed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(calls.reserve({"t", "c"}));
}

TEST_F(ToolCalls, ThePoolEndsTheCallsStillRunningWhenItGoesAway) {
  std::promise<void> ended;
  auto resumed = ended.get_future();
  auto waiting = transport();
  {
    ToolCallPool calls(2);
    auto slot = calls.reserve({"t", "c"});
    ASSERT_TRUE(slot);
    start_waiting_call(calls, std::move(*slot), waiting, ended);
  }
  EXPECT_TRUE(waiting->past_deadline());
  ASSERT_EQ(resumed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace td::api::mcp
