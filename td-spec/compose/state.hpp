#pragma once
// The working state of one composition call, shared by its phases. Not a
// public interface: only the compose module's sources include it.

#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "td-spec/compose/effective.hpp"

namespace td::spec::compose_detail {

struct LayerRef {
  const SpecObjectFile* file = nullptr;
  const LayerSpec* spec = nullptr;

  const std::string& name() const { return file->object.metadata.name; }
  const std::string& path() const { return file->path; }
  std::int64_t precedence() const { return spec->precedence; }
};

struct UseRegistration {
  const LayerRef* layer = nullptr;
  const Use* use = nullptr;
};

struct ComposeState {
  const SpecTree& tree;
  const ComposeContext& context;
  EffectiveConfig config;
  std::vector<core::Diagnostic> diagnostics;

  std::vector<LayerRef> layers;  // applicable, in application order
  // Component key to its contributions, in the order added.
  std::map<std::string, std::vector<Contribution>, std::less<>> contributions;
  // Definitions made here (route and attachment outputs, generated
  // components); a deque so that contributions may point into it.
  std::deque<InstanceDefinition> owned_definitions;
  std::map<std::string_view, UseRegistration> uses;                  // by use name
  std::map<std::string, std::string, std::less<>> generated_owners;  // component key to use name
  std::vector<AppliedAttachment> attachments_found;

  ComposeState(const SpecTree& t, const ComposeContext& c) : tree(t), context(c) {}

  // The labels that tags and template parameters read.
  const core::Labels& effective_labels() const {
    return context.host_labels ? *context.host_labels : context.labels;
  }

  void add_contribution(std::string_view key, OriginRef origin,
                        const InstanceDefinition* definition) {
    auto it = contributions.find(key);
    if (it == contributions.end())
      it = contributions.emplace(std::string(key), std::vector<Contribution>{}).first;
    it->second.push_back(Contribution{std::move(origin), definition});
  }

  core::Diagnostic& report(core::Level level, std::string code, std::string message,
                           const std::string* file) {
    core::Diagnostic d;
    d.level = level;
    d.severity = core::Severity::error;
    d.code = std::move(code);
    d.message = std::move(message);
    if (file != nullptr) d.file = *file;
    diagnostics.push_back(std::move(d));
    return diagnostics.back();
  }
};

// Every Secret the table names: the table itself when it holds a text
// `secretRef`, else its values searched.
inline void collect_object_secret_refs(const boost::json::object& table,
                                       std::set<std::string, std::less<>>& names) {
  if (const auto* ref = table.if_contains("secretRef"); ref != nullptr && ref->is_string()) {
    names.emplace(ref->get_string());
    return;
  }
  for (const auto& member : table) collect_secret_refs(member.value(), names);
}

// Phases held in their own sources.
void attach_routes(ComposeState& state);          // layer routes and their outputs
void attach_attachments(ComposeState& state);     // telegraf and alloy only
void expand_uses(ComposeState& state);            // template uses, in use-name order
void check_elastic_outputs(ComposeState& state);  // elastic-agent only, after the merge
void check_attachment_contract(ComposeState& state);

}  // namespace td::spec::compose_detail
