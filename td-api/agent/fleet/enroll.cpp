// The two endpoints an Elastic agent calls before it holds a credential:
// the status ping and the enrollment.

#include <boost/json.hpp>

#include "td-api/agent/body.hpp"
#include "td-api/agent/enroll.hpp"
#include "td-api/agent/fleet/auth.hpp"
#include "td-api/agent/fleet/handlers.hpp"
#include "td-api/agent/fleet/records.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/record/core.hpp"

namespace td::api::agent::fleet {

namespace asio = boost::asio;

namespace {

// The error code overload reports a path that leads nowhere as null instead of throwing, so a null
// or oddly shaped document is simply "not found". The result points into `root` and is valid only
// as long as that value is.
const boost::json::value* find_pointer(const boost::json::value& root, std::string_view pointer) {
  boost::system::error_code ec;
  return root.find_pointer(pointer, ec);
}

// /host/hostname when it resolves (a non-string there gives an empty name),
// else /host/name.
std::string reported_host_name(const boost::json::value& local) {
  const auto* chosen = find_pointer(local, "/host/hostname");
  if (chosen == nullptr) chosen = find_pointer(local, "/host/name");
  if (chosen != nullptr)
    if (const auto* text = chosen->if_string()) return std::string(*text);
  return {};
}

// A missing version and one that is not text both give no value, unlike the host name above, which
// falls back to an empty string.
std::optional<std::string> reported_version(const boost::json::value& local) {
  if (const auto* version = find_pointer(local, "/elastic/agent/version"))
    if (const auto* text = version->if_string()) return std::string(*text);
  return std::nullopt;
}

// Converts by way of the printed address, as the two sides use different address types.
std::optional<store::InetAddress> as_inet(const std::optional<IpAddress>& address) {
  if (!address) return std::nullopt;
  return store::InetAddress::parse(address->to_string());
}

}  // namespace

// Needs neither the state nor the request: the default values of `FleetStatus` are the complete
// answer.
http::Handler fleet_status_handler(const std::shared_ptr<state::AppState>&) {
  return [](http::Request&) -> asio::awaitable<http::Response> {
    co_return fleet_json_response(core::to_json(FleetStatus{}));
  };
}

http::Handler fleet_enroll_handler(const std::shared_ptr<state::AppState>& state) {
  return reading_body<FleetEnrollRequest>([state](http::Request& request) -> asio::awaitable<http::Response> {
    // The body is judged before the token: a malformed one is 400 even
    // without a credential.
    auto body = parse_agent_json_body<FleetEnrollRequest>(request);
    if (!body) co_return fleet_error_response(body.error());
    auto token = co_await authenticate_enrollment_token(state, request);
    if (!token) co_return fleet_error_response(token.error());

    // Absent metadata becomes an empty record whose `local` is null. The lookups below then find
    // nothing, giving an empty host name and no version.
    EnrollMetadata metadata = body->metadata.value_or(EnrollMetadata{});
    EnrollmentInput input;
    input.kind = core::AgentKind::elastic_agent;
    input.host_name = reported_host_name(metadata.local);
    // An empty id counts as none, so `instance_id` stays unset.
    if (body->id && !body->id->empty()) input.instance_id = *body->id;
    input.replace_token = body->replace_token;
    input.version_text = reported_version(metadata.local);
    for (auto& [key, value] : host_os_labels(metadata.local))
      input.agent_labels.emplace(key, value);
    // Both keys are always present. `tags` is null when the agent sent none and an array
    // otherwise, so an empty list can still be told from a missing one.
    boost::json::object facts;
    facts["local_metadata"] = metadata.local;
    if (metadata.tags) {
      boost::json::array tags;
      for (const auto& tag : *metadata.tags) tags.emplace_back(tag);
      facts["tags"] = std::move(tags);
    } else {
      facts["tags"] = nullptr;
    }
    input.facts = std::move(facts);
    if (request.client_certs && !request.client_certs->empty())
      input.client_chain = *request.client_certs;
    input.source_ip = as_inet(agent_client_address(*state, request));

    // The token and the input are moved away here, so the answer below draws on `metadata` and the
    // enrolled instance.
    auto enrolled = co_await enroll_agent_instance(state, std::move(*token), std::move(input));
    if (!enrolled) co_return fleet_error_response(enrolled.error());

    FleetEnrollResponse answer;
    FleetEnrolled& item = answer.item;
    // Two different ids go back: `id` is the external one, while `access_api_key_id` and the
    // policy id come from the instance's own id.
    item.id = enrolled->instance.external_id;
    item.access_api_key = std::move(enrolled->credential);
    item.access_api_key_id = enrolled->instance.id.to_string();
    item.policy_id = fleet_policy_id(enrolled->instance.id);
    // The moment of answering, not a time read from the stored instance.
    item.enrolled_at = format_fleet_time(core::now());
    item.local_metadata = metadata.local;
    item.user_provided_metadata = metadata.user_provided;
    // Here a missing list and an empty one look the same: both are sent as [].
    item.tags = metadata.tags.value_or(std::vector<std::string>{});
    co_return fleet_json_response(core::to_json(answer));
  });
}

}  // namespace td::api::agent::fleet
