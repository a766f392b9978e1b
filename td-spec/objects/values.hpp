#pragma once
// Small value forms and checks shared by spec records and their users:
// test file contents and secret parameters, parameter values (checked, or
// taken from a host label), agent versions, time-zone and cookie names,
// label references, the label keys a layer's use draws on, a route's output
// plugin, the tests of a suite, approval reference patterns, evidence modes
// and the reference text of an object.
//
// Checks return an error text for the validators to report; predicates
// return false or none. Nothing here keeps state.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/result.hpp"
#include "td-core/semver.hpp"
#include "td-core/types/spec_kind.hpp"
#include "td-spec/objects/layer.hpp"
#include "td-spec/objects/parameters.hpp"
#include "td-spec/objects/route.hpp"
#include "td-spec/objects/selection.hpp"
#include "td-spec/objects/suite.hpp"
#include "td-spec/objects/template.hpp"
#include "td-spec/objects/test.hpp"

namespace td::spec {

// ---------------------------------------------------------------------------
// Test file contents: { text = "…" } or { base64 = "…" }.

using FileContent = TestFile;

// The content's bytes. Base64 text loses its spaces, tabs, line feeds, form
// feeds and carriage returns, then decodes strictly (standard alphabet,
// padding required); a failure gives "base64 does not decode: " and the
// decoder's reason with its offset in the text without white space.
Result<std::string> file_content_bytes(const FileContent& content);

// 1 to 128 characters; no control characters and none of / \ : * ? " < > |;
// no "." or space at either end; an extension ("orders.csv"). The first
// rule broken gives the error.
Result<void> check_file_name(std::string_view name);

// ---------------------------------------------------------------------------
// Secret parameters of a test: { secretRef = "<Secret>" } or { required = true }.

using SecretParam = TestSecret;

// ---------------------------------------------------------------------------
// Parameter values.

// The value against the parameter's type and allowed values; a list's
// elements must also be strings, numbers or booleans.
Result<void> check_param_value(const Param& param, const boost::json::value& value);

// A host label's text (trimmed of white space) as a value of the
// parameter's type: an integer, a floating-point number, true or false, a
// JSON array ("[…]") or comma-separated texts for a list, the text itself
// for strings and durations. Tables and secrets never come from labels.
Result<boost::json::value> param_value_from_label(const Param& param, std::string_view label_text);

// ---------------------------------------------------------------------------
// Agent versions.

// Versions as agents report them: "v1.2" is 1.2.0, "8.1-rc2" is 8.1.0-rc2.
using core::parse_lenient_version;

// Whether an agent of this version text falls under a layer's
// agentVersions; an agent whose version does not read never does.
bool agent_versions_match(const core::VersionReq& agent_versions, std::string_view agent_version);
bool agent_versions_match(const AgentVersionRange& agent_versions, std::string_view agent_version);

// ---------------------------------------------------------------------------
// Names and references.

// A zone the time-zone database knows ("UTC", "Europe/Berlin"). Empty
// names, names beginning with "/" and names holding ".." are refused
// before the database is asked.
bool is_time_zone_name(std::string_view name);

// Non-empty, and only visible ASCII other than the HTTP separators.
bool is_cookie_name(std::string_view name);

// The label key of a value { label = "<key>" } (the table's only member);
// a view into `value`.
std::optional<std::string_view> label_ref_key(const boost::json::value& value);

// The label keys the `with` values of a use refer to, in order, repeats
// kept: label references, and the label references in the `where` of a
// targets clause. Views into `use`.
std::vector<std::string_view> use_label_keys(const Use& use);

// The `plugin` text of the route's output table; a view into `route`.
std::optional<std::string_view> route_output_plugin(const RouteSpec& route);

// The tests a suite selects (by its star patterns, or by its testSelector
// over their labels), in byte order, each once.
std::vector<std::string> suite_test_names(std::span<const TestEntry> tests, const Suite& suite);

// The first instance (in name order) whose for-each clause names a tag:
// the clause's parameter, the tag and the instance. Views into `spec`.
struct ForEachTag {
  std::string_view param;
  std::string_view tag;
  std::string_view instance_name;
  const TemplateInstance* instance = nullptr;
};
std::optional<ForEachTag> template_for_each_tag(const TemplateSpec& spec);

// Whether a change set's external reference satisfies an approval policy:
// never without a reference; always without a pattern; otherwise the
// pattern must match the whole reference (a pattern that does not compile
// matches nothing). Patterns use RE2 syntax and run in linear time.
bool external_ref_matches(std::optional<std::string_view> pattern,
                          std::optional<std::string_view> reference);

// A run's request may raise a test's evidence mode, never lower it, and
// never turn evidence on for a test whose mode is "off".
EvidenceMode effective_evidence_mode(EvidenceMode base, std::optional<EvidenceMode> requested);

// Every "-" replaced by "_", as names become Alloy labels.
std::string dashes_to_underscores(std::string_view text);

// "Secret/db_password": the kind's text, "/" and the object's name.
std::string spec_object_ref_text(core::SpecKind kind, std::string_view name);
template <class Object>
requires requires(const Object& o) {
  o.kind;
  o.metadata.name;
}
std::string spec_object_ref_text(const Object& object) {
  return spec_object_ref_text(object.kind, object.metadata.name);
}

}  // namespace td::spec
