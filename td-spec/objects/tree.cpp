/*
 * Builds the lookup index of a spec tree and answers lookups from it. A lookup goes from kind and
 * name through the index to a path, and from the path to the file handle; the settings functions
 * then copy one section out. The index must be rebuilt after the objects change, or lookups miss
 * new files.
 */
#include "td-spec/objects/tree.hpp"

namespace td::spec {
namespace {

// Falls back to a default record at each step: no such object, a spec that is no Settings, or a
// section of another type.
template <class Section>
Section find_settings(const SpecTree& tree, std::string_view name) {
  const auto* file = find_spec_object_body(tree, core::SpecKind::Settings, name);
  if (file == nullptr) return Section{};
  const auto* settings = std::get_if<SettingsSpec>(&file->object.spec);
  if (settings == nullptr) return Section{};
  const auto* section = std::get_if<Section>(settings);
  return section != nullptr ? *section : Section{};
}

}  // namespace

void rebuild_spec_object_index(SpecTree& tree) {
  tree.index.clear();
  tree.duplicates.clear();
  for (const auto& [path, file] : tree.objects) {
    // A path may hold an empty handle; it is neither indexed nor counted as a duplicate.
    if (!file) continue;
    SpecObjectKey key{file->object.kind, file->object.metadata.name};
    // An existing entry is left alone, so it->second is still the first path: files a, b and c
    // with one key give (a, b) and (a, c).
    auto [it, inserted] = tree.index.try_emplace(std::move(key), path);
    if (!inserted) tree.duplicates.emplace_back(it->second, path);
  }
}

const std::shared_ptr<const SpecObjectFile>* find_spec_object(const SpecTree& tree,
                                                              core::SpecKind kind,
                                                              std::string_view name) {
  if (tree.index.empty()) return nullptr;
  // The view key avoids building a string for each lookup.
  auto entry = tree.index.find(SpecObjectKeyView{kind, name});
  if (entry == tree.index.end()) return nullptr;
  auto object = tree.objects.find(entry->second);
  if (object == tree.objects.end()) return nullptr;
  return &object->second;
}

const SpecObjectFile* find_spec_object_body(const SpecTree& tree, core::SpecKind kind,
                                            std::string_view name) {
  const auto* handle = find_spec_object(tree, kind, name);
  return handle != nullptr ? handle->get() : nullptr;
}

AlloySettings find_alloy_settings(const SpecTree& tree) {
  return find_settings<AlloySettings>(tree, "alloy");
}
VectorSettings find_vector_settings(const SpecTree& tree) {
  return find_settings<VectorSettings>(tree, "vector");
}
ElasticSettings find_elastic_agent_settings(const SpecTree& tree) {
  return find_settings<ElasticSettings>(tree, "elastic-agent");
}
LogstashSettings find_logstash_settings(const SpecTree& tree) {
  return find_settings<LogstashSettings>(tree, "logstash");
}
TelegrafSettings find_telegraf_settings(const SpecTree& tree) {
  return find_settings<TelegrafSettings>(tree, "telegraf");
}
TestSettings find_test_settings(const SpecTree& tree) {
  return find_settings<TestSettings>(tree, "tests");
}
UsageSettings find_usage_settings(const SpecTree& tree) {
  return find_settings<UsageSettings>(tree, "usage");
}

}  // namespace td::spec
