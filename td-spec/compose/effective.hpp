#pragma once
// The effective configuration of one agent: the layers that select it,
// merged by precedence with the routes they attach, the attachment that
// sends its metrics to a published pipeline input and the components its
// template uses generate, with the provenance of every value.
//
// Composition runs for every agent in reconcile, impact, previews and
// rollouts: it is a pure function of the tree and the context, safe to run
// concurrently over one shared tree, and it borrows the tree's values
// wherever it can instead of copying them.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "td-core/diagnostic.hpp"
#include "td-core/result.hpp"
#include "td-core/selector.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-spec/compose/merge.hpp"
#include "td-spec/objects/template_params.hpp"
#include "td-spec/objects/tree.hpp"

namespace td::spec {

// The current versions of the target sets: the number of each set's
// version and its targets. Kept as two maps so that template expansion
// reads the members in place.
struct TargetSetVersions {
  std::map<std::string, std::uint64_t, std::less<>> numbers;
  TargetSetMembers members;

  void set(std::string name, std::uint64_t number, std::vector<Target> targets) {
    numbers.insert_or_assign(name, number);
    members.insert_or_assign(std::move(name), std::move(targets));
  }
};

// What composition needs to know of the agent.
struct ComposeContext {
  core::Labels labels;
  std::optional<std::string> agent_version;
  // Used instead of `labels` for tags from labels and template parameters
  // from labels; selectors always match `labels`.
  std::optional<core::Labels> host_labels;
  std::optional<TargetSetVersions> target_set_versions;
  core::AgentKind agent_kind = core::AgentKind::telegraf;
};

struct AppliedLayer {
  std::string name;
  std::string file;
  std::int64_t precedence = 0;

  friend bool operator==(const AppliedLayer&, const AppliedLayer&) = default;
};

struct UpgradeTarget {
  std::string value;
  std::string layer;
  std::string file;
  std::int64_t precedence = 0;

  friend bool operator==(const UpgradeTarget&, const UpgradeTarget&) = default;
};

struct AppliedAttachment {
  std::string name;
  std::string file;
  std::string pipeline;
  std::string input;

  friend bool operator==(const AppliedAttachment&, const AppliedAttachment&) = default;
};

struct AppliedRoute {
  std::string name;
  std::string file;
  std::string owner;
  boost::json::object output;

  friend bool operator==(const AppliedRoute&, const AppliedRoute&) = default;
};

struct AppliedUse {
  std::string template_name;
  std::string template_file;
  std::string layer;
  std::string file;
  std::vector<std::string> target_sets;  // "name@vN", ascending

  friend bool operator==(const AppliedUse&, const AppliedUse&) = default;
};

struct EffectiveConfig {
  std::vector<AppliedLayer> layers;  // in application order
  // A tag keeps the place of its first setting and the value of its last.
  boost::json::object tags;
  std::optional<UpgradeTarget> upgrade_to;
  std::optional<AppliedAttachment> attachment;
  std::map<std::string, MergedInstance, std::less<>> instances;  // by component key
  std::map<std::string, std::vector<ProvenanceEntry>, std::less<>>
      tag_provenance;  // per tag, in setting order
  std::map<std::string, AppliedRoute, std::less<>> routes;
  std::set<std::string, std::less<>> secrets;  // every Secret a secretRef names
  std::map<std::string, AppliedUse, std::less<>> uses;
};

using ComposeResult = td::Result<EffectiveConfig, std::vector<core::Diagnostic>>;

// The configuration, or every problem found (all phases run to the end).
ComposeResult compose_effective_config(const SpecTree& tree, const ComposeContext& context);

// Equality of spec values as tag settings compare them: numbers only within
// their kind (non-negative integers, negative integers, floats; NaN equals
// nothing), objects entry by entry in order.
bool spec_values_equal(const boost::json::value& a, const boost::json::value& b);

}  // namespace td::spec
