// POST /agent/v1/taldrin-agent/results: the runner's finished runs with
// their evidence as file parts. Every part is read before anything is
// written; each run is then decided and stored in its own transaction and
// answered by a receipt, so a repeated post of a run is a duplicate.

#include "td-api/agent/taldrin_agent/results.hpp"

#include <chrono>
#include <limits>
#include <set>
#include <unordered_map>

#include <fmt/format.h>
#include <boost/json/serialize.hpp>

#include "td-api/agent/body.hpp"
#include "td-api/agent/taldrin_agent/case_job.hpp"
#include "td-api/agent/taldrin_agent/handlers.hpp"
#include "td-api/agent/taldrin_agent/identity.hpp"
#include "td-api/agent/taldrin_agent/multipart.hpp"
#include "td-api/agent/taldrin_agent/results_form.hpp"
#include "td-api/common/audit.hpp"
#include "td-api/error_map.hpp"
#include "td-api/liveness/batch.hpp"
#include "td-api/openapi/body_forms.hpp"
#include "td-api/server/layers.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/hash.hpp"
#include "td-core/json_write.hpp"
#include "td-core/record/core.hpp"
#include "td-secrets/sealed.hpp"
#include "td-spec/file/read.hpp"
#include "td-store/artifacts.hpp"
#include "td-store/explore.hpp"
#include "td-store/pg/notify.hpp"
#include "td-store/runner_results.hpp"
#include "td-store/spec.hpp"
#include "td-store/suite_runs.hpp"
#include "td-store/test_runs.hpp"

