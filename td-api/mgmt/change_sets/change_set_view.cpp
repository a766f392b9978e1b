/*
 * Turns stored change set rows into the records that answers show, and holds the small rules
 * handlers share for references, entity tags and external references. A page of rows is loaded
 * together: reviews, then the actors behind them and the rows' authors, then file counts. Each row
 * is then built from its own share of that data. Approval is worked out at this point from the
 * stored requirements and each reviewer's latest review at the row's current digest, so a review
 * of other content has no effect. Errors travel up as values, and the first one ends the work.
 */
#include "td-api/mgmt/change_sets/change_set_view.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/views/review.hpp"
#include "td-core/encoding.hpp"
#include "td-core/hash.hpp"
#include "td-core/record/core.hpp"
#include "td-core/unicode.hpp"
#include "td-spec/objects/values.hpp"
#include "td-store/spec_overlay.hpp"

namespace td::api::mgmt::change_sets {

namespace {

constexpr std::string_view TEAM_RULE = "owner team of affected hosts and changed files";
constexpr std::string_view ADMIN_RULE = "admin approval for policies/ and settings/";
constexpr std::string_view EXTERNAL_REF_RULE = "external reference required by an ApprovalPolicy";

// Any kind other than the two named gets the team rule. The "four_eyes" entry would too, but
// change_set_view_requirements skips it before a record is built.
std::string_view rule_of(std::string_view kind) {
  if (kind == "external_ref") return EXTERNAL_REF_RULE;
  if (kind == "admin") return ADMIN_RULE;
  return TEAM_RULE;
}

// The separator depends on what has been written so far, so ["hosts a, b", "files x"] gives "hosts
// a, b; files x" and an empty list gives "".
std::string join_reasons(const std::vector<std::string>& reasons) {
  std::string out;
  for (const auto& reason : reasons) {
    if (!out.empty()) out += "; ";
    out += reason;
  }
  return out;
}

// Each reviewer's latest review at the current digest (by created_at, then
// id), ordered by reviewer id as the merge's own evaluation orders them.
std::vector<const store::ChangeSetReviewRecord*> latest_current_reviews(
    const store::ChangeSetRecord& row, std::span<const store::ChangeSetReviewRecord> reviews) {
  // The map holds pointers into the caller's span, so the result may be used only while those
  // reviews live and stay in place. Its key order gives the order by reviewer id.
  std::map<core::Uuid, const store::ChangeSetReviewRecord*> latest;
  for (const auto& review : reviews) {
    // Stale reviews are dropped before the latest is chosen. An approval at the current digest
    // therefore stands even if the same reviewer has a later review at another digest.
    if (review.digest != row.digest) continue;
    auto [it, fresh] = latest.try_emplace(review.reviewer_id, &review);
    if (fresh) continue;
    const auto* held = it->second;
    // The id breaks a tie on created_at, which makes the choice independent of the order the
    // reviews arrive in.
    if (std::tie(review.created_at, review.id) > std::tie(held->created_at, held->id))
      it->second = &review;
  }
  std::vector<const store::ChangeSetReviewRecord*> out;
  out.reserve(latest.size());
  for (const auto& [reviewer, review] : latest) out.push_back(review);
  return out;
}

}  // namespace

std::optional<std::int64_t> change_set_number_of(std::string_view ref) {
  while (ref.starts_with("CS-")) ref.remove_prefix(3);
  // ref keeps its sign while digits loses a leading plus, because the double-sign check below
  // needs both.
  std::string_view digits = ref;
  // from_chars reads a leading minus but not a plus, so the plus is taken off by hand.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // A second sign ("+-3", "++3") is no number.
  if (digits.starts_with('+') || (ref.starts_with('+') && digits.starts_with('-')))
    return std::nullopt;
  std::int64_t number = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // Requiring end to be the end of the text refuses "12a", which from_chars would otherwise read
  // as 12. A value beyond 64 bits comes back as an error, and "CS-" leaves nothing to read.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
    return std::nullopt;
  return number;
}

td::Result<store::ChangeSetRecord, ApiError> load_change_set_by_ref(store::Tx& tx,
                                                                    const core::Uuid& tenant_id,
                                                                    std::string_view ref,
                                                                    bool lock) {
  std::optional<store::ChangeSetRecord> found;
  // The uuid reading comes first, and a text that reads as a uuid is never tried as a number. A
  // text that is neither leaves found empty.
  if (auto id = core::parse_uuid_any_form(ref)) {
    auto row = db(lock ? store::fetch_change_set_rows(tx, tenant_id, *id)
                       : store::select_change_set(tx, tenant_id, *id));
    if (!row) return std::unexpected(std::move(row.error()));
    found = std::move(*row);
  } else if (auto number = change_set_number_of(ref)) {
    auto row = db(store::select_change_set_by_number(tx, tenant_id, *number));
    if (!row) return std::unexpected(std::move(row.error()));
    // A number that names no row skips the second statement. If the row is gone by the time it is
    // read again by id, the result is empty and ends as not found.
    if (*row && lock) {
      // The number names the row; the lock is taken by id, so the row
      // returned is the one as it stands once the lock is held.
      row = db(store::fetch_change_set_rows(tx, tenant_id, (*row)->id));
      if (!row) return std::unexpected(std::move(row.error()));
    }
    found = std::move(*row);
  }
  // A malformed reference and a well-formed one without a row in this tenant give the same answer.
  if (!found) return std::unexpected(make_not_found_error("change set"));
  return std::move(*found);
}

std::string compute_change_set_etag(const store::ChangeSetRecord& row) {
  const std::int64_t micros = row.updated_at.time_since_epoch().count();
  // The tag hashes this exact text, for example ["abab…",1700000000123456], so any change to its
  // spacing or quoting changes the tag of every row.
  const std::string text = fmt::format("[\"{}\",{}]", core::hex_encode(row.digest), micros);
  const auto digest = core::sha256(text);
  // Twelve bytes of the hash make the 24 hex digits.
  return core::hex_encode(std::span(digest.data(), 12));
}

td::Result<std::string, ApiError> validate_external_ref(std::string_view text) {
  const std::string_view trimmed = core::trim_white_space(text);
  // The limit counts code points, not bytes: 200 characters of three bytes each are 600 bytes and
  // still pass.
  const std::size_t count = core::count_code_points(trimmed);
  bool control = false;
  // next_code_point moves pos forward itself, which is why the loop has no step of its own.
  for (std::size_t pos = 0; pos < trimmed.size();) {
    const char32_t cp = core::next_code_point(trimmed, pos);
    // The test needs decoded characters. The bytes E2 82 AC are one ordinary character, yet 0x82
    // taken alone would fall in the 0x7F to 0x9F range and be refused.
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) control = true;
  }
  if (count == 0 || count > 200 || control)
    return std::unexpected(
        make_api_error(400, "change_set.external_ref",
                       "an external reference has 1 to 200 characters and no control characters"));
  return std::string(trimmed);
}

