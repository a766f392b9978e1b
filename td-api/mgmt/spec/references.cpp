/*
 * Builds the cross-reference index of a spec tree in two passes over its objects. The first pass
 * gathers the placements that have a label and the names and labels of the tests, because
 * selectors and suites are matched against them. The second pass runs walk_object on one file at a
 * time with a fresh ObjectWalk, turns the secrets and selectors it found into pending references,
 * and looks those up in the tree. A target that is found is recorded on both sides; a missing one
 * is recorded on the referring side without a path. Sets keep the results sorted and free of
 * duplicates until to_records copies them out.
 */
#include "td-api/mgmt/spec/references.hpp"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/enum_text.hpp"
#include "td-core/selector.hpp"
#include "td-spec/compose/outputs.hpp"
#include "td-spec/js_module/references.hpp"
#include "td-spec/js_module/scan.hpp"
#include "td-spec/objects/placement.hpp"
#include "td-spec/objects/secret.hpp"
#include "td-spec/objects/selection.hpp"
#include "td-spec/relations.hpp"

namespace td::api::mgmt::spec {

namespace {

using core::SpecKind;
using td::spec::SpecRelation;

// The kind of object each relation points at.
SpecKind kind_of_relation(SpecRelation relation) {
  // There is no default case, so a compiler that warns about unhandled enumerators can point here
  // when a relation is added. A new relation also needs its target kind here, or its lookups would
  // use the fallback below.
  switch (relation) {
    case SpecRelation::route: return SpecKind::Route;
    case SpecRelation::secret: return SpecKind::Secret;
    case SpecRelation::placement: return SpecKind::Placement;
    case SpecRelation::template_: return SpecKind::Template;
    case SpecRelation::targets: return SpecKind::Targets;
    case SpecRelation::layer: return SpecKind::Layer;
    case SpecRelation::pipeline: return SpecKind::Pipeline;
    case SpecRelation::test: return SpecKind::Test;
    case SpecRelation::test_module: return SpecKind::TestModule;
    case SpecRelation::environment: return SpecKind::Environment;
  }
  // Reached only by a value outside the cases above; the function must still return a kind.
  return SpecKind::Layer;
}

// One reference in index order: relation (code order), kind (kind order),
// name (bytes), path (absent first, then bytes).
struct Ref {
  SpecRelation relation = SpecRelation::route;
  SpecKind kind = SpecKind::Layer;
  std::string name;
  std::optional<std::string> path;

  // This order is also the output order, since to_records reads the set front to back. An empty
  // optional compares less than a filled one, which puts a missing path first.
  friend bool operator<(const Ref& a, const Ref& b) {
    return std::tie(a.relation, a.kind, a.name, a.path) <
           std::tie(b.relation, b.kind, b.name, b.path);
  }
};

using RefSet = std::set<Ref>;

// A placement's name with its one label, split into key and value. Placements without a usable
// label get no entry, so no selector can refer to them.
struct PlacementLabel {
  std::string placement;
  std::string key;
  std::string value;
};

// What one object refers to, before the targets are looked up.
struct ObjectWalk {
  // A set, so a route named both in the layer's routes and in an instance's use_output is looked
  // up once.
  std::set<std::tuple<SpecRelation, SpecKind, std::string>> pending;
  // Names only, kept apart because collect_secret_refs fills a set of strings.
  // build_spec_references moves them on to pending after the walk.
  std::set<std::string, std::less<>> secrets;
  // Borrowed pointers into the tree's objects; they hold while the tree is unchanged, and the walk
  // ends before the tree does.
  std::vector<const core::Selector*> selectors;

