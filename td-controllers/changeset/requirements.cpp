/*
 * Adds to a ChangeCheck the findings about what a change refers to and the approvals it needs. The
 * two reference checks append error diagnostics built by reference_finding: one tests changed
 * objects against connections and their grants, the other searches a given revision's tree for
 * Secrets the change deletes. compute_approval_requirements works from the changed files, the
 * proposed tree and the impact, so it has to follow build_change_check and compute_change_impact.
 * With the impact still empty no policy could match, and only the admin requirement could result.
 */
#include "td-controllers/changeset/requirements.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-api/connections/infoblox/config.hpp"
#include "td-core/enum_text.hpp"
#include "td-spec/objects/json_form.hpp"

namespace td::controllers::changeset {

namespace {

// Severity is fixed to error, so any finding made here fails diagnostics_pass. `path` is a key
// path inside the file, such as "spec.source", not a file path.
core::Diagnostic reference_finding(std::string code, std::string message, std::string file,
                                   std::optional<std::string> path, core::Level level) {
  core::Diagnostic d;
  d.level = level;
  d.severity = core::Severity::error;
  d.code = std::move(code);
  d.message = std::move(message);
  d.file = std::move(file);
  d.path = std::move(path);
  return d;
}

// Null stands for both a value that is not an object and a missing key, so callers can probe a
// connection's configuration without checking its shape first.
const boost::json::value* member(const boost::json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  if (object == nullptr) return nullptr;
  return object->if_contains(key);
}

const boost::json::string* text_member(const boost::json::value& value, std::string_view key) {
  const auto* found = member(value, key);
  return found == nullptr ? nullptr : found->if_string();
}

std::string kind_text(core::ConnectionKind kind) { return std::string(core::enum_text(kind)); }

// A Secret's source against the vault or cyberark connection's grants of
// path prefixes to teams.
std::optional<std::string> check_vault_like_source(const ConnectionRef& connection,
                                                   const spec::SecretSource& source,
                                                   std::string_view owner) {
  // Access starts refused and only a matching entry grants it. A missing or non-array `prefixes`,
  // an entry without text for team or prefix, and an entry of another team all grant nothing.
  bool granted = false;
  if (const auto* prefixes = member(connection.config, "prefixes");
      prefixes != nullptr && prefixes->is_array()) {
    for (const auto& entry : prefixes->get_array()) {
      const auto* team = text_member(entry, "team");
      const auto* prefix = text_member(entry, "prefix");
      if (team == nullptr || prefix == nullptr || *team != owner) continue;
      if (source_path_within_prefix(source.path, *prefix)) {
        granted = true;
        break;
      }
    }
  }
  // The grant is tested before the key, so a source failing both gets the path message. The key is
  // demanded of vault connections only, not of cyberark ones.
  if (!granted)
    return fmt::format("{} is outside the paths connection {} allows team {}", source.path,
                       connection.name, owner);
  if (connection.kind == core::ConnectionKind::vault && !source.key)
    return std::string("a Vault source needs a key");
  return std::nullopt;
}

}  // namespace

bool source_path_within_prefix(std::string_view path, std::string_view prefix) {
  // Every path starts with the empty prefix, so without this test an empty prefix would grant
  // everything.
  if (prefix.empty() || !path.starts_with(prefix)) return false;
  // Prefix "kv/app" grants "kv/app" and "kv/app/db" but not "kv/apple", where the character at
  // index 6 is 'l'. The size comparison must stay first: it keeps that index in range when path
  // and prefix are equally long.
  const bool at_boundary =
      path.size() == prefix.size() || prefix.back() == '/' || path[prefix.size()] == '/';
  if (!at_boundary) return false;
  std::size_t start = 0;
  // The last segment sets `end` to the path's size and `start` one past it, which ends the loop.
  // With a trailing slash, `start` equals the size once and an empty segment is examined, hence
  // `<=`.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    // "kv/app/../x" begins with "kv/app/" yet may resolve outside it. Whole segments are compared,
    // so a name like "..x" is allowed.
    if (segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

std::optional<std::string> check_cloud_writer_access(std::string_view connection,
                                                     const boost::json::value& config,
                                                     std::string_view team,
                                                     std::string_view signal) {
  // Worked out first but reported last: a missing management credential or writer is named before
  // the team's lack of access, even when both apply.
  bool may_use = false;
  if (const auto* owner = text_member(config, "owner"); owner != nullptr && *owner == team)
    may_use = true;
  if (const auto* usable = member(config, "usable_by"); usable != nullptr && usable->is_array()) {
    for (const auto& entry : usable->get_array()) {
      const auto* text = entry.if_string();
      // "*" opens the connection to every team; entries that are not text are passed over.
      if (text != nullptr && (*text == team || *text == "*")) may_use = true;
    }
  }
  if (const auto* management = member(config, "management");
      management == nullptr || !management->is_object())
    return fmt::format("connection {} has no management credential to create writers", connection);
  // The signal is used as a key into the configuration, so it is limited to these two names.
  // Otherwise "management", which is known to be an object by now, would pass for a writer.
  const bool known_signal = signal == "logs" || signal == "metrics";
  const auto* writer = known_signal ? member(config, signal) : nullptr;
  if (writer == nullptr || !writer->is_object())
    return fmt::format("connection {} provides no {} writer", connection, signal);
  if (may_use) return std::nullopt;
  return fmt::format("team {} may not use connection {}", team, connection);
}

// Judges each changed object on its own and carries on after a finding, so one run gathers the
// problems of all of them. Files that failed to parse have no entry in changed_objects and are not
// examined.
void check_connection_references(ChangeCheck& check, const ConnectionsByName& connections,
                                 const ConnectionLabelKeys& label_keys) {
  for (const auto& [path, entry] : check.changed_objects) {
    // An empty entry is a deletion and refers to nothing any more.
    if (!entry) continue;
    const spec::SpecObject& object = (*entry)->object;
    const auto add = [&](std::string_view code, std::string message, std::string key_path) {
      check.diagnostics.push_back(reference_finding(std::string(code), std::move(message), path,
                                                    std::move(key_path), core::Level::schema));
    };

    if (const auto* placement = std::get_if<spec::Placement>(&object.spec)) {
      for (const auto& [key, value] : placement->label)
        if (label_keys.contains(key))
          add("placement.connection_key", fmt::format("label key {} belongs to a connection", key),
              "spec.label");
    } else if (const auto* targets = std::get_if<spec::Targets>(&object.spec)) {
      const auto& source = targets->source;
      // Targets with explicit hosts are not resolved through a connection, so there is nothing to
      // look up.
      if (!source.connection || source.hosts) continue;
      const std::string& name = *source.connection;
      auto found = connections.find(name);
      if (found == connections.end()) {
        add("targets.source", fmt::format("no connection {}", name), "spec.source");
        continue;
      }
      const ConnectionRef& connection = found->second;
      // An `object` in the source makes it a query, which needs an infoblox connection; without
      // one the targets are pushed and need an inventory connection. Grants are examined only once
      // the kind fits.
      const bool query = source.object.has_value();
      const auto wanted = query ? core::ConnectionKind::infoblox : core::ConnectionKind::inventory;
      if (connection.kind != wanted) {
        add("targets.source",
            fmt::format("connection {} is of kind {}: {}", connection.name,
                        kind_text(connection.kind),
                        query ? "a query needs an infoblox connection"
                              : "pushed targets go through an inventory connection"),
            "spec.source");
      } else if (query) {
        const auto* config = connection.config.if_object();
        const auto* grants = config != nullptr ? config->if_contains("grants") : nullptr;
        auto allowed = api::connections::check_infoblox_query_grants(
            grants != nullptr ? *grants : boost::json::value(nullptr), object.metadata.owner,
            source);
        if (!allowed)
          add("targets.source", fmt::format("connection {}: {}", connection.name, allowed.error()),
              "spec.source");
      }
    } else if (const auto* secret = std::get_if<spec::Secret>(&object.spec)) {
      if (!secret->source) continue;
      const auto& source = *secret->source;
      auto found = connections.find(source.connection);
      if (found == connections.end()) {
        add("secret.source", fmt::format("no connection {}", source.connection), "spec.source");
        continue;
      }
      const ConnectionRef& connection = found->second;
      // Each case sets at most one refusal, so a Secret gets a single finding even when several
      // things are wrong with its source.
      std::optional<std::string> refusal;
      switch (connection.kind) {
        case core::ConnectionKind::vault:
        case core::ConnectionKind::cyberark:
          refusal = check_vault_like_source(connection, source, object.metadata.owner);
          break;
        case core::ConnectionKind::grafana_cloud:
          // For this kind the source's path carries the signal name, "logs" or "metrics", rather
          // than a location.
          refusal = check_cloud_writer_access(connection.name, connection.config,
                                              object.metadata.owner, source.path);
          break;
        // Any other kind is refused, so a new connection kind cannot supply Secrets until it gets
        // a case of its own.
        default: refusal = fmt::format("connection {} is no secret source", connection.name); break;
      }
      if (refusal) add("secret.source", std::move(*refusal), "spec.source");
    }
  }
}

namespace {

// Every text `secretRef` at any depth; an object holding one is not
// searched further.
void collect_secret_refs(const boost::json::value& value, std::set<std::string>& out) {
  if (const auto* object = value.if_object()) {
    // A `secretRef` that is not text does not stop the descent; it is searched like any other
    // child. Scalars match neither branch and end the recursion.
    if (const auto* ref = object->if_contains("secretRef"); ref != nullptr && ref->is_string()) {
      out.emplace(ref->get_string());
      return;
    }
    for (const auto& [key, child] : *object) collect_secret_refs(child, out);
  } else if (const auto* array = value.if_array()) {
    for (const auto& child : *array) collect_secret_refs(child, out);
  }
}

std::string join(std::span<const std::string> texts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += separator;
    out += texts[i];
  }
  return out;
}

}  // namespace

void check_deleted_secrets_in_use(ChangeCheck& check, std::span<const DeletedSecret> deleted,
                                  std::int64_t revision, const spec::SpecTree& tree,
                                  std::span<const std::string> delivered_by) {
  // Spares converting and walking the whole tree when no Secret is deleted.
  if (deleted.empty()) return;
  std::set<std::string> referenced;
  // Names are gathered once for the whole revision and then looked up per deleted Secret. Going
  // through the JSON form lets one walk serve every kind of spec, without code for each.
  for (const auto& [path, file] : tree.objects)
    collect_secret_refs(spec::spec_object_spec_to_json(file->object.spec), referenced);
  for (const auto& secret : deleted) {
    if (!referenced.contains(secret.name)) continue;
    // The finding sits on the deleted Secret's file, not on the object that refers to it, and has
    // no key path.
    check.diagnostics.push_back(reference_finding(
        "spec.secret_in_use",
        fmt::format("secret {} is referenced by r{}, which agents receive through {}", secret.name,
                    revision, join(delivered_by, ", ")),
        secret.file, std::nullopt, core::Level::spec));
  }
}

namespace {

// Sets merge repeats and keep sorted order: a host with several affected agents counts once, and
// the caps below keep the alphabetically first entries.
struct TeamNeeds {
  std::set<std::string> reasons;
  std::set<std::string> hosts;
  std::set<std::string> files;
};

constexpr std::size_t kMaxTeamReasons = 5;
constexpr std::size_t kMaxTeamHosts = 50;

// The slash is part of each prefix, so "policies-old/x" does not match.
bool is_admin_path(std::string_view path) {
  return path.size() >= 9 && (path.starts_with("policies/") || path.starts_with("settings/"));
}

}  // namespace

void compute_approval_requirements(ChangeCheck& check, const spec::SpecTree& base,
                                   std::span<const api::TeamIdSlug> teams) {
  const api::TeamSlugMap slug_of = api::build_team_slug_map(teams);
  // The reverse of slug_of: impact entries carry a team's id while spec objects carry its slug,
  // and a requirement wants both.
  std::map<std::string, core::Uuid, std::less<>> id_of;
  for (const auto& team : teams) id_of.insert_or_assign(team.slug, team.id);

  static const spec::SpecTree empty_tree;
  const spec::SpecTree& proposed = check.proposed ? *check.proposed : empty_tree;
  bool any_policy = false;
  std::map<std::optional<std::string>, std::set<std::string>> external_refs;
  // Policies of both trees count, so a change that deletes or loosens an ApprovalPolicy is still
  // held to the base version of it.
  for (const spec::SpecTree* tree : {&base, &proposed}) {
    for (const auto& [path, file] : tree->objects) {
      const auto* policy = std::get_if<spec::ApprovalPolicy>(&file->object.spec);
      if (policy == nullptr) continue;
      const bool matches = std::any_of(check.impact.begin(), check.impact.end(), [&](auto& e) {
        return core::selector_matches_labels(policy->any_host, e.labels);
      });
      if (!matches) continue;
      any_policy = true;
      if (policy->require_external_ref)
        external_refs[policy->external_ref_pattern].insert(fmt::format(
            "ApprovalPolicy {} requires an external reference", file->object.metadata.name));
    }
  }

  std::vector<api::StoredReq> requirements;
  // Without a matching policy the four-eyes, team and external reference requirements are all left
  // out; the admin one below does not depend on this.
  if (any_policy) {
    api::StoredReq four_eyes;
    four_eyes.kind = "four_eyes";
    four_eyes.reasons = {"an ApprovalPolicy matches the impact set"};
    requirements.push_back(std::move(four_eyes));

    std::map<std::string, TeamNeeds, std::less<>> by_team;
    for (const auto& entry : check.impact) {
      // Hosts without an owning team, or whose team id has no known slug, ask no team for
      // approval.
      if (!entry.owner_team_id) continue;
      auto slug = slug_of.find(*entry.owner_team_id);
      if (slug == slug_of.end()) continue;
      auto& needs = by_team[slug->second];
      needs.reasons.insert(fmt::format("owns affected host {}", entry.host_name));
      needs.hosts.insert(entry.host_name);
    }
    for (const auto& path : check.changed_files) {
      // Owners are read from both trees, so moving a file from team a to team b needs the approval
      // of both. A new or deleted file has an owner on one side only.
      for (const spec::SpecTree* tree : {&base, &proposed}) {
        auto found = tree->objects.find(path);
        if (found == tree->objects.end()) continue;
        auto& needs = by_team[found->second->object.metadata.owner];
        needs.reasons.insert(fmt::format("owns {}", path));
        needs.files.insert(path);
      }
    }
    for (auto& [slug, needs] : by_team) {
      api::StoredReq team;
      team.kind = "team";
      team.team = slug;
      // The owner of a spec object may be a slug that is not in `teams`; the requirement is kept,
      // without an id.
      if (auto id = id_of.find(slug); id != id_of.end()) team.team_id = id->second;
      for (const auto& reason : needs.reasons) {
        if (team.reasons.size() == kMaxTeamReasons) break;
        team.reasons.push_back(reason);
      }
      // Seven reasons become the first five and "and 2 more", so the list can hold six lines.
      if (needs.reasons.size() > kMaxTeamReasons)
        team.reasons.push_back(fmt::format("and {} more", needs.reasons.size() - kMaxTeamReasons));
      for (const auto& host : needs.hosts) {
        if (team.hosts.size() == kMaxTeamHosts) break;
        team.hosts.push_back(host);
      }
      // The full number, unlike the capped list: with 60 hosts, 50 are listed and the count says
      // 60. Files are not capped.
      team.host_count = needs.hosts.size();
      team.files.assign(needs.files.begin(), needs.files.end());
      requirements.push_back(std::move(team));
    }
    for (auto& [pattern, reasons] : external_refs) {
      api::StoredReq external;
      external.kind = "external_ref";
      external.pattern = pattern;
      external.reasons.assign(reasons.begin(), reasons.end());
      requirements.push_back(std::move(external));
    }
  }

  api::StoredReq admin;
  admin.kind = "admin";
  // Works on paths alone, so deleted files and files that do not parse call for an admin as well.
  for (const auto& path : check.changed_files) {
    if (!is_admin_path(path)) continue;
    admin.reasons.push_back(fmt::format("changes {}", path));
    admin.files.push_back(path);
  }
  if (!admin.files.empty()) requirements.push_back(std::move(admin));
  // Assigned in one step, so running this again on the same check does not pile up requirements.
  check.requirements = std::move(requirements);
}

}  // namespace td::controllers::changeset
