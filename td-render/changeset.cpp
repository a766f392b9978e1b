/*
 * Turns a rendered artifact into findings, deduplicated across a validation run, and traces an
 * option of an instance back to the spec file that set it. check_changed_artifact lints first,
 * then runs either the catalog check or the missing-catalog warning; the sets in
 * ArtifactCheckState carry over between calls, so the first artifact with a given cause supplies
 * the reported hash. The catalog check receives a locator built on locate_instance_option, which
 * finds the instance's provenance by address, picks the contribution behind the option and builds
 * its key path as that file would write it.
 */
#include "td-render/changeset.hpp"

#include <fmt/format.h>

#include "td-core/text.hpp"
#include "td-core/encoding.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/unicode.hpp"
#include "td-spec/parse.hpp"

namespace td::render {

namespace {

// Decimal digits after at most one "+", no more than 2^64 - 1.
bool is_list_index(std::string_view segment) {
  if (!segment.empty() && segment.front() == '+') segment.remove_prefix(1);
  if (segment.empty()) return false;
  std::uint64_t value = 0;
  for (char c : segment) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, since unsigned arithmetic would wrap silently. At value
    // 1844674407370955161 the digit 5 gives a limit of 1844674407370955161 and passes, reaching
    // 2^64 - 1; the digit 6 lowers the limit by one and is refused.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

// Needs a segment that is_list_index accepted: front() requires a non-empty string, and neither
// digits nor overflow are checked again.
std::uint64_t index_value(std::string_view segment) {
  if (segment.front() == '+') segment.remove_prefix(1);
  std::uint64_t value = 0;
  for (char c : segment) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  return value;
}

// ASCII ranges only, so the bytes of a UTF-8 letter fail and the segment ends up quoted, as an
// empty one does.
bool is_bare(std::string_view segment) {
  if (segment.empty()) return false;
  for (char c : segment) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string quote_segment(std::string_view segment) { return core::debug_quote(segment); }

// Tries the exact address, then keys with one extra part after the first dot: "inputs.main" fits
// "inputs.file.main". Null means no key or several fit; instance_key may have been written even
// then, so use it only with a non-null result.
const spec::ProvenanceMap* find_instance(const InstanceSources& sources, std::string_view address,
                                         std::string* instance_key) {
  if (auto it = sources.find(address); it != sources.end()) {
    *instance_key = it->first;
    return &it->second;
  }
  const std::size_t dot = address.find('.');
  if (dot == std::string_view::npos) return nullptr;
  const std::string head = std::string(address.substr(0, dot)) + ".";
  const std::string tail = "." + std::string(address.substr(dot + 1));
  const spec::ProvenanceMap* found = nullptr;
  // The map is sorted, so keys that share the head stand together and the scan can stop at the
  // first one without it.
  for (auto it = sources.lower_bound(head); it != sources.end() && it->first.starts_with(head);
       ++it) {
    const std::string& key = it->first;
    // Demands at least one character between head and tail, so the two cannot overlap in a short
    // key and the subtraction below cannot wrap.
    if (key.size() < head.size() + tail.size() + 1 || !key.ends_with(tail)) continue;
    const std::string_view middle =
        std::string_view(key).substr(head.size(), key.size() - head.size() - tail.size());
    if (middle.empty() || middle.find('.') != std::string_view::npos) continue;
    if (found != nullptr) return nullptr;  // ambiguous
    found = &it->second;
    *instance_key = key;
  }
  return found;
}

// The contribution that set the option at `segments`.
const spec::ProvenanceEntry* option_source(const spec::ProvenanceMap& provenance,
                                           std::span<const std::string> segments) {
  const std::vector<spec::ProvenanceEntry>* entries = nullptr;
  std::size_t matched = 0;
  // Longest lead first, so the most specific recorded path wins. For {"files", "2"} a record of
  // {"files"} matches at n = 1, leaving segment 1 as a possible list index.
  for (std::size_t n = segments.size(); n >= 1 && entries == nullptr; --n) {
    const spec::OptionPath lead(segments.begin(),
                                segments.begin() + static_cast<std::ptrdiff_t>(n));
    if (auto it = provenance.find(lead); it != provenance.end()) {
      entries = &it->second;
      matched = n;
    }
  }
  if (entries == nullptr) {
    const spec::OptionPath whole(segments.begin(), segments.end());
    // No lead is recorded, so the first path below the requested one is taken. With empty segments
    // any path qualifies, which yields the map's first option.
    for (auto it = provenance.lower_bound(whole); it != provenance.end(); ++it) {
      if (it->first.size() < whole.size() ||
          !std::equal(whole.begin(), whole.end(), it->first.begin()))
        break;
      entries = &it->second;
      matched = whole.size();
      break;
    }
  }
  if (entries == nullptr || entries->empty()) return nullptr;
  // For the whole option, or a key inside it that is no list index, the last contribution answers.
  if (matched >= segments.size() || !is_list_index(segments[matched])) return &entries->back();
  // Which contribution gave the list item at that index: appends continue
  // the count, a replacement starts it again.
  const std::uint64_t index = index_value(segments[matched]);
  struct Range {
    const spec::ProvenanceEntry* entry;
    std::uint64_t start, end;
  };
  // Half-open index ranges. [1, 2] with [3] and then [4, 5] appended gives 0-2, 2-3 and 3-5, so
  // index 2 belongs to the second. A missing or non-array value gets an empty range that no index
  // falls in.
  std::vector<Range> live;
  std::uint64_t count = 0;
  for (const auto& entry : *entries) {
    const std::uint64_t items =
        entry.value && entry.value->is_array() ? entry.value->get_array().size() : 0;
    if (!entry.append) {
      live.clear();
      count = 0;
    }
    live.push_back({&entry, count, count + items});
    count += items;
  }
  for (const auto& range : live)
    if (index >= range.start && index < range.end) return range.entry;
  // An index beyond the counted items still names a contribution, the last one.
  return &entries->back();
}

}  // namespace

std::string join_key_path(std::span<const std::string> segments) {
  std::string out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string& segment = segments[i];
    // The first segment has nothing to index into, so {"0", "a"} becomes 0.a.
    if (i > 0 && is_list_index(segment)) {
      out += "[" + segment + "]";
      continue;
    }
    if (i > 0) out += '.';
    out += is_bare(segment) ? segment : quote_segment(segment);
  }
  return out;
}

std::optional<OptionLocation> locate_instance_option(const spec::SpecTree& spec,
                                                     const InstanceSources* sources,
                                                     std::string_view address,
                                                     std::span<const std::string> segments) {
  // No segments: the options as a whole, placed at the instance's first
  // option.
  if (sources == nullptr) return std::nullopt;
  std::string instance_key;
  const spec::ProvenanceMap* provenance = find_instance(*sources, address, &instance_key);
  if (provenance == nullptr) return std::nullopt;
  const spec::ProvenanceEntry* source = option_source(*provenance, segments);
  if (source == nullptr || !source->origin) return std::nullopt;
  const spec::Origin& origin = *source->origin;

  std::vector<std::string> path;
  // "Layer/base" gives "Layer"; without a slash, find returns npos and the whole text is taken.
  const std::string_view kind = std::string_view(origin.object).substr(0, origin.object.find('/'));
  // The Layer path uses the full instance key, even when the address was the short form. For other
  // kinds the path is just the segments.
  if (kind == "Route") {
    path = {"spec", "output", "options"};
  } else if (kind == "Layer") {
    path = {"spec", "instances", instance_key, "options"};
  }
  path.insert(path.end(), segments.begin(), segments.end());

  OptionLocation location;
  location.file = origin.file;
  location.path = join_key_path(path);
  // When the tree lacks the file, the location still carries file and path, without a line.
  if (auto file = spec.objects.find(origin.file); file != spec.objects.end() && file->second) {
    auto found = spec::locate_key_path_line(file->second->canonical, path);
    if (found && found->found >= segments.size()) {
      location.line_found = true;
      location.line = found->line;
    }
  }
  return location;
}

void check_changed_artifact(ArtifactCheckState& state, std::size_t index,
                            const CatalogSchemaSet* catalog, const RendererTable& table) {
  const ChangedArtifact& artifact = state.artifacts.at(index);
  const auto kind = core::enum_from_text<core::AgentKind>(artifact.kind);
  // A kind text that names no known agent kind ends the check without a finding.
  if (!kind) return;
  const std::string hash = core::hex_encode(artifact.hash);
  const std::string_view content = artifact.content ? std::string_view(*artifact.content) : "";

  // Replaces any hash the finding already carries. Callers build the key before moving the finding
  // in, because the move may empty its code and message.
  const auto add = [&](core::Diagnostic d, std::string key) {
    d.artifact_hash = hash;
    if (state.seen_keys.insert(std::move(key)).second) state.diagnostics.push_back(std::move(d));
  };

  if (const auto* renderer = table.find(*kind)) {
    for (auto& d : renderer->lint_artifact(content)) {
      // The version is left out, so the same lint text under two versions is reported once; the
      // catalog key below includes it and reports per version.
      std::string key = d.code + "|" + d.message;
      add(std::move(d), std::move(key));
    }
  }

  if (catalog != nullptr) {
    const InstanceSources* sources = nullptr;
    if (auto it = state.instance_sources.find(artifact.hash); it != state.instance_sources.end())
      sources = it->second.get();
    // Takes the place of an absent tree. It must outlive the reference and the locator that
    // captures it, hence a named local.
    const spec::SpecTree empty;
    const spec::SpecTree& spec = state.spec != nullptr ? *state.spec : empty;
    const OptionLocator locator = [&](std::string_view address,
                                      const std::vector<std::string>& key_path) {
      return locate_instance_option(spec, sources, address, key_path);
    };
    for (auto& d : check_artifact_against_catalog(*catalog, content, locator, table)) {
      std::string key = d.code + "|" + d.message + "|" + artifact.agent_version;
      add(std::move(d), std::move(key));
    }
    return;
  }

  if (*kind == core::AgentKind::taldrin_agent) return;
  // The insertion fails for a kind and version already reported. The finding is pushed directly
  // rather than through add, so no artifact hash is set on it.
  if (!state.missing_catalogs.emplace(artifact.kind, artifact.agent_version).second) return;
  core::Diagnostic d;
  d.severity = core::Severity::warning;
  d.level = core::Level::schema;
  d.code = "catalog.missing";
  d.message = fmt::format("no catalog bundle for {} {}: schema checks skipped", artifact.kind,
                          artifact.agent_version);
  d.agent_kind = std::string(core::enum_text(*kind));
  d.agent_version = artifact.agent_version;
  state.diagnostics.push_back(std::move(d));
}

std::optional<std::pair<core::Selector, core::Labels>> placement_selector_and_labels(
    const spec::SpecObject& object) {
  const auto* placement = std::get_if<spec::Placement>(&object.spec);
  if (placement == nullptr) return std::nullopt;
  return std::pair{placement->among,
                   core::Labels(placement->label.begin(), placement->label.end())};
}

}  // namespace td::render