ApprovalRequirement build_approval_requirement(const StoredReq& req, bool four_eyes) {
  ApprovalRequirement out;
  out.kind = req.kind;
  out.rule = std::string(rule_of(req.kind));
  // A team is carried over only for the "team" kind, so an admin or external reference record
  // never shows one.
  out.team = req.kind == "team" ? req.team : std::nullopt;
  out.pattern = req.pattern;
  out.four_eyes = four_eyes;
  out.reason = join_reasons(req.reasons);
  out.hosts = req.hosts;
  out.host_count = static_cast<std::int64_t>(req.host_count);
  out.files = req.files;
  return out;
}

td::Result<RequirementsView, ApiError> change_set_view_requirements(
    const store::ChangeSetRecord& row, std::span<const store::ChangeSetReviewRecord> reviews,
    const views::ActorMap& actors) {
  std::vector<StoredReq> stored;
  // An absent column and a JSON null both mean no requirements, which is different from a value
  // that fails to read.
  if (row.requirements && !row.requirements->is_null()) {
    auto read = core::from_json<std::vector<StoredReq>>(*row.requirements);
    if (!read) {
      const std::string message =
          fmt::format("requirements of CS-{}: {}", row.number, read.error().detail());
      return std::unexpected(make_internal_error(message));
    }
    stored = std::move(*read);
  }
  // The "four_eyes" entry is a switch for the whole list. It is looked for before the loop because
  // it may stand anywhere, and the records built before it would otherwise miss the flag.
  const bool four_eyes =
      std::ranges::any_of(stored, [](const StoredReq& req) { return req.kind == "four_eyes"; });
  const auto latest = latest_current_reviews(row, reviews);

  RequirementsView view;
  // Starting from true means an empty list counts as satisfied; approval then rests on the state,
  // the rejects and the validated digest.
  bool all_satisfied = true;
  for (const auto& req : stored) {
    if (req.kind == "four_eyes") continue;
    ApprovalRequirement out = build_approval_requirement(req, four_eyes);
    if (req.kind == "external_ref") {
      // The same matcher as the merge's, so what shows as satisfied merges.
      out.satisfied = td::spec::external_ref_matches(
          req.pattern ? std::optional<std::string_view>(*req.pattern) : std::nullopt,
          row.external_ref ? std::optional<std::string_view>(*row.external_ref) : std::nullopt);
    } else {
      // Admin approval is matched like a team, with a reserved mark in place of a team name.
      const std::string acting =
          req.kind == "admin" ? std::string(views::ADMIN_ACTING_MARK) : req.team.value_or("");
      for (const auto* review : latest) {
        // Only the latest review is seen here, so a reviewer who approved and then commented at
        // the same digest no longer counts as an approver.
        if (review->decision != "approve") continue;
        // Under four eyes the author's own approval never counts.
        if (four_eyes && review->reviewer_id == row.author_id) continue;
        // The review must have been given on behalf of this team. One approval acting for both
        // "web" and the admin mark counts towards both requirements.
        if (std::ranges::find(review->acting_teams, acting) == review->acting_teams.end()) continue;
        out.satisfied_by.push_back(views::resolve_actor(actors, review->reviewer_id).display_name);
      }
      out.satisfied = !out.satisfied_by.empty();
    }
    all_satisfied = all_satisfied && out.satisfied;
    view.requirements.push_back(std::move(out));
  }
  // One current reject from any reviewer, whatever team they act for, withholds approval. The
  // satisfied flags of the requirements stay as they are.
  const bool rejected =
      std::ranges::any_of(latest, [](const auto* review) { return review->decision == "reject"; });
  // The validated digest must equal the current one, so a change to the content after validation
  // withdraws approval until it is validated again.
  view.approved = row.state == core::ChangeSetState::in_review && all_satisfied && !rejected &&
                  row.validated_digest && *row.validated_digest == row.digest;
  return view;
}

