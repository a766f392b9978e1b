// Submit, reviews, rebase and close through the real management
// application, against a tenant whose head revision holds two Secrets
// owned by two teams. Validation results are laid on the rows the way a
// validation run stores them.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "td-api/mgmt/change_sets/rebase.hpp"
#include "td-core/encoding.hpp"
#include "td-core/hash.hpp"
#include "td-store/agents.hpp"
#include "td-store/artifacts.hpp"
#include "td-store/audit.hpp"
#include "td-store/inventory.hpp"
#include "td-store/secrets.hpp"
#include "td-store/spec_change_sets.hpp"
#include "td-store/spec_overlay.hpp"
#include "testing/tenant_app.hpp"

namespace td::api::mgmt::change_sets {
namespace {

using testing::HttpReply;
using testing::secret_toml;
using testing::SeededCaller;

// Folds a refusal into one string, such as "404 not_found change set not found", so that a single
// comparison covers status, code and detail. The body must carry both members: at() throws on an
// answer without them.
std::string problem(const HttpReply& reply) {
  auto body = boost::json::parse(reply.body);
  return std::to_string(reply.status) + " " + std::string(body.at("code").as_string()) + " " +
         std::string(body.at("detail").as_string());
}

// The audit details without what every event carries about the decision.
boost::json::value details_of(const store::AuditRow& row) {
  // Works on a copy, so the caller's row keeps its authz member.
  boost::json::object details = row.details.as_object();
  details.erase("authz");
  return details;
}

std::vector<std::string> strings_of(const boost::json::value& array) {
  std::vector<std::string> out;
  for (const auto& item : array.as_array()) out.emplace_back(item.as_string());
  return out;
}

// Secret `name` of `owner` with a constraint that makes its text differ.
std::string edited(std::string_view name, std::string_view owner, int max_length) {
  // The doubled braces are fmt escapes: for 4 the added line reads `constraints = { maxLength = 4
  // }`. Two different lengths therefore give two different texts of the same Secret.
  return secret_toml(name, owner, fmt::format("constraints = {{ maxLength = {} }}\n", max_length));
}

// Overlays and base hashes hold the parser's canonical form rather than the text that was sent, so
// expected values have to pass through the same parser. A text that does not parse fails the test
// and yields an empty string.
std::string canonical(std::string_view path, std::string_view text) {
  auto parsed = td::spec::parse_spec_file(path, text);
  EXPECT_TRUE(parsed.has_value()) << path;
  return parsed ? parsed->canonical : std::string();
}

// Shared ground of the route tests: one tenant, two owner teams, a first revision and four callers
// with different roles. The helpers act in two ways: over HTTP, as a client would, and by SQL or
// store calls for states that would otherwise need a validation run or a merge. The first change
// set a test creates is CS-1, which the expected conflict texts rely on.
class ReviewRoutes : public testing::TenantAppTest {
 protected:
  void SetUp() override {
    TenantAppTest::SetUp();
    start_tenant();
    web_ = make_team("web");
    db_team_ = make_team("db");
    // The teams are made first because the Secrets name them as owners. This write gives the
    // tenant the head revision that change sets are created on.
    write_spec(
        {{"secrets/a.toml", secret_toml("a", "web")}, {"secrets/b.toml", secret_toml("b", "db")}});
    author_ = tenant_caller("author", "Ann");
    // The author role alone does not allow changing a Secret; without this binding the author's
    // submits would end in a 403 that asks for secret-admin.
    bind_role(tenant_, author_.user, "secret-admin");
    approver_ = tenant_caller("approver", "Abe");
    viewer_ = tenant_caller("viewer", "Vic");
    admin_ = tenant_caller("admin", "Ada");
  }

  HttpReply post(std::string_view target, std::string_view body, const SeededCaller& caller) {
    return send("POST", target, {caller.bearer()}, std::string(body));
  }

  // A change set of `caller` on the head with these writes; its reference.
  std::string create(const std::map<std::string, std::optional<std::string>>& files,
                     const SeededCaller& caller) {
    boost::json::array changes;
    for (const auto& [path, text] : files) {
      boost::json::object change;
      change["path"] = path;
      // An absent text is sent as JSON null, which asks for the file's deletion. It is not the
      // same as an empty string, which is still content.
      change["content"] = text ? boost::json::value(*text) : boost::json::value();
      changes.push_back(std::move(change));
    }
    boost::json::object body;
    body["changes"] = std::move(changes);
    auto reply = post("/api/v1/change-sets", boost::json::serialize(body), caller);
    EXPECT_EQ(reply.status, 201) << reply.body;
    // Builds the reference that the other helpers take; number_of() turns it back into the number
    // for SQL.
    return "CS-" + std::to_string(boost::json::parse(reply.body).at("number").as_int64());
  }

  // Reads as the administrator whoever the test is about, so a caller's missing rights cannot
  // disturb a check of the stored state.
  boost::json::value read(std::string_view ref) {
    auto reply = get("/api/v1/change-sets/" + std::string(ref), {admin_.bearer()});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return boost::json::parse(reply.body);
  }

  // Fetches the change set anew on each call, so the result is the digest of that moment. A test
  // that needs an older digest has to keep it before it edits the files.
  std::string digest(std::string_view ref) {
    return std::string(read(ref).at("digest").as_string());
  }
  std::string state(std::string_view ref) { return std::string(read(ref).at("state").as_string()); }

  // Drops the three characters of "CS-": "CS-12" gives 12.
  std::int64_t number_of(std::string_view ref) { return std::stoll(std::string(ref.substr(3))); }

  // Goes through the API, so the helpers below call it before they open their own transaction.
  core::Uuid id_of(std::string_view ref) {
    return *core::Uuid::parse(std::string(read(ref).at("id").as_string()));
  }

  // What a validation run stores: the result, and the validated digest
  // when it passed.
  void store_validation(std::string_view ref, bool ok, std::string_view diagnostics = "[]") {
    // A pass copies the digest the row has at this moment; a later file write changes the digest
    // and the two part. A failed run leaves validated_digest alone, so an earlier pass of the same
    // digest would still stand.
    sql("UPDATE change_set SET validation = $3::jsonb, validated_digest = CASE WHEN $4 THEN digest "
        "ELSE validated_digest END WHERE tenant_id = $1 AND number = $2",
        tenant_, number_of(ref),
        fmt::format(R"({{"ok":{},"diagnostics":{}}})", ok ? "true" : "false", diagnostics), ok);
  }

