/*
 * Turns the text of an artifact into nodes and edges in two passes over its component blocks. The
 * first pass gathers the ids, so that the second can resolve a reference to a block that stands
 * later in the text. The name of the referenced export then decides which way the edge points.
 */
#include "td-alloy/topology.hpp"

#include <set>
#include <utility>

#include "td-alloy-syntax/parse.hpp"
#include "td-alloy/render.hpp"
#include "td-core/unicode.hpp"

namespace td::alloy {

td::Result<PipelineTopology, std::string> alloy_artifact_topology(std::string_view artifact) {
  if (!core::is_valid_utf8(artifact)) return std::unexpected(std::string("artifact is not UTF-8"));
  auto doc = parse_alloy_document(artifact);
  if (!doc) return std::unexpected("artifact does not parse: " + doc.error().display());

  const auto blocks = alloy_component_blocks(*doc);
  std::set<std::string, std::less<>> ids;
  for (const AlloyBlock* b : blocks) ids.insert(b->full_name());

  PipelineTopology out;
  std::set<std::pair<std::string, std::string>> seen;
  for (const AlloyBlock* b : blocks) {
    const std::string id = b->full_name();
    PipelineComponent c;
    c.id = id;
    c.section = b->name.front();
    c.component_type = b->joined_name();
    c.managed = b->label->starts_with(kAlloyOwnPrefix);
    if (!c.managed) c.instance_key = id;
    out.components.push_back(std::move(c));

    for (const AlloyReference& ref : b->references()) {
      // Keeps size() - 1 below from wrapping round on an empty reference; two segments cannot hold
      // an id of two and an export.
      if (ref.size() <= 2) continue;
      std::string prefix;
      // The longest id wins, and n ends as the index of the export:
      // prometheus.remote_write.default.receiver matches at n = 3, so ref[3] is receiver and the
      // edge runs from this block to that one.
      std::size_t n = ref.size() - 1;
      for (; n >= 2; --n) {
        std::string candidate = ref[0];
        for (std::size_t i = 1; i < n; ++i) candidate += "." + ref[i];
        if (ids.contains(candidate)) {
          prefix = std::move(candidate);
          break;
        }
      }
      if (prefix.empty() || prefix == id) continue;
      const std::string& exported = ref[n];
      const bool downstream = exported == "input" || exported == "receiver";
      std::pair<std::string, std::string> edge =
          downstream ? std::pair{id, prefix} : std::pair{prefix, id};
      if (!seen.insert(edge).second) continue;
      out.edges.push_back(PipelineEdge{edge.first, edge.second, std::nullopt});
    }
  }
  return out;
}

}  // namespace td::alloy