namespace td::api::agent::taldrin_agent {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// The form's boundary; a body of any other kind is refused before the
// caller is known.
td::Result<std::string, ApiError> results_form_boundary(const http::Request& request) {
  const auto content_type = request.headers.get("content-type");
  // A missing header and a content type that form_data_boundary turns down both end as nullopt, so
  // either one gets the same 400 answer.
  auto boundary = content_type ? form_data_boundary(*content_type) : std::nullopt;
  if (!boundary)
    return std::unexpected(
        make_api_error(400, "invalid_body", "expected multipart/form-data with a boundary"));
  return std::move(*boundary);
}

// Walks the form once and sorts its parts into runs and named evidence. The part views in the
// returned post point into request.body, so the request has to outlive the post and its body must
// not change meanwhile.
td::Result<ResultsPost, ApiError> read_results_post(const http::Request& request,
                                                    const std::string& boundary) {
  FormDataReader reader(request.body, boundary);
  ResultsPost post;
  std::uint64_t total = 0;
  while (true) {
    auto part = reader.next();
    if (!part) return std::unexpected(make_api_error(400, "multipart", part.error()));
    if (!*part) break;
    // Only part contents count towards the total, not headers or delimiters. The sum is checked
    // before the part is parsed or kept; exactly 64 MiB (67,108,864 bytes) still passes and one
    // byte more answers 413.
    total += (*part)->bytes.size();
    if (total > RESULTS_POST_LIMIT)
      return std::unexpected(make_api_error(413, "too_large", "request too large"));
    if ((*part)->name == "results") {
      auto runs = read_posted_runs((*part)->bytes);
      if (!runs) return std::unexpected(make_api_error(400, "results", runs.error()));
      // Assignment, not appending: if a form carries two parts named "results", the runs of the
      // later one replace those of the earlier one.
      post.runs = std::move(*runs);
    } else {
      // The last part of a given name wins. Evidence items refer to parts by this name, and a part
      // without a name lands under the empty key.
      post.parts[(*part)->name] = (*part)->bytes;
    }
  }
  return post;
}

// What the runs of one post share. take_results fills assignment and quota before the first run,
// handle_run reads them and adds to changed_runs. The first three members are references, so an
// Intake must not outlive the call that built it.
struct Intake {
  state::AppState& state;
  const store::AgentInstance& agent;
  const ResultsPost& post;
  AssignmentMap assignment;
  // None means that no quota applies, which is different from a quota of zero, where a single byte
  // of kept evidence is already too much.
  std::optional<std::int64_t> quota;
  // The suite runs whose cases a stored result changed, announced once
  // each, in id order, after the request's runs are all stored.
  std::set<core::Uuid> changed_runs;
};

// Tells a part that was not uploaded (none) from one that was uploaded empty (0).
// evidence_items_valid applies its log size limit only where there is a size.
std::optional<std::size_t> part_size(const PartsTable& parts, const std::string& name) {
  const auto found = parts.find(name);
  if (found == parts.end()) return std::nullopt;
  return found->second.size();
}

// A posted run's suite case together with the suite run it belongs to. handle_run fills it only
// when both records were found, so holding one means both are usable.
struct CaseContext {
  store::SuiteRunCaseRecord suite_case;
  store::SuiteRunRecord run;
};

// Whether a passed run of this case keeps its evidence: its Test's mode,
// raised by the suite run's, is `always`. A blob that does not read counts
// as not `always`.
bool case_keeps_passed_evidence(store::Tx& tx, const core::Uuid& tenant, const CaseContext& c) {
  auto blob = store::select_spec_blob_by_hash(tx, tenant, c.suite_case.test_blob);
  if (!blob || !*blob) return false;
  auto file = spec::parse_spec_file(c.suite_case.test_path, **blob);
  if (!file) return false;
  // The blob may parse as a spec file of another kind; get_if then gives null and the run counts
  // as one that keeps no passed evidence.
  const auto* test = std::get_if<spec::Test>(&file->object.spec);
  if (test == nullptr) return false;
  return combine_evidence_mode(test->evidence, c.run.evidence) == spec::EvidenceMode::always;
}

using RunOutcome = td::Result<Receipt, ApiError>;

ApiError db_error(const store::StoreError& e) { return convert_db_error_to_api_error(e); }

// Seals each uploaded item, puts it in the blob store and adds its row through the caller's
// transaction. It does not commit, so the rows stand only once handle_run has finished the run.
td::Result<void, ApiError> store_evidence(Intake& in, store::Tx& tx, const RunResult& run) {
  // Having nothing to store, or nowhere to store it, is a success. This comes before the key check
  // so that a replica without its secret key still takes runs that bring no evidence.
  if (!in.state.blobs || run.evidence.empty() || in.post.parts.empty()) return {};
  // A replica that serves without its secret key cannot seal the objects.
  if (!in.state.keys)
    return std::unexpected(convert_secrets_error_to_api_error(secrets::SecretsError::wrong_key()));
  const auto& tenant = in.agent.tenant_id;
  std::int32_t idx = -1;
  for (const auto& item : run.evidence) {
    // Counted before a missing part is skipped, so idx stays the item's position in the run's
    // list: with items 0, 1 and 2 and no upload for 1, the rows and blob keys use 0 and 2.
    ++idx;
    const auto part = in.post.parts.find(item.part);
    // An item whose part was not uploaded leaves no blob and no row, and does not fail the run.
    if (part == in.post.parts.end()) continue;
    const std::string key = store::test_evidence_blob_key(tenant, run.run_id, idx);
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(part->second.data()),
                                 part->second.size());
    auto sealed = secrets::seal_tenant_object(tx, *in.state.keys, tenant, key, bytes);
    if (!sealed) return std::unexpected(convert_secrets_error_to_api_error(sealed.error()));
    if (auto put = in.state.blobs->put(key, std::string(sealed->begin(), sealed->end())); !put)
      return std::unexpected(make_internal_error(put.error()));
    // The digest and the size below are taken from the bytes as uploaded, not from the sealed
    // object, so they cannot be compared with the stored blob directly.
    const auto digest = core::sha256(part->second);
    store::TestEvidence row;
    row.idx = idx;
    // The column value is signed, so a step above 2,147,483,647 is stored as that maximum instead
    // of wrapping to a negative number.
    row.step = static_cast<std::int32_t>(
        std::min<std::uint32_t>(item.step, std::numeric_limits<std::int32_t>::max()));
    row.kind = std::string(core::enum_text(item.kind));
    row.media_type = std::string(core::enum_text(item.media_type));
    // The cast cannot overflow: handle_run has already turned down kept evidence above 16 MiB for
    // a case or 2 MiB for any other run.
    row.size = static_cast<std::int32_t>(part->second.size());
    row.hash = store::Bytes(digest.begin(), digest.end());
    if (auto inserted = store::insert_test_evidence(tx, tenant, run.run_id, row); !inserted)
      return std::unexpected(db_error(inserted.error()));
  }
  return {};
}

