/*
 * Builds the API description of connection settings: an object schema for each kind, the smaller
 * schemas these refer to, and two choices that span the kinds. Small helpers make the string,
 * flag, map and tagged pieces from which the builders are assembled. Schemas refer to each other
 * by name, so the text in a reference must equal the name under which
 * `add_connection_settings_schemas`, or the function it calls for Grafana Cloud, appends the
 * target. `KIND_SETTINGS` ties each kind to its settings, and both choices are made by looping
 * over it.
 */
#include "td-api/mgmt/connections/settings_schemas.hpp"

#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "td-api/openapi/enum_schema.hpp"
#include "td-api/openapi/grafana_cloud_schemas.hpp"
#include "td-api/openapi/helpers.hpp"
#include "td-api/openapi/record_forms.hpp"
#include "td-core/api/connections.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/types/connection.hpp"
#include "td-core/types/host.hpp"

namespace td::api::mgmt::connections {

namespace {

using namespace openapi;

// The description is handed on as an optional, so leaving it out keeps the schema without a
// description instead of giving it an empty one.
ObjectSchema text(std::optional<std::string> description = std::nullopt) {
  ObjectSchema schema = typed(Type::string);
  schema.description = std::move(description);
  return schema;
}

// A default is told only in the description passed in; no default value is set on the schema.
// Whoever changes a default has to change that sentence as well.
ObjectSchema flag(std::string description) {
  return with_text(typed(Type::boolean), std::move(description));
}

ArraySchema texts(std::string description) {
  return ArraySchema{typed(Type::string), std::move(description)};
}

// Takes and returns the schema by value, so it can wrap an `object_of` call in one expression.
// Maps made by `string_map` are not passed through it, since their keys are for the client to
// choose.
ObjectSchema closed(ObjectSchema schema) {
  schema.closed = true;
  return schema;
}

// The tag of one alternative of a choice: the member that names it, with
// its one text.
ObjectSchema tag(const char* value) {
  // An enumeration with a single entry leaves one permitted value: `tag("jwt")` admits `jwt` and
  // no other string. This keeps the alternatives of a choice apart, as no value of the member fits
  // two of them.
  ObjectSchema schema = typed(Type::string);
  schema.enumeration.emplace_back(value);
  return schema;
}

// Declares no fixed members; one schema types the keys and another the values. So `{"env":"prod"}`
// fits, while `{"env":1}` does not because its value is no string.
ObjectSchema string_map(std::string description) {
  ObjectSchema map;
  map.property_names = typed(Type::string);
  map.additional_properties = typed(Type::string);
  map.description = std::move(description);
  return map;
}

// Speaks of `url`, so it suits only settings that have a member of that name; the Vault and
// CyberArk settings share it. The other kinds word their own certificate text.
constexpr const char* CA_PEM = "Certificate authority in PEM form to trust for `url`.";
// Shared by Vault's `kubernetes` login and the Conjur flavor, which both read a token from a file.
constexpr const char* TOKEN_PATH =
    "The token file; default the service-account token that Kubernetes mounts\n"
    "into every pod.";

// The trailing `false` marks a member as optional, and members without it are required. All three
// carry it here, which is why an empty object is a complete configuration.
ObjectSchema inventory_connection_config_schema() {
  // The permitted values are derived from `core::HostKind` and not listed here; only the
  // description is added, so the schema has to be held in a variable first.
  ObjectSchema host_kind = enum_schema<core::HostKind>();
  host_kind.description = "The kind of the hosts the run creates; default `server`.";
  return closed(object_of(
      {{"match",
        text("How record keys find hosts: `name`, `short_name`, or `fact:` followed by\na dotted "
             "path; default `name`."),
        false},
       {"owners", flag("Whether records set the owner team of their hosts; default false."),
        false},
       {"host_kind", std::move(host_kind), false}},
      "The settings of an inventory connection; an empty object takes every\ndefault."));
}

// Required are `url`, `bind_dn` and `user_base`; the rest may be left out. The password is no
// member because it is stored as the connection's credential. `link` and `inventory` may also be
// null, whereas `teams` is a plain array. The default filter uses the placeholder that a custom
// filter must contain too, since the person's name is put in its place.
ObjectSchema directory_config_schema() {
  return closed(object_of(
      {{"url", text("Directory URL; only the schemes `ldaps://` and `ldap://` are accepted,\n"
                    "`ldap://` with `start_tls` only.")},
       {"start_tls",
        flag("Upgrade an `ldap://` connection with StartTLS before anything else is\nsent; "
             "default false."),
        false},
       {"bind_dn", text("DN of the service account the system binds as.")},
       {"ca_pem",
        or_null(Type::string, std::nullopt,
                "One or more PEM certificates; when present, the directory's TLS\ncertificate "
                "must chain to one of them."),
        false},
       {"user_base", text("Search base for people.")},
       {"user_filter",
        text("Filter that selects one person; must contain the placeholder\n`{username}`. "
             "Default "
             "`(&(objectClass=person)(|(sAMAccountName={username})(uid={username})))`."),
        false},
       {"id_attribute",
        text("Attribute whose value identifies an entry durably (the entry id);\ndefault "
             "`objectGUID`."),
        false},
       {"email_attribute", text("Attribute holding a person's e-mail address; default `mail`."),
        false},
       {"name_attribute",
        text("Attribute holding a person's display name; default `displayName`."), false},
       {"sign_in",
        flag("People may sign in with their directory credentials through this\nconnection; "
             "default false."),
        false},
       {"link",
        ref_or_null("DirectoryLinkRule",
                    "How an OpenID Connect sign-in is matched to a directory entry."),
        false},
       {"nested",
        flag("Group membership includes membership through nested groups; default\nfalse."),
        false},
       {"teams",
        ArraySchema{schema_ref("DirectoryTeamMapping"),
                    "Teams whose members come from directory groups."},
        false},
       {"interval",
        text("How often the connection is synchronised: a duration text of at least\n1m; "
             "default `15m`."),
        false},
       {"inventory", ref_or_null("DirectoryInventoryConfig", "Hosts taken from the directory."),
        false}},
      "The settings of a directory connection; the service account's password\nis its "
      "credential."));
}

// Both members are required, so a mapping always ties one team to one group. It is registered as
// `DirectoryTeamMapping`, the element of the directory settings' `teams`.
ObjectSchema team_mapping_schema() {
  return closed(object_of({{"team", text("The slug of a team of the tenant.")},
                           {"group", text("The DN of the directory group whose members make up "
                                          "that team.")}},
                          "One synchronised team."));
}

// The settings may leave the rule out or set it to null, but a rule that is given needs both
// halves: a claim with no attribute to compare it with could match nothing.
ObjectSchema link_rule_schema() {
  return closed(object_of(
      {{"claim", text("The name of an OpenID Connect ID-token claim.")},
       {"attribute", text("The directory attribute that must equal the claim's value.")}},
      "How an OpenID Connect sign-in finds its directory entry."));
}

// Only `base` is required. Labels come from three sources: `ou_label` names one key for the
// organisational unit, `attributes` copies values from the host's entry, and `groups` hands out
// fixed labels by membership. For example, `{"os":"operatingSystem"}` under `attributes` gives a
// host the label `os` with the value of its `operatingSystem` attribute.
ObjectSchema directory_inventory_schema() {
  return closed(object_of(
      {{"base", text("Search base for hosts.")},
       {"filter", text("Filter that selects host entries; default `(objectClass=computer)`."),
        false},
       {"host_attribute", text("Attribute holding a host's name; default `dNSHostName`."), false},
       {"ou_label",
        or_null(Type::string, std::nullopt,
                "Key of a label that carries the organisational unit of the host's\nentry."),
        false},
       {"attributes",
        string_map("Label key to directory attribute: each host gets the label with that\nkey "
                   "and the attribute's value."),
        false},
       {"groups",
        ArraySchema{schema_ref("DirectoryGroupLabels"),
                    "Labels given to the hosts that are members of a group."},
        false}},
      "The hosts a directory connection takes from the directory."));
}

// The values of `labels` are the label values themselves, whereas those of `attributes` in the
// inventory schema are names of directory attributes. Both are string maps of the same shape, so
// the descriptions alone tell them apart.
ObjectSchema group_labels_schema() {
  return closed(object_of({{"group", text("A group DN.")},
                           {"labels", string_map("Label key to label value.")}},
                          "Labels every host in a group receives."));
}

// With the prefix `apps/web/` given to a team, a secret of that team at `apps/web/db` may be
// written and one at `apps/mail/db` may not. Both members are required, so no prefix is without an
// owner.
ObjectSchema path_prefix_schema() {
  return closed(object_of({{"team", text("The slug of a team of the tenant.")},
                           {"prefix", text("Not empty.")}},
                          "Secret paths under `prefix` belong to the team: a run writes a secret "
                          "only\nwhen its path lies under a prefix of its owner team."));
}

// Builds the array anew for each caller, so the Vault and CyberArk settings describe path
// ownership in the same words.
ArraySchema prefixes() {
  return ArraySchema{schema_ref("PathPrefix"), "Which team owns which secret paths."};
}

// Only the default varies: `interval("5m")` ends in "default `5m`.", while the minimum of 1m is
// part of the fixed wording. The directory and git settings write their own sentence instead.
ObjectSchema interval(const char* fallback) {
  return text(std::string("Time between scheduled runs: a duration text of at least 1m;\ndefault `") +
              fallback + "`.");
}

// `url` and `auth` are required. `mount` here is the path of the secrets engine that is read; the
// member of the same name inside `VaultAuth` is the path of the login method, and the two have
// different defaults.
ObjectSchema vault_config_schema() {
  return closed(object_of(
      {{"url", text("Base URL of the Vault server; it begins with `https://`.")},
       {"namespace",
        or_null(Type::string, std::nullopt,
                "Vault namespace, sent to Vault in the header `X-Vault-Namespace`."),
        false},
       {"mount", text("Mount path of the secrets engine that the run reads; default\n`secret`."),
        false},
       {"auth", schema_ref("VaultAuth")},
       {"ca_pem", or_null(Type::string, std::nullopt, CA_PEM), false},
       {"interval", interval("5m"), false},
       {"prefixes", prefixes(), false}},
      "The settings of a `vault` connection."));
}

// Makes one alternative of a choice. Closing it matters: a member that belongs to another login
// method makes the object fit none of the alternatives. The title repeats the tag's text, so the
// two must be changed together.
ObjectSchema login(std::initializer_list<Property> members, const char* title) {
  ObjectSchema schema = closed(object_of(members));
  schema.title = title;
  return schema;
}

// `{"method":"kubernetes","role":"r"}` fits the third alternative alone, because each `method`
// admits one text. `approle` names its role `role_id` where the other two say `role`, and
// `token_path` exists only for `kubernetes`, the method that takes its token from a file and not
// from the credential.
OneOfSchema vault_auth_schema() {
  return OneOfSchema{
      {login({{"method", tag("approle")},
              {"role_id", text("The login role.")},
              {"mount", text("Where Vault mounts the login method; default `approle`."), false}},
             "approle"),
       login({{"method", tag("jwt")},
              {"role", text("The login role.")},
              {"mount", text("Where Vault mounts the login method; default `jwt`."), false}},
             "jwt"),
       login({{"method", tag("kubernetes")},
              {"role", text("The login role.")},
              {"mount", text("Where Vault mounts the login method; default `kubernetes`."), false},
              {"token_path", text(TOKEN_PATH), false}},
             "kubernetes")},
      "How the server logs in to Vault, chosen by `method`: `approle` and `jwt`\nuse the "
      "connection's credential, `kubernetes` reads the token file."};
}

// `url` and `flavor` are required. What the login needs is left to `CyberArkFlavor`, so members
// for one product do not appear among the settings common to both.
ObjectSchema cyberark_config_schema() {
  return closed(object_of({{"url", text("Base URL of the CyberArk service; it begins with "
                                        "`https://`.")},
                           {"flavor", schema_ref("CyberArkFlavor")},
                           {"ca_pem", or_null(Type::string, std::nullopt, CA_PEM), false},
                           {"interval", interval("5m"), false},
                           {"prefixes", prefixes(), false}},
                          "The settings of a `cyberark` connection."));
}

// `login` and `jwt_service` are each optional and nullable here; that exactly one must be given is
// said in the description and not expressed by the schema's structure. `token_path` goes with
// `jwt_service`, since a `login` uses the credential.
OneOfSchema cyberark_flavor_schema() {
  return OneOfSchema{
      {login({{"kind", tag("conjur")},
              {"account", text("The Conjur account.")},
              {"login",
               or_null(Type::string, std::nullopt,
                       "A login whose API key is the connection's credential."),
               false},
              {"jwt_service",
               or_null(Type::string, std::nullopt,
                       "The JWT authenticator service, which logs in with the token read\nfrom "
                       "`token_path`."),
               false},
              {"token_path", text(TOKEN_PATH), false}},
             "conjur"),
       login({{"kind", tag("ccp")},
              {"app_id", text("The application id of the Central Credential Provider.")}},
             "ccp")},
      "Which CyberArk product, and how to log in to it, chosen by `kind`: Conjur\nwith exactly "
      "one of `login` and `jwt_service`, or the Central Credential\nProvider."};
}

// Only `url` is required. With the defaults a connection writes to `refs/heads/main` at the top of
// the repository and logs in as `git`. An empty `path` is therefore a meaningful value and equals
// leaving it out.
ObjectSchema git_config_schema() {
  return closed(object_of(
      {{"url", text("HTTPS URL of the repository.")},
       {"branch",
        text("The branch that the connection writes (its ref is `refs/heads/` and the\nbranch); "
             "default `main`."),
        false},
       {"username",
        text("User name of the connection's login to the repository, whose token is\nthe "
             "connection's credential; default `git`."),
        false},
       {"path",
        text("Directory inside the repository that receives the spec files; empty,\nthe "
             "default, is the top of the repository."),
        false},
       {"interval", text("Time from one scheduled run to the next, a duration text; default\n`1m`."),
        false},
       {"ca_pem",
        or_null(Type::string, std::nullopt,
                "PEM certificates that the connection trusts for the repository\nserver's TLS "
                "certificate."),
        false}},
      "The settings of a `git` connection."));
}

// Describes the kind `grafana` only; the settings of Grafana Cloud have a builder of their own,
// called where the schemas are registered. `url` and `datasource` are required, because neither
// has a default to fall back on.
ObjectSchema grafana_config_schema() {
  return closed(object_of(
      {{"url", text("Base URL of the Grafana instance; stored ending with `/`.")},
       {"datasource", text("UID of the Grafana data source that the synchronised rules query.")},
       {"folder",
        text("Title of the Grafana folder that holds the synchronised rule groups;\ndefault "
             "`Taldrin`."),
        false},
       {"interval", interval("15m"), false},
       {"ca_pem",
        or_null(Type::string, std::nullopt,
                "PEM certificates that the connection trusts for the Grafana server's\nTLS "
                "certificate."),
        false}},
      "The settings of a `grafana` connection."));
}

// `url` and `username` are required. The schema of `page_size` is made from the field of
// `InfobloxConfig` itself, so renaming that field breaks the build here. Its range and default are
// also written out in the description, which has to follow any change to them.
ObjectSchema infoblox_config_schema() {
  return closed(object_of(
      {{"url",
        text("Base URL of the grid master's WAPI: `https://`, the grid master's host,\nand a "
             "path that holds `/wapi/v` and the WAPI version.")},
       {"username", text("WAPI user, not empty; its password is the connection's credential.")},
       {"ca_pem",
        or_null(Type::string, std::nullopt,
                "PEM text of a certificate authority for the grid master's TLS\ncertificate."),
        false},
       {"interval", interval("15m"), false},
       {"page_size",
        integer_schema(&api::InfobloxConfig::page_size,
                       "Objects per WAPI page, 1 to 10000; default 1000."),
        false},
       {"grants", ArraySchema{schema_ref("InfobloxGrant"), "What each team may query."}, false}},
      "The settings of an `infoblox` connection."));
}

// Only `team` is required, and the three lists bound different things: views are compared exactly,
// a network must lie within a listed one, and names are matched as patterns. With `web-*` in
// `names`, the host `WEB-01` matches, since ASCII case is ignored.
ObjectSchema infoblox_grant_schema() {
  return closed(object_of(
      {{"team", text("Slug of the team granted.")},
       {"network_views",
        texts("Infoblox network views the team may query by network; matched\nexactly."),
        false},
       {"networks",
        texts("IPv4 networks in CIDR notation; a queried network must lie inside one\nof them."),
        false},
       {"names",
        texts("Host-name glob patterns (`*`, `?`, bracket classes); matched without\nregard to "
              "ASCII case."),
        false}},
      "What one team may query through an Infoblox connection; nothing is\ngranted to a team "
      "that no grant names."));
}

// Each kind's text, its settings schema and the name its records begin
// with.
struct KindSettings {
  // Its enum text serves as title, tag and discriminator key in `add_connection_by_kind`.
  core::ConnectionKind kind;
  // Must equal a name that `add_connection_settings_schemas` registers, or the references built
  // from it lead nowhere.
  const char* settings;
  // Put before the record's name: `Vault` and a record called `Connection` give `VaultConnection`.
  // It must differ between rows, as it is what keeps those names apart.
  const char* prefix;
};
// The order of the rows is the order of the alternatives in both choices built from the table.
constexpr KindSettings KIND_SETTINGS[] = {
    {core::ConnectionKind::inventory, "InventoryConnectionConfig", "Inventory"},
    {core::ConnectionKind::directory, "DirectoryConfig", "Directory"},
    {core::ConnectionKind::vault, "VaultConfig", "Vault"},
    {core::ConnectionKind::cyberark, "CyberArkConfig", "CyberArk"},
    {core::ConnectionKind::git, "GitConfig", "Git"},
    {core::ConnectionKind::grafana_cloud, "GrafanaCloudConfig", "GrafanaCloud"},
    {core::ConnectionKind::infoblox, "InfobloxConfig", "Infoblox"},
    {core::ConnectionKind::grafana, "GrafanaConfig", "Grafana"},
};
// A kind added to the enum's texts without a row here stops the build. Only the counts are
// compared, so each row must still name a different kind.
static_assert(std::size(KIND_SETTINGS) == core::EnumText<core::ConnectionKind>::texts.size());

}  // namespace

// Appends a schema of the record for each kind and then, under the plain record name, the choice
// between them. For the record `Connection` that gives `InventoryConnection`,
// `DirectoryConnection` and so on, followed by `Connection`. `base` holds what the kinds have in
// common; with `array_elements` each kind's schema is stored in its object-or-array form.
void add_connection_by_kind(NamedSchemas& out, std::string_view record, const ObjectSchema& base,
                            std::string_view config_text, std::string description,
                            std::optional<std::size_t> array_elements) {
  OneOfSchema choice;
  choice.description = std::move(description);
  Discriminator by_kind{.property_name = "kind"};
  for (const auto& kind : KIND_SETTINGS) {
    // One text feeds the title, the tag and the mapping key, so a value of `kind` that passes the
    // tag also finds its entry in the discriminator.
    const std::string text(core::enum_text(kind.kind));
    const std::string name = std::string(kind.prefix) + std::string(record);
    // A fresh copy per kind, so the title and the two members set below do not carry over to the
    // next kind.
    ObjectSchema member = base;
    member.title = text;
    member.properties.set("kind", tag(text.c_str()));
    member.properties.set("config", described_ref(kind.settings, std::string(config_text)));
    choice.members.emplace_back(schema_ref(name));
    // The mapping holds the full reference text, hence the prefix, whereas `schema_ref` is given
    // the bare name. Both must lead to the schema appended below under `name`.
    by_kind.mapping.set(text, std::string(SCHEMA_REF_PREFIX) + name);
    // Either form is stored under the same name, so the references made above hold in both cases.
    if (array_elements) {
      out.emplace_back(name, record_forms_detail::object_or_array(std::move(member), *array_elements));
    } else {
      out.emplace_back(name, std::move(member));
    }
  }
  // Moved in after the loop, because each pass adds an entry to the mapping.
  choice.discriminator = std::move(by_kind);
  out.emplace_back(std::string(record), std::move(choice));
}

// Offers the settings without the `kind` beside them, so there is no discriminator here and the
// description has to say which alternative applies.
OneOfSchema connection_config_schema() {
  OneOfSchema any;
  any.description =
      "The settings, in whole, of the connection's kind: the schema that its\n`kind` names.";
  for (const auto& kind : KIND_SETTINGS) any.members.emplace_back(schema_ref(kind.settings));
  // Settings alone do not reveal their kind: an object with just `url` and `username` fits both
  // `GitConfig` and `InfobloxConfig`. The alternatives are therefore marked as overlapping, and a
  // reader must not expect exactly one to match.
  any.overlapping = true;
  return any;
}

// Registers the settings schemas together with those they refer to. A new kind needs its settings
// appended here under the very name its row in `KIND_SETTINGS` gives, and each schema that those
// settings reference needs an entry as well.
void add_connection_settings_schemas(NamedSchemas& out) {
  out.emplace_back("InventoryConnectionConfig", inventory_connection_config_schema());
  out.emplace_back("DirectoryConfig", directory_config_schema());
  out.emplace_back("DirectoryLinkRule", link_rule_schema());
  out.emplace_back("DirectoryTeamMapping", team_mapping_schema());
  out.emplace_back("DirectoryInventoryConfig", directory_inventory_schema());
  out.emplace_back("DirectoryGroupLabels", group_labels_schema());
  out.emplace_back("VaultConfig", vault_config_schema());
  out.emplace_back("VaultAuth", vault_auth_schema());
  out.emplace_back("PathPrefix", path_prefix_schema());
  out.emplace_back("CyberArkConfig", cyberark_config_schema());
  out.emplace_back("CyberArkFlavor", cyberark_flavor_schema());
  out.emplace_back("GitConfig", git_config_schema());
  out.emplace_back("GrafanaConfig", grafana_config_schema());
  out.emplace_back("GrafanaCloudConfig", grafana_cloud_config_schema());
  // Takes the whole list and not a single schema, since it adds the schemas that belong to the
  // Grafana Cloud settings itself.
  register_grafana_cloud_config_schemas(out);
  out.emplace_back("InfobloxConfig", infoblox_config_schema());
  out.emplace_back("InfobloxGrant", infoblox_grant_schema());
}

}  // namespace td::api::mgmt::connections
