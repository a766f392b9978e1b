#pragma once
// Reading a record until it leaves its working states, as a client polls
// (an operation, a tap): the status of each answer first, then its body.
// An answer refused for the tenant's request rate is waited out for its
// Retry-After and asked again; any other answer but 200 ends the polling
// and is the result, for the test to judge.
//
//   auto op = poll_record([&] { return session.ask("GET", location); },
//                         {"queued", "running"});
//   ASSERT_EQ(op.status, 200) << op.body;

#include <chrono>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>

#include <boost/json/parse.hpp>

#include "testing/api_app.hpp"

namespace td::testing {

inline HttpReply poll_record(const std::function<HttpReply()>& ask,
                             std::initializer_list<std::string_view> working,
                             std::chrono::milliseconds every = std::chrono::milliseconds(100),
                             std::chrono::seconds deadline = std::chrono::seconds(300)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    HttpReply reply = ask();
    if (reply.status == 429) {
      const std::string after = reply.header("retry-after");
      std::this_thread::sleep_for(std::chrono::seconds(after.empty() ? 1 : std::atoi(after.c_str())));
      continue;
    }
    if (reply.status != 200) return reply;
    boost::system::error_code ec;
    const auto record = boost::json::parse(reply.body, ec);
    const auto* object = ec ? nullptr : record.if_object();
    const auto* state = object ? object->if_contains("state") : nullptr;
    bool still = false;
    if (state && state->is_string())
      for (auto w : working) still = still || state->get_string() == w;
    if (!still || std::chrono::steady_clock::now() > until) return reply;
    std::this_thread::sleep_for(every);
  }
}

}  // namespace td::testing
