/*
 * Answers requests about a tenant's Tests as JSON: a page of them, one in detail, the run history
 * of one, and the conversion of a Chrome recording. The three reads open a tenant transaction,
 * fetch what they need from the spec tree and the run tables, commit, and build the answer from
 * memory. The list and the detail get their tree from read_revision_tree, while the history looks
 * for the name in several places. List pages are joined from ready item texts with the revision
 * spliced in; the detail starts from test_summary_json and adds fields to it. A failed step
 * returns its error at once, so later steps can rely on the values before them.
 */
#include "td-api/mgmt/tests/tests.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/cursor.hpp"
#include "td-api/common/page.hpp"
#include "td-api/error_map.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/mgmt/targets/monitors.hpp"
#include "td-api/mgmt/tests/runs.hpp"
#include "td-core/duration.hpp"
#include "td-core/encoding.hpp"
#include "td-core/json_write.hpp"
#include "td-core/record/core.hpp"
#include "td-core/selector.hpp"
#include "td-core/time.hpp"
#include "td-core/unicode.hpp"
#include "td-render/reconcile/context.hpp"
#include "td-runner/import/chrome.hpp"
#include "td-spec/objects/test_target.hpp"
#include "td-store/rollouts.hpp"
#include "td-store/test_runs.hpp"