td::Result<ChangeSet, ApiError> build_change_set_view(
    const store::ChangeSetRecord& row, std::span<const store::ChangeSetReviewRecord> reviews,
    const views::ActorMap& actors, std::size_t files_changed) {
  // Unreadable requirements fail the whole record, unlike the validation and impact results below,
  // which are simply left out when they do not read.
  auto requirements = change_set_view_requirements(row, reviews, actors);
  if (!requirements) return std::unexpected(std::move(requirements.error()));

  ChangeSet out;
  out.id = row.id;
  out.number = row.number;
  out.title = row.title;
  out.description = row.description;
  out.external_ref = row.external_ref;
  out.state = row.state;
  out.author = views::resolve_actor(actors, row.author_id);
  out.assistant_chat_id = row.assistant_chat_id;
  out.base_revision = row.base_revision_id;
  out.digest = core::hex_encode(row.digest);
  out.validated = row.validated_digest && *row.validated_digest == row.digest;
  out.approved = requirements->approved;
  out.files_changed = files_changed;
  if (row.validation && !row.validation->is_null()) {
    if (auto read = core::from_json<ValidationResult>(*row.validation, STORED_RESULT_READING)) {
      out.validation = std::move(*read);
      // A stored result that does not say what was checked is given the current file count, so
      // out.files_changed must be set before this point.
      if (!out.validation->checked) out.validation->checked = Checked{.files = out.files_changed};
    }
  }
  if (row.impact && !row.impact->is_null()) {
    if (auto read = core::from_json<ImpactSummary>(*row.impact, STORED_RESULT_READING)) out.impact = std::move(*read);
  }
  out.requirements = std::move(requirements->requirements);
  out.merged_revision = row.merged_revision_id;
  out.reverts_revision = row.reverts_revision_id;
  out.created_at = row.created_at;
  out.updated_at = row.updated_at;
  return out;
}

