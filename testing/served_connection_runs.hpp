#pragma once
// Connection runs through a served management listener, as the connection
// end-to-end tests ask for them: the kept runs of a connection, and a run
// asked for now and waited for.

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "testing/sign_in.hpp"

namespace td::testing {

// The connection's kept runs, newest first; empty when the list is refused.
inline boost::json::array connection_runs(const AdminSession& admin, const std::string& id) {
  auto listed = admin.ask("GET", "/api/v1/connections/" + id + "/runs");
  EXPECT_EQ(listed.status, 200) << listed.body;
  if (listed.status != 200) return {};
  return boost::json::parse(listed.body).at("items").as_array();
}

// The newest `count` runs, newest first, once at least `count` runs more than
// `before` are kept; empty after 60 seconds.
inline boost::json::array await_connection_runs(const AdminSession& admin, const std::string& id,
                                                std::size_t before, std::size_t count = 1) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    auto items = connection_runs(admin, id);
    if (items.size() >= before + count)
      return boost::json::array(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(count));
    if (std::chrono::steady_clock::now() > deadline) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Asks for a run of the connection now (202) and waits for the `count` runs
// it keeps; empty when they did not come.
inline boost::json::array run_connection_now(const AdminSession& admin, const std::string& id,
                                             std::size_t count = 1) {
  const auto before = connection_runs(admin, id).size();
  auto queued = admin.ask("POST", "/api/v1/connections/" + id + "/run");
  EXPECT_EQ(queued.status, 202) << queued.body;
  return await_connection_runs(admin, id, before, count);
}

}  // namespace td::testing