  // Touches neither digest nor state, so a test can swap the requirements under reviews that were
  // already given.
  void store_requirements(std::string_view ref, std::string_view requirements) {
    sql("UPDATE change_set SET requirements = $3::jsonb WHERE tenant_id = $1 AND number = $2",
        tenant_, number_of(ref), std::string(requirements));
  }

  // Carries the slug next to the id; the slug is what acting_teams shows later.
  std::string team_req(std::string_view slug, const core::Uuid& team) {
    return fmt::format(R"({{"kind":"team","team":"{}","team_id":"{}"}})", slug, team.to_string());
  }

  HttpReply submit(std::string_view ref, const SeededCaller& caller,
                   std::optional<std::string> digest_text = {}) {
    // Without an explicit digest the current one is read, which needs an existing change set. A
    // test that submits to an unknown reference must pass a digest, or the read itself would fail
    // the test.
    const std::string d = digest_text ? *digest_text : digest(ref);
    return post("/api/v1/change-sets/" + std::string(ref) + "/submit",
                fmt::format(R"({{"digest":"{}"}})", d), caller);
  }

  // Validated and submitted by its author.
  void put_in_review(std::string_view ref) {
    // The validation has to come first, since submit answers 422 for a digest without a pass. The
    // ASSERT below leaves only this helper: after a failed submit the calling test runs on with a
    // draft.
    store_validation(ref, true);
    auto reply = submit(ref, author_);
    ASSERT_EQ(reply.status, 200) << reply.body;
  }

  // `extra` is pasted in raw behind the digest, so it is either empty or starts with a comma, as
  // in `,"acting_teams":["web"]`.
  HttpReply review(std::string_view ref, const SeededCaller& caller, std::string_view decision,
                   std::string_view extra = {}, std::optional<std::string> digest_text = {}) {
    const std::string d = digest_text ? *digest_text : digest(ref);
    return post("/api/v1/change-sets/" + std::string(ref) + "/reviews",
                fmt::format(R"({{"decision":"{}","digest":"{}"{}}})", decision, d, extra), caller);
  }

  // The body is passed on unchanged because its form is part of what is tested: an empty text and
  // "{}" both mean the head revision, while "onto" names one.
  HttpReply rebase(std::string_view ref, std::string_view body, const SeededCaller& caller) {
    return post("/api/v1/change-sets/" + std::string(ref) + "/rebase", body, caller);
  }

  HttpReply close(std::string_view ref, const SeededCaller& caller) {
    return post("/api/v1/change-sets/" + std::string(ref) + "/close", "", caller);
  }

  void mark_merged(std::string_view ref) {
    // Fills the merge columns together with the state, so the row reads as merged although no
    // merge ran and no new revision exists. It works from whatever state the row is in; the tests
    // use it on drafts.
    sql("UPDATE change_set SET state = 'merged', merged_revision_id = base_revision_id, "
        "merged_at = now(), validated_digest = digest WHERE tenant_id = $1 AND number = $2",
        tenant_, number_of(ref));
  }

  template <class T, class F>
  T in_tenant(F work) {
    // T must be default-constructible: when the transaction fails, the test is marked as failed
    // and the caller gets this empty value instead of an exception.
    T out{};
    auto r = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
      auto got = work(tx);
      // Hands the error on to transact(), so that the outer result fails too and its message is
      // printed below.
      if (!got) return store::StoreResult<void>(std::unexpected(got.error()));
      out = std::move(*got);
      return store::StoreResult<void>{};
    });
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return out;
  }

  std::vector<store::AuditRow> audit_rows(std::string_view action) {
    return in_tenant<std::vector<store::AuditRow>>([&](store::Tx& tx) {
      store::AuditEventFilter filter;
      filter.action = std::string(action);
      // Counts taken from this list are exact only while a test causes fewer than a hundred events
      // of one action.
      filter.limit = 100;
      return store::list_audit_events(tx, tenant_, filter);
    });
  }

  std::vector<store::ChangeSetReviewRecord> stored_reviews(std::string_view ref) {
    // Tests take back() of this list as the review given last.
    const core::Uuid id = id_of(ref);
    return in_tenant<std::vector<store::ChangeSetReviewRecord>>(
        [&](store::Tx& tx) { return store::list_change_set_reviews(tx, tenant_, id); });
  }

  // path -> content (or "(deleted)") of the overlay.
  std::map<std::string, std::string> overlay(std::string_view ref) {
    const core::Uuid id = id_of(ref);
    auto entries = in_tenant<std::vector<store::OverlayContentEntry>>(
        [&](store::Tx& tx) { return store::select_change_set_file_contents(tx, tenant_, id); });
    std::map<std::string, std::string> out;
    // This marker belongs to the helper and stands for an entry without content. It differs from
    // the "# (deleted)" line inside conflict texts, which is stored content.
    for (auto& e : entries) out[e.path] = e.content.value_or("(deleted)");
    return out;
  }

  // An entry without a value means that the base lacks the file; a path missing from the map means
  // that the overlay does not hold it.
  std::map<std::string, std::optional<store::Bytes>> base_hashes(std::string_view ref) {
    const core::Uuid id = id_of(ref);
    auto rows = in_tenant<std::vector<store::ChangeSetFileRecord>>([&](store::Tx& tx) {
      return store::select_change_set_file_by_change_set_id(tx, tenant_, id);
    });
    std::map<std::string, std::optional<store::Bytes>> out;
    for (auto& row : rows) out[row.path] = row.base_hash;
    return out;
  }

  std::int64_t head() {
    // The return type is spelled out because the lambda returns an error in one branch and a plain
    // number in the other. A tenant without any revision gives 0.
    return in_tenant<std::int64_t>([&](store::Tx& tx) -> store::StoreResult<std::int64_t> {
      auto h = store::select_head_revision_id(tx, tenant_);
      if (!h) return std::unexpected(h.error());
      return h->value_or(0);
    });
  }

