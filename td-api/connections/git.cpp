/*
 * Exports a tenant's spec revisions to a Git branch, one commit per revision, and keeps the
 * position reached on the connection's row. A run has three stages: one transaction reads
 * settings, position and credential and builds the commits; push_commits then talks to the
 * repository with no transaction open; a second transaction stores the new position, sets the next
 * run where needed and records this one. The order matters, because the push compares the branch
 * with the commit stored by the last export. GitDriver hands runs and status to the free functions
 * below.
 */
#include "td-api/connections/git.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#include "td-api/connections/git_config.hpp"
#include "td-api/connections/runs/decide.hpp"
#include "td-api/error_map.hpp"
#include "td-api/outbound.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/duration.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/unicode.hpp"
#include "td-core/url.hpp"
#include "td-git/smart_http.hpp"
#include "td-store/spec.hpp"
#include "td-store/spec_change_sets.hpp"

namespace td::api::connections {

namespace {

constexpr std::string_view SYSTEM_NAME = "Taldrin";
constexpr std::string_view SYSTEM_LOCAL_PART = "taldrin";
// The .invalid top-level domain is reserved, so addresses under it cannot reach a real mailbox.
constexpr std::string_view SYSTEM_DOMAIN = "taldrin.invalid";
constexpr std::string_view USER_DOMAIN = "users.taldrin.invalid";
// Bounds the commits built and held in memory by one run; a longer backlog is carried on by a
// follow-up run scheduled without delay.
constexpr std::int64_t MAX_REVISIONS_PER_RUN = 100;

ApiError db(const store::StoreError& error) { return convert_db_error_to_api_error(error); }

// Signatures carry whole seconds, so the fraction is dropped.
std::int64_t unix_seconds(core::Timestamp t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The host of the server's public URL, or the reserved domain when that URL does not parse or has
// no host.
std::string committer_domain(const state::AppState& state) {
  auto url = td::core::parse_uri(state.config.server.public_url);
  if (url && !url->encoded_host().empty()) {
    std::string host = url_host(*url);
    if (!host.empty()) return host;
  }
  return std::string(SYSTEM_DOMAIN);
}

// Removes all slashes at both ends and keeps the inner ones: "//a/b/" becomes "a/b", and "/"
// becomes empty, which means the root of the repository.
std::string strip_slashes(std::string_view text) {
  while (text.starts_with('/')) text.remove_prefix(1);
  while (text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

ApiResult<std::optional<store::UserRecord>> user_row(store::Tx& tx,
                                                     const std::optional<core::Uuid>& id) {
  // A missing id is not an error: the answer is none without a query, and commit_signature then
  // uses the system identity.
  if (!id) return std::optional<store::UserRecord>();
  auto found = store::find_user_by_id(tx, *id);
  if (!found) return std::unexpected(db(found.error()));
  return std::move(*found);
}

class GitDriver final : public ConnectionDriver {
 public:
  ApiResult<boost::json::value> check_settings(const SettingsInput& config,
                                               const SettingsPolicy&) const override {
    auto read = read_git_config(config);
    if (!read)
      return std::unexpected(
          make_validation_error_with_detail("connection.config", read.error(), {}));
    // What gets stored is written anew from the parsed settings, not the request's own text; a run
    // reads it back with read_git_config.
    return write_git_config(*read);
  }
  std::optional<std::string_view> label_key_refusal() const override {
    return label_keys_refusal(core::ConnectionKind::git);
  }
  ApiResult<void> check_save(const auth::TenantAuth&, store::Tx&,
                             const ConnectionSave& save) const override {
    return check_git_connection(save);
  }
  ApiResult<std::optional<GitExport>> export_state(
      store::Tx& tx, const core::Uuid& tenant_id,
      const store::ConnectionRecord& connection) const override {
    return git_export_status(tx, tenant_id, connection);
  }
  ApiResult<std::optional<store::ConnectionRunRecord>> run(
      state::AppState& state, const core::Uuid& tenant_id, const core::Uuid& connection_id,
      std::string_view trigger, const std::optional<core::Uuid>& started_by) const override {
    return run_git_connection(state, tenant_id, connection_id, trigger, started_by);
  }
};

const GitDriver git_driver;

}  // namespace

const ConnectionDriver& git_connection_driver() { return git_driver; }

ApiResult<void> check_git_connection(const ConnectionSave& save) {
  // has_credential describes the connection after the request, so an update that leaves an earlier
  // token in place passes.
  if (save.has_credential) return {};
  return std::unexpected(make_validation_error_with_detail(
      "connection.credential", "a git connection needs a token with write access to the repository",
      {}));
}

git::Signature commit_signature(const std::optional<store::UserRecord>& user, std::int64_t time) {
  if (!user)
    return git::Signature{std::string(SYSTEM_NAME),
                          fmt::format("{}@{}", SYSTEM_LOCAL_PART, SYSTEM_DOMAIN), time};
  // A user without an email gets an address made from the user id, which keeps the signatures of
  // such users apart.
  std::string email =
      user->email ? *user->email : fmt::format("{}@{}", user->id.to_string(), USER_DOMAIN);
  return git::Signature{user->display_name, std::move(email), time};
}

// Builds the commit for one revision from stored data alone. The text and author come from the
// revision row, or from its change set when it has one. run_git_connection also calls this for the
// last exported revision, to get the files that the next commits are planned against.
ApiResult<git::NewCommit> build_revision_commit(store::Tx& tx, const state::AppState& state,
                                                const core::Uuid& tenant_id, std::string_view path,
                                                std::int64_t revision) {
  auto row = store::select_spec_revision(tx, tenant_id, revision);
  if (!row) return std::unexpected(db(row.error()));
  if (!*row) return std::unexpected(make_api_error(404, "not_found", "revision not found"));
  auto files = store::select_spec_files_at_revision(tx, tenant_id, revision);
  if (!files) return std::unexpected(db(files.error()));

  git::NewCommit commit;
  const std::string prefix = strip_slashes(path);
  for (auto& file : *files) {
    // With path "/infra/" the file "a.yaml" lands at "infra/a.yaml"; with an empty path it stays
    // "a.yaml", without a leading slash.
    std::string key = prefix.empty() ? file.path : prefix + "/" + file.path;
    commit.files.insert_or_assign(std::move(key), std::move(file.content));
  }
  // Author and committer both carry the time the revision was created, not the time of the push,
  // so a later attempt builds the same dates.
  const std::int64_t time = unix_seconds((*row)->created_at);
  std::string message = (*row)->message;
  std::optional<core::Uuid> attributed = (*row)->created_by;
  std::vector<std::string> trailers{fmt::format("Taldrin-Revision: r{}", revision)};

  // A revision that came from no change set keeps its own message and creator, and gets the
  // revision trailer only.
  auto number = store::select_change_set_number_by_revision(tx, tenant_id, revision);
  if (!number) return std::unexpected(db(number.error()));
  if (*number) {
    auto change_set = store::select_change_set_by_number(tx, tenant_id, **number);
    if (!change_set) return std::unexpected(db(change_set.error()));
    if (*change_set) {
      const store::ChangeSetRecord& cs = **change_set;
      const std::string_view description = core::trim_white_space(cs.description);
      // A description of nothing but white space counts as none, so the message is then the title
      // alone, without trailing blank lines.
      message = description.empty() ? cs.title : fmt::format("{}\n\n{}", cs.title, description);
      attributed = cs.author_id;
      trailers.push_back(fmt::format("Change-Set: CS-{}", cs.number));
      if (cs.external_ref) trailers.push_back(fmt::format("External-Ref: {}", *cs.external_ref));
      auto reviews = store::list_change_set_reviews(tx, tenant_id, cs.id);
      if (!reviews) return std::unexpected(db(reviews.error()));
      for (const auto& review : *reviews) {
        if (review.decision != "approve") continue;
        auto reviewer = user_row(tx, review.reviewer_id);
        if (!reviewer) return std::unexpected(std::move(reviewer.error()));
        // Only the name and email are used in the trailer, so the time given here does not matter.
        const git::Signature who = commit_signature(*reviewer, 0);
        std::string line = fmt::format("Approved-by: {} <{}>", who.name, who.email);
        // A reviewer who approved more than once would give the same line again; it is kept once,
        // at its first place.
        if (std::find(trailers.begin(), trailers.end(), line) == trailers.end())
          trailers.push_back(std::move(line));
      }
    }
  }
  auto author = user_row(tx, attributed);
  if (!author) return std::unexpected(std::move(author.error()));
  commit.author = commit_signature(*author, time);
  // The committer is the system whoever the author is, and its address shows the server that made
  // the export.
  commit.committer =
      git::Signature{std::string(SYSTEM_NAME),
                     fmt::format("{}@{}", SYSTEM_LOCAL_PART, committer_domain(state)), time};
  std::string joined;
  for (const auto& t : trailers) {
    if (!joined.empty()) joined += "\n";
    joined += t;
  }
  // The trailers form the last paragraph, where Git looks for them. For change set 3 made as
  // revision 7, the title is followed by a blank line, then "Taldrin-Revision: r7" and
  // "Change-Set: CS-3" on lines of their own.
  commit.message = fmt::format("{}\n\n{}\n", core::trim_white_space(message), joined);
  return commit;
}

// Checks the branch against the last export, then plans, packs and sends the commits. Failures
// come back as PushFailed with a text for the run record. git_commit is the commit of the last
// export, none before the first one; each commit comes with its revision number.
PushOutcome push_commits(std::span<const IpNetwork> deny, const GitConfig& config,
                         const core::WipedText& token, std::string_view ref,
                         const std::optional<std::string>& git_commit,
                         std::vector<std::pair<std::int64_t, git::NewCommit>> commits,
                         const std::optional<git::FileSet>& base) {
  // The repository's certificates join the usual roots; a ca_pem that
  // holds none adds none.
  OutboundOptions options;
  options.timeout = std::chrono::seconds(60);
  options.ca_pem = config.ca_pem;
  options.ca_pem_may_hold_no_certificate = true;
  // Comes before any request, so a URL that the deny list refuses is not contacted.
  auto checked = check_egress_allowed(deny, config.url, std::move(options));
  if (!checked) return PushFailed{checked.error().detail.value_or(checked.error().title)};
  const OutboundClient client = std::move(checked->client);
  // The callback holds the client by reference, so the client must be declared first and outlive
  // the remote.
  const git::GitRemote remote{
      config.url, config.username, token,
      [&client](const core::HttpRequest& request) { return client.send(request); }};
  auto refs = git::list_remote_refs(remote);
  if (!refs) return PushFailed{std::move(refs.error())};
  // Stays none when the repository does not have the branch yet.
  std::optional<git::ObjectId> remote_head;
  if (auto it = refs->find(std::string(ref)); it != refs->end()) remote_head = it->second;
  bool use_base = false;
  // After an earlier export the branch must exist and stand exactly at the commit pushed then, so
  // commits made by others are not built over. Before the first export an existing branch is
  // accepted and its head is handed to the planner.
  if (git_commit) {
    if (!remote_head)
      return PushFailed{fmt::format("{} is gone from the repository; the export pushed {}",
                                    config.branch, *git_commit)};
    if (remote_head->hex() != *git_commit)
      return PushFailed{
          fmt::format("{} moved outside Taldrin: it is at {}, the export pushed {}; reset it to {}",
                      config.branch, remote_head->hex(), *git_commit, *git_commit)};
    use_base = true;
  }
  // Tested only after the branch check, so a run with nothing to export still reports a branch
  // that is gone or has moved.
  if (commits.empty()) return NothingPushed{};
  std::vector<git::NewCommit> planned;
  planned.reserve(commits.size());
  // Only the commits are moved out; the revision numbers stay behind and are paired with the
  // results at the end.
  for (auto& [key, commit] : commits) planned.push_back(std::move(commit));
  // The base is passed only when the branch was found at the commit it belongs to; otherwise its
  // files would say nothing about the remote head.
  auto plan = git::plan_commits(remote_head, use_base ? base : std::nullopt, planned);
  if (!plan) return PushFailed{std::move(plan.error())};
  auto pack = git::write_pack(plan->objects);
  if (!pack) return PushFailed{std::move(pack.error())};
  // The head seen above is sent as the old value of the ref, which lets the receiving side refuse
  // the update if the branch has moved since. A default id is used when there is no branch yet.
  const git::ObjectId old_id = remote_head.value_or(git::ObjectId{});
  if (auto sent = git::send_receive_pack(remote, ref, old_id, *plan->head, *pack); !sent)
    return PushFailed{std::move(sent.error())};
  Pushed pushed{plan->head->hex(), {}};
  // Planned commits are matched to revisions by position, so the plan has to keep the order of its
  // input.
  for (std::size_t i = 0; i < commits.size() && i < plan->commits.size(); ++i)
    pushed.commits.push_back(PushedCommit{commits[i].first, plan->commits[i].hex()});
  return pushed;
}

// Doubles the delay with each failure up to one hour. With an interval of 300 seconds, 0 or 1
// earlier failures give 300, 2 give 600, 3 give 1200, 4 give 2400, and 5 would give 4800 but are
// capped at 3600.
std::int64_t git_retry_delay_seconds(std::string_view interval, std::int64_t failures_before) {
  std::int64_t base = 60;
  // An interval that does not parse, or is a minute or less, leaves the base at 60. The cap is
  // applied before the cast, so a huge interval cannot overflow.
  if (auto parsed = core::parse_duration(interval); parsed && parsed->seconds >= 61)
    base = static_cast<std::int64_t>(std::min<std::uint64_t>(parsed->seconds, 3600));
  // Seven steps are enough for the smallest base to reach the cap, since 60 shifted by 6 is 3840;
  // the clamp also keeps the shift from being negative or too large.
  const std::int64_t n = std::clamp<std::int64_t>(failures_before, 1, 7);
  return std::min<std::int64_t>(base << (n - 1), 3600);
}

// A push that fails is not an error of this call: it is stored as a run with its error text and
// returned. Errors come back only when reading, building or storing fails, and then no run is
// recorded here.
ApiResult<std::optional<store::ConnectionRunRecord>> run_git_connection(
    state::AppState& state, const core::Uuid& tenant_id, const core::Uuid& connection_id,
    std::string_view trigger_text, const std::optional<core::Uuid>& actor) {
  // A text that names no trigger is recorded as a scheduled run.
  const store::RunTrigger trigger =
      core::enum_from_text<store::RunTrigger>(trigger_text).value_or(store::RunTrigger::schedule);
  GitConfig config;
  std::optional<std::pair<std::int64_t, std::string>> stored;
  std::vector<std::pair<std::int64_t, git::NewCommit>> exports;
  std::optional<git::FileSet> base;
  core::WipedText token;
  std::int64_t end = 0;
  std::int64_t newest = 0;
  {
    auto tx = store::begin_tenant_tx(state.db, tenant_id);
    if (!tx) return std::unexpected(db(tx.error()));
    auto found = store::find_connection_by_id(*tx, tenant_id, connection_id);
    if (!found) return std::unexpected(db(found.error()));
    if (!*found) return std::unexpected(make_api_error(404, "not_found", "connection not found"));
    const store::ConnectionRecord& connection = **found;
    auto read = read_git_config(connection.config);
    if (!read)
      return std::unexpected(
          make_validation_error_with_detail("connection.config", read.error(), {}));
    config = std::move(*read);
    auto head = store::select_head_revision_id(*tx, tenant_id);
    if (!head) return std::unexpected(db(head.error()));
    newest = head->value_or(0);
    // Despite its name this answers the export position, the last exported revision with its
    // commit; the connection itself was read above.
    auto position = store::select_connection_by_id(*tx, tenant_id, connection_id);
    if (!position) return std::unexpected(db(position.error()));
    stored = std::move(*position);
    // Revisions are exported by consecutive numbers from 1. A number with no revision makes
    // build_revision_commit answer 404, which ends the run.
    const std::int64_t first = stored ? stored->first + 1 : 1;
    // A scheduled run with nothing new ends here, before the credential is opened, and leaves no
    // run record. Other triggers go on, so that the branch is checked and the result recorded.
    if (first > newest && trigger_text == "schedule") {
      if (auto done = tx->commit(); !done) return std::unexpected(db(done.error()));
      return std::optional<store::ConnectionRunRecord>();
    }
    auto credential = open_connection_credential(state, *tx, connection, tenant_id);
    if (!credential) return std::unexpected(std::move(credential.error()));
    if (!*credential)
      return std::unexpected(make_validation_error_with_detail(
          "connection.credential", "a git connection needs a token", {}));
    token = core::WipedText(**credential);
    // The token now lives in the WipedText; the plain copy is overwritten at once instead of
    // lingering in freed memory.
    core::wipe_memory((*credential)->data(), (*credential)->size());
    // With 250 revisions and no earlier export, the runs cover 1 to 100, 101 to 200 and 201 to
    // 250. When nothing is new, end is below first and the loop does not run.
    end = std::min(first + (MAX_REVISIONS_PER_RUN - 1), newest);
    for (std::int64_t r = first; r <= end; ++r) {
      auto commit = build_revision_commit(*tx, state, tenant_id, config.path, r);
      if (!commit) return std::unexpected(std::move(commit.error()));
      exports.emplace_back(r, std::move(*commit));
    }
    if (stored) {
      auto previous = build_revision_commit(*tx, state, tenant_id, config.path, stored->first);
      if (!previous) return std::unexpected(std::move(previous.error()));
      base = std::move(previous->files);
    }
    // Ends the transaction before the network is used, so a slow repository does not keep it open.
    if (auto done = tx->commit(); !done) return std::unexpected(db(done.error()));
  }

  const std::string ref = "refs/heads/" + config.branch;
  const PushOutcome outcome = push_commits(
      state.config.egress.deny, config, token, ref,
      stored ? std::optional<std::string>(stored->second) : std::nullopt, std::move(exports), base);
  token.wipe();

  auto tx = store::begin_tenant_tx(state.db, tenant_id);
  if (!tx) return std::unexpected(db(tx.error()));
  Effect effect;
  std::optional<std::string> error;
  if (const auto* pushed = std::get_if<Pushed>(&outcome)) {
    if (!pushed->commits.empty()) {
      const PushedCommit& last = pushed->commits.back();
      // The condition on git_revision lets the position move forward only: a run that finishes
      // late cannot put it back behind a newer one.
      auto updated = tx->execute(
          "UPDATE connection SET git_revision = $3, git_commit = $4\n"
          "WHERE tenant_id = $1 AND id = $2 AND (git_revision IS NULL OR git_revision < $3)",
          tenant_id, connection_id, last.key, last.commit);
      if (!updated) return std::unexpected(db(updated.error()));
    }
    effect.commits_pushed = pushed->commits.size();
    effect.exported_revision = end;
    effect.head = pushed->head;
  } else if (std::holds_alternative<NothingPushed>(outcome)) {
    // Nothing was sent, so the run shows the position as it was; before a first export both fields
    // stay empty.
    if (stored) {
      effect.exported_revision = stored->first;
      effect.head = stored->second;
    }
  } else {
    error = std::get<PushFailed>(outcome).message;
    // The failed run still shows how far earlier exports came, but no head, since the branch may
    // be elsewhere.
    if (stored) effect.exported_revision = stored->first;
  }

  if (error) {
    // Counted before this run is recorded below, so the number covers earlier failures only, as
    // git_retry_delay_seconds expects.
    auto failures = store::count_recent_failed_connection_runs(*tx, tenant_id, connection_id);
    if (!failures) return std::unexpected(db(failures.error()));
    const std::int64_t delay = git_retry_delay_seconds(config.interval, *failures);
    if (auto scheduled = store::schedule_next_connection_run(*tx, tenant_id, connection_id,
                                                             static_cast<double>(delay));
        !scheduled)
      return std::unexpected(db(scheduled.error()));
  } else if (end < newest) {
    // The batch limit left revisions over, so the next run is due at once instead of after the
    // usual interval.
    if (auto scheduled = store::schedule_next_connection_run(*tx, tenant_id, connection_id, 0);
        !scheduled)
      return std::unexpected(db(scheduled.error()));
  }

  boost::json::object details;
  details["commits"] = effect.commits_pushed;
  details["revision"] = effect.exported_revision ? boost::json::value(*effect.exported_revision)
                                                 : boost::json::value(nullptr);
  details["head"] = effect.head ? boost::json::value(*effect.head) : boost::json::value(nullptr);
  // The run is recorded on the same transaction as the new position and the next schedule, so the
  // commit below stores all of them or none.
  auto run = finish_connection_run(*tx, tenant_id, connection_id, trigger, effect, error,
                                   std::nullopt, actor, details, system_run_audit(connection_id));
  if (!run) return std::unexpected(db(run.error()));
  if (auto done = tx->commit(); !done) return std::unexpected(db(done.error()));
  return std::optional<store::ConnectionRunRecord>(std::move(*run));
}

ApiResult<std::optional<GitExport>> git_export_status(store::Tx& tx, const core::Uuid& tenant_id,
                                                      const store::ConnectionRecord& connection) {
  auto position = store::select_connection_by_id(tx, tenant_id, connection.id);
  if (!position) return std::unexpected(db(position.error()));
  auto head = store::select_head_revision_id(tx, tenant_id);
  if (!head) return std::unexpected(db(head.error()));
  // A tenant without revisions counts as 0, so its lag is 0 before the first export.
  const std::int64_t latest = head->value_or(0);
  GitExport out;
  if (*position) {
    out.revision = (*position)->first;
    out.commit = (*position)->second;
    // With revision 12 as the newest and 9 exported, the lag is 3; before the first export it is
    // all 12.
    out.lag = latest - (*position)->first;
  } else {
    out.lag = latest;
  }
  return std::optional<GitExport>(std::move(out));
}

}  // namespace td::api::connections
