/*
 * Answers the render, explain, impact and validate previews of a proposed change. Render and
 * explain resolve the base, the changed spec tree and the target in one tenant transaction, load
 * what composing needs, commit, and then work in memory. Impact and validate instead pass the
 * change to preview_change inside the transaction and shape its findings after the commit. A step
 * that fails returns its error at once, so a failure before the commit leaves the transaction
 * uncommitted. The small functions in between turn composed steps, agents and diagnostics into the
 * records of the answers.
 */
#include "td-api/mgmt/previews/handlers.hpp"

#include <algorithm>
#include <map>
#include <ranges>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "td-alloy/serve.hpp"
#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/page.hpp"
#include "td-api/error_map.hpp"
#include "td-api/mgmt/change_sets/change_set_view.hpp"
#include "td-api/mgmt/change_sets/diff.hpp"
#include "td-api/mgmt/previews/steps.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/encoding.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/unicode.hpp"
#include "td-elastic/policy.hpp"
#include "td-logstash/serve.hpp"
#include "td-render/lib.hpp"
#include "td-render/reconcile/inputs.hpp"
#include "td-spec/compose/effective.hpp"
#include "td-vector/serve.hpp"

namespace td::api::mgmt::previews {

namespace {

ApiError target_required() { return make_api_error(400, "preview.target", "target is required"); }

// The previews only read, yet a failed commit still fails the request, with the database error
// mapped to an API error.
td::Result<void, ApiError> commit(store::Tx& tx) {
  if (auto done = tx.commit(); !done)
    return std::unexpected(convert_db_error_to_api_error(done.error()));
  return {};
}

// What the render and explain previews start from: the base, the changed
// tree and the target, read in the caller's transaction.
struct TargetedPreview {
  // An empty `changes` means the preview shows the base revision as it stands; the handlers test
  // this before they name a revision in the answer.
  ResolvedBase base;
  PreviewTree tree;
  ResolvedTarget target;
};

// The order decides which error the caller sees: a missing target is refused before any read, then
// come the base, the tree and the target. The tree has to follow the base, because it is loaded
// from the base's revision and changes.
ApiResult<TargetedPreview> resolve_targeted_preview(auth::TenantAuth& auth, store::Tx& tx,
                                                    const PreviewReq& request) {
  if (!request.target) return std::unexpected(target_required());
  auto base = resolve_preview_base(auth, tx, request);
  if (!base) return std::unexpected(std::move(base.error()));
  auto tree = load_revision_spec_tree(auth, tx, base->changes, base->revision);
  if (!tree) return std::unexpected(std::move(tree.error()));
  auto target = resolve_render_target(auth, tx, *request.target);
  if (!target) return std::unexpected(std::move(target.error()));
  return TargetedPreview{std::move(*base), std::move(*tree), std::move(*target)};
}

// Render and explain both build their context here, so the two compose a target from the same
// facts. Note that the target's class labels become the context's host labels.
spec::ComposeContext compose_context_of(const render::AgentRenderContext& target,
                                        std::optional<spec::TargetSetVersions> target_sets) {
  spec::ComposeContext context;
  context.labels = target.labels;
  context.agent_version = target.agent_version;
  context.host_labels = target.class_labels;
  context.target_set_versions = std::move(target_sets);
  context.agent_kind = target.kind;
  return context;
}

// The objects an instance's definitions came from, each once, in order.
InstanceSources instance_sources_of(const std::string& key, const spec::MergedInstance& instance) {
  InstanceSources out;
  out.key = key;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& origin : instance.origins) {
    // Skips null origins and pairs of object and file already seen. The pair is the key, not the
    // object: origins (A, f1), (A, f2), (A, f1) give sources A, A and files f1, f2, which keeps
    // both lists the same length and aligned by index.
    if (!origin || !seen.emplace(origin->object, origin->file).second) continue;
    out.sources.push_back(origin->object);
    out.files.push_back(origin->file);
  }
  return out;
}

// The composed object of a step: its label without the template use that
// wraps it ("template:nginx(web)@layer:web01" names layer:web01).
std::string_view composed_object_label(const spec::ExplainStep& step) {
  // The view points into step.label, so the result must not outlive the step.
  std::string_view label = step.label;
  if (step.template_name && step.use) {
    const std::string prefix = fmt::format("template:{}({})@", *step.template_name, *step.use);
    // The prefix goes only on an exact match with the step's own template and use; a label in
    // another form is returned whole.
    if (label.starts_with(prefix)) label.remove_prefix(prefix.size());
  }
  return label;
}

}  // namespace

