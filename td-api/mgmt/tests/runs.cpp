/*
 * Answers the read requests for test runs: a page of runs, one run with its script, and the bytes
 * of one piece of evidence. The list and the single run share test_run_json, so both give a run
 * the same shape, and the evidence links it writes carry the run id and index that
 * get_test_evidence parses back. Each request passes the tenant access check as it opens its
 * transaction or makes its first read, and a transaction that supplied data is committed before
 * the answer goes out. Evidence takes a longer path: a database lookup, an authorization against
 * the spec tree at the head revision, then a blob that is decrypted into the response body, whole
 * or as one byte range.
 */
#include "td-api/mgmt/tests/runs.hpp"

#include <charconv>
#include <limits>
#include <span>
#include <string>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include "td-api/auth/checks.hpp"
#include "td-api/auth/tenant_read.hpp"
#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/conditional.hpp"
#include "td-api/common/cursor.hpp"
#include "td-api/common/filters.hpp"
#include "td-api/common/page.hpp"
#include "td-api/error_map.hpp"
#include "td-api/mgmt/access/common.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-core/encoding.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/hash.hpp"
#include "td-core/json_write.hpp"
#include "td-core/time.hpp"
#include "td-core/unicode.hpp"
#include "td-core/uuid.hpp"
#include "td-render/reconcile/tree_cache.hpp"
#include "td-secrets/sealed.hpp"
#include "td-spec/file/read.hpp"
#include "td-store/spec.hpp"
#include "td-store/suite_runs.hpp"

