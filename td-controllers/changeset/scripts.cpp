#include "td-controllers/changeset/scripts.hpp"

#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "td-runner/check/spec_scripts.hpp"
#include "td-spec/js_module/link.hpp"
#include "td-store/agents.hpp"
#include "td-store/artifacts.hpp"
#include "td-vector/instances.hpp"

namespace td::controllers::changeset {

namespace {

constexpr std::string_view SCRIPT_KEY_PATH = "spec.script";

core::Diagnostic script_finding(std::string code, std::string message, const std::string& file) {
  core::Diagnostic d =
      new_validation_problem(core::Level::schema, std::move(code), std::move(message));
  d.file = file;
  d.path = std::string(SCRIPT_KEY_PATH);
  return d;
}

}  // namespace

core::Diagnostic new_validation_problem(core::Level level, std::string code, std::string message) {
  core::Diagnostic d;
  d.level = level;
  d.severity = core::Severity::error;
  d.code = std::move(code);
  d.message = std::move(message);
  return d;
}

void check_change_scripts(ChangeCheck& check, const spec::SpecTree& base) {
  if (!check.proposed) return;
  const spec::SpecTree& proposed = *check.proposed;
  std::set<std::string, std::less<>> changed_modules;
  std::set<std::string, std::less<>> checked_tests;
  for (const auto& [path, entry] : check.changed_objects) {
    if (!entry) {
      auto before = base.objects.find(path);
      if (before != base.objects.end() && before->second->object.kind == core::SpecKind::TestModule)
        changed_modules.insert(before->second->object.metadata.name);
      continue;
    }
    const spec::SpecObject& object = (*entry)->object;
    if (const auto* module = std::get_if<spec::TestModule>(&object.spec)) {
      changed_modules.insert(object.metadata.name);
      for (auto& text : runner::check_test_module_script(proposed, object.metadata.name, path, *module))
        check.diagnostics.push_back(script_finding("test_module.script", std::move(text), path));
    } else if (const auto* test = std::get_if<spec::Test>(&object.spec)) {
      checked_tests.insert(path);
      for (auto& finding : runner::check_test_module(proposed, *test))
        check.diagnostics.push_back(
            script_finding(std::move(finding.code), std::move(finding.message), path));
    }
  }
  if (changed_modules.empty()) return;

  for (const auto& [path, file] : proposed.objects) {
    const auto* test = std::get_if<spec::Test>(&file->object.spec);
    if (test == nullptr || checked_tests.contains(path)) continue;
    bool affected = false;
    if (auto linked = spec::link_test_script(proposed, *test)) {
      for (const auto& name : linked->module_names)
        if (changed_modules.contains(name)) affected = true;
    } else {
      affected = spec::test_script_uses_modules(*test);
    }
    if (!affected) continue;
    for (auto& finding : runner::check_test_module(proposed, *test))
      check.diagnostics.push_back(
          script_finding(std::move(finding.code), std::move(finding.message), path));
  }
}

namespace {

struct CollectedAttachment {
  std::string file;
  std::string name;
  std::string pipeline;
  std::string input;
};

struct VectorAgent {
  store::Bytes desired;
  std::optional<store::Bytes> applied;
};

}  // namespace

store::StoreResult<void> check_change_attachments(store::Tx& tx, const core::Uuid& tenant,
                                                  ChangeCheck& check, const spec::SpecTree& base) {
  if (!check.proposed) return {};
  std::vector<CollectedAttachment> collected;
  for (const auto& [path, file] : check.proposed->objects) {
    const auto* attachment = std::get_if<spec::Attachment>(&file->object.spec);
    if (attachment == nullptr || !attachment->enabled) continue;
    const auto* before =
        spec::find_spec_object_body(base, core::SpecKind::Attachment, file->object.metadata.name);
    const auto* old = before ? std::get_if<spec::Attachment>(&before->object.spec) : nullptr;
    if (old != nullptr && old->enabled && old->pipeline == attachment->pipeline &&
        old->input == attachment->input)
      continue;
    collected.push_back(
        {path, file->object.metadata.name, attachment->pipeline, attachment->input});
  }
  if (collected.empty()) return {};

  auto agents = store::list_agent_instances(tx, tenant);
  if (!agents) return std::unexpected(std::move(agents.error()));
  std::vector<VectorAgent> vector_agents;
  // Decompressed once per check; a hash without a row is looked up again.
  std::map<store::Bytes, std::string> configs;
  const auto load = [&](const store::Bytes& hash) -> store::StoreResult<void> {
    if (configs.contains(hash)) return {};
    auto artifact = store::fetch_artifact(tx, tenant, hash);
    if (!artifact) return std::unexpected(std::move(artifact.error()));
    if (*artifact)
      configs.emplace(hash, std::string((*artifact)->content.begin(), (*artifact)->content.end()));
    return {};
  };
  for (const auto& agent : *agents) {
    if (agent.kind != core::AgentKind::vector || !agent.desired_artifact) continue;
    vector_agents.push_back({*agent.desired_artifact, agent.applied_artifact});
    if (auto loaded = load(*agent.desired_artifact); !loaded) return loaded;
    if (agent.applied_artifact)
      if (auto loaded = load(*agent.applied_artifact); !loaded) return loaded;
  }

  for (const auto& attachment : collected) {
    const auto receives = [&](const store::Bytes& hash) {
      auto config = configs.find(hash);
      return config != configs.end() &&
             vector::artifact_has_input_tags(config->second, attachment.pipeline, attachment.input);
    };
    std::size_t receivers = 0;
    std::size_t not_running = 0;
    for (const auto& agent : vector_agents) {
      if (!receives(agent.desired)) continue;
      ++receivers;
      if (!agent.applied || !receives(*agent.applied)) ++not_running;
    }
    std::string message;
    if (receivers == 0) {
      message = fmt::format(
          "attachment {}: no Vector agent receives input {} of pipeline {} yet; merge and roll "
          "out the pipeline first",
          attachment.name, attachment.input, attachment.pipeline);
    } else if (not_running > 0) {
      message = fmt::format(
          "attachment {}: {} of {} Vector agents that receive input {} of pipeline {} do not run "
          "it yet",
          attachment.name, not_running, receivers, attachment.input, attachment.pipeline);
    } else {
      continue;
    }
    core::Diagnostic d =
        new_validation_problem(core::Level::schema, "attachment.receiver_not_applied", message);
    d.file = attachment.file;
    d.path = "spec.enabled";
    check.diagnostics.push_back(std::move(d));
  }
  return {};
}

}  // namespace td::controllers::changeset