namespace td::api::mgmt::tests {

namespace json = boost::json;
using auth::TenantAuth;
using common::HandlerAnswer;

namespace {

// An absent text becomes JSON null, so the key stays in the answer and clients need not tell a
// missing key from an empty value.
json::value text_or_null(const std::optional<std::string>& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

HandlerAnswer json_answer(const json::value& value) {
  return http::json_response(200, core::to_json_text(value));
}

// Null when the object is of another kind. The pointer leads into the file's own variant, so it is
// good just as long as the tree that holds the file.
const td::spec::Test* as_test(const td::spec::SpecObjectFile& file) {
  return std::get_if<td::spec::Test>(&file.object.spec);
}

const td::spec::Monitor* as_monitor(const td::spec::SpecObjectFile& file) {
  return std::get_if<td::spec::Monitor>(&file.object.spec);
}

}  // namespace

// ------------------------------------------------------------ the revision read

td::Result<RevisionTree, ApiError> read_release_tree(store::Tx& tx, const TenantAuth& auth) {
  // The result has two layers: the outer one is a failed query, the inner one a tenant without a
  // release. Both must be checked before the double dereference below.
  auto revision = db(store::select_release_by_agent_kind(tx, auth.tenant_id(),
                                                         core::AgentKind::taldrin_agent));
  if (!revision) return std::unexpected(std::move(revision.error()));
  if (!*revision) return std::unexpected(make_internal_error("no taldrin-agent release"));
  auto tree = render::get_spec_tree_at_revision(render::process_spec_tree_cache(), tx,
                                                auth.tenant_id(), **revision);
  if (!tree) return std::unexpected(convert_store_error_to_api_error(tree.error()));
  // The lookup can succeed and still hold no tree. Refusing that here keeps the rule that
  // RevisionTree::tree is never null, on which callers rely when they dereference it unchecked.
  if (!*tree) return std::unexpected(make_internal_error("no tree at the release"));
  return RevisionTree{**revision, std::move(*tree)};
}

td::Result<RevisionTree, ApiError> read_revision_tree(store::Tx& tx, const TenantAuth& auth,
                                                      std::optional<api::TestRevision> choice) {
  // An absent choice also compares unequal to latest, so a request that names no revision reads
  // the release.
  if (choice != api::TestRevision::latest) return read_release_tree(tx, auth);
  auto head = render::get_head_spec_tree(render::process_spec_tree_cache(), tx, auth.tenant_id());
  if (!head) return std::unexpected(convert_store_error_to_api_error(head.error()));
  // A head without a tree is replaced by an empty tree, not an error: the list is then an empty
  // page and a lookup by name ends in a 404.
  auto tree = head->tree ? head->tree : std::make_shared<const td::spec::SpecTree>();
  return RevisionTree{head->revision, std::move(tree)};
}

// ------------------------------------------------------------ summaries

std::optional<std::string> test_app(const td::spec::Test& test) {
  // A browser test has no app. For a desktop test a literal app text wins; otherwise the target is
  // resolved, and a target that does not resolve yields no app, so a summary can still be built
  // for such a test.
  if (!test.desktop) return std::nullopt;
  if (const auto* text = test.desktop->app.text()) return *text;
  auto resolved = td::spec::resolve_test_desktop_target(test);
  if (!resolved) return std::nullopt;
  return resolved->app;
}

// The monitors are passed in because a Test does not know them: the link is kept on the Monitor,
// which names its Test. The array is taken by value and moved into the result.
json::object test_summary_json(const td::spec::SpecObjectFile& file, const td::spec::Test& test,
                               json::array monitors, std::int64_t revision) {
  const auto& meta = file.object.metadata;
  json::object labels;
  for (const auto& [key, value] : meta.labels) labels[key] = value;
  json::object out;
  out["name"] = meta.name;
  out["owner"] = meta.owner;
  out["description"] = text_or_null(meta.description);
  out["labels"] = std::move(labels);
  out["target"] = test.desktop ? "desktop" : "browser";
  out["app"] = text_or_null(test_app(test));
  out["timeout"] = test.timeout;
  out["path"] = file.path;
  out["revision"] = revision;
  out["monitors"] = std::move(monitors);
  return out;
}

namespace {

// The names of the Monitors of the Test, in the tree's order.
json::array monitors_of(const td::spec::SpecTree& tree, std::string_view test) {
  // Goes through the whole tree, since Monitors point at Tests and not the other way round. A Test
  // without Monitors gets an empty array.
  json::array out;
  for (const auto& [path, object] : tree.objects)
    if (const auto* monitor = as_monitor(*object); monitor && monitor->test == test)
      out.emplace_back(object->object.metadata.name);
  return out;
}

}  // namespace

// Seeks to the start of the page, filters forward until it has enough matches, then joins their
// stored JSON. Filters run before counting, so a page is full whenever enough matches remain,
// however many entries are skipped in between.
TestListPage list_indexed_tests(const TestListIndex& index, std::int64_t revision,
                                const api::TestListQuery& query,
                                const std::optional<std::string>& after, std::size_t size) {
  std::string search;
  // A query of white space alone trims to an empty search, which the loop below treats as no
  // search at all.
  if (query.q) search = core::to_lower(core::trim_white_space(*query.q));
  const auto& entries = index.entries;
  // The entries are in page order already: the page starts after `after`
  // and ends with the first match past its size.
  auto from = entries.begin();
  // The binary search needs the entries sorted by name. It finds the first name greater than the
  // cursor's, so the named test need not exist any more: with entries a, c, d and a cursor of b,
  // the page starts at c.
  if (after)
    from = std::upper_bound(entries.begin(), entries.end(), *after,
                            [](const std::string& name, const TestListEntry& entry) {
                              return name < entry.name;
                            });
  const std::size_t keep = common::fetch_limit(size);
  std::vector<const TestListEntry*> page;
  // Capped by the entries that are left, so a large page size does not reserve room that cannot be
  // filled.
  page.reserve(std::min(keep, static_cast<std::size_t>(entries.end() - from)));
  for (auto it = from; it != entries.end() && page.size() < keep; ++it) {
    // An entry passes when either its name or its lowered description contains the search; one
    // without a description is judged by its name alone.
    if (!search.empty() && it->name.find(search) == std::string::npos &&
        !(it->lowered_description && it->lowered_description->find(search) != std::string::npos))
      continue;
    if (query.owner && it->owner != *query.owner) continue;
    // Pointers into the index, not copies: the index has to stay alive and unchanged until the
    // body is written.
    page.push_back(&*it);
  }
  std::optional<std::string> next_cursor;
  // A match beyond the page size proves that another page exists; it is dropped, and the cursor
  // names the last test kept. With size 2 and matches a, b, c the page is a, b, the cursor holds
  // b, and the next request starts at c. A size of 0 leaves no last item, hence the check before
  // back().
  if (page.size() > size) {
    page.resize(size);
    if (!page.empty()) next_cursor = common::encode_cursor_text(page.back()->name);
  }
  // The longest 64-bit value takes 20 characters with its sign, so the conversion cannot run out
  // of room. to_chars writes no terminator, which is why the length comes from the end pointer.
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, revision);
  const std::string_view revision_text(digits, static_cast<std::size_t>(written.ptr - digits));
  // An estimate for one allocation: 64 covers the fixed text, which is 31 characters with a null
  // cursor, and the doubled cursor leaves room for quotes and escapes. The extra 1 per item is its
  // comma. Too low a value would cost a reallocation, not a wrong body.
  std::size_t length = 64 + (next_cursor ? next_cursor->size() * 2 : 0);
  for (const auto* entry : page) length += entry->item.size() + revision_text.size() + 1;
  TestListPage out;
  out.items = page.size();
  std::string& body = out.body;
  body.reserve(length);
  body += "{\"items\":[";
  bool first = true;
  for (const auto* entry : page) {
    if (!first) body += ',';
    first = false;
    const std::string_view item = entry->item;
    // The stored item lacks its revision, and revision_at is the offset where the digits belong.
    // So one index can serve different revision numbers: the text {"revision":} with offset 12 and
    // revision 42 becomes {"revision":42}. The offset must match the item text exactly, or the
    // JSON breaks.
    body.append(item.substr(0, entry->revision_at));
    body.append(revision_text);
    body.append(item.substr(entry->revision_at));
  }
  body += "],\"next_cursor\":";
  if (next_cursor)
    core::append_json_string(body, *next_cursor);
  else
    body += "null";
  body += '}';
  return out;
}

TestListPage list_tree_tests(const render::SharedSpecTree& tree, std::int64_t revision,
                             const api::TestListQuery& query,
                             const std::optional<std::string>& after, std::size_t size) {
  // The index is used within this one expression, and the page returned owns its text, so nothing
  // in the result points back into the index.
  return list_indexed_tests(*cached_test_list_index(tree), revision, query, after, size);
}

HandlerAnswer list_tests(TenantAuth& auth, const api::TestListQuery& query,
                         const api::TestRevisionQuery& revision,
                         const core::api::PageQuery& page) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // A malformed cursor is turned down before any tree is read.
  auto cursor = common::decode_page_cursor(page.cursor);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  auto read = read_revision_tree(*tx, auth, revision.revision);
  if (!read) return std::unexpected(std::move(read.error()));
  // The tree is held in memory through the shared pointer, so the transaction can end before the
  // page is built.
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  return http::json_response(
      200, list_tree_tests(read->tree, read->revision, query, *cursor, core::api::page_size(page))
               .body);
}