  // One agent per (host name, owner team) in the change set's impact rows.
  void seed_impact(std::string_view ref, const std::vector<std::pair<std::string, Uuid>>& hosts) {
    const core::Uuid id = id_of(ref);
    // Everything happens in one transaction, in the order the ids are needed: artifact, host,
    // agent, then the impact rows that refer to them. The first error ends the work and is
    // reported by the ASSERT at the end.
    auto done = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
      // One artifact serves all agents, since the tests look at who owns the hosts and not at what
      // the agents run.
      auto hash = store::insert_artifact(tx, tenant_, core::AgentKind::taldrin_agent, "line\n", {});
      if (!hash) return store::StoreResult<void>(std::unexpected(hash.error()));
      std::vector<store::ImpactEntry> entries;
      for (const auto& [name, owner] : hosts) {
        auto host = store::upsert_host(tx, tenant_, name, core::HostKind::server,
                                       core::HostAvailability::always_on, std::nullopt);
        if (!host) return store::StoreResult<void>(std::unexpected(host.error()));
        // The host is created without an owner, so the team is set by a separate update. Submit
        // depends on it: the owner decides whether the author may change that host's config.
        auto owned =
            tx.execute("UPDATE host SET owner_team_id = $3 WHERE tenant_id = $1 AND id = $2",
                       tenant_, host->id, owner);
        if (!owned) return store::StoreResult<void>(std::unexpected(owned.error()));
        store::NewAgentInstance n;
        n.host_id = host->id;
        n.kind = core::AgentKind::taldrin_agent;
        n.external_id = name;
        auto agent = store::insert_agent_instance(tx, tenant_, n);
        if (!agent) return store::StoreResult<void>(std::unexpected(agent.error()));
        entries.push_back({agent->id, std::nullopt, store::Bytes(hash->begin(), hash->end())});
      }
      return store::replace_change_set_impact(tx, tenant_, id, entries);
    });
    ASSERT_TRUE(done.has_value()) << done.error().message;
  }

  // Counts the rows per agent, which are separate from the impact summary kept on the change set
  // itself.
  std::size_t impact_rows(std::string_view ref) {
    const core::Uuid id = id_of(ref);
    return in_tenant<std::vector<store::ChangeSetImpactRow>>(
               [&](store::Tx& tx) { return store::list_change_set_impact(tx, tenant_, id); })
        .size();
  }

  // A caller with `role` on the owner team only.
  SeededCaller team_caller(std::string_view role, const Uuid& team) {
    SeededCaller c;
    c.tenant = tenant_;
    // The random part keeps names apart when one test makes several callers with the same role.
    c.user = make_user(std::string(role) + "-" + Uuid::v7().to_string());
    add_member(tenant_, c.user);
    // The caller gets no tenant-wide role, so whatever it may do comes from bindings on single
    // teams.
    bind_team_role(c.user, role, team);
    c.token = issue_token(tenant_, c.user);
    return c;
  }

  void bind_team_role(const Uuid& user, std::string_view role, const Uuid& team) {
    // The 'owner' scope limits the role to what the given team owns. Calls add up: one user can
    // hold author and secret-admin on the same team through two bindings.
    sql("INSERT INTO role_binding (id, tenant_id, user_id, role, scope_kind, scope_team_id) "
        "VALUES ($1, $2, $3, $4::role_name, 'owner', $5)",
        Uuid::v7(), tenant_, user, role, team);
  }

  Uuid web_;
  Uuid db_team_;
  SeededCaller author_;
  SeededCaller approver_;
  SeededCaller viewer_;
  SeededCaller admin_;
};

// Turns the fixed-size digest into the byte vector that the store uses, so that it compares
// directly with a base hash.
store::Bytes sha256_bytes(std::string_view text) {
  const auto digest = core::sha256(text);
  return store::Bytes(digest.begin(), digest.end());
}

// ---------------------------------------------------------------- submit

TEST_F(ReviewRoutes, SubmitPutsAValidatedChangeSetInReviewAndMayBeRepeated) {
  const auto cs = create({{"secrets/a.toml", edited("a", "web", 4)}}, author_);
  store_validation(cs, true);
  // Kept in a variable because the audit event has to name the very digest that was submitted.
  const std::string d = digest(cs);
  auto reply = submit(cs, author_, d);
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto record = boost::json::parse(reply.body);
  EXPECT_EQ(record.at("state").as_string(), "in_review");
  EXPECT_TRUE(record.at("validated").as_bool());
  // A stored result without what it checked shows only the file count.
  EXPECT_EQ(boost::json::serialize(record.at("validation")),
            R"({"ok":true,"diagnostics":[],"checked":{"files":1}})");
  // No requirement at all: approved at once.
  EXPECT_TRUE(record.at("approved").as_bool());

  auto audits = audit_rows("change_set.submit");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(details_of(audits[0]), boost::json::parse(fmt::format(R"({{"digest":"{}"}})", d)));

  // Again, in review: accepted, and submitted once more.
  EXPECT_EQ(submit(cs, author_).status, 200);
  // A repeated submit is not swallowed: it leaves an audit event of its own, while the state stays
  // the same.
  EXPECT_EQ(audit_rows("change_set.submit").size(), 2u);
  EXPECT_EQ(state(cs), "in_review");
}