namespace td::api::mgmt::tests {

namespace json = boost::json;
using auth::TenantAuth;
using common::HandlerAnswer;

namespace {

// An absent value becomes an explicit null, so the key stays in the answer and a client need not
// tell a missing key from an empty one.
json::value text_or_null(const std::optional<std::string>& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

json::value uuid_or_null(const std::optional<core::Uuid>& id) {
  return id ? json::value(id->to_string()) : json::value(nullptr);
}

// The path is relative to the host and its last segment is the item's idx, not its position in the
// evidence array.
std::string evidence_url(const core::Uuid& run, std::int32_t idx) {
  return "/api/v1/test-runs/" + run.to_string() + "/evidence/" + std::to_string(idx);
}

ApiError run_not_found() { return make_not_found_error("test run"); }
ApiError evidence_not_found() { return make_not_found_error("evidence"); }

}  // namespace

// Builds the fields that the list and the single run have in common; get_test_run adds the script
// and the params on top. Evidence appears only as metadata with a url, never as content, and a run
// without evidence gets an empty array.
json::object test_run_json(const store::TestRunListRow& row,
                           const std::vector<store::TestEvidence>& evidence) {
  const auto& r = row.run;
  json::object out;
  out["id"] = r.id.to_string();
  out["test"] = r.test_name;
  out["monitor"] = text_or_null(r.monitor_name);
  // A missing host name is answered as an empty string, unlike the other optional texts here,
  // which become null.
  out["runner"] = row.host_name.value_or("");
  out["agent_id"] = r.agent_instance_id.to_string();
  out["revision"] = r.revision_id;
  out["script_hash"] = core::hex_encode(std::span(r.script_hash.data(), r.script_hash.size()));
  out["result"] = r.result;
  out["message"] = text_or_null(r.message);
  out["steps"] = r.steps;
  out["soft_failures"] = r.soft_failures;
  out["output"] = text_or_null(r.output);
  json::array refs;
  for (const auto& e : evidence)
    refs.push_back(json::object{{"idx", e.idx},
                                {"step", e.step},
                                {"kind", e.kind},
                                {"media_type", e.media_type},
                                {"size", e.size},
                                {"url", evidence_url(r.id, e.idx)}});
  out["evidence"] = std::move(refs);
  out["started_at"] = core::format_rfc3339(r.started_at);
  out["duration_ms"] = r.duration_ms;
  out["received_at"] = core::format_rfc3339(r.received_at);
  // The display name falls back to the id's text when the row has no name, so a triggered run
  // still names someone; a run that nobody triggered gets null for the whole object.
  if (r.triggered_by)
    out["triggered_by"] =
        json::object{{"id", r.triggered_by->to_string()},
                     {"display_name", row.triggered_by_name.value_or(r.triggered_by->to_string())}};
  else
    out["triggered_by"] = nullptr;
  out["suite_run"] = uuid_or_null(row.suite_run);
  out["suite_run_case"] = uuid_or_null(row.suite_run_case);
  out["environment"] = text_or_null(r.environment);
  return out;
}

// An id that does not parse gets the same not-found answer as a well-formed id with no run in this
// tenant. The result has two layers: the outer one is a store failure, passed on as it is, and the
// inner one says whether a row was found.
td::Result<store::TestRunListRow, ApiError> load_test_run(store::Tx& tx, const TenantAuth& auth,
                                                          std::string_view id) {
  auto run_id = core::parse_uuid_any_form(id);
  if (!run_id) return std::unexpected(run_not_found());
  auto row = db(store::select_test_run_with_agent(tx, auth.tenant_id(), *run_id));
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(run_not_found());
  return std::move(**row);
}

// ------------------------------------------------------------ a test's runs

HandlerAnswer list_runs_page(TenantAuth& auth, store::TestRunListFilter filter,
                            const api::TestRunsQuery& query, const core::api::PageQuery& page) {
  // Expects a filter that already names whose runs to list; the cursor, the query's filters and
  // the limit are filled in below. An early return leaves the transaction uncommitted, which is
  // harmless because only reads ran in it.
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (page.cursor) {
    auto text = common::decode_page_cursor(page.cursor);
    if (!text) return std::unexpected(std::move(text.error()));
    // A monitor's runs bound the cursor's time by its exact microseconds.
    auto position = common::decode_run_cursor(
        **text, filter.monitor_name ? common::RunCursorBounds::microseconds
                                    : common::RunCursorBounds::whole_seconds);
    if (!position) return std::unexpected(std::move(position.error()));
    filter.cursor = *position;
  }
  const std::size_t size = core::api::page_size(page);
  filter.host_name = query.runner;
  if (query.result) filter.result = std::string(core::enum_text(*query.result));
  filter.triggered = query.manual;
  // The limit comes from fetch_limit and not from the bare page size, and finish_page_with_cursor
  // is handed that same size to cut the rows back. The two must be given one size, or the page and
  // its next cursor no longer agree.
  filter.limit = static_cast<std::int64_t>(common::fetch_limit(size));
  auto rows = db(store::list_test_runs_with_agents(*tx, auth.tenant_id(), filter));
  if (!rows) return std::unexpected(std::move(rows.error()));
  // The cursor text holds the start time and the run id, the position that decode_run_cursor reads
  // back on the next request. The id tells apart runs that started at the same time.
  auto cut = common::finish_page_with_cursor(std::move(*rows), size, [](const auto& row) {
    return common::time_and_id_cursor_text(row.run.started_at, row.run.id);
  });
  // Ids are taken from the cut page and not from the fetched rows, which were moved from, so one
  // query reads the evidence of just the runs that are answered.
  std::vector<core::Uuid> ids;
  for (const auto& row : cut.items) ids.push_back(row.run.id);
  auto evidence = db(store::select_test_evidence_for_runs(*tx, auth.tenant_id(), ids));
  if (!evidence) return std::unexpected(std::move(evidence.error()));
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  // Runs without evidence have no entry in the map. A named empty vector lets the conditional
  // below yield a reference in both cases, so no evidence list is copied.
  static const std::vector<store::TestEvidence> none;
  json::array items;
  for (const auto& row : cut.items) {
    auto group = evidence->find(row.run.id);
    items.push_back(test_run_json(row, group == evidence->end() ? none : group->second));
  }
  json::object answer{{"items", std::move(items)},
                      {"next_cursor", text_or_null(cut.next_cursor)}};
  return http::json_response(200, core::to_json_text(answer));
}

HandlerAnswer list_test_runs(TenantAuth& auth, std::string_view name,
                             const api::TestRunsQuery& query, const core::api::PageQuery& page) {
  // Only the test name is set here; list_runs_page adds the rest.
  store::TestRunListFilter filter;
  filter.test_name = std::string(name);
  return list_runs_page(auth, std::move(filter), query, page);
}

// ------------------------------------------------------------ one run

namespace {

// The script the run ran, from its suite case's frozen file or the Test of
// its revision, when its digest is the run's; none otherwise.
td::Result<std::optional<std::string>, ApiError> run_script(store::Tx& tx, const TenantAuth& auth,
                                                            const store::TestRunListRow& row) {
  std::optional<std::string> candidate;
  // A store failure in this branch is returned as an error, while a missing case, a missing blob,
  // a file that does not parse or one that is not a Test all mean that there is no script to show.
  if (row.suite_run_case) {
    auto found = db(store::select_suite_run_case(tx, auth.tenant_id(), *row.suite_run_case));
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::optional<std::string>{};
    auto blob = db(store::select_spec_blob_by_hash(tx, auth.tenant_id(), (*found)->test_blob));
    if (!blob) return std::unexpected(std::move(blob.error()));
    if (!*blob) return std::optional<std::string>{};
    auto file = td::spec::parse_spec_file((*found)->test_path, core::to_valid_utf8(**blob));
    if (!file) return std::optional<std::string>{};
    const auto* test = std::get_if<td::spec::Test>(&file->object.spec);
    if (!test) return std::optional<std::string>{};
    candidate = test->script;
  } else {
    auto tree = render::get_spec_tree_at_revision(render::process_spec_tree_cache(), tx,
                                                  auth.tenant_id(), row.run.revision_id);
    // A tree that fails to load counts as no script here, so the run is still answered, with a
    // null script.
    if (!tree || !*tree) return std::optional<std::string>{};
    const auto* file =
        td::spec::find_spec_object_body(**tree, core::SpecKind::Test, row.run.test_name);
    if (!file) return std::optional<std::string>{};
    const auto* test = std::get_if<td::spec::Test>(&file->object.spec);
    if (!test) return std::optional<std::string>{};
    candidate = test->script;
  }
  // A spec may have changed since the run, so the candidate is shown only if it hashes to the
  // digest stored with the run. The sizes are compared first because std::equal reads as many
  // digest bytes as the stored hash has.
  auto digest = core::sha256(*candidate);
  const auto& stored = row.run.script_hash;
  if (stored.size() != digest.size() || !std::equal(stored.begin(), stored.end(), digest.begin()))
    return std::optional<std::string>{};
  return candidate;
}

}  // namespace

// The row, its evidence and its script are read in one transaction. A script that cannot be
// matched to the run does not fail the request; it is answered as null.
HandlerAnswer get_test_run(TenantAuth& auth, std::string_view id) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto row = load_test_run(*tx, auth, id);
  if (!row) return std::unexpected(std::move(row.error()));
  auto evidence = db(store::select_test_evidence_by_run_id(*tx, auth.tenant_id(), row->run.id));
  if (!evidence) return std::unexpected(std::move(evidence.error()));
  auto script = run_script(*tx, auth, *row);
  if (!script) return std::unexpected(std::move(script.error()));
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  auto answer = test_run_json(*row, *evidence);
  answer["script"] = text_or_null(*script);
  answer["params"] = row->params ? *row->params : json::value(nullptr);
  return http::json_response(200, core::to_json_text(answer));
}

// ------------------------------------------------------------ evidence

namespace {

// Accepts tab and the characters from space to tilde. Bytes above that range fail whether char is
// signed or not: they are negative and below space, or larger than tilde. Empty text passes, so
// callers that need content test for it themselves.
bool visible_ascii(std::string_view text) {
  for (char c : text)
    if (c != '\t' && (c < ' ' || c > '~')) return false;
  return true;
}

// The whole text must be one number: "+5" gives 5, while "5x" stops short of the end and gives
// none. A minus sign fails because the type is unsigned, and a value too large for 64 bits gives
// none instead of wrapping.
std::optional<std::uint64_t> range_number(std::string_view text) {
  text = core::trim_white_space(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Stricter than range_number about blanks, since " 3" is rejected, but signed, so "-1" parses and
// it is left to the lookup to find no such item.
std::optional<std::int64_t> evidence_index(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

constexpr std::string_view CACHE_CONTROL = "private, max-age=3600";

}  // namespace

// Has three outcomes: a range to serve, an empty optional when the header is absent or not
// understood and the whole object is answered, and Unsatisfiable, which get_test_evidence turns
// into a 416. A returned range is inclusive and keeps first <= last < length, so the caller can
// compute last - first + 1 without overflow.
td::Result<std::optional<ByteRange>, Unsatisfiable> parse_byte_range(
    std::optional<std::string_view> header, std::uint64_t length) {
  if (!header || header->empty() || !visible_ascii(*header)) return std::nullopt;
  if (!header->starts_with("bytes=")) return std::nullopt;
  auto rest = header->substr(6);
  // Several ranges in one header are refused, not answered in part; this is tested before the
  // dash, so any comma after the prefix ends here.
  if (rest.find(',') != std::string_view::npos) return std::unexpected(Unsatisfiable{});
  // No byte range fits an empty object. Returning here also keeps the length - 1 below from
  // wrapping around to a huge number.
  if (length == 0) return std::unexpected(Unsatisfiable{});
  auto dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first_text = core::trim_white_space(rest.substr(0, dash));
  auto last_text = core::trim_white_space(rest.substr(dash + 1));
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  if (first_text.empty() && last_text.empty()) return std::unexpected(Unsatisfiable{});
  // A suffix range counts from the end: "bytes=-50" of 200 bytes gives 150 to 199. Asking for more
  // than there is, as in "bytes=-500", gives the whole object, 0 to 199, and a count of zero is
  // unsatisfiable.
  if (first_text.empty()) {
    auto n = range_number(last_text);
    if (!n || *n == 0) return std::unexpected(Unsatisfiable{});
    first = *n > length ? 0 : length - *n;
    last = length - 1;
  } else if (last_text.empty()) {
    auto n = range_number(first_text);
    if (!n) return std::unexpected(Unsatisfiable{});
    first = *n;
    last = length - 1;
  } else {
    auto a = range_number(first_text);
    auto b = range_number(last_text);
    if (!a || !b) return std::unexpected(Unsatisfiable{});
    first = *a;
    // An end past the object is clamped: "bytes=100-999" of 200 bytes becomes 100 to 199.
    last = std::min(*b, length - 1);
  }
  // Catches a reversed range such as "bytes=5-2" and a start at or past the end, such as
  // "bytes=200-" of 200 bytes.
  if (first > last || first >= length) return std::unexpected(Unsatisfiable{});
  return ByteRange{first, last};
}

HandlerAnswer get_test_evidence(TenantAuth& auth, std::string_view id, std::string_view idx_text,
                                const http::Headers& headers) {
  // Both parts of the path are parsed before any read. When both are bad, the evidence error is
  // the one answered.
  auto idx = evidence_index(idx_text);
  auto run_id = core::parse_uuid_any_form(id);
  if (!idx || !run_id) {
    // Answered once the caller's access is checked, as any answer is.
    if (auto tx = auth::open_tenant_transaction(auth); !tx)
      return std::unexpected(std::move(tx.error()));
    return std::unexpected(!idx ? evidence_not_found() : run_not_found());
  }
  // The caller's access, then the run's test, the item and the head
  // revision, with the commit: one round trip. What else the answer needs
  // from the database (a spec tree or a data key not cached yet) is read in
  // a transaction of its own, opened only then.
  const store::BoundStatement reads[] = {
      store::test_evidence_lookup_statement(auth.tenant_id(), *run_id, *idx)};
  auto read = auth::read_in_tenant_transaction(auth, reads);
  if (!read) return std::unexpected(std::move(read.error()));
  auto found = db(store::read_test_evidence_lookup(read->front()));
  if (!found) return std::unexpected(std::move(found.error()));
  // The lookup reports the run and the item separately: no test name means that there is no such
  // run, and a name without an item means that the run has no evidence at this index.
  if (!found->test_name) return std::unexpected(run_not_found());
  if (!found->item) return std::unexpected(evidence_not_found());
  const std::string& test_name = *found->test_name;
  const store::TestEvidence& item = *found->item;
  std::optional<store::Tx> later;
  // Opens the second transaction on first use and hands out the same one after that. The spec tree
  // load and the decryption below share it, and it is committed once, after the object has opened.
  auto later_tx = [&]() -> store::StoreResult<store::Tx*> {
    if (!later) {
      auto tx = store::begin_tenant_tx(auth.state->db, auth.tenant_id());
      if (!tx) return std::unexpected(std::move(tx.error()));
      later.emplace(std::move(*tx));
    }
    return &*later;
  };

  // Who may see it: the Test's owner team, when the Test is still in the
  // spec and the caller belongs to it.
  auto& trees = render::process_spec_tree_cache();
  const std::int64_t revision = found->head_revision.value_or(0);
  // The cache is asked first because a hit needs no database; only an empty answer opens the later
  // transaction and loads the tree.
  store::StoreResult<render::SharedSpecTree> head = trees.find_tree(auth.tenant_id(), revision);
  if (!*head) {
    auto tx = later_tx();
    if (!tx) return std::unexpected(convert_store_error_to_api_error(tx.error()));
    head = render::get_spec_tree_at_revision(trees, **tx, auth.tenant_id(), revision);
  }
  if (!head) return std::unexpected(convert_store_error_to_api_error(head.error()));
  // Stays empty when there is no tree, when the Test has left the spec or when the caller is not
  // in its owner team. The authorization still runs then, without an owner to match.
  std::optional<core::Uuid> owner;
  if (*head)
    if (const auto* test =
            td::spec::find_spec_object_body(**head, core::SpecKind::Test, test_name))
      owner = access::find_principal_team_by_slug(auth, test->object.metadata.owner);
  if (auto allowed = auth::authorize_or_forbid(auth, auth::Action::test_evidence,
                                               authz::AuthzResource::test(test_name, owner));
      !allowed)
    return std::unexpected(std::move(allowed.error()));

  auto& blobs = auth.state->blobs;
  if (!blobs) return std::unexpected(evidence_not_found());
  // The same key finds the blob and is later passed to the decryption, so both must use this one
  // string.
  const std::string key = store::test_evidence_blob_key(auth.tenant_id(), *run_id, item.idx);
  auto object = blobs->get_shared(key);
  if (!object) return std::unexpected(make_internal_error(object.error()));
  if (!*object) return std::unexpected(evidence_not_found());
  if (!auth.state->keys)
    return std::unexpected(convert_secrets_error_to_api_error(secrets::SecretsError::wrong_key()));
  // A view into the blob, not a copy: it is valid only as long as object holds the bytes.
  const std::span envelope(reinterpret_cast<const std::uint8_t*>((*object)->data()),
                           (*object)->size());

  // What the answer carries is known from the object's size; nothing of it
  // is answered unless the whole object opens. Only that part is written
  // out of the cipher, straight into the answer's body.
  const std::string etag =
      common::make_etag_header_value(std::span(item.hash.data(), item.hash.size()));
  const auto size = secrets::sealed_object_size(envelope);
  const std::uint64_t length = size.value_or(0);
  // Decided before the Range header is looked at, so a client whose copy is current gets a 304
  // even if it asked for a part.
  const bool not_modified = common::if_none_match_matches(headers, etag);
  const bool media_ok = visible_ascii(item.media_type) && !item.media_type.empty();
  bool unsatisfiable = false;
  std::optional<ByteRange> part;
  std::uint64_t first = 0;
  std::uint64_t count = 0;
  // In the cases skipped here, and for a range that cannot be met, count stays 0 and no plaintext
  // is asked for.
  if (size && !not_modified && media_ok) {
    auto range = parse_byte_range(headers.get("Range"), length);
    if (!range) {
      unsatisfiable = true;
    } else if (*range) {
      part = **range;
      first = part->first;
      // Both ends are inclusive, so 0 to 99 is 100 bytes.
      count = part->last - part->first + 1;
    } else {
      count = length;
    }
  }
  http::Response response;
  secrets::SecretsResult<void> opened;
  // The size the operation is handed may be the buffer's capacity, which
  // can be more than asked for: the part is `count` bytes whatever it is.
  response.body.resize_and_overwrite(count, [&](char* data, std::size_t) {
    opened = secrets::open_tenant_object_part(
        later_tx, *auth.state->keys, auth.tenant_id(), key, envelope, first,
        std::span(reinterpret_cast<std::uint8_t*>(data), count));
    return opened ? count : 0;
  });
  // Lets go of the encrypted bytes as soon as they are no longer needed; envelope must not be used
  // after this.
  object->reset();
  if (!opened) return std::unexpected(convert_secrets_error_to_api_error(opened.error()));
  if (later)
    if (auto done = db(later->commit()); !done) return std::unexpected(std::move(done.error()));

  if (not_modified) {
    response.status = 304;
    response.headers.set("etag", etag);
    response.headers.set("cache-control", std::string(CACHE_CONTROL));
    return response;
  }
  // The stored media type goes out as a header value, so one that is empty or holds control
  // characters ends in an internal error. A 304 carries no content type and is answered before
  // this test.
  if (!media_ok)
    return std::unexpected(make_internal_error("evidence media type is no header value"));
  if (unsatisfiable) {
    // The answer as it is, empty: the frame does not dress it as a problem
    // document.
    response.status = 416;
    response.plain_by_design = true;
    response.headers.set("content-range", "bytes */" + std::to_string(length));
    return response;
  }
  response.headers.set("content-type", item.media_type);
  // The tag is that of the whole item, also on a partial answer, so parts fetched separately can
  // be matched to one another.
  response.headers.set("etag", etag);
  response.headers.set("accept-ranges", "bytes");
  response.headers.set("cache-control", std::string(CACHE_CONTROL));
  if (part) {
    // The header repeats the clamped range and not the requested one: "bytes=100-999" of 200 bytes
    // is answered as "bytes 100-199/200".
    const auto [from, last] = *part;
    response.status = 206;
    response.headers.set("content-range", "bytes " + std::to_string(from) + "-" +
                                              std::to_string(last) + "/" +
                                              std::to_string(length));
  } else {
    response.status = 200;
  }
  return response;
}

}  // namespace td::api::mgmt::tests
