/*
 * Turns the Targets objects that name one connection into target records, by asking the grid over
 * WAPI and mapping the answers. Selection copies the matching sets out of the spec tree;
 * evaluation then takes one set, checks the owner's grants, and follows either the host path or
 * the address path. The host path makes one read and filters the names locally. The address path
 * first finds networks, holds each against the granted ones, and then reads the used addresses
 * inside it. A failure ends the whole set with a text, so partial records are not returned.
 */
#include "td-api/connections/infoblox/query.hpp"

#include <fmt/format.h>

#include "td-api/connections/infoblox/config.hpp"
#include "td-core/json_write.hpp"
#include "td-spec/file/rules_targets.hpp"

namespace td::api::connections {

namespace {

namespace json = boost::json;

// The prefixes are cut off by length to leave the bare attribute name: "extattrs.Rack" gives
// "Rack". A path cannot match both, because "network.extattrs." does not start with "extattrs.".
constexpr std::string_view OWN_ATTR = "extattrs.";
constexpr std::string_view NETWORK_ATTR = "network.extattrs.";

// Changes only the bytes A to Z, without regard to locale, so "WEB-1" becomes "web-1" and bytes
// outside ASCII stay as they are.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The view points into `object` and is valid only while that value lives unchanged. A missing key,
// a value that is not text and an empty text all give the same empty view, so callers cannot tell
// them apart.
std::string_view text_member(const json::value& object, std::string_view key) {
  const auto* o = object.if_object();
  if (o == nullptr) return {};
  const auto* v = o->if_contains(key);
  return v != nullptr && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

std::string dotted(std::uint32_t address) {
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xff, (address >> 8) & 0xff,
                     address & 0xff);
}

// Leased addresses and those of DHCP ranges are not targets; an address
// without types is.
bool only_dynamic(const json::value& address) {
  const auto* o = address.if_object();
  const auto* types = o != nullptr ? o->if_contains("types") : nullptr;
  if (types == nullptr || !types->is_array() || types->get_array().empty()) return false;
  for (const auto& type : types->get_array()) {
    const auto* text = type.if_string();
    // One type outside the two, such as HOST, or an entry that is not text is enough to keep the
    // address, even when a lease is listed beside it.
    if (text == nullptr || (*text != "LEASE" && *text != "DHCP_RANGE")) return false;
  }
  return true;
}

}  // namespace

std::vector<InfobloxTargetSet> select_infoblox_target_sets(const spec::SpecTree& tree,
                                                           std::string_view connection) {
  std::vector<InfobloxTargetSet> out;
  for (const auto& [path, file] : tree.objects) {
    const auto* targets = std::get_if<spec::Targets>(&file->object.spec);
    if (targets == nullptr) continue;
    const auto& source = targets->source;
    // The optionals are tested before use, so a set without a connection is skipped and not
    // compared.
    if (!source.connection || *source.connection != connection || !source.object || source.hosts)
      continue;
    out.push_back({file->object.metadata.name, file->object.metadata.owner, *targets});
  }
  return out;
}

std::optional<std::string> read_extattr_text(const json::value& object, std::string_view attribute) {
  const auto* o = object.if_object();
  const auto* extattrs = o != nullptr ? o->if_contains("extattrs") : nullptr;
  if (extattrs == nullptr || !extattrs->is_object()) return std::nullopt;
  // The attribute name is looked up exactly as written, case included.
  const auto* entry = extattrs->get_object().if_contains(attribute);
  if (entry == nullptr || !entry->is_object()) return std::nullopt;
  const auto* value = entry->get_object().if_contains("value");
  if (value == nullptr) return std::nullopt;
  if (const auto* text = value->if_string()) return std::string(*text);
  // A number is written in its JSON text form.
  if (value->is_number()) return core::to_json_text(*value);
  return std::nullopt;
}

std::map<std::string, std::string> map_host_attrs(const json::value& host,
                                                  const std::map<std::string, std::string>& attrs) {
  std::map<std::string, std::string> out;
  for (const auto& [name, path] : attrs) {
    if (!std::string_view(path).starts_with(OWN_ATTR)) continue;
    // A value that cannot be read leaves the attribute out of the map; it is not stored as an
    // empty text.
    if (auto value = read_extattr_text(host, std::string_view(path).substr(OWN_ATTR.size())))
      out.emplace(name, std::move(*value));
  }
  return out;
}

std::vector<TargetRecord> host_records_from_answer(const std::vector<json::value>& hosts,
                                                   const core::GlobPattern& query,
                                                   const std::vector<core::GlobPattern>& granted,
                                                   const std::map<std::string, std::string>& attrs) {
  std::vector<TargetRecord> out;
  for (const auto& host : hosts) {
    // The lower-cased name is used both for matching and in the record. The patterns must be lower
    // case as well, which evaluate_infoblox_query sees to for the query's own.
    const std::string name = ascii_lower(text_member(host, "name"));
    if (!core::glob_matches(query, name)) continue;
    // Both tests are needed: with the query web-* and the grant web-?, web-10 passes the first and
    // is dropped here. With no granted patterns any_of is false, so no host is kept.
    const bool within_grant = std::any_of(granted.begin(), granted.end(), [&](const auto& pattern) {
      return core::glob_matches(pattern, name);
    });
    if (!within_grant) continue;
    // Only the first IPv4 address of a host is taken. A host without one still gives a record,
    // with an empty address.
    std::string address;
    if (const auto* o = host.if_object())
      if (const auto* list = o->if_contains("ipv4addrs");
          list != nullptr && list->is_array() && !list->get_array().empty())
        address = std::string(text_member(list->get_array().front(), "ipv4addr"));
    out.push_back({std::move(address), name, map_host_attrs(host, attrs)});
  }
  return out;
}

std::vector<TargetRecord> address_records_from_answer(const std::vector<json::value>& addresses,
                                                      const json::value& network,
                                                      const std::map<std::string, std::string>& attrs) {
  // What each attribute reads, found once for the answer: an extensible
  // attribute of the address, or the network's value, the same for every
  // address. In attribute-name order, as the records keep them.
  struct Source {
    // The pointer and the view refer to entries of `attrs`, which stays alive for the whole call.
    const std::string* name;
    std::string_view own;                 // the address's attribute, when it reads one
    std::optional<std::string> network;  // else the network's value, if any
  };
  std::vector<Source> sources;
  for (const auto& entry : attrs) {
    const std::string_view path = entry.second;
    // A path shorter than "extattrs." can hold neither prefix.
    if (path.size() < OWN_ATTR.size()) continue;
    if (path.starts_with(OWN_ATTR))
      sources.push_back({&entry.first, path.substr(OWN_ATTR.size()), std::nullopt});
    else if (path.starts_with(NETWORK_ATTR))
      if (auto value = read_extattr_text(network, path.substr(NETWORK_ATTR.size())))
        sources.push_back({&entry.first, {}, std::move(value)});
  }
  std::vector<TargetRecord> out;
  out.reserve(addresses.size());
  for (const auto& address : addresses) {
    if (only_dynamic(address)) continue;
    // The record is filled in place. Its name stays unset when the list of names is missing, is
    // empty or does not begin with text.
    TargetRecord& record = out.emplace_back();
    record.address = std::string(text_member(address, "ip_address"));
    if (const auto* o = address.if_object())
      if (const auto* names = o->if_contains("names");
          names != nullptr && names->is_array() && !names->get_array().empty() &&
          names->get_array().front().is_string())
        record.name = std::string(names->get_array().front().get_string());
    for (const auto& source : sources) {
      // A network value, once found, marks the source as the network's; a source without one is
      // read from the address, where a missing attribute adds nothing.
      if (source.network) {
        // Sources follow the key order of `attrs`, so each new key belongs at the end and the hint
        // spares a search. Reordering the sources would lose that, though not the right result.
        record.attributes.emplace_hint(record.attributes.end(), *source.name, *source.network);
      } else if (auto value = read_extattr_text(address, source.own)) {
        record.attributes.emplace_hint(record.attributes.end(), *source.name, std::move(*value));
      }
    }
  }
  return out;
}

td::Result<std::vector<TargetRecord>, std::string> evaluate_infoblox_query(
    const WapiClient& client, const json::value& grants, const InfobloxTargetSet& set) {
  const auto& source = set.targets.source;
  // The grants are checked before any request, so a refused query never reaches the grid.
  if (auto allowed = check_infoblox_query_grants(grants, set.owner, source); !allowed)
    return std::unexpected(std::move(allowed.error()));
  const auto& attrs = set.targets.attrs;
  // Keeps the message and drops the status, since a set's failure is text only.
  const auto wapi_failure = [](WapiError error) { return std::unexpected(std::move(error.message)); };

  if (source.object == spec::WapiObject::record_host) {
    // Lower-cased because the answered names are lower-cased before they are matched: "WEB-*" is
    // compiled as "web-*".
    const std::string pattern = ascii_lower(source.name.value_or(""));
    auto glob = core::compile_glob_pattern(pattern);
    if (!glob) return std::unexpected(fmt::format("name {}: {}", pattern, glob.error().message));
    WapiQuery query{{"view", source.dns_view.value_or("default")}};
    // The regex only narrows what the grid sends, as "^web-.*$" does for web-*. When the glob has
    // no such form, the hosts of the whole view are read and host_records_from_answer does the
    // matching alone.
    if (auto regex = core::glob_to_plain_regex(*glob)) query.emplace_back("name~", std::move(*regex));
    auto hosts = fetch_wapi_objects(client, "record:host", {"name", "ipv4addrs", "extattrs", "view"},
                                    query, INFOBLOX_MAX_OBJECTS);
    if (!hosts) return wapi_failure(std::move(hosts.error()));
    return host_records_from_answer(*hosts, *glob, granted_name_patterns(grants, set.owner), attrs);
  }

  const std::string view = source.network_view.value_or("default");
  // The addresses' extensible attributes are requested only when some path reads them; network
  // paths are served from the network read.
  const bool own_attrs = std::any_of(attrs.begin(), attrs.end(), [](const auto& entry) {
    return std::string_view(entry.second).starts_with(OWN_ATTR);
  });
  const std::vector<std::string> network_fields{"network", "network_view", "extattrs"};
  std::vector<json::value> networks;
  // Without listed networks the view is searched, narrowed by the network attributes, and finding
  // none gives an empty result. Listed networks are read one by one instead, so that a missing one
  // can be named as a failure.
  if (source.networks.empty()) {
    WapiQuery query{{"network_view", view}};
    for (const auto& [name, value] : source.network_attrs) query.emplace_back("*" + name, value);
    auto read = fetch_wapi_objects(client, "network", network_fields, query, INFOBLOX_MAX_OBJECTS);
    if (!read) return wapi_failure(std::move(read.error()));
    networks = std::move(*read);
  } else {
    for (const auto& cidr : source.networks) {
      auto read = fetch_wapi_objects(client, "network", network_fields,
                                     {{"network_view", view}, {"network", cidr}},
                                     INFOBLOX_MAX_OBJECTS);
      if (!read) return wapi_failure(std::move(read.error()));
      if (read->empty())
        return std::unexpected(fmt::format("network {} does not exist in view {}", cidr, view));
      for (auto& n : *read) networks.push_back(std::move(n));
    }
  }

  // These views point into `grants`. A grant counts only if it belongs to the owner and lists this
  // network view; networks granted for another view do not carry over.
  std::vector<std::string_view> granted;
  if (const auto* list = grants.if_array())
    for (const auto& entry : *list) {
      const auto* grant = entry.if_object();
      if (grant == nullptr || text_member(entry, "team") != set.owner) continue;
      const auto* views = grant->if_contains("network_views");
      if (views == nullptr || !views->is_array()) continue;
      const bool has_view = std::any_of(views->get_array().begin(), views->get_array().end(),
                                        [&](const json::value& v) { return v.is_string() && v.get_string() == view; });
      if (!has_view) continue;
      if (const auto* nets = grant->if_contains("networks"); nets != nullptr && nets->is_array())
        for (const auto& n : nets->get_array())
          if (n.is_string()) granted.emplace_back(n.get_string());
    }

  std::vector<std::string> address_fields{"ip_address", "names", "types", "status"};
  if (own_attrs) address_fields.emplace_back("extattrs");
  std::vector<TargetRecord> out;
  for (const auto& network : networks) {
    const std::string cidr(text_member(network, "network"));
    // Tests the network as the grid returned it, which matters most for a search, where the set
    // names no network. One network outside the grants fails the set and is not just left out.
    const bool inside = std::any_of(granted.begin(), granted.end(),
                                    [&](std::string_view g) { return cidr_within(cidr, g); });
    if (!inside)
      return std::unexpected(
          fmt::format("network {} is outside the networks granted to team {}", cidr, set.owner));
    const auto parsed = spec::parse_ipv4_cidr(cidr);
    const std::uint32_t bits = (std::uint32_t{parsed->address[0]} << 24) |
                               (std::uint32_t{parsed->address[1]} << 16) |
                               (std::uint32_t{parsed->address[2]} << 8) | parsed->address[3];
    const std::uint32_t mask = parsed->prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - parsed->prefix);
    auto read = fetch_wapi_objects(client, "ipv4address", address_fields,
                                   {{"network_view", view},
                                    {"status", "USED"},
                                    {"ip_address>", dotted(bits & mask)},
                                    {"ip_address<", dotted(bits | ~mask)}},
                                   INFOBLOX_MAX_OBJECTS);
    if (!read) {
      // This one answer means the network has no addresses to read, so the loop goes on. Both the
      // status and the text must match; another 400, such as one for a bad field, still fails the
      // set.
      if (read.error().status == 400 &&
          read.error().message.find("network was not found") != std::string::npos)
        continue;
      return wapi_failure(std::move(read.error()));
    }
    for (auto& record : address_records_from_answer(*read, network, attrs)) {
      out.push_back(std::move(record));
      // Each read has its own ceiling, so the sum over several networks is limited here: 40000
      // records pass and the next one fails the set.
      if (out.size() > INFOBLOX_MAX_OBJECTS)
        return std::unexpected(fmt::format("more than {} addresses", INFOBLOX_MAX_OBJECTS));
    }
  }
  return out;
}

}  // namespace td::api::connections
