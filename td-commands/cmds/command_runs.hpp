#pragma once
// Test helpers: a command line run through the whole client against a
// scripted transport, and the JSON bodies it sent.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "td-commands/cmds/command_lines.hpp"
#include "td-commands/runner.hpp"
#include "td-core/json_read.hpp"
#include "testing/fake_api_transport.hpp"

namespace td::commands::runs {

inline const std::vector<std::pair<std::string, std::string>> kJson = {
    {"content-type", "application/json"}};

// The exit status, as the client program would end with it.
inline int run_line(td::testing::FakeCommandContext& f, const std::string& line) {
  auto outcome = lines::parse_line(line);
  EXPECT_TRUE(outcome.matches) << line;
  if (!outcome.matches) return -1;
  return run_command(*outcome.matches, f.ctx);
}

inline boost::json::value body_of(const ApiRequest& request) {
  auto v = core::read_json(request.body.value_or("null"));
  return v ? *v : boost::json::value("unreadable");
}

}  // namespace td::commands::runs