// ------------------------------------------------------------ one test

namespace {

// The size in bytes of the file itself, not of its stored form: base64 content is decoded first,
// so 8 stored characters such as aGVsbG8= count as 5. Content that does not decode counts as 0.
std::uint64_t file_size(const td::spec::TestFile& file) {
  if (file.encoding == td::spec::TestFile::Encoding::text) return file.content.size();
  auto decoded = core::base64_decode(file.content);
  return decoded ? decoded->size() : 0;
}

}  // namespace

// Does its store reads in one transaction, commits, and then extends the summary with the full
// definition, the monitor summaries and the newest runs.
HandlerAnswer get_test(TenantAuth& auth, std::string_view name,
                       const api::TestRevisionQuery& revision) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto read = read_revision_tree(*tx, auth, revision.revision);
  if (!read) return std::unexpected(std::move(read.error()));
  // The file and test pointers below lead into this tree, which read keeps alive until the answer
  // is done.
  const auto& tree = *read->tree;
  const auto* file = td::spec::find_spec_object_body(tree, core::SpecKind::Test, name);
  const auto* test = file ? as_test(*file) : nullptr;
  if (!test) return std::unexpected(make_not_found_error("test"));
  auto runners = db(store::select_monitor_runners(*tx, auth.tenant_id()));
  if (!runners) return std::unexpected(std::move(runners.error()));
  auto states = db(store::fetch_monitor_state_rows(*tx, auth.tenant_id(), std::nullopt));
  if (!states) return std::unexpected(std::move(states.error()));
  // Runs are picked by name and not by the revision read, so the detail at one revision can also
  // show runs made under another.
  store::TestRunListFilter filter;
  filter.test_name = std::string(name);
  filter.limit = 10;
  auto runs = db(store::list_test_runs_with_agents(*tx, auth.tenant_id(), filter));
  if (!runs) return std::unexpected(std::move(runs.error()));
  // The evidence of the listed runs is fetched with one query for the whole set of ids, then
  // matched back to its run by id below.
  std::vector<core::Uuid> ids;
  for (const auto& row : *runs) ids.push_back(row.run.id);
  auto evidence = db(store::select_test_evidence_for_runs(*tx, auth.tenant_id(), ids));
  if (!evidence) return std::unexpected(std::move(evidence.error()));
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));

  auto out = test_summary_json(*file, *test, monitors_of(tree, file->object.metadata.name),
                               read->revision);
  out["selector"] = test->selector ? json::value(core::selector_to_json(*test->selector))
                                   : json::value(nullptr);
  out["browser"] = test->browser ? core::to_json_value(*test->browser) : json::value(nullptr);
  out["desktop"] = test->desktop ? core::to_json_value(*test->desktop) : json::value(nullptr);
  json::object secrets;
  json::array required;
  // An alias bound to a reference is shown with that reference; one without is listed under
  // required_secrets. So an alias appears in exactly one of the two.
  for (const auto& [alias, secret] : test->secrets) {
    if (secret.secret_ref)
      secrets[alias] = *secret.secret_ref;
    else
      required.emplace_back(alias);
  }
  out["secrets"] = std::move(secrets);
  out["required_secrets"] = std::move(required);
  // Worked out once for the whole test, so the loop needs just a set lookup to mark the parameters
  // that belong to the target.
  const auto target_params = td::spec::test_target_param_fields(*test);
  json::object params;
  for (const auto& [param_name, param] : test->params) {
    json::array values;
    for (const auto& v : param.values) values.emplace_back(v);
    params[param_name] = json::object{
        {"type", core::to_json_value(param.type)},
        {"required", param.required},
        {"default", param.default_value ? *param.default_value : json::value(nullptr)},
        {"values", std::move(values)},
        {"description", text_or_null(param.description)},
        {"target", target_params.contains(param_name)}};
  }
  out["params"] = std::move(params);
  out["evidence"] = core::to_json_value(test->evidence);
  out["script"] = test->script;
  json::array files;
  // Gives name and size without the content, which keeps attached files out of the answer.
  for (const auto& [file_name, entry] : test->files)
    files.push_back(json::object{{"name", file_name}, {"size", file_size(entry)}});
  out["files"] = std::move(files);

  // The Monitors API's summaries, by monitor name, of the Monitors that run
  // this Test: their runners match the Environment's selector too.
  json::array monitor_summaries;
  // The views are built for the Monitors of the whole tree and then narrowed to this Test, with
  // the same view and summary functions as the Monitors API, so both report alike.
  for (const auto& view : targets::build_monitor_views(tree, *runners, *states, core::now()))
    if (view.monitor->test == name)
      monitor_summaries.push_back(targets::build_monitor_summary(view, read->revision));
  out["monitor_summaries"] = std::move(monitor_summaries);
  // A run without evidence has no group in the map. This shared empty vector stands in for it and
  // lets both branches bind by reference, without copying a group.
  static const std::vector<store::TestEvidence> none;
  json::array recent;
  for (const auto& row : *runs) {
    auto group = evidence->find(row.run.id);
    recent.push_back(test_run_json(row, group == evidence->end() ? none : group->second));
  }
  out["recent_runs"] = std::move(recent);
  return json_answer(out);
}

