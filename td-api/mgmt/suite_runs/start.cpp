/*
 * Starts a suite run from a request: it checks the fields, reads the spec tree the run is to use,
 * picks tests and hooks, expands them into cases, finds runners for each case and stores the run.
 * A Selection carries the tree and overlaid files through the steps, and the lists of planned
 * cases, resolved parameters and rows are matched by index. Reads and writes share one tenant
 * transaction, so the run is committed together with its audit entry. A repeated idempotency key
 * is answered from the stored run when the request's hash matches.
 */
#include "td-api/mgmt/suite_runs/start.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/audit.hpp"
#include "td-api/common/host_filter.hpp"
#include "td-api/common/spec_tree.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/mgmt/suite_runs/eligibility.hpp"
#include "td-api/mgmt/suite_runs/handlers.hpp"
#include "td-api/mgmt/suite_runs/plan.hpp"
#include "td-core/duration.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/hash.hpp"
#include "td-core/json_write.hpp"
#include "td-core/unicode.hpp"
#include "td-runner/check/answers.hpp"
#include "td-runner/check/spec_scripts.hpp"
#include "td-spec/file/read.hpp"
#include "td-spec/file/run_params.hpp"
#include "td-spec/file/validate.hpp"
#include "td-spec/js_module/link.hpp"
#include "td-spec/objects/secret.hpp"
#include "td-spec/objects/selection.hpp"
#include "td-spec/objects/suite_runs.hpp"
#include "td-spec/objects/values.hpp"
#include "td-store/agents_list.hpp"
#include "td-store/spec.hpp"
#include "td-store/spec_change_sets.hpp"
#include "td-store/spec_overlay.hpp"
#include "td-store/suite_runs.hpp"

namespace td::api::mgmt::suite_runs {

namespace json = boost::json;
using common::HandlerAnswer;
using core::Diagnostic;

namespace {

// Checked twice: on the entries of a request, then on the test names they select, because one
// pattern can match many tests. The refusal texts spell out 500, so a change here must change them
// too.
constexpr std::size_t MAX_TESTS = 500;
constexpr std::size_t MAX_CASES = 500;
// Caps both reads of agents, the candidates and the quarantined ones.
constexpr std::int64_t MAX_AGENT_ROWS = 10000;
// Used when the request names no queue_timeout; it lies within the 1 to 3600 seconds accepted from
// a request.
constexpr std::int32_t DEFAULT_QUEUE_TIMEOUT_S = 600;

// Leaves file, path and line unset; callers that know the place fill them in afterwards.
Diagnostic own_diagnostic(std::string_view code, std::string message) {
  Diagnostic d;
  d.level = core::Level::spec;
  d.severity = core::Severity::error;
  d.code = std::string(code);
  d.message = std::move(message);
  return d;
}

// 422 with its own diagnostic.
ApiError suite_run_error(std::string_view code, std::string message) {
  // The message is copied into the diagnostic before it is moved into the error, so both carry the
  // same text.
  auto d = own_diagnostic(code, message);
  return make_validation_error_with_detail(code, std::move(message), {std::move(d)});
}
ApiError suite_run_invalid(std::string message) {
  return suite_run_error("suite_run.invalid", std::move(message));
}

// The error takes the code of the first diagnostic, so the caller's order decides which code the
// client sees. An empty list falls back to suite_run.invalid.
ApiError params_validation_error(std::vector<Diagnostic> diagnostics, std::string detail) {
  const std::string code =
      diagnostics.empty() ? std::string("suite_run.invalid") : diagnostics.front().code;
  return make_validation_error_with_detail(code, std::move(detail), std::move(diagnostics));
}

std::size_t char_count(std::string_view text) { return core::count_code_points(text); }

// Gives an explicit null for an absent text, so keys stay present in the request text and in the
// audit details.
json::value opt(const std::optional<std::string>& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += sep;
    out += i;
  }
  return out;
}

}  // namespace

// The text that is hashed to tell a true repeat of an idempotency key from a different request.
// Each top-level field is written even when absent, in a fixed order, so adding, renaming or
// reordering one changes the hash of an otherwise equal request, and a repeat of a run stored
// before the change would be answered as a conflict.
std::string start_request_text(const api::StartBody& body) {
  json::object o;
  o["suite"] = opt(body.suite);
  if (body.tests) {
    json::array tests;
    for (const auto& t : *body.tests) tests.emplace_back(t);
    o["tests"] = std::move(tests);
  } else {
    o["tests"] = nullptr;
  }
  if (body.source) {
    json::object source;
    std::visit(
        [&](const auto& s) {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, api::ChangeSetSource>) {
            source["change_set"] = s.change_set;
          } else if constexpr (std::is_same_v<S, api::FilesSource>) {
            json::array files;
            // Files keep the request's order here, so the same files sent in another order hash
            // differently, although read_source sorts them by path.
            for (const auto& f : s.files) {
              json::object file;
              file["path"] = f.path;
              file["content"] = f.content;
              files.push_back(std::move(file));
            }
            source["files"] = std::move(files);
          } else {
            // A source without a revision gives {"revision": null}, which differs from a null
            // source, though both run on the head revision.
            source["revision"] = s.revision ? json::value(*s.revision) : json::value(nullptr);
          }
        },
        *body.source);
    o["source"] = std::move(source);
  } else {
    o["source"] = nullptr;
  }
  o["runner"] = opt(body.runner);
  o["ref"] = opt(body.ref);
  o["idempotency_key"] = opt(body.idempotency_key);
  o["queue_timeout"] = opt(body.queue_timeout);
  o["environment"] = opt(body.environment);
  o["params"] = body.params ? json::value(*body.params) : json::value(nullptr);
  o["retries"] = body.retries ? json::value(*body.retries) : json::value(nullptr);
  o["max_parallel"] = body.max_parallel ? json::value(*body.max_parallel) : json::value(nullptr);
  o["fail_fast"] = body.fail_fast ? json::value(*body.fail_fast) : json::value(nullptr);
  o["evidence"] =
      body.evidence ? json::value(core::enum_text(*body.evidence)) : json::value(nullptr);
  return core::to_json_text(o);
}

