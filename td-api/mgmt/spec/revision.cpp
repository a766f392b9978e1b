/*
 * Turns the text of a revision reference into a revision number and loads that revision's files.
 * parse_revision_ref reads the text alone, resolve_revision_ref checks the result against the
 * tenant's revisions, and load_revision_snapshot passes the number on to load_revision_files.
 * Store errors are converted to API errors at each step that queries the database.
 */
#include "td-api/mgmt/spec/revision.hpp"

#include <algorithm>
#include <charconv>
#include <string>

#include "td-api/error_map.hpp"

namespace td::api::mgmt::spec {

namespace {

ApiError invalid_revision(std::string_view ref) {
  return make_api_error_with_detail(400, "invalid_revision",
                                    "invalid revision " + std::string(ref));
}

}  // namespace

td::Result<std::optional<std::int64_t>, ApiError> parse_revision_ref(std::string_view ref) {
  // Success with an empty optional, which callers must tell apart from a failed result. The match
  // is exact, so "rlatest" is an error.
  if (ref == "latest") return std::optional<std::int64_t>{};
  std::string_view rest = ref;
  while (!rest.empty() && rest.front() == 'r') rest.remove_prefix(1);
  std::string number;
  // std::from_chars accepts a minus but no plus, so a plus is dropped and a minus copied. "rr+42"
  // becomes "42" and "r-5" becomes "-5".
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    if (rest.front() == '-') number += '-';
    rest.remove_prefix(1);
  }
  // Rejects a bare "r" as well as a second sign, as in "+-4".
  if (rest.empty() ||
      !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::unexpected(invalid_revision(ref));
  number.append(rest);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // A run of digits too long for 64 bits passes the check above and fails here, with the same
  // error.
  if (ec != std::errc{} || end != number.data() + number.size())
    return std::unexpected(invalid_revision(ref));
  return std::optional<std::int64_t>{value};
}

td::Result<std::int64_t, ApiError> resolve_revision_ref(store::Tx& tx, const core::Uuid& tenant_id,
                                                        std::string_view ref) {
  auto parsed = parse_revision_ref(ref);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // The outer result succeeded; the empty inner optional means "latest".
  if (!*parsed) {
    auto head = store::select_head_revision_id(tx, tenant_id);
    if (!head) return std::unexpected(convert_db_error_to_api_error(head.error()));
    return head->value_or(0);
  }
  auto exists = store::spec_revision_exists(tx, tenant_id, **parsed);
  if (!exists) return std::unexpected(convert_db_error_to_api_error(exists.error()));
  if (!*exists) return std::unexpected(make_not_found_error("revision"));
  return **parsed;
}

td::Result<RevisionSnapshot, ApiError> load_revision_snapshot(store::Tx& tx,
                                                              const core::Uuid& tenant_id,
                                                              std::string_view ref) {
  auto revision = resolve_revision_ref(tx, tenant_id, ref);
  if (!revision) return std::unexpected(std::move(revision.error()));
  return load_revision_files(tx, tenant_id, *revision);
}

td::Result<RevisionSnapshot, ApiError> load_revision_files(store::Tx& tx,
                                                           const core::Uuid& tenant_id,
                                                           std::int64_t revision) {
  // The number is used as given; whether the revision exists is for the caller to settle first.
  auto files = store::select_spec_files_at_revision(tx, tenant_id, revision);
  if (!files) return std::unexpected(convert_db_error_to_api_error(files.error()));
  // The database orders by its collation; paths compare by bytes here.
  std::sort(files->begin(), files->end(),
            [](const auto& a, const auto& b) { return a.path < b.path; });
  return RevisionSnapshot{revision, std::move(*files)};
}

}  // namespace td::api::mgmt::spec