// Walks through the checks in the order in which submit makes them. Each step repairs just what
// the previous refusal complained about, so the next answer shows which check follows.
TEST_F(ReviewRoutes, SubmitRefusalsComeInStepOrder) {
  const auto cs = create({{"secrets/a.toml", edited("a", "web", 4)}}, author_);
  std::string upper = digest(cs);
  // Changes only the letters a to f, so the text names the same hash in another spelling. The 409
  // below shows that the spelling counts, and that the digest is compared before the validation is
  // looked at, since none exists yet.
  std::ranges::transform(upper, upper.begin(), [](char c) { return std::toupper(c); });

  // The digest is given here because there is no change set to read one from.
  EXPECT_EQ(problem(submit("CS-99", author_, std::string(64, '0'))),
            "404 not_found change set not found");
  EXPECT_EQ(boost::json::parse(post("/api/v1/change-sets/" + cs + "/submit", "{}", author_).body)
                .at("code")
                .as_string(),
            "invalid_body");
  EXPECT_EQ(problem(submit(cs, author_, upper)),
            "409 change_set.digest_mismatch the change set changed since you read it");

  // Never validated: no findings to show.
  auto never = submit(cs, author_);
  EXPECT_EQ(problem(never),
            "422 change_set.not_validated the current digest has no successful validation");
  // Both forms are accepted, a missing member or an empty list, as long as no findings are shown.
  EXPECT_TRUE(boost::json::parse(never.body).as_object().if_contains("diagnostics") == nullptr ||
              boost::json::parse(never.body).at("diagnostics").as_array().empty());

  // A failed validation answers with its findings, in order.
  const std::string findings =
      R"([{"level":"spec","severity":"error","code":"spec.one","message":"first"},)"
      R"({"level":"schema","severity":"warning","code":"spec.two","message":"second"}])";
  // The two findings differ in level and severity, so an answer that sorted or filtered them would
  // fail the comparison of codes below.
  store_validation(cs, false, findings);
  auto failed = submit(cs, author_);
  EXPECT_EQ(failed.status, 422);
  std::vector<std::string> codes;
  const auto failed_body = boost::json::parse(failed.body);
  for (const auto& d : failed_body.at("diagnostics").as_array())
    codes.emplace_back(d.at("code").as_string());
  EXPECT_EQ(codes, (std::vector<std::string>{"spec.one", "spec.two"}));

  // A pass of an older digest counts for nothing; its findings still show.
  store_validation(cs, true, findings);
  // The file text holds line breaks, so it goes through the JSON serializer, which quotes and
  // escapes it; pasted in raw it would break the body.
  ASSERT_EQ(send("PATCH", "/api/v1/change-sets/" + cs + "/files", {author_.bearer()},
                 R"({"changes":[{"path":"secrets/a.toml","content":)" +
                     boost::json::serialize(boost::json::value(edited("a", "web", 5))) + "}]}")
                .status,
            200);
  auto stale = submit(cs, author_);
  EXPECT_EQ(stale.status, 422);
  EXPECT_EQ(boost::json::parse(stale.body).at("diagnostics").as_array().size(), 2u);

  // The rights to every change it carries: the path, then the Secret.
  store_validation(cs, true);
  EXPECT_EQ(problem(submit(cs, viewer_)), "403 authz.denied not allowed to edit secrets/a.toml");
  // A fresh author without the secret-admin role that SetUp gives author_: the path check passes
  // now and the Secret check is the next to refuse.
  EXPECT_EQ(problem(submit(cs, tenant_caller("author"))),
            "403 authz.denied changing Secret a needs secret-admin of its owner team");
  // A web author and secret admin, for a change that reaches a db host.
  const SeededCaller web_author = team_caller("author", web_);
  // With both roles on web this caller passes the path check and the Secret check, as Secret a
  // belongs to web. Of the two hosts below web-0 is allowed too, so db-0 is the one that is named.
  bind_team_role(web_author.user, "secret-admin", web_);
  seed_impact(cs, {{"web-0", web_}, {"db-0", db_team_}});
  EXPECT_EQ(problem(submit(cs, web_author)),
            "403 authz.denied not allowed to change the config of host db-0");
  EXPECT_EQ(state(cs), "draft");

  // A merged change set answers 409 before its digest is looked at.
  mark_merged(cs);
  // "nonsense" would otherwise give a digest mismatch, which is also a 409; the code
  // change_set.state proves that the state is checked first.
  EXPECT_EQ(problem(submit(cs, author_, "nonsense")), "409 change_set.state change set is merged");
  EXPECT_TRUE(audit_rows("change_set.submit").empty());
}

TEST_F(ReviewRoutes, ANewDigestSendsAChangeSetInReviewBackToDraft) {
  const auto cs = create({{"secrets/a.toml", edited("a", "web", 4)}}, author_);
  // The requirement is met by one approval for web, so the change set is approved until its
  // content changes.
  store_requirements(cs, "[" + team_req("web", web_) + "]");
  put_in_review(cs);
  ASSERT_EQ(review(cs, approver_, "approve").status, 201);
  EXPECT_TRUE(read(cs).at("approved").as_bool());

  // Editing is allowed while in review, but it makes a new digest. Validation and approval are
  // both bound to the old one, so both stop counting, and the change set falls back to draft.
  ASSERT_EQ(send("PATCH", "/api/v1/change-sets/" + cs + "/files", {author_.bearer()},
                 R"({"changes":[{"path":"secrets/a.toml","content":)" +
                     boost::json::serialize(boost::json::value(edited("a", "web", 9))) + "}]}")
                .status,
            200);
  auto record = read(cs);
  EXPECT_EQ(record.at("state").as_string(), "draft");
  EXPECT_FALSE(record.at("validated").as_bool());
  EXPECT_FALSE(record.at("approved").as_bool());
  EXPECT_FALSE(record.at("requirements").at(0).at("satisfied").as_bool());
  // The old review stays, no longer current.
  auto listed = get("/api/v1/change-sets/" + cs + "/reviews", {viewer_.bearer()});
  ASSERT_EQ(listed.status, 200) << listed.body;
  const auto items = boost::json::parse(listed.body).at("items").as_array();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].at("decision").as_string(), "approve");
  EXPECT_FALSE(items[0].at("current").as_bool());
  // The old review keeps its record of whom it acted for; only its weight is gone.
  EXPECT_EQ(strings_of(items[0].at("acting_teams")), std::vector<std::string>{"web"});
  EXPECT_EQ(problem(submit(cs, author_)),
            "422 change_set.not_validated the current digest has no successful validation");
}

// ---------------------------------------------------------------- reviews

TEST_F(ReviewRoutes, CommentsGoAnywhereVotesOnlyOnChangeSetsInReview) {
  const auto cs = create({{"secrets/a.toml", edited("a", "web", 4)}}, author_);
  // Four eyes is among the requirements so that the author's comment below also shows that the
  // rule does not stop comments.
  store_requirements(cs, "[" + team_req("web", web_) + R"(,{"kind":"four_eyes"}])");
  EXPECT_EQ(problem(review(cs, approver_, "approve")),
            "409 change_set.state only change sets in review can be approved or rejected");
  EXPECT_EQ(problem(review(cs, approver_, "reject")),
            "409 change_set.state only change sets in review can be approved or rejected");

  auto comment = review(cs, author_, "comment", R"(,"comment":"looks odd")");
  ASSERT_EQ(comment.status, 201) << comment.body;
  auto answer = boost::json::parse(comment.body);
  EXPECT_EQ(answer.at("decision").as_string(), "comment");
  EXPECT_EQ(answer.at("comment").as_string(), "looks odd");
  EXPECT_TRUE(answer.at("current").as_bool());
  // A comment acts for no team, even where a team requirement exists.
  EXPECT_TRUE(answer.at("acting_teams").as_array().empty());
  EXPECT_EQ(answer.at("reviewer").at("display_name").as_string(), "Ann");

  mark_merged(cs);
  // A viewer may comment, and on a merged change set too, although votes were refused above for
  // the draft state alone.
  EXPECT_EQ(review(cs, viewer_, "comment").status, 201);
  // Comments are bound to the digest too.
  EXPECT_EQ(problem(review(cs, viewer_, "comment", {}, std::string(64, 'f'))),
            "409 change_set.digest_mismatch the change set changed since you read it");
}

