// Settings tables (secret references, Elastic Agent outputs), usage and
// route-name rules, rollout stages and Settings file names.

#include <set>

#include <fmt/format.h>
#include <boost/json/serialize.hpp>

#include "td-core/enum_text.hpp"
#include "td-core/json_write.hpp"
#include "td-core/selector.hpp"
#include "td-core/text.hpp"
#include "td-spec/compose/outputs.hpp"
#include "td-spec/file/tree_rules_deploy.hpp"
#include "td-spec/objects/secret.hpp"
#include "td-spec/objects/window_check.hpp"

namespace td::spec {
namespace {

using core::debug_quote;
using SecretNames = std::set<std::string, std::less<>>;

// One group of settings tables: gathers the secret names of its tables and
// checks Elastic Agent outputs table by table; the missing secrets are
// reported once per group when it ends.
class SettingsGroup {
 public:
  SettingsGroup(TreeRuleContext& ctx, const SpecObjectFile& file, core::AgentKind kind)
      : ctx_(ctx), file_(file), elastic_(kind == core::AgentKind::elastic_agent) {}

  // Takes tables of whatever JSON type. Secrets are collected from all of them, but outputs are
  // checked only if the value itself is an object: a list such as [{"use_output": "x"}] gives its
  // secrets and no output finding.
  void visit(const boost::json::value& table) {
    collect_secret_refs(table, secrets_);
    if (!elastic_) return;
    if (const auto* object = table.if_object()) check_outputs(*object);
  }
  // The same for a table held as an object (collect_secret_refs's walk,
  // without copying the table into a value).
  void visit(const boost::json::object& table) {
    // A table with a string `secretRef` is itself the reference, so its other members are not
    // walked: {"secretRef": "A", "b": {"secretRef": "B"}} yields just A. If `secretRef` holds
    // something other than a string, the members are walked as usual.
    const auto* ref = table.if_contains("secretRef");
    if (ref != nullptr && ref->is_string()) {
      secrets_.emplace(ref->get_string());
    } else {
      for (const auto& member : table) collect_secret_refs(member.value(), secrets_);
    }
    if (elastic_) check_outputs(table);
  }

  // Reports the missing names in sorted order, each once however many tables used it. Clearing the
  // set lets the same object serve the next group, where a name can be reported again. There is no
  // destructor doing this, so names gathered after the last finish() are dropped silently.
  void finish() {
    for (const auto& name : secrets_) {
      if (find_spec_object(ctx_.tree, core::SpecKind::Secret, name) == nullptr) {
        ctx_.emit(file_.path, "spec.unknown_secret",
                  unknown_secret_message(name));
      }
    }
    secrets_.clear();
  }

 private:
  // Emits at once instead of waiting for finish(), so a group's output findings come before its
  // missing secrets. A table that fails validation gives that one error and its names are not
  // looked up; a table that names no outputs gives nothing.
  void check_outputs(const boost::json::object& table) {
    auto outputs = validate_use_outputs(table);
    if (!outputs) {
      ctx_.emit(file_.path, "elastic.use_output", outputs.error().message);
      return;
    }
    if (!*outputs) return;
    for (const auto& name : **outputs) {
      const SpecObjectFile* route = find_spec_object_body(ctx_.tree, core::SpecKind::Route, name);
      // A missing route and a route of another agent kind share one finding. The null test has to
      // come first, as the second operand reads through the pointer.
      if (route == nullptr ||
          std::get<RouteSpec>(route->object.spec).agent_kind != core::AgentKind::elastic_agent) {
        ctx_.emit(file_.path, "elastic.use_output",
                  fmt::format("use_output {} names no elastic-agent route", debug_quote(name)));
      }
    }
  }

