#pragma once
// The spec object envelope (apiVersion, kind, metadata, spec) and the small
// reading helpers that every spec reader shares.
//
// Spec readers stop at the first error and return it as one line of text,
// carried in td::Error::message. Record errors become "{path}: {message}"
// with the path written as keys joined by "." and list positions as "[i]"
// (stages[0].windows[1].days), or the message alone at the root.

#include <span>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "td-core/record.hpp"
#include "td-core/result.hpp"
#include "td-core/selector.hpp"
#include "td-core/types.hpp"

namespace td::spec {

// `name`, `owner`, optional `description`, `labels` sorted by key.
struct Metadata {
  std::string name;
  std::string owner;
  std::optional<std::string> description;
  core::Labels labels;

  static constexpr auto describe() {
    using core::field;
    return core::record<Metadata>("Metadata", {.strict = true, .omit_absent = true},
                                  field("name", &Metadata::name), field("owner", &Metadata::owner),
                                  field("description", &Metadata::description),
                                  field("labels", &Metadata::labels).defaulted().omit_empty());
  }
  friend bool operator==(const Metadata&, const Metadata&) = default;
};

// The one-line form of a record reading error: "{path}: {message}", or the
// message alone when the error lies at the root.
std::string record_error_line(const core::ReadError& error);

// Reads one record (or any record field type) from a value of the spec value
// tree with error-path tracking.
template <class T>
Result<T> read_record_with_path(const boost::json::value& value) {
  auto read = core::from_json<T>(value);
  if (!read) return fail(record_error_line(read.error()));
  return std::move(*read);
}

// The value must be a table ("expected a table") whose keys are all in
// `allowed` ("unknown field {key}" for the first other key).
Result<const boost::json::object*> check_allowed_keys(const boost::json::value& value,
                                                      std::span<const std::string_view> allowed);

// `agentKind` of a table: present and a text ("missing agentKind"), a known
// kind, and never taldrin-agent.
Result<core::AgentKind> read_agent_kind_key(const boost::json::object& table);

}  // namespace td::spec