// Writes the accepted run: its test run row, its evidence, then its case's
// result or its monitor's state. True when it changed the case.
td::Result<bool, ApiError> record_run(Intake& in, store::Tx& tx, const RunResult& run,
                                      const std::optional<CaseContext>& case_context,
                                      const std::optional<core::Uuid>& requester,
                                      bool keep_evidence) {
  const auto& tenant = in.agent.tenant_id;
  store::NewTestRun row;
  row.id = run.run_id;
  row.test_name = run.test;
  row.agent_instance_id = in.agent.id;
  const AssignedTest* assigned = nullptr;
  if (case_context) {
    // For a case, the revision and environment come from the suite run, not from what the runner
    // posted.
    row.revision_id = case_context->run.revision_id;
    row.triggered_by = requester ? requester : case_context->run.requested_by;
    row.environment = case_context->run.environment;
  } else {
    row.monitor_name = run.monitor;
    auto exists = store::spec_revision_exists(tx, tenant, run.revision);
    if (!exists) return std::unexpected(db_error(exists.error()));
    // Falls back in steps: the posted revision if the store knows it, else the agent's desired
    // revision, else 1.
    row.revision_id = *exists ? run.revision : in.agent.desired_revision_id.value_or(1);
    row.triggered_by = requester;
    if (run.monitor) assigned = find_assigned_test(in.assignment, *run.monitor, run.test,
                                                   run.environment);
    // The environment and parameters recorded are those of the assignment entry. It may be the
    // key's first entry rather than one for run.environment, since find_assigned_test falls back
    // to that.
    if (assigned) {
      row.environment = assigned->environment;
      row.params = json::value(assigned->params);
    }
  }
  // A text that is not an even number of hexadecimal digits decodes to nothing, so the row then
  // gets an empty hash and the run is still stored.
  const auto hash = decode_script_hash(run.script_hash);
  row.script_hash = store::Bytes(hash.begin(), hash.end());
  row.result = std::string(core::enum_text(run.result));
  row.message = run.message;
  json::array steps;
  for (const auto& step : run.steps) steps.push_back(core::to_json_value(step));
  row.steps = std::move(steps);
  // Cases may keep 262,144 bytes of output, other runs 65,536. The cut backs up to a whole
  // character: if a three-byte character starts at offset 65,535, a monitor run keeps 65,535
  // bytes.
  if (run.output)
    row.output = std::string(cut_at_utf8_boundary(
        *run.output, case_context ? CASE_OUTPUT_LIMIT : MONITOR_OUTPUT_LIMIT));
  row.started_at = run.started_at;
  row.duration_ms = static_cast<std::int32_t>(
      std::min<std::uint64_t>(run.duration_ms, std::numeric_limits<std::int32_t>::max()));
  json::array soft;
  for (const auto& failure : run.soft_failures) soft.push_back(core::to_json_value(failure));
  row.soft_failures = std::move(soft);

  if (auto inserted = store::insert_test_run(tx, tenant, row); !inserted)
    return std::unexpected(db_error(inserted.error()));
  // Without keep_evidence the run row is still written in full; only the blobs and their rows are
  // left out.
  if (keep_evidence)
    if (auto stored = store_evidence(in, tx, run); !stored) return std::unexpected(stored.error());

  if (case_context) {
    store::SuiteCaseResult outcome;
    outcome.case_id = case_context->suite_case.id;
    outcome.attempt = case_context->suite_case.attempt;
    outcome.runner = in.agent.id;
    // Any result other than passed or failed counts as an error for the case.
    outcome.result = run.result == TestResult::passed   ? SuiteResult::passed
                     : run.result == TestResult::failed ? SuiteResult::failed
                                                        : SuiteResult::error;
    outcome.message = run.message;
    outcome.test_run_id = run.run_id;
    outcome.duration_ms = row.duration_ms;
    auto changed = store::record_suite_case_result(tx, tenant, outcome);
    if (!changed) return std::unexpected(db_error(changed.error()));
    return *changed;
  }
  // A run made on request is recorded above but leaves the monitor's state and skip count as they
  // were, so only the monitor's ordinary runs move them.
  if (run.monitor && !requester) {
    const std::int64_t skipped = static_cast<std::int64_t>(std::min<std::uint64_t>(
        run.skipped_since_last, std::numeric_limits<std::int64_t>::max()));
    // The monitor keeps the step summary of its latest run, not every step.
    store::NewTestRun latest = row;
    // Changes the copy only, after the full row went in. A run of 40 steps is kept whole in its
    // test run, while the monitor state gets 33 entries: the first 32 and one summing the other 8.
    latest.steps = summarize_steps(run.steps);
    if (auto upserted = store::upsert_monitor_state(tx, tenant, latest, skipped); !upserted)
      return std::unexpected(db_error(upserted.error()));
  }
  return false;
}