TEST_F(ReviewRoutes, ReviewRefusalsNameWhatTheCallerCannotDo) {
  const auto cs = create({{"secrets/a.toml", edited("a", "web", 4)}}, author_);
  store_requirements(cs, "[" + team_req("web", web_) + "," + team_req("db", db_team_) +
                             R"(,{"kind":"four_eyes"}])");
  put_in_review(cs);

  SeededCaller bot;
  bot.tenant = tenant_;
  bot.user = make_user("review-bot", false, "service");
  add_member(tenant_, bot.user);
  // The bot holds the approver role for the whole tenant, so its refusal can only come from being
  // a service account.
  bind_role(tenant_, bot.user, "approver");
  bot.token = issue_token(tenant_, bot.user);

  struct Case {
    const SeededCaller* caller;
    std::string decision;
    std::string extra;
    std::string answer;
  };
  // The author's votes fail on four eyes before any team is considered. A team outside the
  // requirements spoils the whole vote, even next to a valid one: ["web","netops"] is refused for
  // netops. An empty list is not the same as leaving the member out: it claims no team and so
  // satisfies nothing.
  const std::vector<Case> cases = {
      // Service accounts are refused before the digest is looked at.
      {&bot, "comment", "", "403 authz.denied service accounts cannot review"},
      {&author_, "approve", "", "403 authz.denied four eyes: the author cannot approve"},
      {&author_, "reject", "", "403 authz.denied four eyes: the author cannot reject"},
      {&approver_, "approve", R"(,"acting_teams":["netops"])",
       "403 authz.denied you cannot approve for team netops"},
      {&approver_, "reject", R"(,"acting_teams":["web","netops"])",
       "403 authz.denied you cannot reject for team netops"},
      {&approver_, "approve", R"(,"acting_teams":[])",
       "403 authz.denied you satisfy none of the approval requirements"},
      {&viewer_, "approve", "", "403 authz.denied you satisfy none of the approval requirements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // "0" is no valid digest for this change set, so a later check would answer with a mismatch.
    // The other cases use the current digest and reach the rules about rights.
    const std::optional<std::string> d =
        c.caller == &bot ? std::optional<std::string>("0") : std::nullopt;
    EXPECT_EQ(problem(review(cs, *c.caller, c.decision, c.extra, d)), c.answer);
  }
  // A refused vote leaves no row behind.
  EXPECT_TRUE(stored_reviews(cs).empty());
  EXPECT_EQ(review(cs, author_, "comment").status, 201);
}

TEST_F(ReviewRoutes, ApprovalsActForTheRequirementsTheCallerMayApprove) {
  // Holds the role on web alone, in contrast to approver_, whose role covers both teams.
  const SeededCaller web_approver = team_caller("approver", web_);

  const auto cs = create({{"secrets/a.toml", edited("a", "web", 4)}}, author_);
  store_requirements(
      cs, "[" + team_req("web", web_) + "," + team_req("db", db_team_) + R"(,{"kind":"admin"}])");
  put_in_review(cs);

  struct Case {
    const SeededCaller* caller;
    std::string extra;
    std::vector<std::string> acting;
  };
  // Without acting_teams, or with null, a vote counts for each team requirement the caller may
  // approve: web and db for approver_, only web for web_approver. A list narrows this to the teams
  // named. The admin requirement appears under the key "@admin", and an ordinary approver does not
  // get it.
  const std::vector<Case> cases = {
      {&approver_, "", {"web", "db"}},
      {&approver_, R"(,"acting_teams":null)", {"web", "db"}},
      {&approver_, R"(,"acting_teams":["db"])", {"db"}},
      {&web_approver, "", {"web"}},
      // The administrator requirement is acted for whatever the body asks.
      {&admin_, R"(,"acting_teams":["web"])", {"web", "@admin"}},
  };
  for (const auto& c : cases) {
    auto reply = review(cs, *c.caller, "approve", c.extra);
    ASSERT_EQ(reply.status, 201) << reply.body;
    auto reviews = stored_reviews(cs);
    EXPECT_EQ(reviews.back().acting_teams, c.acting) << c.extra;
    // The store holds the digest as raw bytes while the API shows it in hexadecimal, hence the
    // decoding.
    EXPECT_EQ(reviews.back().digest, core::hex_decode(digest(cs)).value());
  }
  // Naming a team beyond the caller's rights is refused outright; the list is not quietly cut down
  // to what the caller may do.
  EXPECT_EQ(problem(review(cs, web_approver, "approve", R"(,"acting_teams":["db"])")),
            "403 authz.denied you cannot approve for team db");

  // Approved: every requirement has a current approval.
  auto record = read(cs);
  EXPECT_TRUE(record.at("approved").as_bool());

  // A later reject by one reviewer blocks, and is audited with its keys.
  ASSERT_EQ(review(cs, approver_, "reject", R"(,"acting_teams":["web"])").status, 201);
  // One rejection for web is enough, although web_approver and the administrator have approved for
  // web and neither took that back.
  EXPECT_FALSE(read(cs).at("approved").as_bool());
  auto rejects = audit_rows("change_set.reject");
  ASSERT_EQ(rejects.size(), 1u);
  EXPECT_EQ(details_of(rejects[0]), boost::json::parse(R"({"acting_teams":["web"]})"));
  // One event per accepted approval; the refused vote for db added none.
  EXPECT_EQ(audit_rows("change_set.approve").size(), cases.size());
}

// The viewer is refused as soon as a team requirement exists. Here nothing in the list asks for a
// team or an administrator, so the vote is accepted, with an empty acting_teams.
TEST_F(ReviewRoutes, VotesWithNothingToActForNeedNoApprovalRequirement) {
  struct Case {
    std::optional<std::string> requirements;
  };
  // No value leaves the column untouched, "[]" stores an empty list, and the last case holds two
  // kinds that no reviewer acts for.
  const std::vector<Case> cases = {
      {std::nullopt},
      {"[]"},
      {R"([{"kind":"four_eyes"},{"kind":"external_ref","pattern":"CHG-[0-9]+"}])"},
  };
  for (const auto& c : cases) {
    // A new change set for each case, so that no earlier review or requirement carries over.
    const auto cs = create({{"secrets/a.toml", edited("a", "web", 4)}}, author_);
    if (c.requirements) store_requirements(cs, *c.requirements);
    put_in_review(cs);
    auto reply = review(cs, viewer_, "approve");
    ASSERT_EQ(reply.status, 201) << reply.body;
    EXPECT_TRUE(boost::json::parse(reply.body).at("acting_teams").as_array().empty());
  }
}

// Four eyes may arrive with a later validation of the same content: the
// author's earlier approval then stops counting.
TEST_F(ReviewRoutes, AnAuthorsApprovalNeverCountsUnderFourEyes) {
  const auto cs = create({{"secrets/a.toml", edited("a", "web", 4)}}, admin_);
  store_requirements(cs, "[" + team_req("web", web_) + "]");
  store_validation(cs, true);
  // put_in_review() would submit as author_, but this change set was written by admin_, so the
  // state is set directly.
  sql("UPDATE change_set SET state = 'in_review', submitted_at = now() "
      "WHERE tenant_id = $1 AND number = $2",
      tenant_, number_of(cs));
  // No four-eyes rule exists at this point, so the author may approve, and that approval satisfies
  // web.
  ASSERT_EQ(review(cs, admin_, "approve").status, 201);
  EXPECT_TRUE(read(cs).at("approved").as_bool());

  // The digest is unchanged, so the author's review is still current. It drops out because four
  // eyes is applied when approvals are counted, not only when a vote is cast.
  store_requirements(cs, "[" + team_req("web", web_) + R"(,{"kind":"four_eyes"}])");
  auto record = read(cs);
  EXPECT_FALSE(record.at("approved").as_bool());
  EXPECT_FALSE(record.at("requirements").at(0).at("satisfied").as_bool());
  EXPECT_TRUE(record.at("requirements").at(0).at("four_eyes").as_bool());

  ASSERT_EQ(review(cs, approver_, "approve").status, 201);
  // An approval by someone else satisfies web again; the author's own review may stay where it is.
  EXPECT_TRUE(read(cs).at("approved").as_bool());
}

TEST_F(ReviewRoutes, UnreadableRequirementsAreAnInternalError) {
  const auto cs = create({{"secrets/a.toml", edited("a", "web", 4)}}, author_);
  put_in_review(cs);
  // Digest and id are both read now, so the rest of the test needs no GET of the change set once
  // its requirements cannot be read.
  const std::string d = digest(cs);
  const core::Uuid id = id_of(cs);
  // Valid JSON, but a single object where the other tests store a list.
  store_requirements(cs, R"({"kind":"team"})");
  EXPECT_EQ(problem(review(cs, approver_, "approve", {}, d)), "500 internal internal error");
  // The failed vote must leave nothing behind. The id from above is used directly because
  // stored_reviews() would fetch the change set again.
  EXPECT_TRUE(in_tenant<std::vector<store::ChangeSetReviewRecord>>([&](store::Tx& tx) {
                return store::list_change_set_reviews(tx, tenant_, id);
              }).empty());
}

// ---------------------------------------------------------------- rebase

TEST(RebaseOverlayFile, ThreeWaysPerFile) {
  using Kind = RebasedFile::Kind;
  using Text = std::optional<std::string>;
  // An absent text means no file at that revision, or, for `ours`, that the change set deletes the
  // file.
  struct Case {
    Text old_base, new_base, ours;
    RebasedFile expected;
  };
  // The order of the checks matters. An unmoved base wins first, so a, a, a is kept although ours
  // equals the base. After that ours landing in the new base, or never having left the old one,
  // gives landed. What remains is a conflict: a, c, b puts b above the separator and c below it.
  const std::vector<Case> cases = {
      {"a\n", "a\n", "b\n", {Kind::keep, {}}},
      // An unmoved base keeps the file even where ours equals it.
      {"a\n", "a\n", "a\n", {Kind::keep, {}}},
      {std::nullopt, std::nullopt, "b\n", {Kind::keep, {}}},
      {"a\n", "a\n", std::nullopt, {Kind::keep, {}}},
      {"a\n", "b\n", "b\n", {Kind::landed, {}}},
      {std::nullopt, "b\n", "b\n", {Kind::landed, {}}},
      {"a\n", std::nullopt, std::nullopt, {Kind::landed, {}}},
      // Ours never changed the file: the moved base stands, no conflict,
      // whether the base changed, added or deleted it.
      {"a\n", "c\n", "a\n", {Kind::landed, {}}},
      {std::nullopt, "c\n", std::nullopt, {Kind::landed, {}}},
      {"a\n", std::nullopt, "a\n", {Kind::landed, {}}},
      {"a\n",
       "c\n",
       "b\n",
       {Kind::conflict, "<<<<<<< change set CS-4\nb\n=======\nc\n>>>>>>> r7\n"}},
      {"a\n",
       "c\n",
       std::nullopt,
       {Kind::conflict, "<<<<<<< change set CS-4\n# (deleted)\n=======\nc\n>>>>>>> r7\n"}},
      {"a\n",
       std::nullopt,
       "b\n",
       {Kind::conflict, "<<<<<<< change set CS-4\nb\n=======\n# (deleted)\n>>>>>>> r7\n"}},
      // Texts without a final line break run on into the next marker.
      {std::nullopt,
       "c",
       "b",
       {Kind::conflict, "<<<<<<< change set CS-4\nb=======\nc>>>>>>> r7\n"}},
  };
  for (const auto& c : cases) {
    // The 4 and the 7 come back in the markers as "CS-4" and "r7".
    EXPECT_EQ(rebase_overlay_file(c.old_base, c.new_base, c.ours, 4, 7), c.expected)
        << c.expected.content;
  }
}

TEST_F(ReviewRoutes, RebaseKeepsDropsAndConflictsFilePerFile) {
  const std::string a_ours = edited("a", "web", 4);
  const std::string b_ours = edited("b", "db", 4);
  const std::string c_new = secret_toml("c", "web");
  // The base holds only a and b, so c, d and A are additions. With the revision written below, a
  // is kept because its base does not move, b and c land because the new base has the same text,
  // and d and A conflict because both sides added them with different owners.
  const auto cs = create({{"secrets/a.toml", a_ours},
                          {"secrets/b.toml", b_ours},
                          {"secrets/c.toml", c_new},
                          {"secrets/d.toml", secret_toml("d", "db")},
                          {"secrets/A.toml", secret_toml("A", "web")}},
                         author_);
  const std::int64_t old_base = head();
  // Starts from review with a passing validation, so that the loss of both through the rebase can
  // be seen.
  put_in_review(cs);
  const std::string before = digest(cs);

  // The next revision: b as the change set has it, d and A differently,
  // a untouched, c as the change set adds it.
  write_spec({{"secrets/b.toml", b_ours},
              {"secrets/c.toml", c_new},
              {"secrets/d.toml", secret_toml("d", "web")},
              {"secrets/A.toml", secret_toml("A", "db")}});
  ASSERT_EQ(head(), old_base + 1);

  // An empty body is accepted and rebases onto the head.
  auto reply = rebase(cs, "", author_);
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto answer = boost::json::parse(reply.body);
  // Byte order puts upper case first: A is 0x41 and d is 0x64. An order that ignored case would
  // still put a before d, so the list alone does not settle how case is treated.
  EXPECT_EQ(strings_of(answer.at("conflicts")),
            (std::vector<std::string>{"secrets/A.toml", "secrets/d.toml"}));
  const auto& record = answer.at("change_set");
  EXPECT_EQ(record.at("state").as_string(), "draft");
  EXPECT_EQ(record.at("base_revision").as_int64(), old_base + 1);
  EXPECT_NE(record.at("digest").as_string(), before);
  EXPECT_FALSE(record.at("validated").as_bool());

  const auto files = overlay(cs);
  // Five files went in and the two that landed, b and c, left the overlay.
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files.at("secrets/a.toml"), canonical("secrets/a.toml", a_ours));
  // Both versions stand whole and in canonical form: the change set's own first, then the new
  // base's, closed by the revision it was moved onto.
  EXPECT_EQ(files.at("secrets/d.toml"),
            "<<<<<<< change set CS-1\n" + canonical("secrets/d.toml", secret_toml("d", "db")) +
                "=======\n" + canonical("secrets/d.toml", secret_toml("d", "web")) + ">>>>>>> r" +
                std::to_string(old_base + 1) + "\n");
  EXPECT_TRUE(files.contains("secrets/A.toml"));
  // Each kept or conflicting file now rests on the new base's text.
  const auto hashes = base_hashes(cs);
  // The hash is that of the base text of a, without the constraint the change set adds; a hash of
  // the overlay's own text would differ.
  EXPECT_EQ(hashes.at("secrets/a.toml"),
            sha256_bytes(canonical("secrets/a.toml", secret_toml("a", "web"))));
  EXPECT_EQ(hashes.at("secrets/d.toml"),
            sha256_bytes(canonical("secrets/d.toml", secret_toml("d", "web"))));

  auto audits = audit_rows("change_set.rebase");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(details_of(audits[0]),
            boost::json::parse(fmt::format(
                R"({{"onto":{},"conflicts":["secrets/A.toml","secrets/d.toml"]}})", old_base + 1)));
}