// Vector and Logstash previews take the artifact hash as well as the secret references, Alloy
// takes the references alone, and Elastic needs just the content.
std::string artifact_preview_content(core::AgentKind kind, std::string_view content,
                                     std::string_view artifact_hash,
                                     const std::vector<std::string>& secret_refs) {
  switch (kind) {
    case core::AgentKind::vector:
      return td::vector::preview_vector_artifact(content, artifact_hash, secret_refs);
    case core::AgentKind::alloy: return td::alloy::preview_alloy_artifact(content, secret_refs);
    case core::AgentKind::logstash:
      return td::logstash::preview_logstash_artifact(content, artifact_hash, secret_refs);
    case core::AgentKind::elastic_agent: return td::elastic::elastic_serve_text(content);
    // These kinds have no preview of their own and leave the switch for the plain return below.
    case core::AgentKind::telegraf:
    case core::AgentKind::taldrin_agent: break;
  }
  // The content ends up in a JSON string, which must be valid UTF-8, while rendered bytes need not
  // be.
  return core::to_valid_utf8(content);
}

std::string provenance_object(std::string_view composed) {
  // Only the first colon splits, so a name may contain more of them: "layer:a:b" becomes
  // "Layer/a:b".
  const auto colon = composed.find(':');
  if (colon == std::string_view::npos) return std::string(composed);
  std::string kind(composed.substr(0, colon));
  // The empty check comes first because front() on an empty string is undefined; ":x" therefore
  // becomes "/x". The arithmetic upper-cases ASCII letters without regard to locale: 'l' is 108,
  // and 108 - 97 + 65 = 76, which is 'L'. Any other first character stays as it is.
  if (!kind.empty() && kind.front() >= 'a' && kind.front() <= 'z')
    kind.front() = static_cast<char>(kind.front() - 'a' + 'A');
  return fmt::format("{}/{}", kind, composed.substr(colon + 1));
}

ProvenanceStep provenance_step_of(const spec::ExplainStep& step) {
  ProvenanceStep out;
  out.object = provenance_object(composed_object_label(step));
  out.template_name = step.template_name;
  out.template_file = step.template_file;
  out.use = step.use;
  out.target_sets = step.target_sets;
  out.file = step.file;
  out.precedence = step.precedence;
  // A directive the step names is passed on unchanged. Without one, a step that carries a value
  // counts as `set` and a step without a value as `absent`.
  if (step.directive) {
    out.directive = *step.directive;
  } else {
    out.directive = step.value ? "set" : "absent";
  }
  // A missing value is shown as JSON null, the same as a value that is null; the directive is what
  // tells the two apart.
  out.value = step.value ? *step.value : boost::json::value();
  return out;
}

ExplainEntry explain_entry_of(const spec::ExplainedKey& key) {
  ExplainEntry entry;
  entry.path = key.key;
  entry.value = key.value ? *key.value : boost::json::value();
  // Relies on the steps arriving with the highest precedence first. Three steps give the first as
  // winner and the other two as overridden, in their order; no steps leave the winner unset and
  // the list empty.
  for (std::size_t i = 0; i < key.steps.size(); ++i) {
    if (i == 0) {
      entry.winner = provenance_step_of(key.steps[i]);
    } else {
      entry.overridden.push_back(provenance_step_of(key.steps[i]));
    }
  }
  return entry;
}

