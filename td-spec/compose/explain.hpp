#pragma once
// Why a composed value is what it is: every contribution to a tag or to an
// option of a component instance, highest precedence first, next to the
// value that holds; and the plain-text form the explain command prints.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/result.hpp"
#include "td-spec/compose/effective.hpp"

namespace td::spec {

// One contribution as the user sees it.
struct ExplainStep {
  std::optional<std::int64_t> precedence;  // absent for routes and attachments
  std::string label;                       // "layer:web01", "template:nginx(web)@layer:web01"
  std::string file;
  std::vector<std::string> target_sets;
  // Present together when a template use generated the contribution.
  std::optional<std::string> template_name;
  std::optional<std::string> template_file;
  std::optional<std::string> use;
  std::optional<std::string> directive;     // "append"
  std::optional<boost::json::value> value;  // absent for a removal

  friend bool operator==(const ExplainStep&, const ExplainStep&) = default;
};

struct ExplainedKey {
  std::string key;
  std::vector<ExplainStep> steps;           // highest precedence first
  std::optional<boost::json::value> value;  // what holds now; absent after a removal

  friend bool operator==(const ExplainedKey&, const ExplainedKey&) = default;
};

// `key` is "tags", "tags.<name>", a component key, or a component key
// followed by ".options" and an option path. Failures are texts for the
// user: "tag \"x\" is not set", "no instance matches \"k\"",
// "\"k\": expected <instance>.options.<path>", "\"k\" is not set", or the
// option path's own parse error.
Result<std::vector<ExplainedKey>> explain_effective_key(const EffectiveConfig& config,
                                                        std::string_view key);

ExplainStep explain_step_from_provenance(const ProvenanceEntry& entry);

// The object in lower case with its first "/" as ":", inside
// "template:{template}({use})@…" when a template use generated it.
std::string origin_label(const Origin& origin);

// One "key = value" line per explained key, each followed by one line per
// step; no headings, no blank lines.
std::string render_explanation_text(const std::vector<ExplainedKey>& keys);

}  // namespace td::spec
