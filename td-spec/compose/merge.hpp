#pragma once
// Folding the ordered definitions of one component instance (from layers,
// routes, attachments and template uses) into the instance an agent runs,
// with a record of which contribution set or appended every option value.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-spec/objects/layer.hpp"

namespace td::spec {

// The template use that generated a contribution inside a layer.
struct TemplateUse {
  std::string use;
  std::string template_name;
  std::string template_file;
  std::vector<std::string> target_sets;  // "name@vN", ascending

  friend bool operator==(const TemplateUse&, const TemplateUse&) = default;
};

// Where one contribution comes from.
struct Origin {
  std::string object;  // "Layer/web01", "Route/main", "Attachment/metrics"
  std::string file;
  std::optional<TemplateUse> template_use;
  std::optional<std::int64_t> precedence;  // absent for routes and attachments

  friend bool operator==(const Origin&, const Origin&) = default;
};

// Origins are shared by every entry a contribution records, so a large
// merge copies a pointer per value, not the strings.
using OriginRef = std::shared_ptr<const Origin>;

// One instance definition as a layer file gives it.
using InstanceDefinition = LayerInstance;

struct ProvenanceEntry {
  OriginRef origin;
  std::optional<boost::json::value> value;  // absent for a removal
  bool append = false;
};

// Option path to its entries, in recording order. Paths compare segment by
// segment, each by its bytes; a prefix sorts first.
using ProvenanceMap = std::map<OptionPath, std::vector<ProvenanceEntry>>;

struct MergedInstance {
  boost::json::object options;
  std::vector<OriginRef> origins;  // contributions applied since the last removal
  std::optional<std::string> raw;
  std::optional<std::string> notes;
  ProvenanceMap provenance;
};

struct Contribution {
  OriginRef origin;
  const InstanceDefinition* definition = nullptr;  // borrowed for the call
};

// Later contributions win. Nothing when the last removal left no
// definition after it.
std::optional<MergedInstance> merge_instance_contributions(
    const std::vector<Contribution>& contributions);

// Merges `source` into `target` in place. `path` is the option path of
// `target` (callers pass it empty; it is restored before returning).
void merge_option_tables(boost::json::object& target, const boost::json::object& source,
                         OptionPath& path, const std::set<OptionPath>& merge_paths,
                         const OriginRef& origin, ProvenanceMap& provenance);

// Records a value set whole at its leaves (a non-empty, non-atomic table is
// recorded under each of its keys, never at its own path).
void record_leaf_provenance(const boost::json::value& value, OptionPath& path,
                            const OriginRef& origin, ProvenanceMap& provenance);

// A table that is replaced whole, never merged key by key: it holds
// `secretRef`, or it is exactly { ref = "<text>" }, { literal = ... } or
// { attachment = true }.
bool is_atomic_table(const boost::json::object& table);

// The display text of an option path: segments of ASCII letters, digits,
// "-" and "_" bare, others in double quotes with escapes, joined by ".".
// parse_option_path reads it back to the same segments.
std::string format_option_path(const OptionPath& path);

}  // namespace td::spec