Receipt receipt(const RunResult& run, ReceiptStatus status,
                std::optional<RejectReason> reason = std::nullopt) {
  return Receipt{run.run_id, status, reason};
}

// Decides one run and records it in a single transaction. All lookups come first, then the checks
// in a fixed order where the first match sets the receipt, then the writes. Error paths return
// without committing, so an error leaves no row of this run behind.
RunOutcome handle_run(Intake& in, const PostedRun& posted) {
  const auto& run = posted.run;
  const auto& tenant = in.agent.tenant_id;
  auto tx = store::begin_tenant_tx(in.state.db, tenant);
  if (!tx) return std::unexpected(db_error(tx.error()));
  // Every receipt goes out through here, rejections included, so the runner gets an answer only
  // after the commit succeeded.
  auto finish = [&](Receipt r) -> RunOutcome {
    if (auto committed = tx->commit(); !committed) return std::unexpected(db_error(committed.error()));
    return r;
  };

  // Looked up here but answered only after the lookups below, so a database error in one of those
  // is returned even for a run that is already known.
  auto duplicate = store::test_run_receipt_exists(*tx, tenant, run.run_id);
  if (!duplicate) return std::unexpected(db_error(duplicate.error()));

  std::optional<CaseContext> case_context;
  if (run.case_id) {
    // The case is fetched through the locking call in the same transaction that later checks its
    // state and attempt and records the result. An id that matches no case leaves case_context
    // empty, which ends as unknown_case.
    auto locked = store::lock_suite_run_case(*tx, tenant, *run.case_id);
    if (!locked) return std::unexpected(db_error(locked.error()));
    if (*locked) {
      auto suite_run = store::select_suite_run(*tx, tenant, (*locked)->run_id);
      if (!suite_run) return std::unexpected(db_error(suite_run.error()));
      if (!*suite_run) return std::unexpected(make_internal_error("case without run"));
      case_context = CaseContext{std::move(**locked), std::move(**suite_run)};
    }
  }
  std::optional<core::Uuid> requester;
  if (run.request) {
    // The lookup takes the agent's id too. No match is not an error here: requester stays empty,
    // and the checks below reject a run without a case as unknown_request.
    auto found = store::select_explore_run_creator(*tx, tenant, *run.request, in.agent.id);
    if (!found) return std::unexpected(db_error(found.error()));
    requester = *found;
  }

  // Whether the evidence is kept, and what it weighs.
  bool keep = true;
  // Runs that did not pass keep their evidence whatever the mode; only a passed run has to earn
  // it.
  if (run.result == TestResult::passed) {
    // Stripped evidence is not the same as none: the runner did post some, but it did not read.
    // Such a run goes on to the mode check, and is rejected as evidence_invalid only if its
    // evidence would have been kept.
    if (run.evidence.empty() && !posted.evidence_stripped) {
      keep = false;
    } else if (case_context) {
      keep = case_keeps_passed_evidence(*tx, tenant, *case_context);
    } else if (run.case_id) {
      // The case was not found, so the run cannot be stored. Dropping the evidence keeps the size
      // and validity checks from answering before unknown_case does.
      keep = false;
    } else {
      const AssignedTest* assigned =
          run.monitor ? find_assigned_test(in.assignment, *run.monitor, run.test, run.environment)
                      : nullptr;
      keep = assigned != nullptr && assigned->evidence == spec::EvidenceMode::always;
    }
  }
  std::uint64_t bytes = 0;
  bool over_quota = false;
  if (keep) {
    // Adds up per item, not per part, because store_evidence writes one blob for each item: two
    // items naming the same 1 MiB part weigh 2 MiB. An item without an upload weighs nothing.
    for (const auto& item : run.evidence)
      bytes += part_size(in.post.parts, item.part).value_or(0);
    if (bytes > 0 && in.quota) {
      auto stored = store::sum_test_evidence_bytes(*tx, tenant);
      if (!stored) return std::unexpected(db_error(stored.error()));
      // The subtraction must stay signed. With a quota of 1,000 and 900 stored, 100 bytes fit and
      // 101 do not; with 1,200 stored the room is -200, which as an unsigned number would look
      // like plenty.
      over_quota = static_cast<std::int64_t>(bytes) > *in.quota - *stored;
    }
  }

  // Comes before the rejections, so a run that was stored and is posted again more than a day
  // later is still answered as a duplicate, not as expired.
  if (*duplicate) return finish(receipt(run, ReceiptStatus::duplicate));
  const auto age = core::now() - run.started_at;
  // The limit is 24 hours from the run's start; a run exactly that old is still taken.
  if (age > std::chrono::seconds(86'400))
    return finish(receipt(run, ReceiptStatus::rejected, RejectReason::expired));
  // Weighs only evidence that would be kept, so a passed run whose evidence is discarded is not
  // turned down for its size.
  if (keep && (over_quota || bytes > (case_context ? CASE_EVIDENCE_LIMIT : RUN_EVIDENCE_LIMIT)))
    return finish(receipt(run, ReceiptStatus::rejected, RejectReason::evidence_too_large));
  if (keep && (posted.evidence_stripped ||
               !evidence_items_valid(run.evidence, [&](const std::string& name) {
                 return part_size(in.post.parts, name);
               })))
    return finish(receipt(run, ReceiptStatus::rejected, RejectReason::evidence_invalid));
  if (!run.case_id) {
    // Assignments are keyed by monitor and test, so a run that names neither a case nor a monitor
    // cannot be assigned.
    if (!run.monitor || !is_assigned(in.assignment, *run.monitor, run.test))
      return finish(receipt(run, ReceiptStatus::rejected, RejectReason::not_assigned));
    if (run.request && !requester)
      return finish(receipt(run, ReceiptStatus::rejected, RejectReason::unknown_request));
  } else if (!case_context) {
    return finish(receipt(run, ReceiptStatus::rejected, RejectReason::unknown_case));
  }

  // A concurrent post of the same run found no receipt either; the one
  // whose row goes in stores it.
  auto inserted = store::insert_test_run_receipt(*tx, tenant, run.run_id, in.agent.id);
  if (!inserted) return std::unexpected(db_error(inserted.error()));
  // No row went in because the other post's receipt is there already, so this one must stop before
  // it records the run a second time.
  if (*inserted == 0) return finish(receipt(run, ReceiptStatus::duplicate));

  if (case_context) {
    const auto& c = case_context->suite_case;
    const bool claimed_here = c.agent_instance_id && *c.agent_instance_id == in.agent.id;
    // Takes a result only for an unfinished case that this agent holds, and only for its current
    // attempt: a late post of attempt 1 is dropped once the case is at 2. The range test comes
    // before the cast, since 4,294,967,295 would turn into -1.
    if (c.state == store::SuiteCaseState::finished || !claimed_here || !run.attempt ||
        *run.attempt > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()) ||
        static_cast<std::int32_t>(*run.attempt) != c.attempt)
      return finish(receipt(run, ReceiptStatus::dropped));
  }
  auto changed = record_run(in, *tx, run, case_context, requester, keep);
  // Returning without a commit also gives up the receipt inserted above. That is what lets the
  // runner post the run again and have it recorded, not answered as a duplicate.
  if (!changed) return std::unexpected(changed.error());
  // case_context is set whenever record_run returns true, because its only other successful
  // return, for runs without a case, is false.
  if (*changed) in.changed_runs.insert(case_context->suite_case.run_id);
  return finish(receipt(run, ReceiptStatus::stored));
}

}  // namespace

