#pragma once
// The settings of an inventory connection (its `config` object: `match`,
// `owners`, `host_kind`) and the label rules its records follow. Saving a
// connection checks the object strictly; planning and applying read it
// leniently and never fail on it.

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "td-api/common/written_settings.hpp"
#include "td-api/error.hpp"
#include "td-core/result.hpp"

namespace td::api::connections {

// How the key of a pushed record finds its host.
enum class InventoryMatchMode {
  name,        // the host name, lower-cased
  short_name,  // the host name up to its first ".", lower-cased
  fact,        // a text one of the host's agents reports at a dotted fact path
};

struct InventoryMatch {
  InventoryMatchMode mode = InventoryMatchMode::name;
  std::string fact_path;  // fact mode only
  friend bool operator==(const InventoryMatch&, const InventoryMatch&) = default;
};

// "name", "short_name" or "fact:<path>" (a path of at least one character),
// exactly; else "match is name, short_name or fact:<fact>, not " and the
// text quoted.
td::Result<InventoryMatch, std::string> parse_inventory_match(std::string_view text);

// The `match` member of a stored configuration; anything that is not a
// valid match text means matching by name.
InventoryMatch read_inventory_match(const boost::json::value& config);

// Whether records set the owner teams of their hosts: only when `owners` is
// the JSON value true.
bool inventory_sets_owners(const boost::json::value& config);

// The kind of the hosts a run creates: a string `host_kind` as it is (the
// database refuses one that is no host kind), otherwise "server".
std::string inventory_host_kind(const boost::json::value& config);

// The host name up to its first ".", lower-cased; the whole name when it
// has no dot.
std::string host_short_name(std::string_view host_name);

// 1 to 128 bytes of a-z, 0-9, "-", ".", "/" and "_", beginning and ending
// with a letter or a digit.
bool label_key_is_valid(std::string_view key);

// A valid key, and a value of at most 256 characters without control
// characters (U+0000 to U+001F, U+007F to U+009F). An empty value is valid.
bool is_valid_label(std::string_view key, std::string_view value);

// The configuration to store for an inventory connection being created or
// changed: the submitted value unchanged when it is an object of only
// `match` (a valid match text), `host_kind` ("server", "client" or "pod")
// and `owners` (a boolean). Otherwise 422 "connection.config", for the
// first member in the object's order that is not one of them or breaks its
// rule; a key given twice counts once, with its last value.
td::Result<boost::json::value, ApiError> check_inventory_config(const SettingsInput& config);

}  // namespace td::api::connections
