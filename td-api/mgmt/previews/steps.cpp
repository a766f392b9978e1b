/*
 * Turns a preview request into the inputs of a render. resolve_preview_base settles on a revision
 * and a map from path to content, where a path without content means a removal.
 * load_revision_spec_tree takes such a map and revision and yields the tree, using
 * apply_spec_overlay when there is something to change. resolve_render_target depends on neither
 * and finds the host and agent kind to render for. All three work within the caller's transaction
 * and the tenant of the auth object, and hand failures back as an ApiError in the result.
 */
#include "td-api/mgmt/previews/steps.hpp"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "td-api/auth/checks.hpp"
#include "td-api/error_map.hpp"
#include "td-api/mgmt/change_sets/change_set_view.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/semver.hpp"
#include "td-render/reconcile/context.hpp"
#include "td-spec/file/read.hpp"
#include "td-store/agents.hpp"
#include "td-store/spec.hpp"
#include "td-store/spec_overlay.hpp"

namespace td::api::mgmt::previews {

namespace {

ApiError target_error(std::string_view detail) {
  return make_api_error(400, "preview.target", detail);
}

// The labels selectors match a host by: its effective labels, with
// "host.availability" from its column unless a label sets it.
core::Labels host_render_labels(const store::HostRecord& host) {
  core::Labels labels = render::labels_from_json(host.labels);
  labels.try_emplace("host.availability", std::string(core::enum_text(host.availability)));
  return labels;
}

}  // namespace

// An agent's context was built with the labels from host_render_labels, so both branches end with
// the same kind of label set. For a bare host the fields not set here keep their defaults.
render::AgentRenderContext ResolvedTarget::render_context() const {
  render::AgentRenderContext context;
  if (agent) {
    context = *agent;
  } else {
    context.labels = host_render_labels(host);
  }
  // Set after either branch, so the target's kind and normalised version replace whatever the
  // agent's context held.
  context.kind = agent_kind;
  context.agent_version = agent_version;
  return context;
}

// Absent text and unreadable text both give nullopt, so a caller cannot tell them apart and a bad
// version is not an error.
std::optional<std::string> normalise_agent_version(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto version = core::parse_lenient_version(*text);
  if (!version) return std::nullopt;
  return version->to_string();
}

ApiResult<ResolvedBase> resolve_preview_base(const auth::TenantAuth& auth, store::Tx& tx,
                                             const PreviewReq& request) {
  const core::Uuid& tenant = auth.tenant_id();
  ResolvedBase base;
  // A change set takes precedence: when its id is given, the request's own base_revision and
  // changes are not looked at.
  if (request.change_set_id) {
    auto row = change_sets::load_change_set_by_ref(tx, tenant, *request.change_set_id, false);
    if (!row) return std::unexpected(std::move(row.error()));
    auto files = store::select_change_set_file_contents(tx, tenant, row->id);
    if (!files) return std::unexpected(convert_store_error_to_api_error(files.error()));
    for (auto& file : *files) base.changes.insert_or_assign(file.path, std::move(file.content));
    base.revision = row->base_revision_id;
    base.from_change_set = true;
    base.change_set_id = row->id;
    return base;
  }

  if (request.base_revision) {
    base.revision = *request.base_revision;
  } else {
    auto head = db(store::select_head_revision_id(tx, tenant));
    if (!head) return std::unexpected(std::move(head.error()));
    // A tenant without a head falls back to revision 0, which still has to pass the lookup below.
    base.revision = head->value_or(0);
  }
  auto revision = db(store::select_spec_revision(tx, tenant, base.revision));
  if (!revision) return std::unexpected(std::move(revision.error()));
  // The check before this one catches a failed query, this one a query that found no row. Asking
  // for base_revision 99 when there is none answers 400 with "revision 99 does not exist".
  if (!*revision)
    return std::unexpected(make_api_error(
        400, "preview.base", fmt::format("revision {} does not exist", base.revision)));
  for (const auto& change : request.changes)
    base.changes.insert_or_assign(change.path, change.content);
  return base;
}

render::SharedSpecTree apply_spec_overlay(
    const spec::SpecTree& base,
    const std::map<std::string, std::shared_ptr<const spec::SpecObjectFile>, std::less<>>&
        overlay) {
  // The edits go to a copy because the base may be the tree that the cache shares with other
  // requests.
  auto tree = std::make_shared<spec::SpecTree>(base);
  for (const auto& [path, file] : overlay) {
    if (file) {
      tree->objects.insert_or_assign(path, file);
    } else {
      // Removing a path that the base does not have changes nothing and is not an error.
      tree->objects.erase(path);
    }
  }
  // The loop edits just the objects, so this must come after it; an index built earlier would
  // still describe the files of the base.
  spec::rebuild_spec_object_index(*tree);
  return tree;
}

ApiResult<PreviewTree> load_revision_spec_tree(const auth::TenantAuth& auth, store::Tx& tx,
                                               const ChangeFiles& changes, std::int64_t revision) {
  auto base = render::get_spec_tree_at_revision(render::process_spec_tree_cache(), tx,
                                                auth.tenant_id(), revision);
  if (!base) return std::unexpected(problem_from_service_error(ServiceError(base.error())));

  PreviewTree out;
  std::map<std::string, std::shared_ptr<const spec::SpecObjectFile>, std::less<>> overlay;
  for (const auto& [path, content] : changes) {
    if (!content) {
      // The null pointer is the removal mark that apply_spec_overlay turns into an erase.
      overlay.insert_or_assign(path, nullptr);
      continue;
    }
    auto parsed = spec::parse_spec_file(path, *content);
    // A file that does not parse gets no overlay entry, so the base's file at that path, if there
    // is one, stays in the tree. The call still succeeds, and the diagnostics are the sign that
    // the change was left out.
    if (!parsed) {
      out.diagnostics.insert(out.diagnostics.end(), parsed.error().begin(), parsed.error().end());
      continue;
    }
    overlay.insert_or_assign(path,
                             std::make_shared<const spec::SpecObjectFile>(std::move(*parsed)));
  }
  out.base = *base;
  // With no changes, or none that parse, tree and base point to the same object and no copy is
  // made.
  out.tree = overlay.empty() ? *base : apply_spec_overlay(**base, overlay);
  return out;
}

ApiResult<ResolvedTarget> resolve_render_target(const auth::TenantAuth& auth, store::Tx& tx,
                                                const TargetReq& target) {
  const core::Uuid& tenant = auth.tenant_id();
  ResolvedTarget out;
  std::optional<std::string> version;
  // An agent id decides alone: host, agent_kind and agent_version of the request are ignored
  // beside it, and the kind and version come from the agent's record.
  if (target.agent_id) {
    auto agent = db(store::find_agent_instance_by_id(tx, tenant, *target.agent_id));
    if (!agent) return std::unexpected(std::move(agent.error()));
    if (!*agent) return std::unexpected(make_not_found_error("agent"));
    auto host = db(store::find_host_by_id(tx, tenant, (*agent)->host_id));
    if (!host) return std::unexpected(std::move(host.error()));
    if (!*host) return std::unexpected(make_not_found_error("host"));
    auto maps = db(render::load_token_and_connector_maps(tx, tenant));
    if (!maps) return std::unexpected(std::move(maps.error()));
    // The host is moved first, and the labels on the next line are then read from out.host;
    // reading them from the local after the move would find an emptied record.
    out.host = std::move(**host);
    out.agent = render::build_agent_render_context(**agent, host_render_labels(out.host), *maps);
    out.agent_kind = (*agent)->kind;
    version = (*agent)->version;
  } else if (target.host) {
    auto host = db(store::find_host_by_name(tx, tenant, *target.host));
    if (!host) return std::unexpected(std::move(host.error()));
    if (!*host) return std::unexpected(make_not_found_error("host"));
    if (!target.agent_kind)
      return std::unexpected(target_error("agent_kind is required with host"));
    out.host = std::move(**host);
    out.agent_kind = *target.agent_kind;
    version = target.agent_version;
  } else {
    return std::unexpected(target_error("target needs agent_id, or host and agent_kind"));
  }

  // The access check sees the host's stored labels, without the "host.availability" that
  // host_render_labels adds for selectors.
  const auto resource = authz::AuthzResource::host(out.host.id, out.host.owner_team_id,
                                                   render::labels_from_json(out.host.labels));
  auto allowed = auth::check_authz_allowed(auth, auth::Action::host_read, resource);
  if (!allowed) return std::unexpected(std::move(allowed.error()));
  if (!*allowed) return std::unexpected(make_not_found_error("host"));

  // Both ways of naming a target meet here. A version that does not read becomes none instead of
  // failing the request.
  out.agent_version = normalise_agent_version(version);
  return out;
}

}  // namespace td::api::mgmt::previews
