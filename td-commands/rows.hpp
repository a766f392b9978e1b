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

// "(all hosts)" for a selector without requirements, its compact JSON for
// one with requirements, the value cell for anything else.
std::string describe_selector_cell(const boost::json::value& value);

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
// TEST, ENTRY, OWNER, PATH: one row per selected test and its entry.
std::vector<TableRow> suite_test_rows(
    const std::vector<std::pair<boost::json::value, std::string>>& tests);
// The versions of the bundles of one agent kind, in listing order.
std::vector<std::string> catalog_bundle_versions(const boost::json::value& listing,
                                                 core::AgentKind kind);

// True when there are no path arguments, or one is empty, equals the path
// or names a directory above it.
bool path_is_selected(std::string_view path, const std::vector<std::string>& arguments);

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