TEST_F(ReviewRoutes, ADeletionOfAFileTheBaseChangedConflicts) {
  // No content: the change set deletes a.
  const auto cs = create({{"secrets/a.toml", std::nullopt}}, author_);
  // The base now changes the file that the change set deletes, so neither side matches the other
  // or the old base, and a conflict is the only outcome left.
  write_spec({{"secrets/a.toml", edited("a", "web", 7)}});
  auto reply = rebase(cs, "{}", author_);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(strings_of(boost::json::parse(reply.body).at("conflicts")),
            (std::vector<std::string>{"secrets/a.toml"}));
  // A conflicting deletion turns into a file with content: the "# (deleted)" line takes the place
  // of the change set's version. Only the start is compared; the new base's text follows the
  // separator.
  EXPECT_TRUE(overlay(cs)
                  .at("secrets/a.toml")
                  .starts_with("<<<<<<< change set CS-1\n# (deleted)\n"
                               "=======\n"));
}

TEST_F(ReviewRoutes, AFileTheChangeSetNeverChangedLeavesTheOverlayWhenTheBaseMoves) {
  // File writes drop such an entry; the store takes it as given.
  const auto cs = create({{"secrets/b.toml", edited("b", "db", 4)}}, author_);
  const core::Uuid id = id_of(cs);
  // Exactly the base's text, so the entry written below changes nothing.
  const std::string same = canonical("secrets/a.toml", secret_toml("a", "web"));
  in_tenant<bool>([&](store::Tx& tx) -> store::StoreResult<bool> {
    // Goes straight to the store, past the file routes, since this state cannot be reached through
    // them.
    auto written = store::write_change_set_file(tx, tenant_, id, "secrets/a.toml",
                                                store::OverlayWrite::text(same), std::nullopt);
    if (!written) return std::unexpected(written.error());
    return true;
  });
  // Makes sure the entry is really there; otherwise its absence after the rebase would prove
  // nothing.
  ASSERT_EQ(overlay(cs).at("secrets/a.toml"), same);
  // Only a moves. Its overlay text equals the old base, so the entry is dropped without a
  // conflict, while b rests on an unmoved base and is the one file that stays.
  write_spec({{"secrets/a.toml", edited("a", "web", 7)}});
  auto reply = rebase(cs, "{}", author_);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_TRUE(boost::json::parse(reply.body).at("conflicts").as_array().empty());
  EXPECT_EQ(overlay(cs).size(), 1u);
  EXPECT_FALSE(overlay(cs).contains("secrets/a.toml"));
}

