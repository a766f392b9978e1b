#pragma once
// A directory connection's settings: the records its `config` is read
// into, their strict reader with the checks that keep credentials off the
// wire in clear text, and the canonical form that is stored.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "td-api/common/written_settings.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/record/instances.hpp"
#include "td-core/result.hpp"

namespace td::api::directory {

inline constexpr std::string_view DEFAULT_USER_FILTER =
    "(&(objectClass=person)(|(sAMAccountName={username})(uid={username})))";

// A team whose members are the people of one directory group.
struct TeamMapping {
  std::string team;   // the team's slug
  std::string group;  // the group's DN

  friend bool operator==(const TeamMapping&, const TeamMapping&) = default;
  static constexpr auto describe() {
    using core::field;
    return core::record<TeamMapping>("TeamMapping", {.strict = true},
                                     field("team", &TeamMapping::team),
                                     field("group", &TeamMapping::group));
  }
};

// How a person who signs in with OpenID Connect is found: the entry whose
// `attribute` equals the ID token's `claim`.
struct LinkRule {
  std::string claim;
  std::string attribute;

  friend bool operator==(const LinkRule&, const LinkRule&) = default;
  static constexpr auto describe() {
    using core::field;
    return core::record<LinkRule>("LinkRule", {.strict = true}, field("claim", &LinkRule::claim),
                                  field("attribute", &LinkRule::attribute));
  }
};

// Labels every host in a group receives.
struct GroupLabels {
  std::string group;
  std::map<std::string, std::string> labels;

  friend bool operator==(const GroupLabels&, const GroupLabels&) = default;
  static constexpr auto describe() {
    using core::field;
    return core::record<GroupLabels>("GroupLabels", {.strict = true},
                                     field("group", &GroupLabels::group),
                                     field("labels", &GroupLabels::labels));
  }
};

// Hosts taken from the directory.
struct InventoryConfig {
  std::string base;
  std::string filter = "(objectClass=computer)";
  std::string host_attribute = "dNSHostName";
  std::optional<std::string> ou_label;
  std::map<std::string, std::string> attributes;  // label key -> attribute
  std::vector<GroupLabels> groups;

  friend bool operator==(const InventoryConfig&, const InventoryConfig&) = default;
  static constexpr auto describe() {
    using core::field;
    using C = InventoryConfig;
    return core::record<C>("InventoryConfig", {.strict = true}, field("base", &C::base),
                           field("filter", &C::filter).defaulted(),
                           field("host_attribute", &C::host_attribute).defaulted(),
                           field("ou_label", &C::ou_label).omit_absent(),
                           field("attributes", &C::attributes).defaulted(),
                           field("groups", &C::groups).defaulted());
  }
};

struct DirectoryConfig {
  std::string url;
  bool start_tls = false;
  std::string bind_dn;
  std::optional<std::string> ca_pem;
  std::string user_base;
  std::string user_filter{DEFAULT_USER_FILTER};
  std::string id_attribute = "objectGUID";
  std::string email_attribute = "mail";
  std::string name_attribute = "displayName";
  bool sign_in = false;
  std::optional<LinkRule> link;
  bool nested = false;
  std::vector<TeamMapping> teams;
  std::string interval = "15m";
  std::optional<InventoryConfig> inventory;

  friend bool operator==(const DirectoryConfig&, const DirectoryConfig&) = default;
  static constexpr auto describe() {
    using core::field;
    using C = DirectoryConfig;
    return core::record<C>(
        "DirectoryConfig", {.strict = true}, field("url", &C::url),
        field("start_tls", &C::start_tls).defaulted(), field("bind_dn", &C::bind_dn),
        field("ca_pem", &C::ca_pem).omit_absent(), field("user_base", &C::user_base),
        field("user_filter", &C::user_filter).defaulted(),
        field("id_attribute", &C::id_attribute).defaulted(),
        field("email_attribute", &C::email_attribute).defaulted(),
        field("name_attribute", &C::name_attribute).defaulted(),
        field("sign_in", &C::sign_in).defaulted(), field("link", &C::link).omit_absent(),
        field("nested", &C::nested).defaulted(), field("teams", &C::teams).defaulted(),
        field("interval", &C::interval).defaulted(),
        field("inventory", &C::inventory).omit_absent());
  }
};

// The settings, or the first refusal as its message: the record reader's
// ("missing field `url`", "unknown field `password`, expected ...",
// "duplicate field ...", "invalid type: ..., expected struct ..."), then
// "url is ldaps://… or ldap://…", "ldap:// needs start_tls: credentials
// never travel in clear text", "user_filter must contain {username}",
// "interval: {duration reader's message}" and "interval is at least 1m".
td::Result<DirectoryConfig, std::string> read_directory_config(
    const connections::SettingsInput& config);

// The stored form: every member in the record's order, defaults written
// out, the optional ones (`ca_pem`, `link`, `inventory`, `ou_label`) left
// out when absent.
boost::json::value canonical_directory_config(const DirectoryConfig& config);

}  // namespace td::api::directory

TD_RECORD_EXTERN(td::api::directory::DirectoryConfig)
