/*
 * Saving and running share parse_inventory_match, so a match text accepted on save is read the
 * same way later. check_inventory_config stops at the first member that breaks a rule, whereas the
 * three readers of a stored config answer a missing member, or one of the wrong JSON kind, with a
 * default: name matching, no owners, "server". Short names and label rules are handed to the store
 * and core libraries. Nothing here keeps state, so the functions can be called in any order.
 */
#include "td-api/connections/inventory/settings.hpp"

#include <cstddef>
#include <string>
#include <string_view>

#include "td-core/selector.hpp"
#include "td-core/text.hpp"
#include "td-core/types/host.hpp"
#include "td-core/types/names.hpp"
#include "td-core/unicode.hpp"
#include "td-store/connections.hpp"

namespace td::api::connections {

namespace {

constexpr std::string_view kFactPrefix = "fact:";
ApiError config_error(std::string detail) {
  return make_validation_error_with_detail("connection.config", std::move(detail), {});
}

ApiError invalid_member(std::string_view name) {
  return config_error("inventory config takes match, host_kind and owners; " +
                      core::debug_quote(name) + " is invalid");
}

}  // namespace

td::Result<InventoryMatch, std::string> parse_inventory_match(std::string_view text) {
  if (text == "name") return InventoryMatch{InventoryMatchMode::name, {}};
  if (text == "short_name") return InventoryMatch{InventoryMatchMode::short_name, {}};
  // The size test refuses a bare "fact:", which would leave an empty path. Just the five
  // characters of the prefix are cut, so "fact::" is accepted with the path ":".
  if (text.starts_with(kFactPrefix) && text.size() > kFactPrefix.size())
    return InventoryMatch{InventoryMatchMode::fact, std::string(text.substr(kFactPrefix.size()))};
  return std::unexpected("match is name, short_name or fact:<fact>, not " +
                         core::debug_quote(text));
}

InventoryMatch read_inventory_match(const boost::json::value& config) {
  const auto* object = config.if_object();
  if (!object) return {};
  const auto* match = object->if_contains("match");
  // get_string needs a value known to be a string, so the kind is tested first; 7 or null gives
  // the default, name mode with an empty path.
  if (!match || !match->is_string()) return {};
  auto parsed = parse_inventory_match(std::string_view(match->get_string()));
  return parsed ? std::move(*parsed) : InventoryMatch{};
}

bool inventory_sets_owners(const boost::json::value& config) {
  const auto* object = config.if_object();
  if (!object) return false;
  const auto* owners = object->if_contains("owners");
  return owners && owners->is_bool() && owners->get_bool();
}

std::string inventory_host_kind(const boost::json::value& config) {
  if (const auto* object = config.if_object())
    if (const auto* kind = object->if_contains("host_kind"); kind && kind->is_string())
      return std::string(kind->get_string());
  // A string member has already returned above, even an empty one; a config that is no object ends
  // here too.
  return "server";
}

std::string host_short_name(std::string_view host_name) {
  return store::inventory_short_name(host_name);
}

bool label_key_is_valid(std::string_view key) { return core::validate_label_key(key).has_value(); }

bool is_valid_label(std::string_view key, std::string_view value) {
  return label_key_is_valid(key) && core::is_valid_label_text(value);
}

td::Result<boost::json::value, ApiError> check_inventory_config(const SettingsInput& config) {
  // A member's value is judged by its JSON kind or its text; an object or
  // an array is never valid, whatever it holds.
  auto check = [](std::string_view name, const boost::json::value& value) -> td::Result<void, ApiError> {
    if (name == "match") {
      if (!value.is_string()) return std::unexpected(invalid_member(name));
      // A refused match text carries the parser's message, which quotes the value; the other
      // refusals quote the member's name.
      if (auto match = parse_inventory_match(std::string_view(value.get_string())); !match)
        return std::unexpected(config_error(std::move(match.error())));
    } else if (name == "host_kind") {
      if (!value.is_string() || !core::parse_host_kind(std::string_view(value.get_string())))
        return std::unexpected(invalid_member(name));
    } else if (name == "owners") {
      if (!value.is_bool()) return std::unexpected(invalid_member(name));
    } else {
      return std::unexpected(invalid_member(name));
    }
    return {};
  };
  // A key given twice is judged by the value the body reader kept: its last.
  const auto* object = config.value().if_object();
  if (!object) return std::unexpected(config_error("config is an object"));
  // With {"owners":true,"color":"red","match":"x"} the loop stops at "color" and "match" is not
  // looked at. An empty object has nothing to check and is accepted.
  for (const auto& member : *object)
    if (auto checked = check(std::string_view(member.key()), member.value()); !checked)
      return std::unexpected(std::move(checked.error()));
  return config.value();
}

}  // namespace td::api::connections