std::vector<std::string> preview_group_keys(const std::optional<std::string>& group_by) {
  std::vector<std::string> keys;
  if (!group_by) return keys;
  std::string_view rest = *group_by;
  for (;;) {
    const auto comma = rest.find(',');
    // Without a further comma the count is npos, and substr takes the whole rest, so the last
    // piece is kept. "a,,b" yields "a", then an empty piece that is dropped, then "b".
    const std::string_view piece = rest.substr(0, comma);
    if (!piece.empty()) keys.emplace_back(piece);
    // Has to come before the prefix is removed: npos + 1 wraps to 0, so nothing would be removed
    // and the loop would never end.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return keys;
}

ValidationResult validation_of(const ChangePreview& preview, std::size_t files,
                               const std::optional<std::vector<PreviewLevel>>& levels) {
  std::set<core::Level> wanted;
  // Absent levels and an empty list differ: absent means all three, while an empty list leaves
  // `wanted` empty, so no finding is reported.
  if (levels) {
    for (PreviewLevel level : *levels) {
      switch (level) {
        case PreviewLevel::syntax: wanted.insert(core::Level::syntax); break;
        case PreviewLevel::spec: wanted.insert(core::Level::spec); break;
        case PreviewLevel::schema: wanted.insert(core::Level::schema); break;
      }
    }
  } else {
    wanted = {core::Level::syntax, core::Level::spec, core::Level::schema};
  }

  ValidationResult result;
  result.ok = true;
  for (const auto& diagnostic : preview.diagnostics) {
    // A finding at a level not asked for is neither listed nor counted. With levels [syntax] and a
    // single schema error, the answer is ok with no diagnostics.
    if (!wanted.contains(diagnostic.level)) continue;
    // Only an error clears `ok`; milder findings are listed and leave it true.
    if (diagnostic.severity == core::Severity::error) result.ok = false;
    result.diagnostics.push_back(diagnostic);
  }
  // Sets count distinct values: three agents that share one artifact count as one, and an agent
  // without an artifact adds nothing. Versions are keyed with their kind, so the same version of
  // two kinds gives two entries, and the set puts them in sorted order.
  std::set<core::Sha256Digest> artifacts;
  std::set<std::string> versions;
  for (const auto& agent : preview.agents) {
    if (agent.artifact) artifacts.insert(*agent.artifact);
    if (agent.agent_version)
      versions.insert(fmt::format("{} {}", agent.agent_kind, *agent.agent_version));
  }
  result.checked =
      Checked{.files = files,
              .artifacts = artifacts.size(),
              .agent_versions = std::vector<std::string>(versions.begin(), versions.end())};
  return result;
}

// Refuses only when the inputs cannot be read. Once they are, a render that fails is part of the
// answer: the hash stays unset and the errors go into the diagnostics.
common::HandlerAnswer render_preview(auth::TenantAuth& auth, const ChangePreviewService& service,
                                     const PreviewReq& request) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto preview = resolve_targeted_preview(auth, *tx, request);
  if (!preview) return std::unexpected(std::move(preview.error()));
  // The names refer into `preview`, so moving from one of them, as with tree.diagnostics below,
  // empties the original.
  auto& [base, tree, target] = *preview;
  // Needs the open transaction, so it has to run before the commit; composing and rendering below
  // use what it returns.
  auto inputs =
      service.render_inputs(*tx, auth.tenant_id(), *tree.base, *tree.tree, base.change_set_id);
  if (!inputs) return std::unexpected(problem_from_service_error(ServiceError(inputs.error())));
  if (auto done = commit(*tx); !done) return std::unexpected(std::move(done.error()));

  const render::AgentRenderContext context = target.render_context();
  RenderedArtifact answer;
  answer.agent_kind = target.agent_kind;
  // A kind without a built-in renderer is not an error here; the format is then left as it was
  // constructed.
  if (const auto* renderer = render::builtin_renderers().find(target.agent_kind))
    answer.format = std::string(renderer->artifact_format());
  // Makes the list present even when it stays empty, which sets a preview apart from artifact
  // answers that carry no provenance.
  answer.instances.emplace();
  // This composition serves the provenance list alone. If it fails the list stays empty, and the
  // errors in the answer come from render_for_agent_kind below, which gets the same tree and
  // target.
  auto composed = spec::compose_effective_config(
      *tree.tree, compose_context_of(context, inputs->composition_extras.target_set_versions));
  if (composed) {
    for (const auto& [key, instance] : composed->instances)
      answer.instances->push_back(instance_sources_of(key, instance));
  }
  // Findings from reading the changes come first, and errors of the render are appended after
  // them.
  answer.diagnostics = std::move(tree.diagnostics);
  auto rendered = render::render_for_agent_kind(*tree.tree, context, *inputs,
                                                auth.state->config.server.agent_url);
  if (rendered) {
    // Must be set before the content is drawn, since the hash is dereferenced for it.
    answer.artifact_hash = core::hex_encode(rendered->digest);
    // With proposed changes the artifact belongs to no stored revision, so none is named.
    if (base.changes.empty()) answer.revision = base.revision;
    answer.content = artifact_preview_content(target.agent_kind, rendered->content,
                                              *answer.artifact_hash, rendered->secrets);
    // Moves the references out, so it has to follow artifact_preview_content, which still reads
    // them.
    answer.secret_refs = std::move(rendered->secrets);
  } else {
    answer.diagnostics.insert(answer.diagnostics.end(), rendered.error().begin(),
                              rendered.error().end());
  }
  return common::json_record_response(answer);
}