// ------------------------------------------------------------ history

HandlerAnswer get_test_history(TenantAuth& auth, std::string_view name,
                               const api::TestHistoryQuery& query) {
  // Without a value the history spans 30 days. The bounds are inclusive, so 1 and 365 pass while 0
  // and 366 are refused, before a transaction is opened.
  const std::int32_t days = query.days.value_or(30);
  if (days < 1 || days > 365) {
    auto message = "days is 1 to 365, not " + std::to_string(days);
    core::Diagnostic finding;
    finding.level = core::Level::spec;
    finding.severity = core::Severity::error;
    finding.code = "test.history_days";
    finding.message = message;
    return std::unexpected(
        make_validation_error_with_detail("test.history_days", message, {finding}));
  }
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // The name counts as known if it is a Test at the head, a Test in the release, or the name on a
  // kept run, tried in that order. This separates a known test with no runs, which gets an empty
  // list, from an unknown name, which gets a 404.
  bool exists = false;
  {
    auto head = render::get_head_spec_tree(render::process_spec_tree_cache(), *tx, auth.tenant_id());
    if (!head) return std::unexpected(convert_store_error_to_api_error(head.error()));
    if (head->tree) {
      const auto* file = td::spec::find_spec_object_body(*head->tree, core::SpecKind::Test, name);
      exists = file && as_test(*file);
    }
  }
  if (!exists) {
    auto release = read_release_tree(*tx, auth);
    if (!release) return std::unexpected(std::move(release.error()));
    const auto* file = td::spec::find_spec_object_body(*release->tree, core::SpecKind::Test, name);
    exists = file && as_test(*file);
  }
  if (!exists) {
    // One row is enough to prove that runs exist. This is what keeps the history of a test that
    // was taken out of the spec readable.
    store::TestRunListFilter filter;
    filter.test_name = std::string(name);
    filter.limit = 1;
    auto runs = db(store::list_test_runs_with_agents(*tx, auth.tenant_id(), filter));
    if (!runs) return std::unexpected(std::move(runs.error()));
    exists = !runs->empty();
  }
  if (!exists) return std::unexpected(make_not_found_error("test"));

  std::optional<std::string> environment;
  // A blank environment is treated like a missing one and sets no filter; it does not select the
  // runs that have no environment.
  if (query.environment) {
    auto trimmed = core::trim_white_space(*query.environment);
    if (!trimmed.empty()) environment = std::string(trimmed);
  }
  auto day_rows =
      db(store::select_test_run_history(*tx, auth.tenant_id(), name, days, environment));
  if (!day_rows) return std::unexpected(std::move(day_rows.error()));
  // Takes the same name, days and environment as the query above, so that the flaky counts and the
  // daily rows describe the same set of runs.
  auto flaky = db(store::select_test_flaky_counts(*tx, auth.tenant_id(), name, days, environment));
  if (!flaky) return std::unexpected(std::move(flaky.error()));
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));

  // The totals of one environment with its daily rows. The flaky and judged counts come once per
  // environment, so they are set when the entry is made and not summed over the days.
  struct Entry {
    std::optional<std::string> environment;
    std::int64_t passed = 0, failed = 0, error = 0, flaky = 0, judged = 0;
    json::array days;
  };
  std::vector<Entry> entries;
  auto nullable = [](const std::optional<std::int64_t>& v) {
    return v ? json::value(*v) : json::value(nullptr);
  };
  for (const auto& row : *day_rows) {
    // A new entry starts when the environment differs from the previous row's, so rows of one
    // environment must arrive together; scattered rows would give it several entries. Two empty
    // optionals compare equal, so rows without an environment form a group of their own.
    if (entries.empty() || entries.back().environment != row.environment) {
      Entry entry;
      entry.environment = row.environment;
      // An environment with no flaky row keeps both counts at 0.
      for (const auto& f : *flaky)
        if (f.environment == row.environment) {
          entry.flaky = f.flaky;
          entry.judged = f.judged;
          break;
        }
      entries.push_back(std::move(entry));
    }
    auto& entry = entries.back();
    // Days with 3 passed and 1 failed, then 2 passed and 1 error, sum to 5, 1 and 1, which the
    // answer reports as 7 runs.
    entry.passed += row.passed;
    entry.failed += row.failed;
    entry.error += row.error;
    // The percentiles stay with their day, since they cannot be added up like the counts; a
    // missing one is written as null.
    entry.days.push_back(json::object{{"day", row.day},
                                      {"passed", row.passed},
                                      {"failed", row.failed},
                                      {"error", row.error},
                                      {"p50_ms", nullable(row.p50_ms)},
                                      {"p95_ms", nullable(row.p95_ms)}});
  }
  json::array items;
  // Moves the daily rows out of the entries, which must not be read after this loop.
  for (auto& e : entries)
    items.push_back(json::object{{"environment", text_or_null(e.environment)},
                                 {"runs", e.passed + e.failed + e.error},
                                 {"passed", e.passed},
                                 {"failed", e.failed},
                                 {"error", e.error},
                                 {"flaky_cases", e.flaky},
                                 {"final_cases", e.judged},
                                 {"days", std::move(e.days)}});
  return json_answer(json::object{{"items", std::move(items)}});
}