td::Result<std::vector<Receipt>, ApiError> take_results(state::AppState& state,
                                                        const store::AgentInstance& agent,
                                                        const ResultsPost& post,
                                                        const std::optional<IpAddress>& source) {
  const auto& tenant = agent.tenant_id;
  Intake in{state, agent, post, {}, std::nullopt};
  {
    // The limits and artifacts are read once, in a transaction that ends with this block, before
    // any run opens its own.
    auto tx = store::begin_tenant_tx(state.db, tenant);
    if (!tx) return std::unexpected(db_error(tx.error()));
    auto limits = store::select_tenant_limits(*tx, tenant);
    if (!limits) return std::unexpected(db_error(limits.error()));
    in.quota = tenant_object_quota(*limits, state.config.tenants.default_limits);
    // Monitors of both artifacts count as assigned. A hash that is unset or has no stored artifact
    // is skipped; if that leaves the map empty, the post's monitor runs are rejected as
    // not_assigned.
    for (const auto* hash : {&agent.applied_artifact, &agent.served_artifact}) {
      if (!*hash) continue;
      auto artifact = store::fetch_artifact(*tx, tenant, **hash);
      if (!artifact) return std::unexpected(convert_store_error_to_api_error(artifact.error()));
      if (!*artifact) continue;
      const auto& content = (*artifact)->content;
      add_assigned_monitors(
          in.assignment,
          std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
    }
    if (auto committed = tx->commit(); !committed) return std::unexpected(db_error(committed.error()));
  }
  std::vector<Receipt> receipts;
  receipts.reserve(post.runs.size());
  for (const auto& posted : post.runs) {
    auto outcome = handle_run(in, posted);
    // The first error ends the whole post, but runs handled before it are already committed.
    // Posting everything again answers the stored ones as duplicates and goes on from there.
    if (!outcome) return std::unexpected(outcome.error());
    receipts.push_back(*outcome);
  }
  liveness::mark_agent_seen(*state.liveness, agent.id, source);
  // The runs are stored and committed before the notice that tests
  // changed: a notice that fails answers the database error, and the runs
  // posted again are answered as duplicates.
  json::object payload;
  payload["tenant"] = tenant.to_string();
  payload["topic"] = "tests";
  {
    // The connection is held only within this block, not while the suite runs are announced below.
    auto conn = state.db.pool.acquire();
    if (!conn) return std::unexpected(db_error(conn.error()));
    if (auto sent = store::publish_notification(*conn, common::CHANGE_EVENT_CHANNEL,
                                                core::to_json_text(payload));
        !sent)
      return std::unexpected(db_error(sent.error()));
  }
  // A suite run's announcement that cannot be sent is dropped: its cases
  // are stored, and the answer does not depend on it.
  for (const auto& run : in.changed_runs)
    common::publish_tenant_event_now(state, tenant, "tests", "suite_run.changed", run);
  return receipts;
}

namespace {

[[gnu::noinline]] asio::awaitable<td::Result<std::vector<Receipt>, ApiError>> take_results_async(
    std::shared_ptr<state::AppState> state, const store::AgentInstance& agent,
    const ResultsPost& post, std::optional<IpAddress> source) {
  // The database and blob work blocks, so it is handed to the blocking pool. The lambda and the
  // parameters refer to objects in the waiting coroutines, which stay alive because each one
  // awaits the result.
  co_return co_await state::run_blocking(
      *state->blocking, [&] { return take_results(*state, agent, post, source); });
}

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The form's `results` part is read as a list of run results.
constexpr http::BodyReading RESULTS_PART =
    openapi::part_reading<RunResult, RUNNER_READING>(RUN_RESULT_SCHEMA);

// The order matters: the content type is checked first, then the agent is authenticated, and only
// then are the parts parsed. The request and the post stay in this coroutine's frame until the
// receipts are back, which keeps the part views valid.
http::Handler taldrin_agent_results_handler(const std::shared_ptr<state::AppState>& state) {
  http::Handler handler = [state](http::Request& request) -> asio::awaitable<http::Response> {
    auto boundary = results_form_boundary(request);
    if (!boundary) co_return server::api_error_response(boundary.error(), request);
    auto agent = co_await authenticate_host_agent(state, request);
    if (!agent) co_return server::api_error_response(agent.error(), request);
    auto post = read_results_post(request, *boundary);
    if (!post) co_return server::api_error_response(post.error(), request);
    auto receipts = co_await take_results_async(state, *agent, *post,
                                                request_source_address(*state, request));
    if (!receipts) co_return server::api_error_response(receipts.error(), request);
    json::array items;
    for (const auto& r : *receipts) items.push_back(core::to_json_value(r));
    // The status is 200 even when runs were rejected or dropped; the runner has to read each
    // receipt, and they come in the order of the posted runs.
    co_return http::json_response(200, core::to_json_text(json::object{{"items", std::move(items)}}));
  };
  // The handler keeps a pointer, which stays valid because RESULTS_PART is a namespace-level
  // constant.
  handler.body = &RESULTS_PART;
  return handler;
}

#pragma GCC diagnostic pop

}  // namespace td::api::agent::taldrin_agent