// Explains where the target's composed values come from, either for one path or for every instance
// and the tags. Unlike render, it gives up when the layers do not compose.
common::HandlerAnswer explain_preview(auth::TenantAuth& auth, const PreviewReq& request) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto preview = resolve_targeted_preview(auth, *tx, request);
  if (!preview) return std::unexpected(std::move(preview.error()));
  // The findings of changes that do not read have no place in the answer.
  const auto& [base, tree, target] = *preview;
  // Explain gets no preview service, so it loads the target set versions itself, through the
  // process-wide spec tree cache and still inside the transaction.
  auto target_sets =
      render::load_target_set_versions(render::process_spec_tree_cache(), *tx, auth.tenant_id());
  if (!target_sets)
    return std::unexpected(problem_from_service_error(ServiceError(target_sets.error())));
  if (auto done = commit(*tx); !done) return std::unexpected(std::move(done.error()));

  auto composed = spec::compose_effective_config(
      *tree.tree,
      compose_context_of(target.render_context(), render::to_target_set_versions(*target_sets)));
  // The composition errors travel with the problem, so the caller sees why the layers do not fit
  // together.
  if (!composed)
    return std::unexpected(make_validation_error(
        "render.error", "the layers do not compose for this target", std::move(composed.error())));

  ExplainResult answer;
  answer.host = target.host.name;
  answer.agent_kind = target.agent_kind;
  if (base.changes.empty()) answer.revision = base.revision;
  for (const auto& layer : composed->layers)
    answer.matched_layers.push_back({layer.name, layer.precedence, layer.file});

  std::vector<spec::ExplainedKey> explained;
  // An empty path counts as no path. A path that was given must name something, and the 404
  // carries the explainer's own message.
  if (request.path && !request.path->empty()) {
    auto keys = spec::explain_effective_key(*composed, *request.path);
    if (!keys)
      return std::unexpected(
          make_api_error(404, "not_found", fmt::format("{} not found", keys.error().message)));
    explained = std::move(*keys);
  } else {
    // A key that explains nothing adds nothing; the listing never fails.
    for (const auto& [key, instance] : composed->instances) {
      if (auto keys = spec::explain_effective_key(*composed, key))
        explained.insert(explained.end(), keys->begin(), keys->end());
    }
    // The tags are not among the instances the loop walks, so they are asked for separately and
    // come last.
    if (auto tags = spec::explain_effective_key(*composed, "tags"))
      explained.insert(explained.end(), tags->begin(), tags->end());
  }
  answer.entries.reserve(explained.size());
  for (const auto& key : explained) answer.entries.push_back(explain_entry_of(key));
  return common::json_record_response(answer);
}

namespace {

// The change checked in the caller's transaction, committed afterwards.
td::Result<std::pair<ResolvedBase, ChangePreview>, ApiError> checked_change(
    auth::TenantAuth& auth, const ChangePreviewService& service, const PreviewReq& request) {
  // Shared by impact and validate. Both need the transaction closed before they shape an answer,
  // and both get their results by value.
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto base = resolve_preview_base(auth, *tx, request);
  if (!base) return std::unexpected(std::move(base.error()));
  // The base is moved into the result only after this call, because validate still counts its
  // changes.
  auto preview = service.preview_change(
      *tx, auth, ProposedFiles{base->revision, base->changes, base->change_set_id});
  if (!preview) return std::unexpected(problem_from_service_error(ServiceError(preview.error())));
  if (auto done = commit(*tx); !done) return std::unexpected(std::move(done.error()));
  return std::pair(std::move(*base), std::move(*preview));
}

// The hosts among the agents' that the caller may read.
td::Result<std::set<core::Uuid>, ApiError> readable_hosts(const auth::TenantAuth& auth,
                                                          std::span<const PreviewedAgent> agents) {
  // Reduces the agents to one per host: try_emplace keeps the first and ignores later ones, whose
  // owner and labels are not looked at. The pointers refer into the caller's span and are used
  // only during this call.
  std::map<core::Uuid, const PreviewedAgent*> first;
  for (const auto& agent : agents) first.try_emplace(agent.host_id, &agent);
  std::vector<store::ChangeSetImpactRow> rows;
  rows.reserve(first.size());
  for (const auto& [host, agent] : first) {
    // Carries just the host, its owner and its labels, in the row type that the change set views
    // already authorize, so that check can be reused here.
    store::ChangeSetImpactRow row;
    row.host_id = host;
    row.owner_team_id = agent->owner_team_id;
    boost::json::object labels;
    for (const auto& [key, value] : agent->labels) labels[key] = value;
    row.labels = std::move(labels);
    rows.push_back(std::move(row));
  }
  auto visible = change_sets::authorize_rows_by_distinct_id(auth, std::move(rows));
  if (!visible) return std::unexpected(std::move(visible.error()));
  std::set<core::Uuid> out;
  // The dereference relies on host_id having been set on each row built above.
  for (const auto& row : *visible) out.insert(*row.host_id);
  return out;
}

}  // namespace