// ------------------------------------------------------------ the recording import

HandlerAnswer import_chrome_recording(const api::ChromeImportBody& body) {
  // Needs no tenant or transaction: the answer is made from the request body alone.
  runner::ChromeImportOptions options{.name = body.name,
                                      .owner = body.owner,
                                      .interval = body.interval,
                                      .selector = body.selector};
  // An explicit JSON null for the selector means the same as leaving it out, so the converter
  // never sees a null value as a selector.
  if (options.selector && options.selector->is_null()) options.selector.reset();
  auto converted = runner::convert_chrome_recording_to_script(options, body.recording);
  if (!converted) {
    // The finding's code tells a problem with the recording from one with the test made from it,
    // while the error as a whole carries test.import in both cases.
    const bool recording = converted.error().kind == runner::ChromeImportErrorKind::recording;
    auto text = converted.error().text();
    core::Diagnostic finding;
    finding.level = core::Level::spec;
    finding.severity = core::Severity::error;
    finding.code = recording ? "test.import.recording" : "test.import.test";
    finding.message = text;
    return std::unexpected(make_validation_error_with_detail("test.import", text, {finding}));
  }
  api::ChromeImportResult result;
  result.path = converted->test.path;
  result.content = std::move(converted->test.content);
  result.monitor = std::move(converted->monitor);
  // Warnings do not fail the import. They are returned as diagnostics tied to the path of the new
  // test, so the path has to be set before this loop.
  for (auto& warning : converted->warnings) {
    core::Diagnostic d;
    d.level = core::Level::spec;
    d.severity = core::Severity::warning;
    d.code = "test.import";
    d.message = std::move(warning);
    d.file = result.path;
    result.warnings.push_back(std::move(d));
  }
  result.dropped_passwords = converted->dropped_passwords;
  result.typed_values = std::move(converted->typed_values);
  return common::json_record_response(result);
}

}  // namespace td::api::mgmt::tests
