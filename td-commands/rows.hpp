#pragma once
// Table rows of listings whose cells are composed from several members of
// a record, and small extractions from API answers. None of them fails: a
// missing or mistyped member gives "-" (or what the cell says).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "td-commands/output.hpp"
#include "td-core/types/agent_kind.hpp"

namespace td::commands {

// The pin table's TARGET cell of a selector: "(all hosts)" for one without
// requirements, its compact JSON for one with requirements, the value cell
// for anything that is no selector (a text shows as that text).
std::string format_pin_selector_cell(const boost::json::value& value);

// ID, REVISION, TARGET, AGENTS, ACTIVE, FROM, UNTIL, REASON.
TableRow pin_row(const boost::json::value& pin);
// ROLLOUT, AGENT KIND, STATE, REVISIONS, STAGE, CREATED.
TableRow rollout_row(const boost::json::value& rollout);
// CHANGE SET, STATE, APPROVED, VALIDATED, AUTHOR, BASE, TITLE.
TableRow change_set_row(const boost::json::value& change_set);
// One cell per group-by key, then the count.
TableRow summary_group_row(const boost::json::value& group, const std::vector<std::string>& keys);
// HOST, KIND, HEALTH, VALUE, COMPONENT.
TableRow pipeline_value_row(const boost::json::value& record);
// "{output_id}={sent_events_total}".
std::string output_pair_text(const boost::json::value& output);
// OPTION, TYPE, REQUIRED, DEFAULT, DESCRIPTION for each member of the
// schema's "properties", in document order.
std::vector<TableRow> plugin_option_rows(const boost::json::value& schema);
// The versions of the bundles of one agent kind, in listing order.
std::vector<std::string> catalog_bundle_versions(const boost::json::value& listing,
                                                 core::AgentKind kind);

// A changed file of a working copy: its path and its new text (none when
// the file was deleted).
struct ChangedFile {
  std::string path;
  std::optional<std::string> text;

  friend bool operator==(const ChangedFile&, const ChangedFile&) = default;
};
// The files the path arguments select, each text in its canonical form when
// it reads as a spec file, so that formatting alone shows no difference.
std::vector<ChangedFile> select_diff_files(const std::vector<ChangedFile>& files,
                                           const std::vector<std::string>& arguments);

}  // namespace td::commands