td::Result<ChangeSet, ApiError> summarize_change_set_validation(store::Tx& tx,
                                                                const core::Uuid& tenant_id,
                                                                const store::ChangeSetRecord& row) {
  // The span views the caller's row without copying it, so single records and pages are built by
  // the same code.
  auto records = summarize_change_sets(tx, tenant_id, std::span(&row, 1));
  if (!records) return std::unexpected(std::move(records.error()));
  // A successful call returns one record per row, so front() exists here.
  return std::move(records->front());
}

td::Result<std::vector<ChangeSet>, ApiError> summarize_change_sets(
    store::Tx& tx, const core::Uuid& tenant_id, std::span<const store::ChangeSetRecord> rows) {
  if (rows.empty()) return std::vector<ChangeSet>{};
  std::vector<core::Uuid> change_set_ids;
  for (const auto& row : rows) change_set_ids.push_back(row.id);

  auto reviews = db(store::list_change_set_reviews_of(tx, tenant_id, change_set_ids));
  if (!reviews) return std::unexpected(std::move(reviews.error()));
  // Each change set's reviews keep the statement's order.
  std::map<core::Uuid, std::vector<store::ChangeSetReviewRecord>> reviews_of;
  std::vector<core::Uuid> actor_ids;
  for (auto& review : *reviews) {
    // The reviewer id is taken before the review is moved into its group. Reviews at older digests
    // add their reviewers too.
    actor_ids.push_back(review.reviewer_id);
    reviews_of[review.change_set_id].push_back(std::move(review));
  }
  // Authors are added for every row, since a change set without reviews still shows its author.
  // The same id may appear in the list more than once.
  for (const auto& row : rows) actor_ids.push_back(row.author_id);
  auto actors = views::load_actor_map(tx, actor_ids);
  if (!actors) return std::unexpected(std::move(actors.error()));
  auto counts = db(store::count_change_set_files_of(tx, tenant_id, change_set_ids));
  if (!counts) return std::unexpected(std::move(counts.error()));
  // Change sets without an entry here are shown with 0 files.
  const std::map<core::Uuid, std::int64_t> files_of(counts->begin(), counts->end());

  std::vector<ChangeSet> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    const auto listed = reviews_of.find(row.id);
    const auto own = listed == reviews_of.end()
                         ? std::span<const store::ChangeSetReviewRecord>{}
                         : std::span<const store::ChangeSetReviewRecord>(listed->second);
    const auto count = files_of.find(row.id);
    auto record = build_change_set_view(
        row, own, *actors, count == files_of.end() ? 0 : static_cast<std::size_t>(count->second));
    // One row that cannot be built fails the whole page; no partial list is returned.
    if (!record) return std::unexpected(std::move(record.error()));
    out.push_back(std::move(*record));
  }
  return out;
}

}  // namespace td::api::mgmt::change_sets
