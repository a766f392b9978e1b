/*
 * Serves the list, cancellation and export of suite runs. A handler reads through the store inside
 * one tenant transaction, returns the first error it meets, and commits before it writes its
 * answer. Both exports are written from one loaded document, so their run, cases and test runs
 * come from the same transaction. Cancelling adds a permission check, an audit entry and an event,
 * in an order that keeps the event behind the commit, and then answers with a freshly loaded view.
 */
#include "td-api/mgmt/suite_runs/handlers.hpp"

#include <charconv>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/audit.hpp"
#include "td-api/common/cursor.hpp"
#include "td-api/common/host_filter.hpp"
#include "td-api/common/page.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/mgmt/suite_runs/junit.hpp"
#include "td-api/mgmt/suite_runs/report.hpp"
#include "td-api/mgmt/suite_runs/view.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/json_write.hpp"
#include "td-store/agents_list.hpp"
#include "td-store/suite_runs.hpp"

namespace td::api::mgmt::suite_runs {

namespace json = boost::json;
using common::HandlerAnswer;

namespace {

// Bounds the agent rows read for the permission check of a cancellation. A runner beyond the bound
// counts as not allowed, so the cut can refuse a caller but not let one through.
constexpr std::int64_t MAX_AGENT_ROWS = 10000;

// Used both for an id that does not parse and for a run the tenant does not have, so the two
// answers look the same.
ApiError run_not_found() { return make_not_found_error("suite run"); }

ApiError invalid_query(std::string detail) {
  return make_api_error_with_detail(400, "invalid_query", std::move(detail));
}

// "<microseconds>/<uuid>" within the bounds of a time stamp.
// Everything the exported documents are written from, in one transaction.
td::Result<RunDocument, ApiError> load_run_document(auth::TenantAuth& auth, std::string_view id,
                                                    bool for_report) {
  auto run_id = core::Uuid::parse(id);
  if (!run_id) return std::unexpected(run_not_found());
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  const core::Uuid& tenant = auth.tenant_id();
  auto run = db(store::select_suite_run(*tx, tenant, *run_id));
  if (!run) return std::unexpected(std::move(run.error()));
  // There are two levels to test: the outer result is a failed query, the inner optional a run
  // that does not exist.
  if (!*run) return std::unexpected(run_not_found());
  RunDocument doc;
  doc.run = std::move(**run);
  auto cases = db(store::list_suite_run_cases(*tx, tenant, *run_id));
  if (!cases) return std::unexpected(std::move(cases.error()));
  doc.cases = std::move(*cases);
  // The names are looked up from the cases, so the cases must be in the document first.
  auto names = db(load_runner_names(*tx, tenant, doc.cases));
  if (!names) return std::unexpected(std::move(names.error()));
  doc.runner_names = std::move(*names);
  if (for_report) {
    auto actors = views::load_actor_map(*tx, doc.run.requested_by);
    if (!actors) return std::unexpected(std::move(actors.error()));
    // The requester's name stays unset when the run has no requester or the lookup does not find
    // them; neither is an error.
    if (doc.run.requested_by)
      if (auto found = actors->find(*doc.run.requested_by); found != actors->end())
        doc.requester_name = found->second.display_name;
    auto comparison = db(load_comparison(*tx, tenant, doc.run, doc.cases));
    if (!comparison) return std::unexpected(std::move(comparison.error()));
    doc.comparison = std::move(*comparison);
  }
  // The JUnit document reads the steps of failed tries only; the report
  // those of every try.
  std::set<core::Uuid> wanted;
  // A case without a test run has no steps to load and is skipped. The set drops repeats: for
  // passed, failed and failed without a test run, the JUnit document asks for one id and the
  // report for two.
  for (const auto& c : doc.cases)
    if (c.test_run_id && (for_report || c.result == store::SuiteResult::failed))
      wanted.insert(*c.test_run_id);
  const std::vector<core::Uuid> ids(wanted.begin(), wanted.end());
  auto runs = db(store::select_test_runs_by_ids(*tx, tenant, ids));
  if (!runs) return std::unexpected(std::move(runs.error()));
  for (auto& r : *runs) {
    // The key is copied before the run is moved into the map, so it does not depend on an object
    // being moved from.
    const core::Uuid key = r.id;
    doc.test_runs.emplace(key, std::move(r));
  }
  if (for_report) {
    auto evidence = db(store::select_evidence_of_test_runs(*tx, tenant, ids));
    if (!evidence) return std::unexpected(std::move(evidence.error()));
    // Groups the evidence by run. A run without evidence gets no entry at all, so readers of the
    // map must allow for a missing key.
    for (auto& e : *evidence) doc.evidence[e.run_id].push_back(std::move(e.evidence));
  }
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  return doc;
}

}  // namespace

// Both filters are parsed before the transaction opens, so a bad query is answered without
// touching the store. Counts and names are then loaded once for the whole page and not row by row.
HandlerAnswer list_suite_runs(auth::TenantAuth& auth, const api::SuiteRunListQuery& query,
                              const core::api::PageQuery& page) {
  store::SuiteRunListFilter filter;
  if (query.state) {
    auto states = api::parse_suite_run_states(*query.state);
    if (!states) return std::unexpected(invalid_query(states.error().message));
    filter.states = std::move(*states);
  }
  if (query.result) {
    auto results = api::parse_suite_results(*query.result);
    if (!results) return std::unexpected(invalid_query(results.error().message));
    filter.results = std::move(*results);
  }
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // The cursor is unpacked in two steps, first to text and then to a position. That position must
  // stay in step with the time and id text written for the next page below.
  if (page.cursor) {
    auto text = common::decode_page_cursor(page.cursor);
    if (!text) return std::unexpected(std::move(text.error()));
    auto position = common::decode_run_cursor(**text);
    if (!position) return std::unexpected(std::move(position.error()));
    filter.cursor = *position;
  }
  const std::size_t size = core::api::page_size(page);
  filter.suite_name = query.suite;
  filter.label = query.ref;
  filter.environment = query.environment;
  filter.limit = static_cast<std::int64_t>(common::fetch_limit(size));
  const core::Uuid& tenant = auth.tenant_id();
  auto rows = db(store::list_suite_runs(*tx, tenant, filter));
  if (!rows) return std::unexpected(std::move(rows.error()));
  // The id goes into the cursor beside the time because runs created at the same moment could not
  // be told apart by time alone.
  auto cut = common::finish_page_with_cursor(std::move(*rows), size, [](const auto& row) {
    return common::time_and_id_cursor_text(row.created_at, row.id);
  });
  // Ids come from the cut page and not from the fetched rows, which have been moved from and may
  // have held more than the page shows.
  std::vector<core::Uuid> ids;
  // Someone who requested several runs on the page is looked up once.
  std::set<core::Uuid> requesters;
  for (const auto& row : cut.items) {
    ids.push_back(row.id);
    if (row.requested_by) requesters.insert(*row.requested_by);
  }
  auto counts = db(store::count_suite_run_cases(*tx, tenant, ids));
  if (!counts) return std::unexpected(std::move(counts.error()));
  const std::vector<core::Uuid> people(requesters.begin(), requesters.end());
  auto actors = views::load_actor_map(*tx, people);
  if (!actors) return std::unexpected(std::move(actors.error()));
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  const std::map<core::Uuid, std::uint64_t> case_counts(counts->begin(), counts->end());
  json::array items;
  for (const auto& row : cut.items) {
    auto n = case_counts.find(row.id);
    // A run missing from the counts is shown with 0 cases.
    items.push_back(summary_json(row, n == case_counts.end() ? 0 : n->second, *actors));
  }
  json::object answer;
  answer["items"] = std::move(items);
  // The field is present on every page and is null when there is no further one.
  answer["next_cursor"] = cut.next_cursor ? json::value(*cut.next_cursor) : json::value(nullptr);
  return http::json_response(200, core::to_json_text(answer));
}

// Resolves the id text to a run of this tenant. The finished flag may be null, and it is written
// only on success, so a caller must not read it after an error. It tells the state at the time of
// the read, which may change afterwards.
td::Result<core::Uuid, ApiError> find_suite_run(auth::TenantAuth& auth, std::string_view id,
                                                bool* finished) {
  auto run_id = core::Uuid::parse(id);
  if (!run_id) return std::unexpected(run_not_found());
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto run = db(store::select_suite_run(*tx, auth.tenant_id(), *run_id));
  if (!run) return std::unexpected(std::move(run.error()));
  if (!*run) return std::unexpected(run_not_found());
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  if (finished != nullptr) *finished = (*run)->state == store::SuiteRunState::finished;
  return *run_id;
}

// The view is loaded from the application state and not through a caller's transaction, so a
// handler that changes the run must commit before calling this.
HandlerAnswer answer_suite_run(auth::TenantAuth& auth, const core::Uuid& run_id, int status) {
  auto view = load_suite_run_view(*auth.state, auth.tenant_id(), run_id);
  if (!view) return std::unexpected(std::move(view.error()));
  return http::json_response(status, core::to_json_text(*view));
}

// Permission is checked before the state, so a caller without it is refused even when the run has
// already finished. The requester needs no further right.
HandlerAnswer cancel_suite_run(auth::TenantAuth& auth, std::string_view id) {
  auto run_id = core::Uuid::parse(id);
  if (!run_id) return std::unexpected(run_not_found());
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  const core::Uuid& tenant = auth.tenant_id();
  auto run = db(store::select_suite_run(*tx, tenant, *run_id));
  if (!run) return std::unexpected(std::move(run.error()));
  if (!*run) return std::unexpected(run_not_found());
  auto cases = db(store::list_suite_run_cases(*tx, tenant, *run_id));
  if (!cases) return std::unexpected(std::move(cases.error()));

  if ((*run)->requested_by != auth.principal.id()) {
    // The runners that have work of this run now. With one case running on R1, one cancelling on
    // R2 and one finished on R3, the set is R1 and R2.
    std::set<core::Uuid> holding;
    for (const auto& c : *cases) {
      const bool held = c.state == store::SuiteCaseState::dispatched ||
                        c.state == store::SuiteCaseState::running ||
                        c.state == store::SuiteCaseState::cancelling;
      if (held && c.agent_instance_id) holding.insert(*c.agent_instance_id);
    }
    // The filter keeps agents on hosts where the caller has host.explore, and the added condition
    // narrows them to the runner kind.
    auto query = common::start_host_query_filter<store::AgentRowsTag>(auth,
                                                                      auth::Action::host_explore);
    query.where("a.kind = 'taldrin-agent'");
    auto rows = db(store::list_agent_page_default_sort(*tx, query, MAX_AGENT_ROWS));
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::set<core::Uuid> allowed;
    for (const auto& row : *rows) allowed.insert(row.agent.id);
    // With nothing held, one allowed runner anywhere is enough. The empty set needs its own branch
    // because all_of is true for it and would permit everybody. Otherwise each holder must be
    // allowed: holding R1 and R2 with only R1 allowed is refused.
    const bool permitted =
        holding.empty() ? !allowed.empty()
                        : std::all_of(holding.begin(), holding.end(),
                                      [&](const auto& r) { return allowed.contains(r); });
    if (!permitted)
      return std::unexpected(make_api_error(
          403, "authz.denied",
          "cancelling another user's suite run needs host.explore on the runners that hold its "
          "cases"));
  }

  // Cancelling a finished run succeeds with its present view and leaves no audit entry or event,
  // so a repeated request does no harm.
  if ((*run)->state == store::SuiteRunState::finished) {
    if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
    return answer_suite_run(auth, *run_id);
  }
  if (auto cancelled = db(store::cancel_suite_run(*tx, tenant, *run_id)); !cancelled)
    return std::unexpected(std::move(cancelled.error()));
  // These details describe the run as it was read before the cancellation. Suite and ref are
  // written as null when unset, and tests has one name per case, in case order.
  json::object details;
  details["suite"] = (*run)->suite_name ? json::value(*(*run)->suite_name) : json::value(nullptr);
  details["source"] = (*run)->source;
  details["revision"] = (*run)->revision_id;
  details["ref"] = (*run)->label ? json::value(*(*run)->label) : json::value(nullptr);
  json::array tests;
  for (const auto& c : *cases) tests.emplace_back(c.test_name);
  details["tests"] = std::move(tests);
  // The audit entry goes into the same transaction as the cancellation, so neither is stored
  // without the other. The transaction is moved in and must not be used after this.
  if (auto audited = common::append_audit_and_commit(std::move(*tx), auth, "suite.cancel",
                                                     "suite_run", *run_id, std::move(details));
      !audited)
    return std::unexpected(std::move(audited.error()));
  // Sent only after the commit, so a listener that reloads the run at once finds the cancelled
  // state.
  common::publish_tenant_event_now(*auth.state, tenant, "tests", "suite_run.changed", *run_id);
  return answer_suite_run(auth, *run_id);
}

HandlerAnswer get_suite_run_junit(auth::TenantAuth& auth, std::string_view id) {
  // Without the report flag the document has no requester name, comparison or evidence, and test
  // runs for failed cases only; the JUnit writer must not rely on the rest.
  auto doc = load_run_document(auth, id, false);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return http::text_response(200, write_suite_run_junit(*doc), "application/xml; charset=utf-8");
}

HandlerAnswer get_suite_run_report(auth::TenantAuth& auth, std::string_view id) {
  auto doc = load_run_document(auth, id, true);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto answer = http::text_response(200, render_suite_run_report(*doc), "text/html; charset=utf-8");
  // Makes a browser save the page instead of showing it. The file name uses the id of the loaded
  // run and not the text from the request, so only a formatted UUID enters the header.
  answer.headers.set("content-disposition",
                     fmt::format("attachment; filename=\"suite-run-{}.html\"",
                                 doc->run.id.to_string()));
  return answer;
}

}  // namespace td::api::mgmt::suite_runs
