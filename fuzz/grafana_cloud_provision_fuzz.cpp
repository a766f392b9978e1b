// What a managed Grafana Cloud connection reads and edits: the first byte
// picks the reader (0 a policy or token answer of the Cloud, 1 a Layer
// file's text that an export attaches its Route to; others modulo 2).
// A policy that passes the owned-policy check names the generation and
// the stack; an id read is a UUID; attaching the same Route twice gives
// the same Layer file.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>

#include "fuzz/fuzz_input.hpp"
#include "td-api/connections/grafana_cloud_generations.hpp"
#include "td-api/mgmt/grafana_cloud/export_files.hpp"

namespace {

void answer(std::string_view text) {
  boost::system::error_code ec;
  const auto value = boost::json::parse(text, ec);
  if (ec) return;
  td::store::GrafanaCloudResource row;
  row.id = td::core::Uuid::v7();
  row.name = "taldrin-" + row.id.to_string();
  row.state = "pending";
  const td::api::CloudTarget target{"acme", "1234", "77", "prod-eu-west-2"};
  for (const char* signal : {"management", "metrics", "logs"}) {
    row.signal = signal;
    row.secret_name = row.signal == "management" ? std::nullopt : std::optional<std::string>("s");
    if (td::api::connections::check_owned_cloud_policy(value, row, target)) {
      if (value.at("name").as_string() != row.name)
        td::fuzz::property_failed("an owned policy carries the generation's name");
      if (value.at("realms").as_array().size() != 1)
        td::fuzz::property_failed("an owned policy has one realm");
    }
  }
  if (auto id = td::api::connections::cloud_resource_id(value))
    if (!td::core::Uuid::parse(id->to_string())) td::fuzz::property_failed("an id is a UUID");
  if (auto token = td::api::connections::cloud_metadata_string(value, "token"))
    if (token->empty()) td::fuzz::property_failed("metadata is never empty");
}

void layer(std::string_view text) {
  using namespace td::api::mgmt::grafana_cloud;
  for (auto kind : {td::core::AgentKind::alloy, td::core::AgentKind::telegraf}) {
    const std::vector<std::string> inputs{"in"};
    auto once = attach_route_to_layer("layers/x.toml", text, "grafana-x-logs", "loki.write", kind,
                                      inputs);
    if (!once) continue;
    auto twice = attach_route_to_layer("layers/x.toml", *once->content, "grafana-x-logs",
                                       "loki.write", kind, inputs);
    if (!twice || *twice->content != *once->content)
      td::fuzz::property_failed("attaching the Route again changes nothing");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [choice, text] = td::fuzz::split_variant(td::fuzz::as_text(data, size));
  if (choice % 2 == 0)
    answer(text);
  else
    layer(text);
  return 0;
}