// Checks what can be judged without the database and returns the queue timeout in whole seconds.
// It runs before the transaction is opened, and later steps rely on its limits: retries is at most
// 2 and max_parallel is not 0.
td::Result<std::int32_t, ApiError> check_start_fields(const api::StartBody& body) {
  if (body.ref && char_count(*body.ref) > 256)
    return std::unexpected(suite_run_invalid("ref has at most 256 characters"));
  if (body.idempotency_key) {
    const std::size_t n = char_count(*body.idempotency_key);
    if (n == 0 || n > 255)
      return std::unexpected(suite_run_invalid("idempotency_key has 1 to 255 characters"));
  }
  if (body.tests && body.tests->size() > MAX_TESTS)
    return std::unexpected(suite_run_error("suite_run.too_many", "at most 500 tests"));
  if (body.retries && *body.retries > 2)
    return std::unexpected(suite_run_invalid("retries is 0 to 2"));
  if (body.max_parallel && *body.max_parallel == 0)
    return std::unexpected(suite_run_invalid("max_parallel is at least 1"));
  std::int32_t queue_timeout = DEFAULT_QUEUE_TIMEOUT_S;
  if (body.queue_timeout) {
    auto parsed = core::parse_duration(*body.queue_timeout);
    // Exactly one hour passes but one hour and a nanosecond does not, hence the separate test of
    // nanos at 3600. Below that a fraction is accepted and then dropped: 90 seconds and 500 ms
    // gives a timeout of 90.
    const bool fits = parsed && parsed->seconds >= 1 &&
                      (parsed->seconds < 3600 || (parsed->seconds == 3600 && parsed->nanos == 0));
    if (!fits)
      return std::unexpected(suite_run_error(
          "suite_run.queue_timeout",
          fmt::format("queue_timeout {} is not a duration of 1s to 1h", *body.queue_timeout)));
    queue_timeout = static_cast<std::int32_t>(parsed->seconds);
  }
  if (body.source)
    if (const auto* files = std::get_if<api::FilesSource>(&*body.source)) {
      // Two entries with the same path are not refused here; read_source keeps the later one.
      if (files->files.empty() || files->files.size() > 100)
        return std::unexpected(suite_run_invalid("files has 1 to 100 files"));
      for (const auto& f : files->files)
        if (!spec::is_valid_spec_path(f.path))
          return std::unexpected(suite_run_invalid(fmt::format("{} is not a spec file path", f.path)));
    }
  return queue_timeout;
}