  void refer(SpecRelation relation, std::string name) {
    pending.emplace(relation, kind_of_relation(relation), std::move(name));
  }
  void walk_secrets(const boost::json::value& value) {
    td::spec::collect_secret_refs(value, secrets);
  }
  // The collector takes a json value, so the table is copied into a temporary one. The secrets set
  // owns its strings, so nothing points into the temporary afterwards.
  void walk_secrets(const boost::json::object& table) { walk_secrets(boost::json::value(table)); }
  // The routes an Elastic Agent input sends to; nothing for an absent or
  // unusable selection.
  void refer_use_outputs(const boost::json::object& options) {
    auto routes = td::spec::validate_use_outputs(options);
    // The first test covers a selection that failed validation, the second one that is absent.
    if (!routes || !*routes) return;
    for (const auto& route : **routes) refer(SpecRelation::route, route);
  }
  // Keeps the address, so the argument must be part of the tree and not a temporary.
  void select(const core::Selector& selector) { selectors.push_back(&selector); }
  void select(const std::optional<core::Selector>& selector) {
    if (selector) selectors.push_back(&*selector);
  }
};

void walk_layer(const td::spec::LayerSpec& layer, ObjectWalk& walk) {
  for (const auto& route : layer.routes) walk.refer(SpecRelation::route, route);
  for (const auto& [key, instance] : layer.instances) {
    walk.walk_secrets(instance.options);
    // Other agent kinds may have an option with the same name, and there it is not read as a list
    // of routes.
    if (layer.agent_kind == core::AgentKind::elastic_agent)
      walk.refer_use_outputs(instance.options);
  }
  for (const auto& [key, use] : layer.uses) {
    walk.refer(SpecRelation::template_, use.template_name);
    // A member such as hosts = { targets = "routers" } refers to the Targets object "routers". The
    // key is looked for directly in the member's table, not deeper, and a value that is not a
    // string is passed over.
    for (const auto& member : use.with) {
      const auto* table = member.value().if_object();
      if (table == nullptr) continue;
      const auto* targets = table->if_contains("targets");
      if (targets != nullptr && targets->is_string())
        walk.refer(SpecRelation::targets, std::string(targets->get_string()));
    }
    // Scans the whole table, including the members the loop skipped for not being tables.
    walk.walk_secrets(use.with);
  }
  walk.select(layer.selector);
}

void walk_template(const td::spec::TemplateSpec& spec, ObjectWalk& walk) {
  for (const auto& [key, instance] : spec.instances) {
    walk.walk_secrets(instance.instance.options);
    if (spec.agent_kind == core::AgentKind::elastic_agent)
      walk.refer_use_outputs(instance.instance.options);
  }
  for (const auto& [name, param] : spec.params) {
    // A default can carry a secret reference of its own; a parameter without a default has nothing
    // to scan.
    if (param.default_value) walk.walk_secrets(*param.default_value);
  }
}

void walk_test(const td::spec::Test& test, ObjectWalk& walk) {
  for (const auto& module : td::spec::test_module_references(test))
    walk.refer(SpecRelation::test_module, module);
  // These entries hold their secret name in a typed field, so it goes into the set directly
  // without a json scan.
  for (const auto& [name, secret] : test.secrets) {
    if (secret.secret_ref) walk.secrets.insert(*secret.secret_ref);
  }
  walk.select(test.selector);
}

void walk_test_module(const td::spec::TestModule& module, const td::spec::SpecObjectFile& file,
                      ObjectWalk& walk) {
  auto scan = td::spec::scan_test_module_source(
      module.script, td::spec::ModuleOrigin{file.object.metadata.name, file.path}, true);
  // A script that cannot be scanned adds no references and does not stop the index.
  if (!scan) return;
  // The import specifier itself serves as the name of the test module to look up.
  for (const auto& import : scan->imports) walk.refer(SpecRelation::test_module, import.specifier);
}

// The names to run are worked out against the tests of the whole tree, so the list must be
// complete before the first suite is walked. Setup and teardown share the test relation with them:
// a test that is both selected and named as setup gives one reference.
void walk_suite(const td::spec::Suite& suite, const std::vector<td::spec::TestEntry>& tests,
                ObjectWalk& walk) {
  for (auto& name : td::spec::suite_run_test_names(suite, tests))
    walk.refer(SpecRelation::test, std::move(name));
  if (suite.setup) walk.refer(SpecRelation::test, *suite.setup);
  if (suite.teardown) walk.refer(SpecRelation::test, *suite.teardown);
  if (suite.environment) walk.refer(SpecRelation::environment, *suite.environment);
  walk.select(suite.selector);
}

void walk_object(const td::spec::SpecObjectFile& file,
                 const std::vector<td::spec::TestEntry>& tests, ObjectWalk& walk) {
  // The spec holds one alternative at a time, so at most one branch below runs. A new kind of
  // object that refers to others needs its own branch, or it adds nothing to the index.
  const auto& spec = file.object.spec;
  if (const auto* layer = std::get_if<td::spec::LayerSpec>(&spec)) {
    walk_layer(*layer, walk);
  } else if (const auto* route = std::get_if<td::spec::RouteSpec>(&spec)) {
    walk.walk_secrets(route->output);
  } else if (const auto* secret = std::get_if<td::spec::Secret>(&spec)) {
    walk.select(secret->grant);
  } else if (const auto* test = std::get_if<td::spec::Test>(&spec)) {
    walk_test(*test, walk);
  } else if (const auto* module = std::get_if<td::spec::TestModule>(&spec)) {
    walk_test_module(*module, file, walk);
  } else if (const auto* monitor = std::get_if<td::spec::Monitor>(&spec)) {
    walk.refer(SpecRelation::test, monitor->test);
    if (monitor->environment) walk.refer(SpecRelation::environment, *monitor->environment);
    walk.select(monitor->selector);
  } else if (const auto* suite = std::get_if<td::spec::Suite>(&spec)) {
    walk_suite(*suite, tests, walk);
  } else if (const auto* usage = std::get_if<td::spec::Usage>(&spec)) {
    walk.select(usage->selector);
  } else if (const auto* rollout = std::get_if<td::spec::RolloutPolicy>(&spec)) {
    for (const auto& stage : rollout->stages) walk.select(stage.selector);
  } else if (const auto* approval = std::get_if<td::spec::ApprovalPolicy>(&spec)) {
    walk.select(approval->any_host);
  } else if (const auto* placement = std::get_if<td::spec::Placement>(&spec)) {
    walk.select(placement->among);
  } else if (const auto* template_spec = std::get_if<td::spec::TemplateSpec>(&spec)) {
    walk_template(*template_spec, walk);
  } else if (const auto* targets = std::get_if<td::spec::Targets>(&spec)) {
    // Targets from another source have no host selector to match.
    if (targets->source.hosts) walk.select(targets->source.hosts->selector);
  } else if (const auto* pipeline = std::get_if<td::spec::Pipeline>(&spec)) {
    walk.refer(SpecRelation::layer, pipeline->layer);
    for (const auto& [name, input] : pipeline->inputs) {
      walk.secrets.insert(input.password.secret_ref);
      walk.select(input.senders);
    }
  } else if (const auto* attachment = std::get_if<td::spec::Attachment>(&spec)) {
    walk.refer(SpecRelation::pipeline, attachment->pipeline);
    walk.select(attachment->selector);
  } else if (const auto* environment = std::get_if<td::spec::Environment>(&spec)) {
    for (const auto& [name, value] : environment->values) {
      // A plain value such as base = "x" yields no secret name and is skipped.
      if (auto secret = td::spec::secret_ref_of_value(value)) walk.secrets.emplace(*secret);
    }
    walk.select(environment->selector);
  }
  // Workload and Settings refer to nothing.
}

// True when a positive requirement of the selector on the placement's key
// holds for the placement's one label; negative requirements and other
// keys are ignored.
bool selects_placement(const core::Selector& selector, const PlacementLabel& label,
                       const core::Labels& labels) {
  for (const auto& requirement : core::selector_requirements(selector)) {
    if (requirement.key != label.key) continue;
    // In the switch, continue moves on to the next requirement, while break leaves only the switch
    // and goes on to the match below.
    switch (requirement.op) {
      case core::SelectorOperator::NotIn:
      case core::SelectorOperator::DoesNotExist:
      case core::SelectorOperator::NotGlob: continue;
      default: break;
    }
    // One requirement that holds is enough. With label role=collector, a selector asking for
    // role=collector and for os to be absent returns true at the first of these, whatever the
    // second says.
    if (core::requirement_matches_labels(requirement, labels)) return true;
  }
  return false;
}

std::vector<SpecReference> to_records(const RefSet& refs) {
  std::vector<SpecReference> out;
  out.reserve(refs.size());
  for (const auto& ref : refs)
    out.push_back(
        SpecReference{std::string(core::enum_text(ref.relation)), ref.kind, ref.name, ref.path});
  return out;
}

}  // namespace

SpecReferenceIndex build_spec_references(const td::spec::SpecTree& tree) {
  std::vector<PlacementLabel> placements;
  std::vector<td::spec::TestEntry> tests;
  // This pass must finish before any object is walked, because a layer or suite can come before
  // the placement or test it refers to.
  for (const auto& [path, file] : tree.objects) {
    if (const auto* placement = std::get_if<td::spec::Placement>(&file->object.spec)) {
      auto label = td::spec::placement_label(*placement);
      if (!label) continue;
      placements.push_back({file->object.metadata.name, label->first, label->second});
    } else if (file->object.kind == SpecKind::Test) {
      // The entry points at the labels inside the tree and does not copy them.
      tests.push_back({file->object.metadata.name, &file->object.metadata.labels});
    }
  }
  // Runs parallel to placements: index i in both belongs to the same placement. Building the label
  // maps once saves doing it for each selector tried.
  std::vector<core::Labels> placement_labels;
  placement_labels.reserve(placements.size());
  for (const auto& p : placements) placement_labels.push_back(core::Labels{{p.key, p.value}});

  std::map<std::string, RefSet, std::less<>> uses;
  std::map<std::string, RefSet, std::less<>> used_by;
  for (const auto& [path, file] : tree.objects) {
    ObjectWalk walk;
    walk_object(*file, tests, walk);
    for (const auto& secret : walk.secrets) walk.refer(SpecRelation::secret, secret);
    if (!walk.selectors.empty()) {
      for (std::size_t i = 0; i < placements.size(); ++i) {
        // The first selector that selects the placement settles it; the break goes on to the next
        // placement.
        for (const auto* selector : walk.selectors) {
          if (selects_placement(*selector, placements[i], placement_labels[i])) {
            walk.refer(SpecRelation::placement, placements[i].placement);
            break;
          }
        }
      }
    }
    for (const auto& [relation, kind, name] : walk.pending) {
      std::optional<std::string> target;
      // The lookup goes by kind and name, so equal names of different kinds do not mix.
      if (const auto* found = td::spec::find_spec_object(tree, kind, name)) {
        target = (*found)->path;
        // The entry under the target describes the referring file. It must be made before the line
        // that moves target away.
        used_by[*target].insert(
            Ref{relation, file->object.kind, file->object.metadata.name, file->path});
      }
      uses[file->path].insert(Ref{relation, kind, name, std::move(target)});
    }
  }

  // A path gets an entry only when a reference was inserted for it, so a file without references
  // is absent from the map and has no empty list.
  SpecReferenceIndex index;
  for (const auto& [path, refs] : uses) index.uses.emplace(path, to_records(refs));
  for (const auto& [path, refs] : used_by) index.used_by.emplace(path, to_records(refs));
  return index;
}

}  // namespace td::api::mgmt::spec
