#pragma once
// Records shared by the connection handlers and controllers: the pushed
// inventory record, the connection update body, and the note with which a
// connection kind declines to own label keys.

#include <boost/json/value.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/record/describe.hpp"
#include "td-core/record/instances.hpp"
#include "td-core/types/connection.hpp"

namespace td::api {

using core::field;
using core::record;

// One record of an inventory connection: pushed as JSON (a list of them),
// kept as a held run's payload, and written by the directory connection.
struct InputRecord {
  std::string key;
  std::optional<std::string> name;  // the host a record creates
  std::optional<std::map<std::string, std::string>> labels;
  std::optional<std::string> owner;
  static constexpr auto describe() {
    return record<InputRecord>("InputRecord", {}, field("key", &InputRecord::key),
                               field("name", &InputRecord::name).omit_absent(),
                               field("labels", &InputRecord::labels),
                               field("owner", &InputRecord::owner).omit_absent());
  }
};

// Body of a connection update (record name `UpdateBody`). `credential` tells an absent key (keep),
// null and a text apart; what each means is the handler's.
struct ConnectionUpdate {
  std::optional<boost::json::value> config;
  core::Tristate<std::string> credential;
  std::optional<std::vector<std::string>> label_keys;
  std::optional<boost::json::value> limits;
  std::optional<bool> enabled;
  static constexpr auto describe() {
    return record<ConnectionUpdate>(
        "UpdateBody", {.strict = true}, field("config", &ConnectionUpdate::config),
        field("credential", &ConnectionUpdate::credential),
        field("label_keys", &ConnectionUpdate::label_keys),
        field("limits", &ConnectionUpdate::limits), field("enabled", &ConnectionUpdate::enabled));
  }
};

// Reads a pushed body or a held run's payload: a list of records; the first
// element that does not read stops the read.
td::Result<std::vector<InputRecord>, core::ReadError> read_input_records(
    const boost::json::value& value);

// The text of a kind that never owns label keys (creating or updating such
// a connection with label keys is refused with it); nothing for the kinds
// whose keys are checked one by one.
std::optional<std::string_view> label_key_note(core::ConnectionKind kind);

}  // namespace td::api

TD_RECORD_EXTERN(td::api::InputRecord)
TD_RECORD_EXTERN(td::api::ConnectionUpdate)