namespace {

// Everything the start works out before it writes.
struct Selection {
  // The revision the tree is loaded at: the head, the revision named in the request, or the base
  // revision of the change set.
  std::int64_t revision = 0;
  // One of "revision", "change_set" or "files". Any value but "revision" makes the run count as
  // unreviewed when runners are chosen.
  std::string source_kind = "revision";
  std::optional<core::Uuid> change_set_id;
  std::vector<store::OverlayContentEntry> overlay;  // by path
  // Parse errors of the overlaid files, without warnings. They are kept rather than returned at
  // once, so that start_suite_run can report them together with the tree's other errors.
  std::vector<Diagnostic> overlay_errors;
  spec::SpecTree tree;
};

// Works out the revision and the overlaid files from the source, then loads the tree and lays the
// files over it. No source, or one without a revision, means the head revision. A tenant without a
// head is refused even when the request names a revision.
td::Result<Selection, ApiError> read_source(store::Tx& tx, const core::Uuid& tenant,
                                            const api::StartBody& body) {
  Selection s;
  auto head = db(store::select_head_revision_id(tx, tenant));
  if (!head) return std::unexpected(std::move(head.error()));
  if (!*head)
    return std::unexpected(suite_run_error("suite_run.revision", "the tenant has no spec revision"));
  s.revision = **head;
  if (body.source) {
    if (const auto* r = std::get_if<api::RevisionSource>(&*body.source); r && r->revision) {
      auto exists = db(store::spec_revision_exists(tx, tenant, *r->revision));
      if (!exists) return std::unexpected(std::move(exists.error()));
      if (!*exists)
        return std::unexpected(suite_run_error(
            "suite_run.revision", fmt::format("revision {} does not exist", *r->revision)));
      s.revision = *r->revision;
    } else if (const auto* c = std::get_if<api::ChangeSetSource>(&*body.source)) {
      std::optional<store::ChangeSetRecord> row;
      if (auto id = core::Uuid::parse(c->change_set)) {
        auto found = db(store::select_change_set(tx, tenant, *id));
        if (!found) return std::unexpected(std::move(found.error()));
        row = std::move(*found);
      } else {
        // What is not a UUID is read as a change set number, with or without the prefix: "CS-42"
        // and "42" both give 42. An empty, signed, overflowing or partly numeric text leaves row
        // unset and gets the same not-found answer as an unknown number.
        std::string_view text = c->change_set;
        while (text.starts_with("CS-")) text.remove_prefix(3);
        std::int64_t number = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
        if (!text.empty() && ec == std::errc{} && end == text.data() + text.size() &&
            text.front() != '-' && text.front() != '+') {
          auto found = db(store::select_change_set_by_number(tx, tenant, number));
          if (!found) return std::unexpected(std::move(found.error()));
          row = std::move(*found);
        }
      }
      if (!row) return std::unexpected(make_not_found_error("change set"));
      s.source_kind = "change_set";
      s.change_set_id = row->id;
      // A change set is laid over the revision it was based on, not over the current head, while
      // files sent in the request go on top of the head.
      s.revision = row->base_revision_id;
      auto files = db(store::select_change_set_file_contents(tx, tenant, row->id));
      if (!files) return std::unexpected(std::move(files.error()));
      s.overlay = std::move(*files);
    } else if (const auto* f = std::get_if<api::FilesSource>(&*body.source)) {
      s.source_kind = "files";
      // The map keeps one entry per path, so with a duplicate path the last content wins.
      std::map<std::string, std::string> by_path;
      for (const auto& file : f->files) by_path[file.path] = file.content;
      for (auto& [path, content] : by_path) s.overlay.push_back({path, std::move(content)});
    }
  }
  std::sort(s.overlay.begin(), s.overlay.end(),
            [](const auto& a, const auto& b) { return a.path < b.path; });
  auto tree = common::load_spec_tree_at(tx, tenant, s.revision);
  if (!tree) return std::unexpected(convert_store_error_to_api_error(tree.error()));
  s.tree = std::move(*tree);
  // This parse only gathers errors; its parsed result is not kept. An entry without content has no
  // text to parse and is skipped, yet it still goes to apply_spec_overlay and is later frozen with
  // a null hash.
  for (const auto& entry : s.overlay) {
    if (!entry.content) continue;
    auto parsed = spec::parse_spec_file(entry.path, *entry.content);
    if (parsed) continue;
    for (auto& d : parsed.error())
      if (d.severity == core::Severity::error) s.overlay_errors.push_back(std::move(d));
  }
  if (!s.overlay.empty()) common::apply_spec_overlay(s.tree, s.overlay);
  return s;
}

ApiError overlay_invalid(const Selection& s) {
  return make_validation_error_with_detail("suite_run.invalid", "the overlaid files do not validate",
                                           s.overlay_errors);
}

// suite and suite_file are set together for a run of a suite, and both stay null for a run of
// listed tests. They come from the tree that was searched, so that tree must outlive them.
struct RunTests {
  const spec::Suite* suite = nullptr;
  const spec::SpecObjectFile* suite_file = nullptr;
  std::vector<std::string> names;
};

// Turns the request into test names, from a suite or from the listed patterns. An entry that
// matches nothing refuses the whole run, and all such entries are reported together.
td::Result<RunTests, ApiError> select_run_tests(const spec::SpecTree& tree,
                                                const std::map<std::string, TreeTest>& tests,
                                                const api::StartBody& body) {
  const bool has_suite = body.suite.has_value();
  const bool has_tests = body.tests.has_value() && !body.tests->empty();
  // Equal flags mean both were given or neither. The second test catches a suite sent along with
  // an empty tests list, where has_tests is false and the flags alone would let it through.
  if (has_suite == has_tests || (body.tests && body.tests->empty()))
    return std::unexpected(suite_run_invalid("a suite run names either suite or tests"));
  RunTests out;
  auto no_match = [](std::vector<Diagnostic> d) {
    return make_validation_error_with_detail("suite_run.unknown_test", "an entry matches no test",
                                             std::move(d));
  };
  if (has_suite) {
    const auto* file = spec::find_spec_object_body(tree, core::SpecKind::Suite, *body.suite);
    const auto* suite = file ? std::get_if<spec::Suite>(&file->object.spec) : nullptr;
    if (suite == nullptr)
      return std::unexpected(suite_run_error("suite_run.unknown_suite",
                                             fmt::format("suite {} does not exist", *body.suite)));
    std::vector<Diagnostic> missing;
    for (const auto& entry : suite->tests) {
      const bool any = std::any_of(tests.begin(), tests.end(), [&](const auto& t) {
        return spec::match_star_pattern(entry, t.first);
      });
      if (!any)
        missing.push_back(own_diagnostic("suite_run.unknown_test",
                                         fmt::format("{} matches no test", entry)));
    }
    if (!missing.empty()) return std::unexpected(no_match(std::move(missing)));
    std::vector<spec::TestEntry> entries;
    for (const auto& [name, t] : tests) entries.push_back({name, &t.file->object.metadata.labels});
    out.names = spec::suite_run_test_names(*suite, entries);
    // Matching every entry is not enough: a suite without entries has nothing to report as
    // missing, so an empty result needs its own refusal.
    if (out.names.empty())
      return std::unexpected(suite_run_error(
          "suite_run.unknown_test", fmt::format("suite {} matches no test", *body.suite)));
    if (out.names.size() > MAX_TESTS)
      return std::unexpected(suite_run_error(
          "suite_run.too_many",
          fmt::format("a suite run has at most 500 tests, not {}", out.names.size())));
    out.suite = suite;
    out.suite_file = file;
    return out;
  }
  std::vector<Diagnostic> missing;
  // Names come out in the order of the request's entries, and in name order within one entry, with
  // later duplicates dropped. With tests a1, b1 and b2, the entries "b*", "a1", "b1" give b1, b2,
  // a1.
  std::set<std::string> seen;
  for (const auto& entry : *body.tests) {
    bool any = false;
    for (const auto& [name, t] : tests) {
      if (!spec::match_star_pattern(entry, name)) continue;
      any = true;
      if (seen.insert(name).second) out.names.push_back(name);
    }
    if (!any)
      missing.push_back(
          own_diagnostic("suite_run.unknown_test", fmt::format("{} matches no test", entry)));
  }
  if (!missing.empty()) return std::unexpected(no_match(std::move(missing)));
  if (out.names.size() > MAX_TESTS)
    return std::unexpected(suite_run_error(
        "suite_run.too_many",
        fmt::format("a suite run has at most 500 tests, not {}", out.names.size())));
  return out;
}

// A null result without an error means the suite names no such hook; a hook that is named but
// missing is an error. The lookup is by exact name, without patterns, and the pointer returned
// leads into the tests map.
td::Result<const TreeTest*, ApiError> find_hook_test(const std::map<std::string, TreeTest>& tests,
                                                     std::string_view phase,
                                                     const std::optional<std::string>& name) {
  if (!name) return nullptr;
  auto found = tests.find(*name);
  if (found == tests.end())
    return std::unexpected(suite_run_error("suite_run.unknown_test",
                                           fmt::format("{} test {} does not exist", phase, *name)));
  return &found->second;
}

// Checks each request parameter against the tests that will run and returns the accepted values,
// or a diagnostic for every refused one. A string is parsed by the override rules, while any other
// JSON value must fit the declaration as it stands.
td::Result<json::object, std::vector<Diagnostic>> check_request_params(
    const std::vector<const spec::Test*>& declaring, const json::object& params) {
  json::object out;
  std::vector<Diagnostic> refused;
  for (const auto& entry : params) {
    const std::string name(entry.key());
    // Only a starting value, since the result type needs one; each branch below replaces it.
    td::Result<json::value, spec::RunParamError> value =
        std::unexpected(spec::RunParamError(spec::run_param_error::NotDeclared{}));
    if (entry.value().is_string()) {
      value = spec::parse_run_param_override(declaring, name, entry.value().get_string());
    } else {
      auto declaration = spec::find_run_param_declaration(declaring, name);
      if (!declaration) {
        value = std::unexpected(std::move(declaration.error()));
      } else if (auto fit = spec::check_param_value(**declaration, entry.value()); !fit) {
        value = std::unexpected(spec::RunParamError(spec::run_param_error::Invalid{
            fmt::format("parameter {}: {}", name, fit.error().message)}));
      } else {
        value = entry.value();
      }
    }
    if (value) {
      out[name] = std::move(*value);
      continue;
    }
    // An undeclared name and a parameter only an environment may set have their own codes; other
    // failures count as a type error. The path names the entry, so a parameter called "speed" is
    // reported at "params.speed".
    std::string_view code = "suite_run.param_type";
    if (std::holds_alternative<spec::run_param_error::NotDeclared>(value.error()))
      code = "suite_run.unknown_param";
    else if (std::holds_alternative<spec::run_param_error::EnvironmentOnly>(value.error()))
      code = "suite_run.param_not_settable";
    auto d = own_diagnostic(code, spec::run_param_error_message(value.error(), name));
    d.path = "params." + name;
    refused.push_back(std::move(d));
  }
  if (!refused.empty()) return std::unexpected(std::move(refused));
  return out;
}

// The runners that would be candidates but for their quarantine: read only
// when a case found no runner, to say when quarantine is why.
td::Result<std::vector<RunnerCandidate>, ApiError> load_quarantined(store::Tx& tx,
                                                                    auth::TenantAuth& auth) {
  store::AgentQuery query;
  query.where("h.tenant_id = {}", auth.tenant_id());
  query.where("a.facts->'paired_by' IS NULL OR a.facts->>'paired_by' = {}",
              auth.principal.id().to_string());
  query.where(
      "a.kind = 'taldrin-agent' AND a.approved_at IS NOT NULL AND a.quarantined_at IS NOT NULL\n"
      "  AND a.last_seen_at > now() - interval '24 hours'");
  auto rows = db(store::list_agent_page_default_sort(tx, query, MAX_AGENT_ROWS));
  if (!rows) return std::unexpected(std::move(rows.error()));
  // may_explore is not worked out here, because these rows serve only to explain a refusal and are
  // never offered to select_eligible_runners.
  std::vector<RunnerCandidate> out;
  for (auto& row : *rows) {
    RunnerCandidate c;
    c.labels = labels_from_json(row.host_labels);
    c.host_name = std::move(row.host_name);
    c.agent = std::move(row.agent);
    out.push_back(std::move(c));
  }
  return out;
}

// The runners of a start request, loaded once. Whether the caller may
// explore each is asked of those same rows by id: a second read with the
// runner conditions again could see a liveness write land between the two
// and blame the caller's rights for a runner that was only just seen.
td::Result<std::vector<RunnerCandidate>, ApiError> load_candidates(store::Tx& tx,
                                                                    auth::TenantAuth& auth) {
  const std::string me = auth.principal.id().to_string();
  store::AgentQuery query;
  query.where("h.tenant_id = {}", auth.tenant_id());
  query.where("a.facts->'paired_by' IS NULL OR a.facts->>'paired_by' = {}", me);
  query.where(
      "a.kind = 'taldrin-agent' AND a.approved_at IS NOT NULL AND a.quarantined_at IS NULL\n"
      "  AND a.last_seen_at > now() - interval '24 hours'");
  auto rows = db(store::list_agent_page_default_sort(tx, query, MAX_AGENT_ROWS));
  if (!rows) return std::unexpected(std::move(rows.error()));

  // The query lets through agents without paired_by and those paired by the caller. Only the
  // former need the host_explore check; the caller's own pairing is enough for the rest.
  std::vector<core::Uuid> unpaired;
  for (const auto& row : *rows) {
    const auto* facts = row.agent.facts.if_object();
    if (facts == nullptr || !facts->contains("paired_by")) unpaired.push_back(row.agent.id);
  }
  std::set<core::Uuid> may_explore;
  if (!unpaired.empty()) {
    auto explore =
        common::start_host_query_filter<store::AgentRowsTag>(auth, auth::Action::host_explore);
    // The ids narrow the caller's host_explore filter to the rows already read, so their number is
    // a sufficient limit for the page.
    explore.where("a.id = ANY({})", unpaired);
    auto explore_rows = db(store::list_agent_page_default_sort(
        tx, explore, static_cast<std::int64_t>(unpaired.size())));
    if (!explore_rows) return std::unexpected(std::move(explore_rows.error()));
    for (const auto& row : *explore_rows) may_explore.insert(row.agent.id);
  }

  std::vector<RunnerCandidate> out;
  for (auto& row : *rows) {
    RunnerCandidate c;
    c.labels = labels_from_json(row.host_labels);
    c.host_name = std::move(row.host_name);
    // paired points into row.agent, and its id is needed here too, so may_explore has to be worked
    // out before the agent is moved into the candidate.
    boost::system::error_code ec;
    const auto* paired = row.agent.facts.find_pointer("/paired_by", ec);
    c.may_explore = (paired && paired->is_string() && paired->get_string() == me) ||
                    may_explore.contains(row.agent.id);
    c.agent = std::move(row.agent);
    out.push_back(std::move(c));
  }
  return out;
}

// The Secrets of the reviewed head that case secrets may not use on an
// untrusted desktop: missing, or without allowInUnreviewed.
std::vector<std::string> secrets_without_unreviewed(const spec::SpecTree& head,
                                                    const std::map<std::string, std::string>& secrets) {
  // The set drops duplicates and sorts: two aliases for the same Secret give one name.
  std::set<std::string> names;
  for (const auto& [alias, secret] : secrets) {
    const auto* file = spec::find_spec_object_body(head, core::SpecKind::Secret, secret);
    const auto* object = file ? std::get_if<spec::Secret>(&file->object.spec) : nullptr;
    if (object == nullptr || !object->allow_in_unreviewed) names.insert(secret);
  }
  return {names.begin(), names.end()};
}

// Answers a request whose key already has a run: the stored run with status 200 when the hashes
// are equal, otherwise a 409 conflict. The transaction is ended first in both cases;
// answer_suite_run works from auth and does not get it.
HandlerAnswer repeat_or_conflict(auth::TenantAuth& auth, store::Tx tx,
                                 const store::SuiteRunRecord& found, const store::Bytes& hash) {
  if (auto done = db(tx.commit()); !done) return std::unexpected(std::move(done.error()));
  if (found.request_hash != hash)
    return std::unexpected(make_api_error(
        409, "suite_run.idempotency_conflict",
        "the idempotency_key started another suite run with a different request"));
  return answer_suite_run(auth, found.id, 200);
}

}  // namespace

