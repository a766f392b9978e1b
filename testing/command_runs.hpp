#pragma once
// Test helpers: a command line run through the whole client against a
// scripted transport, and the JSON bodies it sent.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "td-commands/runner.hpp"
#include "td-core/json_read.hpp"
#include "testing/command_lines.hpp"
#include "testing/fake_api_transport.hpp"

namespace td::testing {

inline const std::vector<std::pair<std::string, std::string>> kJsonHeaders = {
    {"content-type", "application/json"}};

// The exit status, as the client program would end with it.
inline int run_command_line(FakeCommandContext& f, const std::string& line) {
  auto outcome = td::commands::lines::parse_line(line);
  EXPECT_TRUE(outcome.matches) << line;
  if (!outcome.matches) return -1;
  return td::commands::run_command(*outcome.matches, f.ctx);
}

inline boost::json::value request_body(const td::commands::ApiRequest& request) {
  auto v = td::core::read_json(request.body.value_or("null"));
  return v ? *v : boost::json::value("unreadable");
}

}  // namespace td::testing