TEST_F(ReviewRoutes, RebaseOntoItsOwnBaseKeepsTheDigestButEndsInDraft) {
  const auto cs = create({{"secrets/a.toml", edited("a", "web", 4)}}, author_);
  put_in_review(cs);
  const std::string before = digest(cs);
  auto reply =
      rebase(cs, fmt::format(R"({{"onto":{}}})", read(cs).at("base_revision").as_int64()), author_);
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto record = boost::json::parse(reply.body).at("change_set");
  EXPECT_EQ(record.at("digest").as_string(), before);
  EXPECT_EQ(record.at("state").as_string(), "draft");
  EXPECT_TRUE(record.at("validated").as_bool());
}

TEST_F(ReviewRoutes, RebaseRefusalsWriteNothing) {
  const auto cs = create({{"secrets/a.toml", edited("a", "web", 4)}}, author_);
  const std::int64_t base = head();
  // The file moves to the db team in the next revision.
  write_spec({{"secrets/a.toml", secret_toml("a", "db")}, {"secrets/x.toml", secret_toml("x")}});
  // Digest and overlay are kept before any attempt, for comparison after all of them have been
  // refused.
  const std::string before = digest(cs);
  const auto files = overlay(cs);

  const SeededCaller db_author = team_caller("author", db_team_);

  struct Case {
    std::string body;
    const SeededCaller* caller;
    std::string answer;
  };
  // A revision before the base and one that does not exist get the same 400. The viewer is stopped
  // by the spec.edit gate of the route. The db author passes that gate, but fails on the file
  // because web owned it at the old base.
  const std::vector<Case> cases = {
      {fmt::format(R"({{"onto":{}}})", base - 1), &author_,
       "400 change_set.rebase rebase onto a later existing revision"},
      {R"({"onto":99})", &author_, "400 change_set.rebase rebase onto a later existing revision"},
      {"{}", &viewer_, "403 authz.denied no role grants spec.edit"},
      // Allowed under the new owner, not under the old one.
      {"{}", &db_author, "403 authz.denied not allowed to edit secrets/a.toml"},
  };
  for (const auto& c : cases) EXPECT_EQ(problem(rebase(cs, c.body, *c.caller)), c.answer);
  EXPECT_EQ(digest(cs), before);
  EXPECT_EQ(overlay(cs), files);
  // The base revision must stand still as well, or a refused rebase would have moved the change
  // set halfway.
  EXPECT_EQ(read(cs).at("base_revision").as_int64(), base);

  mark_merged(cs);
  // 99 would give a 400 on an open change set; the 409 shows that the state is checked before the
  // target revision.
  EXPECT_EQ(problem(rebase(cs, R"({"onto":99})", author_)),
            "409 change_set.state change set is merged");
  EXPECT_EQ(problem(rebase("CS-42", "{}", author_)), "404 not_found change set not found");
  EXPECT_TRUE(audit_rows("change_set.rebase").empty());
}

