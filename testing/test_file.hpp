#pragma once
// The text of a Test file as the tests write it: the browser test
// "checkout" of the team "admins", which opens https://shop.example/cart
// and runs its script within 45 seconds.

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

namespace td::testing {

struct CheckoutTest {
  std::string_view script = R"(app.step("open");)";
  // Hosts besides the start page's that its browser may reach.
  std::vector<std::string_view> allow_hosts = {};
};

inline std::string checkout_test_file(const CheckoutTest& test = {}) {
  // Strings go in as TOML basic strings, whose escapes are JSON's.
  const auto quoted = [](std::string_view text) {
    return boost::json::serialize(boost::json::string(text));
  };
  std::string text = fmt::format(R"(apiVersion = "v1"
kind = "Test"

[metadata]
name = "checkout"
owner = "admins"

[spec]
timeout = "45s"
script = {}

[spec.browser]
startUrl = "https://shop.example/cart"
)",
                                 quoted(test.script));
  if (!test.allow_hosts.empty()) {
    std::vector<std::string> hosts;
    for (std::string_view host : test.allow_hosts) hosts.push_back(quoted(host));
    text += fmt::format("allowHosts = [{}]\n", fmt::join(hosts, ", "));
  }
  return text;
}

}  // namespace td::testing
