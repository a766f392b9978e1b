/*
 * Checks the objects of a spec tree against each other, where one object alone cannot show the
 * mistake. References are looked up in `ctx.tree` by kind and name, and findings go out through
 * `ctx.emit` on the path of the file being checked, not of the object it refers to. Conflicts are
 * found through claim tables that live in the context: a claim that meets an earlier holder gives
 * back that holder's path, so the later file gets the finding and the earlier one is named in it.
 * The same context therefore has to serve all files of a tree. A check goes on after a finding
 * unless the following steps need the object that was not found.
 */
#include "td-spec/file/tree_rules_deploy.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <re2/re2.h>

#include "td-core/enum_text.hpp"
#include "td-core/selector.hpp"
#include "td-core/text.hpp"

namespace td::spec {
namespace {

using core::debug_quote;

// Label keys the system sets on hosts itself.
constexpr std::array<std::string_view, 7> kBuiltinLabels = {
    "os", "arch", "owner", "browser", "host.name", "host.kind", "host.availability"};

// An entry matches by exact name or as "*", and an empty list admits no team. The owner gets no
// special treatment here, so callers compare owners first.
bool team_may_use(const UsableBy& usable_by, std::string_view team) {
  return std::any_of(usable_by.teams.begin(), usable_by.teams.end(),
                     [&](const std::string& entry) { return entry == "*" || entry == team; });
}

}  // namespace

// Judges each listed route by itself. An existing route can get two findings, one for its agent
// kind and one for its teams, while an unknown route gets just the first one, as there is nothing
// to compare with.
void check_layer_routes(TreeRuleContext& ctx, const SpecObjectFile& file, const LayerSpec& layer) {
  const std::string& owner = file.object.metadata.owner;
  for (const auto& name : layer.routes) {
    const SpecObjectFile* route_file = find_spec_object_body(ctx.tree, core::SpecKind::Route, name);
    if (route_file == nullptr) {
      ctx.emit(file.path, "spec.unknown_route",
               fmt::format("route {} does not exist", debug_quote(name)), "spec.routes");
      continue;
    }
    // The lookup by kind Route is what makes this std::get hold; with another spec type inside it
    // would throw.
    const auto& route = std::get<RouteSpec>(route_file->object.spec);
    if (route.agent_kind != layer.agent_kind) {
      ctx.emit(file.path, "spec.kind_mismatch",
               fmt::format("route {} is not of agent kind {}", debug_quote(name),
                           core::enum_text(layer.agent_kind)),
               "spec.routes");
    }
    // The route's own team passes without being listed in `usable_by`; other teams need their name
    // or "*" there.
    if (route_file->object.metadata.owner != owner && !team_may_use(route.usable_by, owner)) {
      ctx.emit(file.path, "spec.route_not_usable",
               fmt::format("route {} is not usable by team {}", debug_quote(name), owner),
               "spec.routes");
    }
  }
}

// Claims one key per instance, made of selector, precedence, agent kind and instance. Layers with
// the same selector and precedence can thus coexist as long as they set different instances, and
// two layers sharing three instances give three findings on the later file.
void check_layer_precedence_ties(TreeRuleContext& ctx, const SpecObjectFile& file,
                                 const LayerSpec& layer) {
  if (layer.instances.empty()) return;
  // Selectors are compared as formatted text. Two different selectors that happen to pick the same
  // host do not count as a tie.
  const std::string selector = core::format_selector_expression(layer.selector);
  for (const auto& [instance, _] : layer.instances) {
    auto other =
        ctx.precedence.claim({selector, layer.precedence, layer.agent_kind, instance}, file.path);
    if (other) {
      ctx.emit(file.path, "spec.precedence_tie",
               fmt::format("{} and {} both set {} at precedence {} for the same selector", *other,
                           file.path, instance, layer.precedence));
    }
  }
}

// Each agent kind is claimed separately, so a policy for two kinds that are both taken gets two
// findings. A policy that lists no kinds claims nothing.
void check_rollout_policy_kinds(TreeRuleContext& ctx, const SpecObjectFile& file,
                                const RolloutPolicy& policy) {
  for (const auto kind : policy.applies_to.agent_kinds) {
    if (auto other = ctx.rollout_kinds.claim(kind, file.path)) {
      ctx.emit(file.path, "rollout.policy_conflict",
               fmt::format("{} is the RolloutPolicy of {} too", *other, core::enum_text(kind)));
    }
  }
}

// The flag and the pattern are tested independently: "(unclosed" without `requireExternalRef`
// gives two findings under the same code. Without a pattern there is nothing to check, whatever
// the flag says.
void check_approval_policy(TreeRuleContext& ctx, const SpecObjectFile& file,
                           const ApprovalPolicy& policy) {
  if (!policy.external_ref_pattern) return;
  constexpr std::string_view kPath = "spec.externalRefPattern";
  if (!policy.require_external_ref) {
    ctx.emit(file.path, "approval.external_ref_pattern",
             "externalRefPattern needs requireExternalRef = true", kPath);
  }
  // RE2 logs patterns it cannot compile by default. The error text reaches the user through the
  // finding instead.
  RE2::Options options;
  options.set_log_errors(false);
  // The approval check matches the pattern on its own, anchored at both
  // ends (`external_ref_matches`), so a pattern that compiles only inside
  // the anchoring group (such as "a)|(b") would refuse every reference.
  const std::string anchored = "^(?:" + *policy.external_ref_pattern + ")$";
  const RE2 re(anchored, options);
  const RE2 bare(*policy.external_ref_pattern, options);
  // Picks the one regex whose error is reported, so a pattern that fails both ways gives a single
  // finding. "a)|(b" turns into "^(?:a)|(b)$", which compiles, so the choice falls on `bare`,
  // which fails on the unmatched parenthesis.
  const RE2& failed = re.ok() ? bare : re;
  if (!failed.ok()) {
    ctx.emit(file.path, "approval.external_ref_pattern",
             fmt::format("invalid pattern: {}", failed.error()), kPath);
  }
}

// Runs three independent tests on each label key, so one key can collect three findings. Only keys
// are looked at: two placements that set the same label to different values still conflict.
void check_placement_labels(TreeRuleContext& ctx, const SpecObjectFile& file,
                            const Placement& placement) {
  const auto among_keys = core::selector_label_keys(placement.among);
  for (const auto& [key, _] : placement.label) {
    if (std::find(kBuiltinLabels.begin(), kBuiltinLabels.end(), key) != kBuiltinLabels.end()) {
      ctx.emit(file.path, "placement.builtin_label",
               fmt::format("label {} is built in", debug_quote(key)), "spec.label");
    }
    // The key is claimed even when it was just reported as built in, so a second placement setting
    // "os" gets both findings.
    if (auto other = ctx.placement_labels.claim(key, file.path)) {
      ctx.emit(file.path, "placement.label_conflict",
               fmt::format("{} sets label {} too", *other, debug_quote(key)), "spec.label");
    }
    // A placement that selects on the label it sets itself would depend on its own result.
    if (std::find(among_keys.begin(), among_keys.end(), key) != among_keys.end()) {
      ctx.emit(
          file.path, "placement.label_in_among",
          fmt::format("among cannot select on the placement's own label {}", debug_quote(key)));
    }
  }
}

// Route names and hosts go into one table under connector and value, so a name in one workload
// also conflicts with an equal host in another. `what` only words the message and is not part of
// the key.
void check_workload_routes(TreeRuleContext& ctx, const SpecObjectFile& file,
                           const Workload& workload) {
  auto claim = [&](std::string_view what, const std::string& value) {
    auto other = ctx.workload_routes.claim({workload.connector, value}, file.path);
    // A workload may repeat its own value, for example one route with both name and host
    // "edge-web", so a claim already held by this file is no conflict.
    if (other && *other != file.path) {
      ctx.emit(file.path, "workload.route_conflict",
               fmt::format("{} has the {} {} on connector {} too", *other, what, debug_quote(value),
                           workload.connector),
               "spec.ports");
    }
  };
  for (const auto& port : workload.ports) {
    for (const auto& route : port.routes) {
      // A route without a name is claimed as workload name, dash, port name: workload "edge" with
      // port "web" gives "edge-web". That derived name can collide with a name or host written out
      // in another workload.
      claim("route name", route.name ? *route.name : file.object.metadata.name + "-" + port.name);
      if (route.host) claim("route host", *route.host);
    }
  }
}

void check_pipeline_references(TreeRuleContext& ctx, const SpecObjectFile& file,
                               const Pipeline& pipeline) {
  const SpecObjectFile* layer_file =
      find_spec_object_body(ctx.tree, core::SpecKind::Layer, pipeline.layer);
  // Stays null when the layer is unknown. The source lookup below is then skipped, so one wrong
  // layer name does not also produce a finding per input; a layer of the wrong kind or owner is
  // still used for that lookup.
  const LayerSpec* layer = nullptr;
  if (layer_file == nullptr) {
    ctx.emit(file.path, "pipeline.unknown_layer",
             fmt::format("layer {} does not exist", debug_quote(pipeline.layer)), "spec.layer");
  } else {
    layer = &std::get<LayerSpec>(layer_file->object.spec);
    if (layer->agent_kind != core::AgentKind::vector) {
      ctx.emit(file.path, "pipeline.layer_kind",
               fmt::format("layer {} is not a Vector layer", debug_quote(pipeline.layer)),
               "spec.layer");
    }
    const std::string& layer_owner = layer_file->object.metadata.owner;
    if (layer_owner != file.object.metadata.owner) {
      ctx.emit(file.path, "pipeline.layer_owner",
               fmt::format("layer {} belongs to team {}; a pipeline publishes its owner's layers",
                           debug_quote(pipeline.layer), layer_owner),
               "spec.layer");
    }
  }
  for (const auto& [name, input] : pipeline.inputs) {
    const std::string prefix = "spec.inputs." + name;
    if (layer != nullptr) {
      auto instance = layer->instances.find(input.source);
      // An instance marked Absent counts as missing, although its key is in the map.
      if (instance == layer->instances.end() || instance->second.ensure == InstanceEnsure::Absent) {
        ctx.emit(file.path, "pipeline.unknown_source",
                 fmt::format("layer {} has no source {}", debug_quote(pipeline.layer),
                             debug_quote(input.source)),
                 prefix + ".source");
      }
    }
    // Claimed even when the layer or source was not found, so two pipelines naming the same
    // missing source still conflict.
    if (auto other = ctx.published_sources.claim({pipeline.layer, input.source}, file.path)) {
      ctx.emit(file.path, "pipeline.source_published",
               fmt::format("{} publishes {} of layer {} too", *other, input.source,
                           debug_quote(pipeline.layer)),
               prefix + ".source");
    }
    if (find_spec_object(ctx.tree, core::SpecKind::Secret, input.password.secret_ref) == nullptr) {
      ctx.emit(file.path, "spec.unknown_secret",
               unknown_secret_message(input.password.secret_ref),
               prefix + ".password");
    }
  }
}

// Works down from name to pipeline to input to team. A dotted name does not stop the later steps,
// but a missing pipeline or input does, because the next step reads from it.
void check_attachment_references(TreeRuleContext& ctx, const SpecObjectFile& file,
                                 const Attachment& attachment) {
  if (file.object.metadata.name.find('.') != std::string::npos) {
    ctx.emit(file.path, "attachment.name",
             "attachment names cannot contain dots (they name an instance)");
  }
  const SpecObjectFile* pipeline_file =
      find_spec_object_body(ctx.tree, core::SpecKind::Pipeline, attachment.pipeline);
  if (pipeline_file == nullptr) {
    ctx.emit(file.path, "attachment.unknown_pipeline",
             fmt::format("pipeline {} does not exist", debug_quote(attachment.pipeline)),
             "spec.pipeline");
    return;
  }
  const auto& pipeline = std::get<Pipeline>(pipeline_file->object.spec);
  // Attachments refer to the input by its key in the pipeline, not by the layer source behind it.
  auto input = pipeline.inputs.find(attachment.input);
  if (input == pipeline.inputs.end()) {
    ctx.emit(file.path, "attachment.unknown_input",
             fmt::format("pipeline {} publishes no input {}", debug_quote(attachment.pipeline),
                         debug_quote(attachment.input)),
             "spec.input");
    return;
  }
  const std::string& team = file.object.metadata.owner;
  // Access is granted per input, so one pipeline can open its inputs to different teams. The
  // pipeline's owner passes without an entry.
  if (team != pipeline_file->object.metadata.owner &&
      !team_may_use(input->second.usable_by, team)) {
    ctx.emit(file.path, "attachment.not_usable",
             fmt::format("input {} of pipeline {} is not usable by team {}",
                         debug_quote(attachment.input), debug_quote(attachment.pipeline), team),
             "spec.input");
  }
}

}  // namespace td::spec