// ---------------------------------------------------------------- close

TEST_F(ReviewRoutes, CloseDiscardsStagedValuesAndImpactRows) {
  const auto cs = create({{"secrets/zeta.toml", secret_toml("zeta", "web")},
                          {"secrets/alpha.toml", secret_toml("alpha", "web")}},
                         author_);
  // Staged in the order zeta, alpha, so the sorted names in the audit event below cannot simply be
  // the order of staging.
  for (const char* name : {"zeta", "alpha"}) {
    auto staged = send("PUT", "/api/v1/change-sets/" + cs + "/secrets/" + name, {author_.bearer()},
                       R"({"value":"v"})");
    ASSERT_EQ(staged.status, 200) << staged.body;
  }
  const core::Uuid id = id_of(cs);
  seed_impact(cs, {{"web-0", web_}, {"db-0", db_team_}});
  // seed_impact() writes only the rows; the summary is a column of the change set and is set by
  // hand, so the test can show that the two fare differently on close.
  sql("UPDATE change_set SET impact = '{\"agents_changed\":2}'::jsonb WHERE id = $1", id);
  // Proves that there are rows to discard, so that the zero after closing means something.
  ASSERT_EQ(impact_rows(cs), 2u);

  auto reply = close(cs, author_);
  ASSERT_EQ(reply.status, 204) << reply.body;
  EXPECT_TRUE(reply.body.empty());
  auto record = read(cs);
  EXPECT_EQ(record.at("state").as_string(), "closed");
  // The summary stays for reading.
  EXPECT_EQ(record.at("impact").at("agents_changed").as_int64(), 2);
  EXPECT_EQ(impact_rows(cs), 0u);
  EXPECT_TRUE(in_tenant<std::vector<store::StagedSecretValue>>([&](store::Tx& tx) {
                return store::list_staged_secrets(tx, tenant_, id);
              }).empty());
  // The sealed values go with their rows.
  const std::string staged_owner = "staged/" + id.to_string() + "/";
  for (const auto& value : in_tenant<std::vector<store::SealedValue>>(
           [&](store::Tx& tx) { return store::list_sealed_values(tx, tenant_); }))
    EXPECT_FALSE(value.owner.starts_with(staged_owner)) << value.owner;
  auto audits = audit_rows("change_set.close");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(details_of(audits[0]),
            boost::json::parse(R"({"discarded_secret_values":["alpha","zeta"]})"));

  // Closing is final: unlike submit it cannot be repeated, and submit and rebase are refused as
  // well.
  EXPECT_EQ(problem(close(cs, author_)), "409 change_set.state change set is closed");
  EXPECT_EQ(problem(submit(cs, author_)), "409 change_set.state change set is closed");
  EXPECT_EQ(problem(rebase(cs, "{}", author_)), "409 change_set.state change set is closed");
}

TEST_F(ReviewRoutes, OnlyTheAuthorOrAnAdminCloses) {
  const auto draft = create({{"secrets/a.toml", edited("a", "web", 4)}}, author_);
  EXPECT_EQ(problem(close(draft, approver_)),
            "403 authz.denied only the author or an admin closes a change set");
  // The refused attempt left the draft open, so it can still be used further down.
  EXPECT_EQ(state(draft), "draft");
  EXPECT_EQ(problem(close("CS-77", author_)), "404 not_found change set not found");

  const auto reviewed = create({{"secrets/b.toml", edited("b", "db", 4)}}, author_);
  put_in_review(reviewed);
  // A change set in review can be closed too, and the administrator need not be its author.
  ASSERT_EQ(close(reviewed, admin_).status, 204);
  EXPECT_EQ(state(reviewed), "closed");
  // With nothing staged the event still carries the member, as an empty list.
  EXPECT_EQ(details_of(audit_rows("change_set.close").at(0)),
            boost::json::parse(R"({"discarded_secret_values":[]})"));

  // Merged or closed answers 409 even to an admin, before the right.
  mark_merged(draft);
  // The same caller got a 403 above for lacking the right. Now the state answers first, which
  // shows the order of the two checks.
  EXPECT_EQ(problem(close(draft, approver_)), "409 change_set.state change set is merged");
}

}  // namespace
}  // namespace td::api::mgmt::change_sets