  // Context and file are held by reference, so a group must not outlive the call that created it.
  TreeRuleContext& ctx_;
  const SpecObjectFile& file_;
  bool elastic_;
  SecretNames secrets_;
};

}  // namespace

// A route has a single table and so a single group: a secret used twice in its output is reported
// once.
void check_route_settings_tables(TreeRuleContext& ctx, const SpecObjectFile& file,
                                 const RouteSpec& route) {
  SettingsGroup group(ctx, file, route.agent_kind);
  group.visit(route.output);
  group.finish();
}

// Finishing between the two loops makes instances and uses separate groups, so a secret missing
// from both is reported twice, first for the instances.
void check_layer_settings_tables(TreeRuleContext& ctx, const SpecObjectFile& file,
                                 const LayerSpec& layer) {
  SettingsGroup group(ctx, file, layer.agent_kind);
  for (const auto& [_, instance] : layer.instances) group.visit(instance.options);
  group.finish();
  for (const auto& [_, use] : layer.uses) group.visit(use.with);
  group.finish();
}

void check_template_settings_tables(TreeRuleContext& ctx, const SpecObjectFile& file,
                                    const TemplateSpec& tmpl) {
  SettingsGroup group(ctx, file, tmpl.agent_kind);
  for (const auto& [_, instance] : tmpl.instances) group.visit(instance.instance.options);
  group.finish();
  // Parameters without a default have no table to visit. Defaults can be lists or plain values as
  // well as objects, and only objects get the output check.
  for (const auto& [_, param] : tmpl.params) {
    if (param.default_value) group.visit(*param.default_value);
  }
  group.finish();
}

// The first test asks whether the selector mentions the `os` key at all, in whatever form: "!os"
// passes, "class=desktop" and the empty selector do not. Its finding does not stop the comparison
// with other Usage objects.
void check_usage_selector(TreeRuleContext& ctx, const SpecObjectFile& file, const Usage& usage) {
  if (!selector_mentions_os(usage.selector)) {
    ctx.emit(
        file.path, "usage.os",
        "usage is collected on Windows; select os = \"windows\" so other hosts are not configured for it",
        "spec.selector");
  }
  // Objects arrive in path order, so the paths already listed sort before
  // this one. The JSON text keeps labels, expressions and values in order.
  auto& earlier =
      ctx.usage_selectors[core::to_json_text(core::selector_to_json(usage.selector))];
  // Gives one finding per earlier file: the third object with the same selector gets two, naming
  // the first and the second.
  for (const auto other : earlier) {
    ctx.emit(file.path, "usage.several",
             fmt::format("{} has the same selector; a host has one Usage object", other),
             "spec.selector");
  }
  // Added after the loop, so that the file is not reported as a duplicate of itself.
  earlier.push_back(file.path);
}

// A Vector route called "eu.logs" is refused, while an elastic_agent route of that name passes.
void check_route_name(TreeRuleContext& ctx, const SpecObjectFile& file, const RouteSpec& route) {
  if (route.agent_kind == core::AgentKind::elastic_agent ||
      route.agent_kind == core::AgentKind::taldrin_agent)
    return;
  if (file.object.metadata.name.find('.') == std::string::npos) return;
  ctx.emit(file.path, "spec.route_name",
           fmt::format("{} route names cannot contain dots (they name an instance)",
                       core::enum_text(route.agent_kind)));
}

void check_rollout_stages(TreeRuleContext& ctx, const SpecObjectFile& file,
                          const RolloutPolicy& policy) {
  // Calling back() on an empty vector is undefined, so this return has to come before the
  // last-stage test. A policy without stages gets no finding here.
  if (policy.stages.empty()) return;
  if (!policy.stages.back().selector.empty()) {
    ctx.emit(file.path, "rollout.last_stage",
             "the last stage's selector must be {} so every agent is staged", "spec.stages");
  }
  // The views point into the names held by `policy`, which outlives the set. A repeated stage is
  // reported at each further appearance, and its windows are still checked.
  std::set<std::string_view> names;
  for (const auto& stage : policy.stages) {
    if (!names.insert(stage.name).second) {
      ctx.emit(file.path, "rollout.stage_name",
               fmt::format("stage {} appears twice", debug_quote(stage.name)));
    }
    // The path needs the window's position, which counts from zero: the first window of stage
    // "canary" is `spec.stages.canary.windows.0`.
    for (std::size_t m = 0; m < stage.windows.size(); ++m) {
      if (auto error = check_window(stage.windows[m])) {
        ctx.emit(file.path, "rollout.window", fmt::format("stage {}: {}", stage.name, *error),
                 fmt::format("spec.stages.{}.windows.{}", stage.name, m));
      }
    }
  }
}

void check_settings_file_name(TreeRuleContext& ctx, const SpecObjectFile& file) {
  // Repeated prefixes and suffixes are stripped too, so "settings/settings/vector.toml.toml" comes
  // down to "vector". Other directories stay in the name: "settings/team/vector.toml" leaves
  // "team/vector", which does not match an object called "vector".
  std::string_view rest = file.path;
  while (rest.starts_with("settings/")) rest.remove_prefix(std::string_view("settings/").size());
  while (rest.ends_with(".toml")) rest.remove_suffix(std::string_view(".toml").size());
  if (rest != file.object.metadata.name) {
    ctx.emit(file.path, "settings.path", "Settings files are named after their object");
  }
}

}  // namespace td::spec