// Summarises the change for the hosts the caller may read, and lists the approvals it would need.
// The requirements come from the whole change and do not shrink with the caller's view.
common::HandlerAnswer impact_preview(auth::TenantAuth& auth, const ChangePreviewService& service,
                                     const PreviewReq& request) {
  auto checked = checked_change(auth, service, request);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const ChangePreview& preview = checked->second;

  auto readable = readable_hosts(auth, preview.agents);
  if (!readable) return std::unexpected(std::move(readable.error()));
  std::vector<ImpactEntry> entries;
  for (const auto& agent : preview.agents) {
    // Agents on other hosts are left out before the summary is made, so its counts and groups
    // cover the readable hosts alone.
    if (!readable->contains(agent.host_id)) continue;
    ImpactEntry entry;
    entry.host = agent.host_name;
    entry.kind = agent.agent_kind;
    entry.version = agent.agent_version;
    entry.labels = std::map<std::string, std::string>(agent.labels.begin(), agent.labels.end());
    entry.owner_team = agent.owner_team_id;
    entry.artifact = agent.artifact;
    entries.push_back(std::move(entry));
  }
  // Only the teams the caller belongs to name an owner.
  const std::set<core::Uuid> mine(auth.access.team_ids.begin(), auth.access.team_ids.end());
  // Built from the caller's teams that also appear in the access list, so another team's id on an
  // entry finds no slug in this map.
  const TeamSlugMap teams = build_team_slug_map(
      auth.teams | std::views::filter([&](const auto& team) { return mine.contains(team.id); }));
  const auto keys = preview_group_keys(request.group_by);
  ImpactSummary summary = summarize_impact(entries, teams, keys);

  ImpactPreview answer;
  answer.agents_changed = summary.agents_changed;
  answer.agents_render_error = summary.agents_render_error;
  answer.distinct_artifacts = summary.distinct_artifacts;
  answer.by_kind = std::move(summary.by_kind);
  answer.groups = std::move(summary.groups);
  // Four eyes is not listed as a requirement; it is a flag handed to each of the others. It is
  // worked out before the loop because its row may come after them. One ordinary requirement plus
  // four_eyes gives one entry built with the flag true, and four_eyes alone gives an empty list.
  const bool four_eyes = std::ranges::any_of(
      preview.requirements, [](const StoredReq& req) { return req.kind == "four_eyes"; });
  for (const auto& req : preview.requirements) {
    if (req.kind == "four_eyes") continue;
    answer.requirements.push_back(change_sets::build_approval_requirement(req, four_eyes));
  }
  return common::json_record_response(answer);
}

// Shares checked_change with the impact preview but reports the diagnostics instead of the hosts
// affected. Errors in the change are part of a normal answer with `ok` false; only a failure to
// run the check is refused.
common::HandlerAnswer validate_preview(auth::TenantAuth& auth, const ChangePreviewService& service,
                                       const PreviewReq& request) {
  auto checked = checked_change(auth, service, request);
  if (!checked) return std::unexpected(std::move(checked.error()));
  // The file count is the number of changes in the resolved base, not the size of the spec tree,
  // so a preview without changes reports 0 files.
  return common::json_record_response(
      validation_of(checked->second, checked->first.changes.size(), request.levels));
}

}  // namespace td::api::mgmt::previews
