/*
 * Turns the settings of a Grafana Cloud connection from JSON into checked values and back, and
 * reads the stacks that the Cloud API lists. Reading has two stages: the helpers built on
 * record_members settle only the shape and answer nullopt, then read_cloud_config checks and
 * normalises the values and picks the error code. Settings, stored connections and listed stacks
 * all pass through is_valid_cloud_target, so one rule decides what a target may hold. The
 * functions keep no state between calls, and the two JSON writers expect a config that has already
 * been read and normalised.
 */
#include "td-api/connections/grafana_cloud_config.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "td-api/common/field_checks.hpp"
#include "td-api/connections/grafana_cloud_client.hpp"
#include "td-core/types/names.hpp"

namespace td::api::connections {

namespace {

namespace json = boost::json;

// Counted before repeats are dropped, so 65 copies of one team are refused although they would
// collapse to a single entry.
constexpr std::size_t USABLE_BY_MAX = 64;

// The members of a closed record given as an object or as an array of its
// values in member order: one pointer per name, null where the member is
// absent (or JSON null); none when the shape is wrong.
std::optional<std::vector<const json::value*>> record_members(
    const json::value& value, std::span<const std::string_view> names) {
  // The pointers borrow from `value` and are valid only as long as it lives and stays unchanged.
  std::vector<const json::value*> out(names.size(), nullptr);
  if (const auto* object = value.if_object()) {
    for (const auto& [key, member] : *object) {
      auto at = std::find(names.begin(), names.end(), std::string_view(key));
      // One unknown key refuses the whole record. A missing key does not: its slot stays null and
      // the caller decides whether it was required.
      if (at == names.end()) return std::nullopt;
      out[static_cast<std::size_t>(at - names.begin())] = &member;
    }
  } else if (const auto* array = value.if_array()) {
    // The array form has no names to go by, so its length must match exactly and an absent member
    // must be written as null to hold its place.
    if (array->size() != names.size()) return std::nullopt;
    for (std::size_t i = 0; i < names.size(); ++i) out[i] = &(*array)[i];
  } else {
    return std::nullopt;
  }
  // Done after both branches, so an explicit null and a missing key look the same to callers in
  // either form.
  for (auto& member : out)
    if (member != nullptr && member->is_null()) member = nullptr;
  return out;
}

// Numbers are not converted here, unlike in metadata_text. Absent and wrongly typed both give
// nullopt, so a caller with an optional member must test the pointer first.
std::optional<std::string> text_of(const json::value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

// The order fixes both the positions of the array form and the indexes used in read_target;
// changing it changes which value lands in which field.
constexpr std::array<std::string_view, 4> TARGET_NAMES = {"org", "org_id", "stack_id", "region"};

// Looks at shape alone: all four members must be strings, but an empty or badly spelled one still
// passes and is left to is_valid_cloud_target.
std::optional<CloudTarget> read_target(const json::value& value) {
  auto members = record_members(value, TARGET_NAMES);
  if (!members) return std::nullopt;
  auto org = text_of((*members)[0]);
  auto org_id = text_of((*members)[1]);
  auto stack_id = text_of((*members)[2]);
  auto region = text_of((*members)[3]);
  if (!org || !org_id || !stack_id || !region) return std::nullopt;
  return CloudTarget{*org, *org_id, *stack_id, *region};
}

// write_url / push_url and username.
std::optional<std::pair<std::string, std::string>> read_endpoint(const json::value& value,
                                                                 std::string_view url_name) {
  // Only the name of the URL member differs between the two services. In array form both are [url,
  // username], so there the name plays no part.
  const std::array<std::string_view, 2> names = {url_name, "username"};
  auto members = record_members(value, names);
  if (!members) return std::nullopt;
  auto url = text_of((*members)[0]);
  auto username = text_of((*members)[1]);
  if (!url || !username) return std::nullopt;
  return std::pair{std::move(*url), std::move(*username)};
}

std::optional<CloudConfig> read_config_shape(const json::value& value) {
  // The indexes 0 to 5 used below are positions in this list, and the array form follows the same
  // order.
  static constexpr std::array<std::string_view, 6> names = {
      "grafana_url", "management", "owner", "usable_by", "metrics", "logs"};
  // usable_by may not be null: look at it before nulls count as absent.
  if (const auto* object = value.if_object()) {
    // record_members turns null into absent, which would let a null usable_by through as an empty
    // list, so it has to be caught on the raw value.
    if (auto it = object->find("usable_by"); it != object->end() && it->value().is_null())
      return std::nullopt;
  } else if (const auto* array = value.if_array()) {
    // The size test comes first so that index 3 is in range; an array of another length is left
    // for record_members to refuse.
    if (array->size() == names.size() && (*array)[3].is_null()) return std::nullopt;
  }
  auto members = record_members(value, names);
  if (!members) return std::nullopt;
  CloudConfig config;
  auto url = text_of((*members)[0]);
  auto owner = text_of((*members)[2]);
  if (!url || !owner) return std::nullopt;
  config.grafana_url = std::move(*url);
  config.owner = std::move(*owner);
  // An absent target leaves config.management empty, but one that is present with the wrong shape
  // fails the whole reading instead of being dropped.
  if (const auto* management = (*members)[1]) {
    auto target = read_target(*management);
    if (!target) return std::nullopt;
    config.management = std::move(*target);
  }
  // Without this member the list stays empty, and then only the owner may use the connection.
  if (const auto* usable = (*members)[3]) {
    const auto* array = usable->if_array();
    if (array == nullptr) return std::nullopt;
    for (const auto& entry : *array) {
      if (!entry.is_string()) return std::nullopt;
      config.usable_by.emplace_back(entry.get_string());
    }
  }
  if (const auto* metrics = (*members)[4]) {
    auto read = read_endpoint(*metrics, "write_url");
    if (!read) return std::nullopt;
    config.metrics = CloudMetrics{std::move(read->first), std::move(read->second)};
  }
  if (const auto* logs = (*members)[5]) {
    auto read = read_endpoint(*logs, "push_url");
    if (!read) return std::nullopt;
    config.logs = CloudLogs{std::move(read->first), std::move(read->second)};
  }
  return config;
}

// Looser than a DNS label: a lone "-" passes, as does "eu-1", while "r_1" and any capital letter
// fail.
bool is_cloud_slug(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// The text is never turned into an integer, so 32 digits cannot overflow and "007" keeps its
// zeros.
bool is_digits(std::string_view text, std::size_t most) {
  if (text.empty() || text.size() > most) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

ApiError invalid(std::string_view code, std::string_view message) {
  return make_validation_error(code, message, {});
}

// Uses the member names that read_target looks for, so a written target can be read back.
json::value target_json(const CloudTarget& target) {
  return json::object{{"org", target.org},
                      {"org_id", target.org_id},
                      {"stack_id", target.stack_id},
                      {"region", target.region}};
}

// A stack member: a non-empty string as it is, a number as its decimal text.
std::optional<std::string> metadata_text(const json::object& stack, std::string_view name) {
  auto it = stack.find(name);
  if (it == stack.end()) return std::nullopt;
  const json::value& value = it->value();
  if (value.is_string()) {
    // An empty string counts as missing, so the caller reports missing metadata and not a broken
    // rule.
    if (value.get_string().empty()) return std::nullopt;
    return std::string(value.get_string());
  }
  // The API's ids may be JSON numbers: 1234 becomes "1234" and 2.5 becomes "2.5". A value for
  // which this gives no text counts as missing too.
  return cloud_number_text(value);
}

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

bool is_valid_cloud_target(const CloudTarget& target) {
  return is_cloud_slug(target.org) && is_cloud_slug(target.region) && is_digits(target.org_id, 32) &&
         is_digits(target.stack_id, 32);
}

// The first failing check returns, so the order of the steps is part of the behaviour: settings
// with both a bad owner and a bad URL answer "grafana.owner".
td::Result<CloudConfig, ApiError> read_cloud_config(const SettingsInput& settings) {
  // Every object of the settings is a closed record, so a repeat anywhere
  // is one more shape the reading refuses, whose answer names no place.
  auto read = settings.holds_repeat() ? std::optional<CloudConfig>()
                                       : read_config_shape(settings.value());
  if (!read)
    return std::unexpected(invalid("grafana.config",
                                   "expected stack identity, owner, allowed teams and service "
                                   "endpoints; export choices belong to Layers"));
  CloudConfig config = std::move(*read);

  // The "*" entry is let through for usable_by only; the owner has to be a single real team.
  const bool teams_ok =
      core::is_valid_dns_label(config.owner) && config.usable_by.size() <= USABLE_BY_MAX &&
      std::all_of(config.usable_by.begin(), config.usable_by.end(), [](const std::string& team) {
        return team == "*" || core::is_valid_dns_label(team);
      });
  if (!teams_ok) return std::unexpected(invalid("grafana.owner", "use valid owner and team slugs"));
  // std::unique drops only neighbouring repeats, so the sort must come first:
  // ["web","*","db","web"] becomes ["*","db","web"]. Two configs that name the same teams in
  // another order then compare equal.
  std::sort(config.usable_by.begin(), config.usable_by.end());
  config.usable_by.erase(std::unique(config.usable_by.begin(), config.usable_by.end()),
                         config.usable_by.end());

  auto url = common::check_grafana_cloud_url(config.grafana_url, "/");
  if (!url) return std::unexpected(std::move(url.error()));
  config.grafana_url = std::move(*url);

  if (config.management && !is_valid_cloud_target(*config.management))
    return std::unexpected(
        invalid("grafana.management", "invalid organization, stack ID or region"));
  if (!config.metrics && !config.logs)
    return std::unexpected(
        invalid("grafana.signals", "the stack needs at least one service endpoint"));
  constexpr std::string_view username_message = "use the numeric service instance ID";
  if (config.metrics) {
    // The path is fixed for each service, and the URL is checked before the username, so an
    // endpoint with both wrong answers "grafana.url".
    auto write = common::check_grafana_cloud_url(config.metrics->write_url, "/api/prom/push");
    if (!write) return std::unexpected(std::move(write.error()));
    config.metrics->write_url = std::move(*write);
    if (!is_digits(config.metrics->username, 32))
      return std::unexpected(invalid("grafana.username", username_message));
  }
  if (config.logs) {
    auto push = common::check_grafana_cloud_url(config.logs->push_url, "/loki/api/v1/push");
    if (!push) return std::unexpected(std::move(push.error()));
    config.logs->push_url = std::move(*push);
    if (!is_digits(config.logs->username, 32))
      return std::unexpected(invalid("grafana.username", username_message));
  }
  return config;
}

// Absent parts are written as null and not left out, so the stored form has the same six members
// each time, in the order read_config_shape lists them. Reading it back gives an equal config.
json::value canonical_cloud_config(const CloudConfig& config) {
  json::object out;
  out["grafana_url"] = config.grafana_url;
  out["management"] = config.management ? target_json(*config.management) : json::value(nullptr);
  out["owner"] = config.owner;
  json::array usable;
  for (const auto& team : config.usable_by) usable.emplace_back(team);
  out["usable_by"] = std::move(usable);
  out["metrics"] = config.metrics ? json::value(json::object{{"write_url", config.metrics->write_url},
                                                             {"username", config.metrics->username}})
                                  : json::value(nullptr);
  out["logs"] = config.logs ? json::value(json::object{{"push_url", config.logs->push_url},
                                                       {"username", config.logs->username}})
                            : json::value(nullptr);
  return out;
}

// Made to be compared as a whole: a new metrics username changes the result, a new owner does not.
// The positions carry the meaning, so the order of the pushes matters.
json::value cloud_config_identity(const CloudConfig& config) {
  json::array out;
  out.push_back(config.management ? target_json(*config.management) : json::value(nullptr));
  out.emplace_back(config.grafana_url);
  out.push_back(config.metrics
                    ? json::value(json::array{json::value(config.metrics->write_url),
                                              json::value(config.metrics->username)})
                    : json::value(nullptr));
  out.push_back(config.logs ? json::value(json::array{json::value(config.logs->push_url),
                                                      json::value(config.logs->username)})
                            : json::value(nullptr));
  return out;
}

// Works on the stored JSON directly and looks at "management" alone, so the other settings may be
// missing or wrong without affecting the answer.
td::Result<CloudTarget> read_managed_cloud_target(const store::ConnectionRecord& connection) {
  const json::value* management = nullptr;
  if (const auto* object = connection.config.if_object())
    if (auto it = object->find("management"); it != object->end()) management = &it->value();
  // Only the object form with exactly the four string members.
  std::optional<CloudTarget> target;
  // read_target would also take the array form, which the object test shuts out. With four members
  // and unknown names refused, each of the four names must be there.
  if (management != nullptr && management->is_object() && management->as_object().size() == 4)
    target = read_target(*management);
  if (!target) return td::fail("Managed Cloud target is required");
  if (!is_valid_cloud_target(*target)) return td::fail("Invalid Cloud target");
  return std::move(*target);
}

td::Result<std::vector<CloudDiscovery>> read_cloud_stack_metadata(
    const std::vector<json::value>& stacks) {
  std::vector<CloudDiscovery> out;
  out.reserve(stacks.size());
  for (const auto& value : stacks) {
    const auto* stack = value.if_object();
    if (stack == nullptr) return td::fail("Cloud response missing expected metadata");
    auto org = metadata_text(*stack, "orgSlug");
    auto org_id = metadata_text(*stack, "orgId");
    auto stack_id = metadata_text(*stack, "id");
    auto region = metadata_text(*stack, "regionSlug");
    if (!org || !org_id || !stack_id || !region)
      return td::fail("Cloud response missing expected metadata");
    CloudDiscovery found;
    found.target = CloudTarget{*org, *org_id, *stack_id, *region};
    // Checked before the URLs are looked up, so a stack with a bad slug and no URL is reported as
    // invalid, not as missing metadata.
    if (!is_valid_cloud_target(found.target)) return td::fail("Invalid Cloud stack metadata");
    auto url = metadata_text(*stack, "url");
    auto prom_url = metadata_text(*stack, "hmInstancePromUrl");
    auto prom_id = metadata_text(*stack, "hmInstancePromId");
    auto logs_url = metadata_text(*stack, "hlInstanceUrl");
    auto logs_id = metadata_text(*stack, "hlInstanceId");
    if (!url || !prom_url || !prom_id || !logs_url || !logs_id)
      return td::fail("Cloud response missing expected metadata");
    found.grafana_url = without_trailing_slashes(std::move(*url)) + "/";
    // The API gives the base address of the service; the paths added here are the ones
    // read_cloud_config demands of write_url and push_url.
    found.metrics_url = without_trailing_slashes(std::move(*prom_url)) + "/api/prom/push";
    found.metrics_username = std::move(*prom_id);
    found.logs_url = without_trailing_slashes(std::move(*logs_url)) + "/loki/api/v1/push";
    found.logs_username = std::move(*logs_id);
    out.push_back(std::move(found));
  }
  return out;
}

// Names are compared exactly, and the owner needs no entry in usable_by. The scan does not rely on
// the list being sorted, so it also works on a config filled in by hand.
bool team_may_use_cloud_connection(const CloudConfig& config, std::string_view team) {
  if (config.owner == team) return true;
  return std::any_of(config.usable_by.begin(), config.usable_by.end(),
                     [&](const std::string& entry) { return entry == team || entry == "*"; });
}

}  // namespace td::api::connections
