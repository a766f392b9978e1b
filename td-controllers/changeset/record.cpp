/*
 * Fills a change check's record in memory: files are parsed and laid over the base tree, the
 * resulting tree is validated, and agents are rendered against both trees. build_change_check
 * comes first, because the collectors and compute_change_impact read the changed files, changed
 * objects and proposed tree it leaves in the ChangeCheck. compute_change_impact then adds the
 * impact and the effective configs, which place_rendered_artifact_finding searches to give a
 * finding its host and file. Diagnostics are appended along the way, so diagnostics_pass speaks
 * only for the stages that have already run.
 */
#include "td-controllers/changeset/record.hpp"

#include <algorithm>
#include <span>
#include <tuple>
#include <utility>

#include "td-core/encoding.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-render/memo.hpp"
#include "td-spec/compose/effective.hpp"
#include "td-spec/file/read.hpp"
#include "td-spec/file/validate.hpp"

namespace td::controllers::changeset {

namespace {

// The pointer is borrowed from the tree's shared handle and must not outlive it; a path the tree
// lacks gives null.
const spec::SpecObjectFile* object_at(const spec::SpecTree& tree, std::string_view path) {
  auto found = tree.objects.find(path);
  return found == tree.objects.end() ? nullptr : found->second.get();
}

}  // namespace

ChangeFiles change_files_of(std::span<const store::OverlayContentEntry> overlay) {
  ChangeFiles files;
  // A later entry for the same path replaces the earlier one. Content without a value stays in the
  // map, since build_change_check reads it as a deletion.
  for (const auto& entry : overlay) files.insert_or_assign(entry.path, entry.content);
  return files;
}

// Only error severity fails the check; other severities pass, and so does an empty list.
bool diagnostics_pass(std::span<const core::Diagnostic> diagnostics) {
  for (const auto& d : diagnostics)
    if (d.severity == core::Severity::error) return false;
  return true;
}

// Leaves each path of `files` in one of three states in changed_objects: a handle when it parsed,
// an empty optional when it is deleted, and no entry when it failed to parse. Later code tells
// these apart, so a new early exit must keep the distinction.
ChangeCheck build_change_check(const spec::SpecTree& base, const ChangeFiles& files,
                               const spec::TeamNames& team_slugs) {
  ChangeCheck check;
  for (const auto& [path, content] : files) {
    if (!content) {
      check.changed_objects.insert_or_assign(path, std::nullopt);
      continue;
    }
    auto parsed = spec::parse_spec_file(path, *content);
    if (!parsed) {
      for (auto& d : parsed.error()) check.diagnostics.push_back(std::move(d));
      // Without an entry in changed_objects the overlay below skips this path, so the proposed
      // tree keeps the base object for a file that does not parse.
      continue;
    }
    check.changed_objects.insert_or_assign(
        path, std::make_shared<const spec::SpecObjectFile>(std::move(*parsed)));
  }

  auto proposed = std::make_shared<spec::SpecTree>();
  proposed->objects = base.objects;  // shared handles, not copies
  for (const auto& [path, object] : check.changed_objects) {
    if (object)
      proposed->objects.insert_or_assign(path, *object);
    else
      proposed->objects.erase(path);
  }
  // The loop above edits the object map directly, so the index has to be rebuilt before the tree
  // is validated and handed on.
  spec::rebuild_spec_object_index(*proposed);
  for (auto& d : spec::validate_spec_tree(*proposed, &team_slugs))
    check.diagnostics.push_back(std::move(d));
  check.proposed = std::move(proposed);

  for (const auto& [path, content] : files) {
    const spec::SpecObjectFile* before = object_at(base, path);
    auto entry = check.changed_objects.find(path);
    const bool parsed = entry != check.changed_objects.end();
    // Null both for a deletion and for a failed parse; `parsed`, which is true for a deletion too,
    // separates the two.
    const spec::SpecObjectFile* after = parsed && entry->second ? entry->second->get() : nullptr;
    bool changed = false;
    if (before == nullptr) {
      // A new file, or one that does not parse; deleting a file the base
      // does not have changes nothing.
      changed = !parsed || after != nullptr;
    } else {
      // Canonical forms are compared, not file texts, so a file whose text differs but whose
      // canonical form is equal does not count as changed.
      changed = !parsed || after == nullptr || after->canonical != before->canonical;
    }
    if (changed) check.changed_files.push_back(path);
  }
  return check;
}

std::set<std::string> collect_changed_secret_names(const ChangeCheck& check,
                                                   const spec::SpecTree& base) {
  std::set<std::string> names;
  for (const auto& path : check.changed_files) {
    const spec::SpecObjectFile* object = object_at(base, path);
    // The proposed tree is asked only when the base has nothing at the path. A Secret renamed in
    // place from "a" to "b" therefore yields "a".
    if (object == nullptr && check.proposed) object = object_at(*check.proposed, path);
    if (object != nullptr && object->object.kind == core::SpecKind::Secret)
      names.insert(object->object.metadata.name);
  }
  return names;
}

std::vector<DeletedSecret> collect_deleted_secrets(const ChangeCheck& check,
                                                   const spec::SpecTree& base) {
  std::vector<DeletedSecret> deleted;
  for (const auto& path : check.changed_files) {
    auto entry = check.changed_objects.find(path);
    // Skips files that failed to parse (no entry) and files that still hold an object; only the
    // empty optional of a deletion gets through.
    if (entry == check.changed_objects.end() || entry->second) continue;
    const spec::SpecObjectFile* object = object_at(base, path);
    if (object != nullptr && object->object.kind == core::SpecKind::Secret)
      deleted.push_back({path, object->object.metadata.name});
  }
  return deleted;
}

// Walks changed_objects rather than changed_files, so a file with an unchanged canonical form
// counts too. The conditions match those under which check_connection_references looks a
// connection up; keep the two in step, or a name missing here may be missing there.
std::set<std::string> collect_referenced_connection_names(const ChangeCheck& check) {
  std::set<std::string> names;
  for (const auto& [path, object] : check.changed_objects) {
    if (!object) continue;
    const auto& spec = (*object)->object.spec;
    if (const auto* secret = std::get_if<spec::Secret>(&spec)) {
      if (secret->source) names.insert(secret->source->connection);
    } else if (const auto* targets = std::get_if<spec::Targets>(&spec)) {
      if (targets->source.connection && !targets->source.hosts)
        names.insert(*targets->source.connection);
    }
  }
  return names;
}

render::RenderInputs prepare_tree_render_inputs(const spec::SpecTree& tree,
                                                const render::RenderInputs& inputs) {
  // Starts from default inputs and copies over just two fields, so a field added to RenderInputs
  // reaches the proposed rendering only if it is carried across here.
  render::RenderInputs prepared;
  // Path order: of two files declaring one Secret, the later path wins,
  // as for the head revision's rules.
  for (const auto& [path, file] : tree.objects) {
    const auto* secret = std::get_if<spec::Secret>(&file->object.spec);
    if (secret == nullptr) continue;
    const auto& name = file->object.metadata.name;
    prepared.secrets.insert_or_assign(
        name, render::SecretRule{secret->grant, secret->min_assurance == core::Assurance::high});
    // The erase matters when two files declare one Secret: if the earlier path allows unreviewed
    // use and the later one does not, the name must leave the set again to agree with the rule
    // just overwritten.
    if (secret->allow_in_unreviewed)
      prepared.unreviewed_secrets.insert(name);
    else
      prepared.unreviewed_secrets.erase(name);
  }
  prepared.secret_versions = inputs.secret_versions;
  prepared.composition_extras = inputs.composition_extras;
  return prepared;
}

namespace {

// Where each option of each instance of the agent's composed configuration
// came from; none when the composition fails.
std::shared_ptr<const render::InstanceSources> compose_instance_sources(
    const spec::SpecTree& tree, const CandidateAgent& agent, const render::RenderInputs& inputs) {
  // Agent values come from agent.context, the same context the digest was rendered with, so that
  // the sources describe that artifact.
  spec::ComposeContext context;
  context.labels = agent.context.labels;
  context.agent_version = agent.context.agent_version;
  context.host_labels = agent.context.class_labels;
  context.target_set_versions = inputs.composition_extras.target_set_versions;
  context.agent_kind = agent.context.kind;
  auto composed = spec::compose_effective_config(tree, context);
  if (!composed) return nullptr;
  auto sources = std::make_shared<render::InstanceSources>();
  for (auto& [key, instance] : composed->instances)
    sources->emplace(key, std::move(instance.provenance));
  return sources;
}

bool secret_refs_name_any(std::span<const std::string> refs, const std::set<std::string>& names) {
  for (const auto& ref : refs) {
    // "db@3" is cut at index 2 to "db"; without an '@' find gives npos and the whole text is the
    // name.
    const std::string_view name = std::string_view(ref).substr(0, ref.find('@'));
    if (names.contains(std::string(name))) return true;
  }
  return false;
}

// A dot is not a name character, so the last part of a dotted key such as "x.app-1" still stands
// as a word of its own.
bool is_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool is_quote(char c) { return c == '"' || c == '\'' || c == '`'; }

// Whether `text` names the component `name`: as a word of its own, and,
// for a name of plain lower-case letters that reads as a common word
// ("in", "logs"), only in quotes.
bool names_component(std::string_view text, std::string_view name) {
  if (name.empty()) return false;
  const bool plain =
      std::all_of(name.begin(), name.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  // Goes on one character after each rejected hit. For "app-1" in "app-10 and app-1", the hit at 0
  // is followed by '0' and rejected, and the one at 11 ends the text and counts.
  for (auto at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
    const std::size_t end = at + name.size();
    // The ends of the text act as spaces, which keeps both index reads in range and lets a name
    // stand first or last.
    const char before = at == 0 ? ' ' : text[at - 1];
    const char after = end == text.size() ? ' ' : text[end];
    if (is_name_character(before) || is_name_character(after)) continue;
    if (!plain || (is_quote(before) && after == before)) return true;
  }
  return false;
}

}  // namespace

// Works in two independent steps, host and then file, and fills each only when it is still unset.
// A finding without an artifact hash is left alone.
void place_rendered_artifact_finding(const ChangeCheck& check, core::Diagnostic& finding) {
  if (!finding.artifact_hash) return;
  const auto is_artifact = [&](const core::Sha256Digest& hash) {
    // The finding holds its hash as text, so the digest is encoded for the comparison; the text
    // must use the same letter case as hex_encode.
    return core::hex_encode(hash) == *finding.artifact_hash;
  };
  if (!finding.host) {
    for (const auto& entry : check.impact) {
      if (entry.after && !entry.host_name.empty() && is_artifact(*entry.after)) {
        finding.host = entry.host_name;
        break;
      }
    }
  }
  if (finding.file) return;
  // A validator names a component by its name (the key's last part) or by
  // its whole key.
  std::set<std::string> files;
  for (const auto& [hash, sources] : check.effective_configs) {
    if (sources == nullptr || !is_artifact(hash)) continue;
    for (const auto& [key, provenance] : *sources) {
      // For "a.b.app-1" this gives "app-1". A key without a dot works as well: npos + 1 wraps to 0
      // and the whole key is kept.
      const std::string_view name = std::string_view(key).substr(key.rfind('.') + 1);
      if (!names_component(finding.message, name) && !names_component(finding.message, key))
        continue;
      for (const auto& [path, entries] : provenance)
        for (const auto& entry : entries)
          if (entry.origin) files.insert(entry.origin->file);
    }
  }
  // Two or more source files leave the origin ambiguous, and none leaves it unknown; in both cases
  // the finding stays without a file.
  if (files.size() == 1) finding.file = *files.begin();
}

// Renders each candidate twice, with `inputs` on the base tree and with the proposed tree's own
// Secret rules on the other, and compares the digests. One cache serves all candidates and
// supplies the artifact contents at the end.
void compute_change_impact(ChangeCheck& check, const spec::SpecTree& base,
                           std::span<const CandidateAgent> candidates,
                           const render::RenderInputs& inputs, const CheckSettings& settings) {
  static const spec::SpecTree empty_tree;
  const spec::SpecTree& proposed = check.proposed ? *check.proposed : empty_tree;
  const std::set<std::string> changed_secrets = collect_changed_secret_names(check, base);
  std::vector<core::Selector> placements;
  for (const auto& path : check.changed_files) {
    // Selectors of both trees are gathered, so an agent that a narrowed Placement no longer
    // selects is affected just like one newly selected.
    for (const spec::SpecObjectFile* object : {object_at(base, path), object_at(proposed, path)}) {
      if (object == nullptr) continue;
      if (const auto* placement = std::get_if<spec::Placement>(&object->object.spec))
        placements.push_back(placement->among);
    }
  }

  const render::RenderInputs after_inputs = prepare_tree_render_inputs(proposed, inputs);
  const render::RendererTable& table =
      settings.renderers != nullptr ? *settings.renderers : render::builtin_renderers();
  render::ImpactDigestState cache;
  cache.agent_base_url = settings.agent_base_url;
  // Agents of one kind and version that share an artifact collapse into one entry.
  std::set<std::tuple<std::string, std::string, core::Sha256Digest>> new_artifacts;

  for (const CandidateAgent& agent : candidates) {
    const auto before = render::render_agent_digest(cache, base, agent.context, inputs, "b", table);
    auto after =
        render::render_agent_digest(cache, proposed, agent.context, after_inputs, "a", table);
    const std::string kind_text(core::enum_text(agent.context.kind));

    if (after && agent.agent_version && (!before || *before != *after)) {
      new_artifacts.emplace(kind_text, *agent.agent_version, *after);
      const auto* renderer = table.find(agent.context.kind);
      // Composition runs once per artifact: the sources found for the first agent with this digest
      // stand for later agents that share it.
      if (renderer != nullptr && renderer->composes_pipelines() &&
          !check.effective_configs.contains(*after)) {
        if (auto sources = compose_instance_sources(proposed, agent, after_inputs))
          check.effective_configs.emplace(*after, std::move(sources));
      }
    }

    std::string reason;
    // The first matching reason wins: artifact, then secret, then placement. Rendering on one side
    // only counts as an artifact change; failing on both sides does not, and such an agent can
    // still match the other two.
    if (before.has_value() != after.has_value() || (before && *before != *after)) {
      reason = "artifact";
    } else if (!changed_secrets.empty() &&
               secret_refs_name_any(agent.secret_refs, changed_secrets)) {
      reason = "secret";
    } else {
      for (const auto& selector : placements) {
        if (core::selector_matches_labels(selector, agent.labels)) {
          reason = "placement";
          break;
        }
      }
    }
    // Render errors are reported below this point, so those of an agent the change does not affect
    // never reach the diagnostics.
    if (reason.empty()) continue;

    if (!after) {
      // Each distinct finding once, at the version of the first agent
      // whose rendering gave it.
      for (const auto& d : after.error()) {
        // insert reports false for a key already present, so twenty agents failing with the same
        // code and message give one diagnostic.
        if (!check.reported_diagnostic_keys.insert(d.code + "|" + d.message).second) continue;
        core::Diagnostic reported = d;
        reported.agent_version = agent.agent_version;
        reported.level = core::Level::schema;
        check.diagnostics.push_back(std::move(reported));
      }
    }

    ImpactEntry entry;
    entry.host_name = agent.host_name;
    entry.agent_kind = kind_text;
    entry.agent_version = agent.agent_version;
    entry.reason = std::move(reason);
    entry.agent_id = agent.agent_id;
    entry.host_id = agent.host_id;
    entry.labels = agent.labels;
    entry.owner_team_id = agent.owner_team_id;
    // A side that failed to render stays empty in the entry.
    if (before) entry.before = *before;
    if (after) entry.after = *after;
    check.impact.push_back(std::move(entry));
  }

  for (const auto& [kind, version, hash] : new_artifacts) {
    render::ChangedArtifact artifact;
    artifact.kind = kind;
    artifact.agent_version = version;
    artifact.hash = hash;
    if (auto content = cache.artifacts.find(hash); content != cache.artifacts.end())
      artifact.content = std::make_shared<const std::string>(content->second);
    check.rendered_artifacts.push_back(std::move(artifact));
  }
}

}  // namespace td::controllers::changeset