HandlerAnswer start_suite_run(auth::TenantAuth& auth, const api::StartBody& body) {
  auto queue_timeout = check_start_fields(body);
  if (!queue_timeout) return std::unexpected(std::move(queue_timeout.error()));
  // The hash covers the request as sent, before suite defaults or the head revision are applied,
  // so a later repeat still matches after the spec has changed.
  const auto digest = core::sha256(start_request_text(body));
  const store::Bytes hash(digest.begin(), digest.end());

  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  const core::Uuid& tenant = auth.tenant_id();
  // Looked up before the source is read, so a repeat gets its run back even if the suite has since
  // changed or its runners are gone.
  if (body.idempotency_key) {
    auto found = db(store::find_suite_run_by_idempotency_key(*tx, tenant, *body.idempotency_key));
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) return repeat_or_conflict(auth, std::move(*tx), **found, hash);
  }

  auto selection = read_source(*tx, tenant, body);
  if (!selection) return std::unexpected(std::move(selection.error()));
  Selection& s = *selection;
  // Hooks, kept tests and planned cases hold pointers to entries of this map, so it must stay in
  // place and unchanged until the rows are built.
  const auto tests = tree_tests(s.tree);

  // Tests and hooks.
  auto run_tests = select_run_tests(s.tree, tests, body);
  if (!run_tests) {
    // A test in an overlaid file that did not parse may look unknown. When there are parse errors
    // they are returned in place of the selection's error, as they are the likelier cause.
    if (!s.overlay.empty() && !s.overlay_errors.empty()) return std::unexpected(overlay_invalid(s));
    return std::unexpected(std::move(run_tests.error()));
  }
  const spec::Suite* suite = run_tests->suite;
  const TreeTest* setup = nullptr;
  const TreeTest* teardown = nullptr;
  if (suite) {
    auto found_setup = find_hook_test(tests, "setup", suite->setup);
    if (!found_setup) return std::unexpected(std::move(found_setup.error()));
    setup = *found_setup;
    auto found_teardown = find_hook_test(tests, "teardown", suite->teardown);
    if (!found_teardown) return std::unexpected(std::move(found_teardown.error()));
    teardown = *found_teardown;
  }
  // The request's environment takes precedence over the suite's; without either the run has none.
  std::optional<std::string> environment_name =
      body.environment ? body.environment : (suite ? suite->environment : std::nullopt);

  const spec::Environment* environment = nullptr;
  const spec::SpecObjectFile* environment_file = nullptr;
  if (environment_name) {
    // A missing Environment is not refused yet. If its overlaid file failed to parse, the overlay
    // check below reports that first, and "does not exist" is left for a name that is still
    // unresolved afterwards.
    environment_file =
        spec::find_spec_object_body(s.tree, core::SpecKind::Environment, *environment_name);
    environment =
        environment_file ? std::get_if<spec::Environment>(&environment_file->object.spec) : nullptr;
  }

  // The overlaid files: what reading them found, then the tree's rules on
  // the files the run touches.
  if (!s.overlay.empty()) {
    // The whole tree is validated, but only errors in these paths count, so a fault in an
    // unrelated file does not block the run. Overlaid files are included even when no selected
    // test uses them. Diagnostics that name no file are dropped.
    std::set<std::string, std::less<>> affected;
    for (const auto& entry : s.overlay) affected.insert(entry.path);
    std::vector<const TreeTest*> touched;
    for (const auto& name : run_tests->names) touched.push_back(&tests.at(name));
    if (setup) touched.push_back(setup);
    if (teardown) touched.push_back(teardown);
    for (const auto* t : touched) {
      affected.insert(t->file->path);
      for (const auto& module : t->test->imports)
        if (const auto* found = spec::find_spec_object_body(s.tree, core::SpecKind::TestModule, module))
          affected.insert(found->path);
    }
    if (run_tests->suite_file) affected.insert(run_tests->suite_file->path);
    if (environment_file) affected.insert(environment_file->path);
    spec::TeamNames teams;
    for (const auto& team : auth.teams) teams.insert(team.slug);
    std::vector<Diagnostic> errors = s.overlay_errors;
    for (auto& d : spec::validate_spec_tree(s.tree, &teams))
      if (d.severity == core::Severity::error && d.file && affected.contains(*d.file))
        errors.push_back(std::move(d));
    const auto script_error = [&](std::string code, std::string message, const std::string& file) {
      Diagnostic d;
      d.level = core::Level::schema;
      d.severity = core::Severity::error;
      d.code = std::move(code);
      d.message = std::move(message);
      d.file = file;
      d.path = "spec.script";
      errors.push_back(std::move(d));
    };
    // Overlaid test modules are checked in their own right, also when no selected test imports
    // them. An overlaid path may have no object in the tree, and then there is nothing to check.
    for (const auto& entry : s.overlay) {
      const auto found = s.tree.objects.find(entry.path);
      if (found == s.tree.objects.end()) continue;
      const auto* module = std::get_if<spec::TestModule>(&found->second->object.spec);
      if (module == nullptr) continue;
      for (auto& text : runner::check_test_module_script(s.tree, found->second->object.metadata.name,
                                                         entry.path, *module))
        script_error("test_module.script", std::move(text), entry.path);
    }
    for (const auto* t : touched)
      for (auto& finding : runner::check_test_module(s.tree, *t->test))
        script_error(std::move(finding.code), std::move(finding.message), t->file->path);
    // Nothing is started on a pass whose checks are still to be made.
    if (runner::script_checks_pending()) return std::unexpected(make_overloaded_error());
    // The refusal lists everything found at once: parse errors first, then the tree's rules, then
    // the module scripts, then the scripts of the tests and hooks.
    if (!errors.empty())
      return std::unexpected(make_validation_error_with_detail(
          "suite_run.invalid", "the overlaid files do not validate", std::move(errors)));
  }

  // The Environment.
  if (environment_name) {
    if (environment == nullptr)
      return std::unexpected(suite_run_error(
          "suite_run.unknown_environment",
          fmt::format("environment {} does not exist", *environment_name)));
    // A hook that does not allow the environment refuses the whole run, whereas an ordinary test
    // is merely left out by the loop further down.
    for (auto [phase, hook] : {std::pair{"setup", setup}, std::pair{"teardown", teardown}}) {
      if (hook == nullptr || spec::test_allows_environment(*hook->test, *environment_name)) continue;
      return std::unexpected(suite_run_invalid(fmt::format(
          "{} test {} does not run with environment {} (its environments: {})", phase, hook->name,
          *environment_name, joined(hook->test->environments, ", "))));
    }
  }
  // Tests that do not allow the environment are left out with a reason, and the run goes on with
  // the others. For environment prod, with test a open to it and test b limited to staging, kept
  // holds a, and excluded records b with "its environments (staging) leave out environment prod".
  std::vector<const TreeTest*> kept;
  json::array excluded;
  std::vector<std::pair<std::string, std::string>> excluded_list;
  for (const auto& name : run_tests->names) {
    const TreeTest* t = &tests.at(name);
    if (environment_name && !spec::test_allows_environment(*t->test, *environment_name)) {
      json::object e;
      e["test"] = name;
      e["reason"] = fmt::format("its environments ({}) leave out environment {}",
                                joined(t->test->environments, ", "), *environment_name);
      excluded.push_back(std::move(e));
      continue;
    }
    kept.push_back(t);
  }
  // select_run_tests never returns an empty list, so kept can only be empty when an environment
  // excluded every test; environment_name is therefore set here.
  if (kept.empty())
    return std::unexpected(suite_run_error(
        "suite_run.no_tests",
        fmt::format("every test of the run leaves out environment {}", environment_name.value_or(""))));

  // The request's parameters.
  std::vector<const spec::Test*> declaring;
  // Only kept tests and the hooks count as declaring. A parameter declared solely by an excluded
  // test is refused as unknown.
  for (const auto* t : kept) declaring.push_back(t->test);
  if (setup) declaring.push_back(setup->test);
  if (teardown) declaring.push_back(teardown->test);
  json::object request_params;
  if (body.params) {
    auto checked = check_request_params(declaring, *body.params);
    if (!checked) {
      auto& d = checked.error();
      std::string detail = d.size() == 1 ? d.front().message
                                         : fmt::format("{} of the request's params are refused",
                                                       d.size());
      return std::unexpected(params_validation_error(std::move(d), std::move(detail)));
    }
    request_params = std::move(*checked);
  }

  // The cases, in queue order.
  std::vector<PlannedCase> planned;
  // The position in this list becomes the case's seq and also links resolved and cases to it, so
  // setup must go in first and teardown last, and nothing may be reordered later.
  if (setup) planned.push_back({"setup", setup, std::nullopt, {}, false});
  for (const auto* t : kept) {
    const bool quarantined = suite && spec::suite_quarantines_test(*suite, t->name);
    // With a matrix or listed cases, each variant of a test becomes a case of its own. Two tests
    // with three variants each, plus both hooks, make 8 planned cases. Quarantine is decided per
    // test and so applies to all its variants.
    if (suite && (!suite->matrix.empty() || !suite->cases.empty())) {
      for (auto& variant : spec::suite_test_runs(*t->test, suite->matrix, suite->matrix_exclude,
                                                 suite->cases, request_params))
        planned.push_back({"case", t, std::move(variant.variant), std::move(variant.params),
                           quarantined});
    } else {
      planned.push_back({"case", t, std::nullopt, {}, quarantined});
    }
  }
  if (teardown) planned.push_back({"teardown", teardown, std::nullopt, {}, false});
  // The limit counts the hooks too: 499 test cases with a setup and a teardown make 501 and are
  // refused.
  if (planned.size() > MAX_CASES)
    return std::unexpected(suite_run_error(
        "suite_run.too_many",
        fmt::format("a suite run has at most 500 cases, not {}", planned.size())));

  std::vector<spec::ResolvedTestRun> resolved;
  std::vector<Diagnostic> missing, other;
  for (const auto& c : planned) {
    // The variant's values overwrite the suite's parameters of the same name: suite values {n: 1,
    // lang: "en"} with the variant {n: 2} give {n: 2, lang: "en"}. Environment and request values
    // are handed over separately, so that resolve_test_run_params settles their precedence.
    json::object run_params = suite ? suite->params : json::object();
    for (const auto& v : c.variant_values) run_params[v.key()] = v.value();
    auto r = spec::resolve_test_run_params(*c.test->test, environment, run_params, request_params);
    if (r) {
      resolved.push_back(std::move(*r));
      continue;
    }
    // An empty placeholder keeps resolved in step with planned. It is never read, because any
    // failure ends the start after this loop.
    resolved.emplace_back();
    for (const auto& failure : r.error()) {
      // For example "param.missing" becomes suite_run.param_missing, while a code "param.x" would
      // become suite_run.x.
      std::string_view kind = failure.code;
      if (kind.starts_with("param.")) kind.remove_prefix(6);
      // A missing value or one of another type names the parameter in its
      // code; the other failures keep their kind.
      std::string code = kind == "missing" || kind == "type"
                             ? fmt::format("suite_run.param_{}", kind)
                             : fmt::format("suite_run.{}", kind);
      auto d = own_diagnostic(code, fmt::format("{}: {}", case_label(c), failure.message));
      d.file = c.test->file->path;
      (code == "suite_run.param_missing" ? missing : other).push_back(std::move(d));
    }
  }
  if (!missing.empty() || !other.empty()) {
    // Missing values go first because params_validation_error takes its code from the first entry:
    // one missing value among several type errors makes the whole answer suite_run.param_missing.
    std::vector<Diagnostic> all = std::move(missing);
    for (auto& d : other) all.push_back(std::move(d));
    // Counts distinct files, so three failing variants of one test add 1 to the number in the
    // message.
    std::set<std::string> files;
    for (const auto& d : all) files.insert(d.file.value_or(""));
    std::string what =
        environment_name ? fmt::format("environment {}", *environment_name) : "no environment";
    std::string detail = fmt::format(
        "{} of the tests do not resolve with {}: a value is missing, of another type or no "
        "http(s) start URL",
        files.size(), what);
    return std::unexpected(params_validation_error(std::move(all), std::move(detail)));
  }

  // Runners.
  auto head = common::load_head_spec_tree(*tx, tenant);
  // The head tree is loaded apart from the run's own tree, which may be an older revision or carry
  // overlaid files. Whether a Secret may be used without a trusted desktop is judged by the head.
  if (!head) return std::unexpected(convert_store_error_to_api_error(head.error()));
  auto candidates = load_candidates(*tx, auth);
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  // True for a change set or sent files. A plain revision counts as reviewed, even when it is not
  // the head.
  const bool unreviewed = s.source_kind != "revision";
  std::optional<std::string> runner_filter;
  // A runner name of only white space is treated as no filter.
  if (body.runner) {
    auto trimmed = core::trim_white_space(*body.runner);
    if (!trimmed.empty()) runner_filter = std::string(trimmed);
  }
  std::vector<store::NewSuiteCase> cases;
  std::vector<Diagnostic> no_runner;
  // The refusals that found no matching runner, with their needs, for the
  // quarantine's part in them.
  struct Unmatched {
    std::size_t diagnostic;
    std::size_t planned;
    CaseRunnerNeeds needs;
  };
  std::vector<Unmatched> unmatched;
  for (std::size_t i = 0; i < planned.size(); ++i) {
    const auto& c = planned[i];
    const auto& r = resolved[i];
    CaseRunnerNeeds needs;
    store::NewSuiteCase row;
    // Unreviewed content on a desktop needs an untrusted one. Reviewed content needs a trusted
    // desktop only if it uses Secrets that the head does not allow elsewhere, and the names go
    // along with the need. In other cases desktop_trust stays unset.
    if (c.test->test->desktop) {
      if (unreviewed) {
        needs.desktop_trust = store::DesktopTrust::untrusted;
      } else if (auto names = secrets_without_unreviewed(*head, r.secrets); !names.empty()) {
        needs.desktop_trust = store::DesktopTrust::trusted;
        needs.trusted_secrets = std::move(names);
      }
      if (r.desktop) needs.desktop_app = r.desktop->app;
    }
    // A suite's selector replaces the test's own, for hooks as well; the two are not merged. The
    // environment's selector is a further need, passed with the environment's name.
    if (suite && suite->selector) needs.selector = *suite->selector;
    else needs.selector = c.test->test->selector;
    if (environment && environment->selector)
      needs.environment = std::pair(*environment_name, *environment->selector);
    needs.unreviewed = unreviewed;
    needs.runner = runner_filter;
    auto eligible = select_eligible_runners(*candidates, needs);
    if (const auto* reason = std::get_if<std::string>(&eligible)) {
      // The size is taken before the push below, so it is the index this case's diagnostic is
      // about to get. The needs are copied because the quarantine explanation is written after the
      // loop.
      if (*reason == NO_MATCHING_RUNNER) unmatched.push_back({no_runner.size(), i, needs});
      auto d = own_diagnostic("suite_run.no_runner", fmt::format("{}: {}", case_label(c), *reason));
      d.file = c.test->file->path;
      no_runner.push_back(std::move(d));
      // A refused case adds no row, so cases falls behind planned. That does no harm, as any entry
      // in no_runner ends the start before cases is read by index.
      continue;
    }
    row.eligible = std::get<std::vector<core::Uuid>>(eligible);
    // The frozen parameters name each secret by reference, such as {"secretRef": "db-login"} under
    // its alias, in place of a value.
    json::object frozen = r.params;
    for (const auto& [alias, secret] : r.secrets) {
      json::object ref;
      ref["secretRef"] = secret;
      frozen[alias] = std::move(ref);
    }
    row.params = std::move(frozen);
    row.test_name = c.test->name;
    row.test_path = c.test->file->path;
    row.desktop = c.test->test->desktop.has_value();
    row.desktop_trust = needs.desktop_trust;
    row.seq = static_cast<std::int32_t>(i);
    row.variant = c.variant;
    row.quarantined = c.quarantined;
    row.phase = c.phase;
    cases.push_back(std::move(row));
  }
  if (!unmatched.empty()) {
    auto quarantined = load_quarantined(*tx, auth);
    if (!quarantined) return std::unexpected(std::move(quarantined.error()));
    // Rewrites the messages already queued, finding each through the stored indexes; no_runner
    // must not be reordered between the two loops.
    for (const auto& u : unmatched)
      no_runner[u.diagnostic].message = fmt::format(
          "{}: {}", case_label(planned[u.planned]),
          explain_quarantined_runners(std::string(NO_MATCHING_RUNNER), *quarantined, u.needs));
  }
  if (!no_runner.empty()) {
    // The count is taken beforehand because no_runner is moved in the same call, and the order in
    // which arguments are evaluated is not fixed.
    const std::size_t n = no_runner.size();
    auto error = make_validation_error_with_detail(
        "suite_run.no_runner", fmt::format("{} of the tests have no eligible runner", n),
        std::move(no_runner));
    // The helper builds a validation error; here the request itself is acceptable and it is the
    // runners that do not fit, so status and title are changed together to 409.
    error.status = 409;
    error.title = std::string(status_title(409));
    return std::unexpected(std::move(error));
  }

  // Frozen files.
  json::array files;
  json::array file_paths;
  for (const auto& entry : s.overlay) {
    json::object f;
    f["path"] = entry.path;
    if (entry.content) {
      auto stored = db(store::insert_spec_blob(*tx, tenant, *entry.content));
      if (!stored) return std::unexpected(std::move(stored.error()));
      f["hash"] = core::hex_encode(std::span<const std::uint8_t>(stored->data(), stored->size()));
    } else {
      f["hash"] = nullptr;
    }
    files.push_back(std::move(f));
    file_paths.emplace_back(entry.path);
  }
  // Every planned case has a row by now, so cases[i] belongs to planned[i]. Linking stops at the
  // first test that fails, but returns all the errors of that test.
  for (std::size_t i = 0; i < planned.size(); ++i) {
    const auto& c = planned[i];
    auto linked = spec::link_test_script(s.tree, *c.test->test);
    if (!linked) {
      std::vector<Diagnostic> found;
      // Each at the Test's script, on the error's line when it has one.
      for (const auto& e : linked.error()) {
        auto d = own_diagnostic(e.code(), e.text());
        d.file = c.test->file->path;
        d.path = "spec.script";
        d.line = e.line();
        found.push_back(std::move(d));
      }
      return std::unexpected(make_validation_error_with_detail(
          "suite_run.invalid", fmt::format("{} could not bundle its test modules", c.test->name),
          std::move(found)));
    }
    // The hash is of the script after linking, so it also changes when an imported module does.
    // The blob stored next to it holds the canonical text of the Test's file alone.
    const auto script = core::sha256(linked->script);
    cases[i].script_hash = store::Bytes(script.begin(), script.end());
    auto blob = db(store::insert_spec_blob(*tx, tenant, c.test->file->canonical));
    if (!blob) return std::unexpected(std::move(blob.error()));
    cases[i].test_blob = store::Bytes(blob->begin(), blob->end());
  }

  // The run.
  store::NewSuiteRun run;
  // The id is made here rather than by the insert, and the audit entry, the event and the answer
  // all use it.
  run.id = core::Uuid::v7();
  run.tenant_id = tenant;
  run.suite_name = body.suite;
  run.source = s.source_kind;
  run.revision_id = s.revision;
  run.change_set_id = s.change_set_id;
  run.files = files;
  run.label = body.ref;
  run.requested_by = auth.principal.id();
  run.trigger = store::SuiteRunTrigger::manual;
  run.idempotency_key = body.idempotency_key;
  run.request_hash = hash;
  run.queue_timeout_s = *queue_timeout;
  run.environment = environment_name;
  run.params = request_params;
  // A value in the request wins even when it is 0. A suite's value is cut to the request's maximum
  // of 2, so a suite with 5 retries gets 2.
  run.retries = static_cast<std::int16_t>(body.retries ? *body.retries
                                                       : (suite ? std::min<std::uint32_t>(suite->retries, 2) : 0));
  // The column type is signed, so larger values are cut: 3000000000 becomes 2147483647. If neither
  // the request nor the suite sets a limit, the field stays unset.
  if (body.max_parallel)
    run.max_parallel = static_cast<std::int32_t>(std::min<std::uint32_t>(*body.max_parallel, INT32_MAX));
  else if (suite && suite->max_parallel)
    run.max_parallel = static_cast<std::int32_t>(std::min<std::uint32_t>(*suite->max_parallel, INT32_MAX));
  // An explicit false in the request turns off a suite's fail_fast; only an absent value falls
  // back to the suite.
  run.fail_fast = body.fail_fast ? *body.fail_fast : (suite ? suite->fail_fast : false);
  if (body.evidence) run.evidence = std::string(core::enum_text(*body.evidence));
  run.excluded = excluded;

  auto inserted = db(store::insert_suite_run(*tx, tenant, run, cases));
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  // No insert means another request with the same key stored its run after the lookup at the
  // start. The key is looked up again and answered as a repeat or a conflict; if the other run
  // still cannot be seen, the caller is told to retry. Reading the key here relies on the insert
  // reporting false only for runs that have one.
  if (!*inserted) {
    auto found = db(store::find_suite_run_by_idempotency_key(*tx, tenant, *body.idempotency_key));
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) return repeat_or_conflict(auth, std::move(*tx), **found, hash);
    return std::unexpected(make_api_error(409, "conflict.concurrent", "retry"));
  }

  // Records what was settled rather than what was sent: the trimmed runner, the effective
  // environment, retries and limits, and the label of every planned case, hooks included.
  json::object details;
  details["suite"] = opt(body.suite);
  details["source"] = s.source_kind;
  details["revision"] = s.revision;
  details["change_set"] =
      s.change_set_id ? json::value(s.change_set_id->to_string()) : json::value(nullptr);
  details["files"] = std::move(file_paths);
  details["ref"] = opt(body.ref);
  json::array labels;
  for (const auto& c : planned) labels.emplace_back(case_label(c));
  details["tests"] = std::move(labels);
  details["runner"] = opt(runner_filter);
  details["environment"] = opt(environment_name);
  details["params"] = request_params;
  details["retries"] = run.retries;
  details["max_parallel"] = run.max_parallel ? json::value(*run.max_parallel) : json::value(nullptr);
  details["fail_fast"] = run.fail_fast;
  details["evidence"] = opt(run.evidence);
  if (auto audited = common::append_audit_and_commit(std::move(*tx), auth, "suite.run", "suite_run",
                                                     run.id, std::move(details));
      !audited)
    return std::unexpected(std::move(audited.error()));
  // Published only after the commit succeeded, so a listener that reads the run on this event can
  // find it.
  common::publish_tenant_event_now(*auth.state, tenant, "tests", "suite_run.changed", run.id);
  // 202 marks a newly started run, against the 200 of a repeated key.
  return answer_suite_run(auth, run.id, 202);
}

}  // namespace td::api::mgmt::suite_runs
