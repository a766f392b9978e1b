// Grafana Cloud's outside input: the first byte picks the reader (0 a
// connection's settings, 1 a stack list answer, 2 an error answer's body,
// 3 a pasted access-policy token, 4 a success answer's body; others modulo
// 5). Settings that read are stored in canonical form, which must read
// back to the same settings; stacks that read keep valid targets; an
// error text never quotes more than the accepted scope; a token yields
// only an organisation id of 1 to 32 digits.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>

#include "fuzz/fuzz_input.hpp"
#include "td-api/connections/grafana_cloud_client.hpp"
#include "td-api/connections/grafana_cloud_config.hpp"

namespace {

using namespace td::api::connections;

void settings(std::string_view text) {
  boost::system::error_code ec;
  const auto value = boost::json::parse(text, ec);
  if (ec) return;
  auto config = read_cloud_config(value);
  if (!config) return;
  auto again = read_cloud_config(canonical_cloud_config(*config));
  if (!again || !(*again == *config)) td::fuzz::property_failed("canonical settings read back");
}

void stacks(std::string_view text) {
  boost::system::error_code ec;
  const auto value = boost::json::parse(text, ec);
  if (ec) return;
  auto items = cloud_response_items(value);
  if (!items) return;
  auto read = read_cloud_stack_metadata(*items);
  if (!read) return;
  for (const auto& stack : *read) {
    if (!is_valid_cloud_target(stack.target)) td::fuzz::property_failed("stack target is valid");
    if (!stack.grafana_url.ends_with("/")) td::fuzz::property_failed("stack URL ends in /");
  }
}

void error_body(std::string_view text) {
  const std::string out = cloud_error_text(418, text);
  if (!out.starts_with("Grafana Cloud did not accept the token") &&
      !out.starts_with("The token's access policy lacks ") &&
      out != "Cloud management API returned HTTP 418; check management permissions, expiry and "
             "account")
    td::fuzz::property_failed("error text is one of three");
  if (out.size() > 400) td::fuzz::property_failed("error text stays short");
}

void token(std::string_view text) {
  auto org = cloud_token_org_id(text);
  if (!org) return;
  if (org->empty() || org->size() > 32) td::fuzz::property_failed("org id of 1 to 32 digits");
  for (const char c : *org)
    if (c < '0' || c > '9') td::fuzz::property_failed("org id of digits");
}

void answer(std::string_view text) { (void)read_cloud_answer(text); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [choice, text] = td::fuzz::split_variant(td::fuzz::as_text(data, size));
  switch (choice % 5) {
    case 0: settings(text); break;
    case 1: stacks(text); break;
    case 2: error_body(text); break;
    case 3: token(text); break;
    default: answer(text); break;
  }
  return 0;
}
