// The change-set routes through the real management application, against
// a tenant whose head revision holds a few spec files.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "td-core/hash.hpp"
#include "td-store/agents.hpp"
#include "td-store/artifacts.hpp"
#include "td-store/audit.hpp"
#include "td-store/inventory.hpp"
#include "td-store/spec_overlay.hpp"
#include "testing/tenant_app.hpp"

namespace td::api::mgmt::change_sets {
namespace {

using testing::HttpReply;
using testing::secret_toml;
using testing::SeededCaller;

// Flattens an error reply into status, code and detail, so that one comparison covers all three,
// as in "404 not_found change set not found". A body that is not JSON or lacks either member
// throws and fails the test.
std::string problem(const HttpReply& reply) {
  auto body = boost::json::parse(reply.body);
  return std::to_string(reply.status) + " " + std::string(body.at("code").as_string()) + " " +
         std::string(body.at("detail").as_string());
}

// A Secret's file text, with a description when one is given.
std::string secret_file(std::string_view name, std::string_view owner,
                        std::string_view description = {}) {
  // The values go into the TOML unescaped, so callers must pass plain text without quotes or
  // backslashes.
  std::string text = fmt::format(
      "apiVersion = \"v1\"\nkind = \"Secret\"\n\n[metadata]\nname = \"{}\"\nowner = \"{}\"\n", name,
      owner);
  // This has to come before the [spec] header is appended, because TOML assigns a key to the
  // latest table header above it.
  if (!description.empty()) text += fmt::format("description = \"{}\"\n", description);
  return text + "\n[spec]\ngrant = {}\n";
}

// The audit details without what every event carries about the decision.
boost::json::value details_of(const store::AuditRow& row) {
  // Works on a copy, so the row keeps its authz entry. Erasing a key that is not there does
  // nothing.
  boost::json::object details = row.details.as_object();
  details.erase("authz");
  return details;
}

// Gives the text as a quoted and escaped JSON string, which lets file text with line breaks and
// quotes be spliced into a request body put together by concatenation.
std::string json_text(std::string_view text) {
  return boost::json::serialize(boost::json::value(std::string(text)));
}

// Gives each test a tenant with two teams, web and db, and a head revision in which web owns
// secrets/a.toml and db owns secrets/b.toml. Ann is an author, Vic a viewer and Ada an admin. Most
// helpers go through HTTP as one of these callers; audit_rows, head and team_author work on the
// store directly. Tests rely on change set numbers starting at 1.
class ChangeSetRoutes : public testing::TenantAppTest {
 protected:
  void SetUp() override {
    // The steps build on each other: the teams belong to the tenant started first, and the spec
    // files name those teams as owners.
    TenantAppTest::SetUp();
    start_tenant();
    web_ = make_team("web");
    db_team_ = make_team("db");
    write_spec(
        {{"secrets/a.toml", secret_toml("a", "web")}, {"secrets/b.toml", secret_toml("b", "db")}});
    author_ = tenant_caller("author", "Ann");
    viewer_ = tenant_caller("viewer", "Vic");
    admin_ = tenant_caller("admin", "Ada");
  }

  // Leaves the status unchecked so that refusal tests can use it; create_ok is the variant that
  // expects a 201.
  HttpReply create(std::string_view body, const SeededCaller& caller) {
    return send("POST", "/api/v1/change-sets", {caller.bearer()}, std::string(body));
  }

  boost::json::value create_ok(std::string_view body, const SeededCaller& caller) {
    auto reply = create(body, caller);
    // An EXPECT does not stop the test, so the body is parsed whatever the status was; the message
    // shows the body that came instead.
    EXPECT_EQ(reply.status, 201) << reply.body;
    return boost::json::parse(reply.body);
  }

  // The target may carry a query string, as it is sent unchanged.
  boost::json::value get_json(std::string_view target, const SeededCaller& caller) {
    auto reply = get(target, {caller.bearer()});
    EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
    return boost::json::parse(reply.body);
  }

  // The changes are spliced in as raw JSON, so they must form a complete array such as "[]". That
  // also lets a test send entries the body reader refuses.
  HttpReply write_files(std::string_view ref, std::string_view changes,
                        const SeededCaller& caller) {
    return send("PATCH", "/api/v1/change-sets/" + std::string(ref) + "/files", {caller.bearer()},
                R"({"changes":)" + std::string(changes) + "}");
  }

  HttpReply patch(std::string_view ref, std::string_view body, const SeededCaller& caller,
                  std::vector<std::string> headers = {}) {
    // The bearer header is added here, so tests pass only the extra ones, such as If-Match.
    headers.push_back(caller.bearer());
    return send("PATCH", "/api/v1/change-sets/" + std::string(ref), std::move(headers),
                std::string(body));
  }

  // "<path> <change>" of each overlay entry.
  std::vector<std::string> overlay(std::string_view ref) {
    // Read as the admin, so that the result does not depend on the rights of the caller under
    // test. The order of the answer is kept, and tests compare it exactly.
    auto files = get_json("/api/v1/change-sets/" + std::string(ref) + "/files", admin_);
    std::vector<std::string> out;
    for (const auto& f : files.at("items").as_array())
      out.push_back(std::string(f.at("path").as_string()) + " " +
                    std::string(f.at("change").as_string()));
    return out;
  }

  std::vector<store::AuditRow> audit_rows(std::string_view action) {
    auto rows = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
      store::AuditEventFilter filter;
      filter.action = std::string(action);
      // Caps the result: a test that wrote more than 100 events of one action would see only some
      // of them.
      filter.limit = 100;
      return store::list_audit_events(tx, tenant_, filter);
    });
    EXPECT_TRUE(rows.has_value());
    // The expectation above does not end the function, so a failed read falls back to an empty
    // list instead of dereferencing an error.
    return rows ? *rows : std::vector<store::AuditRow>{};
  }

  // Gives the head revision id, or 0 when none was found.
  std::int64_t head() {
    std::int64_t out = 0;
    auto r = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
      auto h = store::select_head_revision_id(tx, tenant_);
      // The value is wrapped twice: h tells whether the lookup worked and *h whether there is a
      // head, hence the double dereference.
      if (h && *h) out = **h;
      return store::StoreResult<void>{};
    });
    EXPECT_TRUE(r.has_value());
    return out;
  }

  // An author bound to one owner team only.
  SeededCaller team_author(const Uuid& team) {
    SeededCaller c;
    c.tenant = tenant_;
    // The uuid keeps the user names of repeated calls apart.
    c.user = make_user("team-author-" + Uuid::v7().to_string());
    add_member(tenant_, c.user);
    // Written as SQL because the binding needs the scope kind 'owner' together with one team id,
    // which limits the author role to files of that team.
    sql("INSERT INTO role_binding (id, tenant_id, user_id, role, scope_kind, scope_team_id) "
        "VALUES ($1, $2, $3, 'author', 'owner', $4)",
        Uuid::v7(), tenant_, c.user, team);
    c.token = issue_token(tenant_, c.user);
    return c;
  }

  // The team ids serve as scopes of role bindings and as the team_id in stored requirements.
  Uuid web_;
  Uuid db_team_;
  SeededCaller author_;
  SeededCaller viewer_;
  SeededCaller admin_;
};

TEST_F(ChangeSetRoutes, EmptyCreateAnswersADraftOnTheHead) {
  // An empty object is a valid body: each field below then shows its default.
  auto cs = create_ok("{}", author_);
  EXPECT_EQ(cs.at("number").as_int64(), 1);
  EXPECT_EQ(cs.at("title").as_string(), "Untitled change");
  EXPECT_EQ(cs.at("description").as_string(), "");
  EXPECT_TRUE(cs.at("external_ref").is_null());
  EXPECT_EQ(cs.at("state").as_string(), "draft");
  EXPECT_EQ(cs.at("author").at("display_name").as_string(), "Ann");
  EXPECT_EQ(cs.at("base_revision").as_int64(), head());
  EXPECT_FALSE(cs.at("validated").as_bool());
  // There are no requirements here and the change set still does not count as approved, so an
  // empty list alone is not an approval.
  EXPECT_FALSE(cs.at("approved").as_bool());
  EXPECT_EQ(cs.at("files_changed").as_int64(), 0);
  EXPECT_TRUE(cs.at("validation").is_null());
  EXPECT_TRUE(cs.at("impact").is_null());
  EXPECT_TRUE(cs.at("merged_revision").is_null());
  EXPECT_TRUE(cs.at("requirements").as_array().empty());
  // The member itself is absent, not null, when the request wrote no files.
  EXPECT_FALSE(cs.as_object().contains("diagnostics"));
  // The digest of the empty overlay: the base id as 8 bytes, big-endian.
  std::string base(8, '\0');
  // Byte i counts from the low end and goes to position 7 - i. A head of 258, which is 0x0102,
  // gives six zero bytes followed by 01 and 02.
  for (int i = 0; i < 8; ++i) base[7 - i] = static_cast<char>((head() >> (8 * i)) & 0xff);
  EXPECT_EQ(cs.at("digest").as_string(), core::sha256_hex(base));

  auto audits = audit_rows("change_set.create");
  ASSERT_EQ(audits.size(), 1u);
  // Keys without a value are kept as null in the details. Objects compare equal whatever the order
  // of their keys.
  EXPECT_EQ(details_of(audits[0]),
            boost::json::parse(R"({"number":1,"reverts":null,"external_ref":null})"));
  // A viewer may open a change set too, and the numbering runs on across authors.
  EXPECT_EQ(create_ok("{}", viewer_).at("number").as_int64(), 2);
}

TEST_F(ChangeSetRoutes, CreateRefusals) {
  // Taken once up front, so that h + 5 names a revision beyond the head in both the body and the
  // expected answer.
  const std::int64_t h = head();
  struct Case {
    std::string body;
    std::string answer;
  };
  // The third case breaks two rules at once, with an unknown base and an empty external reference.
  // It expects the answer about the base, which fixes the order of those two checks.
  const std::vector<Case> cases = {
      {R"({"changes":[],"revert_revision":2})",
       "400 invalid_body give either changes or revert_revision"},
      {R"({"base_revision":)" + std::to_string(h + 5) + "}",
       "400 change_set.base revision " + std::to_string(h + 5) + " does not exist"},
      {R"({"base_revision":99,"external_ref":""})",
       "400 change_set.base revision 99 does not exist"},
      {R"({"external_ref":" "})",
       "400 change_set.external_ref an external reference has 1 to 200 characters and no "
       "control characters"},
      {R"({"revert_revision":1})", "400 change_set.revert r1 cannot be reverted"},
      {R"({"assistant_chat_id":"0190c7a4-0000-7000-8000-000000000009"})",
       "400 assistant.invalid_chat X-Assistant-Chat names no chat of yours"},
      {R"({"changes":[{"path":"secrets/b.toml","content":"x"}]})",
       "403 authz.denied not allowed to edit secrets/b.toml"},
  };
  // The last case needs a caller who may not edit every file: this author is bound to web, and
  // secrets/b.toml belongs to db.
  const auto fenced = team_author(web_);
  for (const auto& c : cases) {
    auto reply = create(c.body, fenced);
    EXPECT_EQ(problem(reply), c.answer) << c.body;
  }
  // Every refusal rolled back: the next change set still takes number 1.
  EXPECT_EQ(create_ok("{}", author_).at("number").as_int64(), 1);
  // A revision to undo that the tenant does not have is not found.
  for (std::string_view rev : {"0", "-3", "99", "9223372036854775807"})
    EXPECT_EQ(problem(create(fmt::format(R"({{"revert_revision":{}}})", rev), author_)),
              "404 not_found revision not found")
        << rev;
  // The refused reverts above used up no number either, so 2 follows 1. One of them named
  // 9223372036854775807, the largest signed 64-bit value, which still reads as a revision number.
  EXPECT_EQ(create_ok("{}", author_).at("number").as_int64(), 2);
}

TEST_F(ChangeSetRoutes, EveryFormOfTheReferenceReadsTheSameChangeSet) {
  // An empty title is kept as given, unlike an absent one, which becomes "Untitled change". The
  // blanks around the external reference are trimmed.
  auto cs = create_ok(R"({"title":"","external_ref":"  CHG-7  "})", author_);
  EXPECT_EQ(cs.at("title").as_string(), "");
  EXPECT_EQ(cs.at("external_ref").as_string(), "CHG-7");
  const std::string id(cs.at("id").as_string());
  std::string upper = id;
  // The cast matters because toupper is defined only for values of unsigned char and EOF.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto first = get("/api/v1/change-sets/" + id, {viewer_.bearer()});
  ASSERT_EQ(first.status, 200) << first.body;
  // The length includes the quotes that an entity tag is written with.
  EXPECT_EQ(first.header("etag").size(), 26u);
  // The CS- prefix may be repeated and a number may carry a plus sign. A uuid may be in upper
  // case, in braces or written as a URN.
  for (const std::string& ref : std::vector<std::string>{"1", "CS-1", "+1", "CS-CS-1", upper,
                                                         "{" + id + "}", "urn:uuid:" + id}) {
    auto reply = get("/api/v1/change-sets/" + ref, {viewer_.bearer()});
    EXPECT_EQ(reply.status, 200) << ref;
    EXPECT_EQ(reply.body, first.body) << ref;
    EXPECT_EQ(reply.header("etag"), first.header("etag")) << ref;
  }
  // These do not resolve: a prefix in lower case, a prefix followed by nothing or by trailing
  // letters, numbers that no change set has, a number too large for 64 bits, and an unknown uuid.
  // Malformed and unknown references get the same 404, so a bad form is not a 400.
  for (const std::string& ref :
       std::vector<std::string>{"cs-1", "CS-", "CS-1a", "2", "-1", "99999999999999999999",
                                "0190c7a4-0000-7000-8000-000000000009"}) {
    EXPECT_EQ(problem(get("/api/v1/change-sets/" + ref, {viewer_.bearer()})),
              "404 not_found change set not found")
        << ref;
  }
}

TEST_F(ChangeSetRoutes, AnotherTenantsChangeSetIsNotFound) {
  auto cs = create_ok("{}", author_);
  // The stranger is an admin in its own tenant and uses the exact uuid, so the refusal can only
  // come from the tenant boundary. The answer is the one an unknown id gets.
  auto stranger = seed_tenant_caller("other", "admin");
  EXPECT_EQ(problem(get("/api/v1/change-sets/" + std::string(cs.at("id").as_string()),
                        {stranger.bearer()})),
            "404 not_found change set not found");
}

TEST_F(ChangeSetRoutes, UpdateIsAMergePatchGuardedByIfMatch) {
  // All three editable fields start with a value, so that a field left alone can be told from one
  // that was cleared.
  create_ok(R"({"title":"t","description":"d","external_ref":"R-1"})", author_);
  auto read = get("/api/v1/change-sets/CS-1", {author_.bearer()});
  const std::string etag = read.header("etag");

  // Null for title or description means leave it as it is, while null for the external reference,
  // further down, clears it. Here that reference is absent and so is kept.
  auto untouched =
      patch("CS-1", R"({"title":null,"description":null})", author_, {"If-Match: " + etag});
  ASSERT_EQ(untouched.status, 200) << untouched.body;
  auto body = boost::json::parse(untouched.body);
  EXPECT_EQ(body.at("title").as_string(), "t");
  EXPECT_EQ(body.at("description").as_string(), "d");
  EXPECT_EQ(body.at("external_ref").as_string(), "R-1");
  EXPECT_NE(untouched.header("etag"), etag);  // updated_at moved
  // The old tag is stale now.
  EXPECT_EQ(problem(patch("CS-1", "{}", author_, {"If-Match: " + etag})),
            "412 precondition_failed If-Match did not match");

  // The tag returned by the last update serves for the next one without another read.
  auto cleared = patch("1", R"({"title":"new","external_ref":null})", author_,
                       {"If-Match: " + untouched.header("etag")});
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(boost::json::parse(cleared.body).at("title").as_string(), "new");
  EXPECT_TRUE(boost::json::parse(cleared.body).at("external_ref").is_null());
  EXPECT_EQ(problem(patch("1", R"({"external_ref":""})", author_)),
            "400 change_set.external_ref an external reference has 1 to 200 characters and no "
            "control characters");
  // Sent without If-Match, so the header is optional, and by an admin who is not the author. The
  // reference is trimmed on update as it is on create.
  auto set = patch("1", R"({"external_ref":"  X-9 "})", admin_);
  ASSERT_EQ(set.status, 200) << set.body;

  auto audits = audit_rows("change_set.update");
  // Only the three successful updates are audited; the 412 and the 400 leave no event.
  ASSERT_EQ(audits.size(), 3u);
  std::vector<boost::json::value> details;
  for (const auto& a : audits) details.push_back(details_of(a));
  // The title is in the details of each event, as null when it was not changed, but external_ref
  // appears only when the request named it. Counting matches avoids relying on the order in which
  // events are listed.
  for (const char* expected : {R"({"title":null})", R"({"title":"new","external_ref":null})",
                               R"({"title":null,"external_ref":"X-9"})"})
    EXPECT_EQ(std::ranges::count(details, boost::json::parse(expected)), 1) << expected;
}

// Some requests break several rules, and the answer shows which check comes first. The viewer with
// a stale tag gets the 412 although it may not edit either, and with a bad external reference it
// gets the 403 instead of the 400. The order is therefore tag, then right, then value.
TEST_F(ChangeSetRoutes, UpdateRefusalsComeInStepOrder) {
  create_ok("{}", author_);
  const std::string stale = "If-Match: \"000000000000000000000000\"";
  EXPECT_EQ(problem(patch("CS-1", "{}", viewer_, {stale})),
            "412 precondition_failed If-Match did not match");
  EXPECT_EQ(problem(patch("CS-1", R"({"external_ref":""})", viewer_)),
            "403 authz.denied only the author or an admin edits title, description and external "
            "reference");
  EXPECT_EQ(problem(patch("CS-9", "{}", author_)), "404 not_found change set not found");
  // Written straight to the table, which keeps this test independent of the route that closes
  // change sets.
  sql("UPDATE change_set SET state = 'closed', closed_at = now() WHERE tenant_id = $1", tenant_);
  EXPECT_EQ(problem(patch("CS-1", "{}", author_)), "409 change_set.state change set is closed");
  // Even an empty list of changes is refused once the change set is closed.
  EXPECT_EQ(problem(write_files("CS-1", "[]", author_)),
            "409 change_set.state change set is closed");
  // Reading a closed change set is like reading any other.
  EXPECT_EQ(get_json("/api/v1/change-sets/CS-1", viewer_).at("state").as_string(), "closed");
}

TEST_F(ChangeSetRoutes, FilesAreWrittenCheckedAndListed) {
  // The second file is not valid TOML and is accepted all the same: problems in a file are
  // reported as diagnostics and do not stop the draft from being saved.
  auto cs = create_ok(R"({"changes":[{"path":"secrets/new.toml","content":)" +
                          json_text(secret_toml("new", "web")) +
                          R"(},{"path":"secrets/broken.toml","content":"not = [toml"}]})",
                      author_);
  EXPECT_EQ(cs.at("files_changed").as_int64(), 2);
  // Asserted first because at throws for an absent member.
  ASSERT_TRUE(cs.as_object().contains("diagnostics"));
  EXPECT_FALSE(cs.at("diagnostics").as_array().empty());
  EXPECT_FALSE(get_json("/api/v1/change-sets/1", viewer_).as_object().contains("diagnostics"));
  const std::string first_digest(cs.at("digest").as_string());

  auto files = get_json("/api/v1/change-sets/1/files", viewer_);
  EXPECT_EQ(files.at("base_revision").as_int64(), head());
  auto items = files.at("items").as_array();
  ASSERT_EQ(items.size(), 2u);
  // Items come sorted by path: broken was sent second and is listed first.
  EXPECT_EQ(items[0].at("path").as_string(), "secrets/broken.toml");
  EXPECT_EQ(items[0].at("content").as_string(), "not = [toml");  // kept as given
  EXPECT_EQ(items[1].at("change").as_string(), "added");
  // Null because the base revision has no file at this path.
  EXPECT_TRUE(items[1].at("base_hash").is_null());
  const std::string new_hash(items[1].at("hash").as_string());
  // The hash covers the content exactly as it is listed, so a client can work it out from what it
  // has read.
  EXPECT_EQ(new_hash, core::sha256_hex(std::string(items[1].at("content").as_string())));
  const auto bare = get_json("/api/v1/change-sets/1/files?include_content=false", viewer_);
  // The member stays in the item and is null when the content is not asked for.
  for (const auto& item : bare.at("items").as_array()) EXPECT_TRUE(item.at("content").is_null());

  // Delete a base file, drop the broken one, rewrite a with its own text.
  const std::string a_hash = core::sha256_hex(
      *td::spec::canonicalize_spec_file("secrets/a.toml", secret_toml("a", "web")));
  // The hash is sent back in upper case below, which checks that base_hash is matched whatever the
  // case of its digits.
  std::string upper = new_hash;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto written =
      write_files("CS-1", R"([{"path":"secrets/b.toml","content":null,"base_hash":null}])", admin_);
  // A null base_hash claims that the file does not exist yet. The base has secrets/b.toml, so the
  // claim fails even though the change is a deletion.
  EXPECT_EQ(problem(written), "409 change_set.base_hash secrets/b.toml exists");
  // One batch covers four situations. The first entry uses the short form, a pair of path and
  // content, and drops a file the base never had. The second deletes a base file without giving a
  // hash. The third replaces the new file against its upper-case hash. The fourth writes the base
  // text of secrets/a.toml back, which is no change.
  written =
      write_files("CS-1",
                  R"([["secrets/broken.toml",null],)"
                  R"({"path":"secrets/b.toml","content":null},)"
                  R"({"path":"secrets/new.toml","content":)" +
                      json_text(secret_file("new", "web", "x")) + R"(,"base_hash":")" + upper +
                      R"("},)"
                      R"({"path":"secrets/a.toml","content":)" +
                      json_text(secret_toml("a", "web")) + R"(,"base_hash":")" + a_hash + R"("}])",
                  admin_);
  ASSERT_EQ(written.status, 200) << written.body;
  auto answer = boost::json::parse(written.body);
  for (const auto& item : answer.at("items").as_array()) EXPECT_TRUE(item.at("content").is_null());
  // Two of the four paths are left: broken is neither in the base nor in the draft any more, and
  // secrets/a.toml equals the base.
  EXPECT_EQ(overlay("1"),
            (std::vector<std::string>{"secrets/b.toml deleted", "secrets/new.toml added"}));
  EXPECT_NE(get_json("/api/v1/change-sets/1", viewer_).at("digest").as_string(), first_digest);
  auto audits = audit_rows("change_set.files");
  // The refused write above left no event.
  ASSERT_EQ(audits.size(), 1u);
  // The paths are those of the request, in its order, including the two that ended up outside the
  // overlay.
  EXPECT_EQ(
      details_of(audits[0]),
      boost::json::parse(
          R"({"paths":["secrets/broken.toml","secrets/b.toml","secrets/new.toml","secrets/a.toml"]})"));
}

TEST_F(ChangeSetRoutes, FileWriteRefusalsLeaveNothingBehind) {
  create_ok("{}", author_);
  // A valid edit. Where it opens a batch whose second entry fails, a partial write would show up
  // in the overlay at the end.
  const std::string a = json_text(secret_file("a", "web", "changed"));
  struct Case {
    std::string changes;
    std::string answer;
  };
  // A base_hash that cannot be a hash is a 400: "abc" has an odd number of digits and "zz" is not
  // hexadecimal. One that reads but does not match is a 409, as with "00ff" or an empty string.
  // secrets/c.toml does not exist, so no hash given for it can match.
  const std::vector<Case> cases = {
      // A bad hash is reported before a bad path earlier in the batch.
      {R"([{"path":"bad","content":"x"},{"path":"secrets/a.toml","content":"x","base_hash":"abc"}])",
       "400 invalid_body base_hash of secrets/a.toml is not a hash"},
      {R"([{"path":"secrets/a.toml","content":"x","base_hash":"zz"}])",
       "400 invalid_body base_hash of secrets/a.toml is not a hash"},
      {R"([{"path":"secrets/a.toml","content":)" + a + R"(},{"path":"/abs.toml","content":"x"}])",
       R"(400 spec.invalid_path invalid path "/abs.toml")"},
      {R"([{"path":"secrets/a.toml","content":)" + a + R"(,"base_hash":""}])",
       "409 change_set.base_hash secrets/a.toml changed since you read it"},
      {R"([{"path":"secrets/a.toml","content":)" + a + R"(,"base_hash":"00ff"}])",
       "409 change_set.base_hash secrets/a.toml changed since you read it"},
      {R"([{"path":"secrets/c.toml","content":"x","base_hash":"00"}])",
       "409 change_set.base_hash secrets/c.toml changed since you read it"},
      {R"([{"path":"secrets/a.toml","content":)" + a + R"(,"base_hash":null}])",
       "409 change_set.base_hash secrets/a.toml exists"},
      {R"([{"path":"secrets/a.toml"}])", ""},  // no content: the body does not read
  };
  for (const auto& c : cases) {
    auto reply = write_files("1", c.changes, author_);
    // An empty answer marks the case in which only the status is checked, because the wording
    // comes from the body reader.
    if (c.answer.empty())
      EXPECT_EQ(reply.status, 400) << c.changes;
    else
      EXPECT_EQ(problem(reply), c.answer) << c.changes;
  }
  // All batches went to the same draft, so a remainder of any one of them would show here.
  EXPECT_TRUE(overlay("1").empty());
  EXPECT_TRUE(audit_rows("change_set.files").empty());
}

TEST_F(ChangeSetRoutes, EditingNeedsTheRightUnderOldAndNewOwner) {
  create_ok("{}", author_);
  // The draft is Ann's. The first case succeeds for this caller, so writing files depends on the
  // rights over each file's owner and not on who opened the change set.
  const auto web_author = team_author(web_);
  struct Case {
    std::string path;
    std::string content;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"secrets/a.toml", secret_file("a", "web", "x"), true},
      {"secrets/b.toml", secret_file("b", "db", "x"), false},
      {"secrets/a.toml", secret_toml("a", "db"), false},   // moving it to another team
      {"secrets/b.toml", secret_toml("b", "web"), false},  // taking it from another team
      {"secrets/n.toml", secret_toml("n", "web"), true},
      {"secrets/m.toml", secret_toml("m", "db"), false},
  };
  // The cases run against one draft, and allowed edits stay in it. When the third case tries to
  // move secrets/a.toml to db, it meets the text written by the first case, which web still owns.
  for (const auto& c : cases) {
    auto reply =
        write_files("1", R"([{"path":")" + c.path + R"(","content":)" + json_text(c.content) + "}]",
                    web_author);
    if (c.allowed)
      EXPECT_EQ(reply.status, 200) << c.path << " " << reply.body;
    else
      EXPECT_EQ(problem(reply), "403 authz.denied not allowed to edit " + c.path) << c.content;
  }
  // A viewer's roles grant no spec.edit: refused at the door.
  EXPECT_EQ(problem(write_files("1", R"([{"path":"secrets/z.toml","content":"x"}])", viewer_)),
            "403 authz.denied no role grants spec.edit");
}

TEST_F(ChangeSetRoutes, ConcurrentEditorsOfOneFileConflict) {
  create_ok(R"({"changes":[{"path":"secrets/a.toml","content":)" +
                json_text(secret_file("a", "web", "one")) + "}]}",
            author_);
  auto files = get_json("/api/v1/change-sets/1/files", author_);
  // Both edits below start from this hash, as two people would who read the file at the same time.
  const std::string seen(files.at("items").as_array()[0].at("hash").as_string());
  // Captures the hash once and never refreshes it, so after the first successful write each
  // further call is out of date.
  auto edit = [&](std::string_view text) {
    return write_files("1",
                       R"([{"path":"secrets/a.toml","content":)" +
                           json_text(secret_file("a", "web", text)) + R"(,"base_hash":")" + seen +
                           R"("}])",
                       author_);
  };
  EXPECT_EQ(edit("two").status, 200);
  EXPECT_EQ(problem(edit("three")),
            "409 change_set.base_hash secrets/a.toml changed since you read it");
  // Writing the base text back takes the path out of the overlay.
  auto back = write_files(
      "1", R"([{"path":"secrets/a.toml","content":)" + json_text(secret_toml("a", "web")) + "}]",
      author_);
  // This write gave no base_hash, so it was not compared with the current content and could go
  // through after the conflict.
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_TRUE(overlay("1").empty());
}

TEST_F(ChangeSetRoutes, ListFiltersAndPages) {
  const auto other = tenant_caller("author", "Otto");
  // Ann owns numbers 1 to 3 and Otto number 4, which the author filter tells apart.
  for (int i = 0; i < 3; ++i) create_ok("{}", author_);
  create_ok("{}", other);
  sql("UPDATE change_set SET state = 'closed', closed_at = now() WHERE tenant_id = $1 AND "
      "number = 2",
      tenant_);
  auto numbers = [&](std::string_view query) {
    auto page = get_json("/api/v1/change-sets" + std::string(query), viewer_);
    std::vector<std::int64_t> out;
    for (const auto& item : page.at("items").as_array())
      out.push_back(item.at("number").as_int64());
    return out;
  };
  using V = std::vector<std::int64_t>;
  // The newest change set comes first.
  EXPECT_EQ(numbers(""), (V{4, 3, 2, 1}));
  EXPECT_EQ(numbers("?state=draft"), (V{4, 3, 1}));
  // The state filter takes a list separated by commas; the blank, sent as %20, and the empty last
  // entry are ignored.
  EXPECT_EQ(numbers("?state=closed,%20in_review,"), (V{2}));
  EXPECT_EQ(numbers("?author=" + other.user.to_string()), (V{4}));
  // Nothing is in review at this point, so the inbox has to be empty.
  EXPECT_EQ(numbers("?needs_review_by_me=true"), V{});
  // Limits below one act as a limit of one: 0 and -7 both give just the newest.
  EXPECT_EQ(numbers("?limit=0"), (V{4}));
  EXPECT_EQ(numbers("?limit=-7"), (V{4}));

  auto page = get_json("/api/v1/change-sets?limit=3", viewer_);
  ASSERT_TRUE(page.at("next_cursor").is_string());
  // The first page held 4, 3 and 2, so its cursor leads to 1 alone.
  EXPECT_EQ(numbers("?cursor=" + std::string(page.at("next_cursor").as_string())), (V{1}));
  // Exactly four change sets fill this page. A full page must not offer a cursor when nothing
  // follows it.
  EXPECT_TRUE(get_json("/api/v1/change-sets?limit=4", viewer_).at("next_cursor").is_null());

  EXPECT_EQ(problem(get("/api/v1/change-sets?state=review", {viewer_.bearer()})),
            "400 invalid_query unknown ChangeSetState review");
  EXPECT_EQ(get("/api/v1/change-sets?author=nope", {viewer_.bearer()}).status, 400);
  // %21%21 decodes to "!!", which is no cursor. The first 19 characters are the status, the code
  // and the blanks after them, which leaves the wording of the detail open.
  EXPECT_EQ(problem(get("/api/v1/change-sets?cursor=%21%21", {viewer_.bearer()})).substr(0, 19),
            "400 invalid_cursor ");
}

TEST_F(ChangeSetRoutes, TheInboxListsWhatTheCallerStillHasToReview) {
  // Number 1 is Ann's and number 2 Ada's, so the admin's inbox shows whether one's own change sets
  // are left out.
  create_ok("{}", author_);
  create_ok("{}", admin_);
  // Both in review, each needing the web team's approval.
  sql("UPDATE change_set SET state = 'in_review', validated_digest = digest, "
      "requirements = jsonb_build_array(jsonb_build_object('kind', 'team', 'team', 'web', "
      "'team_id', $2::text)) WHERE tenant_id = $1",
      tenant_, web_.to_string());
  // Gives the numbers the caller still has to review, in the order listed.
  auto inbox = [&](const SeededCaller& caller) {
    auto page = get_json("/api/v1/change-sets?needs_review_by_me=true", caller);
    std::vector<std::int64_t> out;
    for (const auto& item : page.at("items").as_array())
      out.push_back(item.at("number").as_int64());
    return out;
  };
  using V = std::vector<std::int64_t>;
  const auto approver = tenant_caller("approver", "Pat");
  EXPECT_EQ(inbox(admin_), (V{1}));  // not its own
  EXPECT_EQ(inbox(approver), (V{2, 1}));
  EXPECT_EQ(inbox(author_), V{});  // may approve nothing
  // A service account bound as the web team's approver may review nothing.
  SeededCaller bot;
  bot.tenant = tenant_;
  // The last argument makes this a service account. create_review refuses those, so the inbox must
  // offer it nothing although its role binding would let it approve for web.
  bot.user = make_user("review-bot", false, "service");
  add_member(tenant_, bot.user);
  sql("INSERT INTO role_binding (id, tenant_id, user_id, role, scope_kind, scope_team_id) "
      "VALUES ($1, $2, $3, 'approver', 'owner', $4)",
      Uuid::v7(), tenant_, bot.user, web_);
  bot.token = issue_token(tenant_, bot.user);
  EXPECT_EQ(inbox(bot), V{});
  // Ada approves number 1 for the web team. The review carries the change set's current digest and
  // names the team, which ties it to this content and to this requirement.
  sql("INSERT INTO change_set_review (id, tenant_id, change_set_id, reviewer_id, decision, "
      "digest, acting_teams) SELECT $1, tenant_id, id, $2, 'approve', digest, ARRAY['web'] "
      "FROM change_set WHERE tenant_id = $3 AND number = 1",
      Uuid::v7(), admin_.user, tenant_);
  // Number 1 now has the admin's approval and number 2 is its own, so nothing is left.
  EXPECT_EQ(inbox(admin_), V{});
  EXPECT_EQ(inbox(approver), (V{2}));  // met by another reviewer's approval
  auto cs = get_json("/api/v1/change-sets/1", viewer_);
  EXPECT_TRUE(cs.at("requirements").as_array()[0].at("satisfied").as_bool());
  EXPECT_EQ(cs.at("requirements").as_array()[0].at("satisfied_by").as_array()[0].as_string(),
            "Ada");
  EXPECT_TRUE(cs.at("approved").as_bool());
  // Holds because the update above set validated_digest to the current digest.
  EXPECT_TRUE(cs.at("validated").as_bool());
}

// The list loads reviews, actors and overlay counts for the whole page at
// once; each item must still be the record its own read answers, with no
// change set's reviews, author or files lent to another.
TEST_F(ChangeSetRoutes, AListedPageMatchesEachChangeSetReadAlone) {
  // A second author and a second reviewer are needed, as lending a row to the wrong change set
  // would go unnoticed if the names were the same.
  const auto other = tenant_caller("author", "Otto");
  const auto approver = tenant_caller("approver", "Pat");
  // Gives one entry of a changes array: a new secret owned by web.
  auto file = [](std::string_view name) {
    return R"({"path":"secrets/)" + std::string(name) + R"(.toml","content":)" +
           json_text(secret_toml(name, "web")) + "}";
  };
  // Numbers 1 to 4 get two, one, no and one overlay files, so that mixed-up counts would be
  // noticed.
  create_ok(R"({"changes":[)" + file("one") + "," + file("two") + "]}", author_);
  create_ok(R"({"changes":[)" + file("three") + "]}", other);
  create_ok("{}", author_);
  create_ok(R"({"changes":[)" + file("four") + "]}", admin_);
  // Number 2 stays a draft without requirements, which puts both kinds on one page.
  sql("UPDATE change_set SET state = 'in_review', validated_digest = digest, "
      "requirements = jsonb_build_array(jsonb_build_object('kind', 'team', 'team', 'web', "
      "'team_id', $2::text)) WHERE tenant_id = $1 AND number <> 2",
      tenant_, web_.to_string());
  // number, reviewer, decision: 1 approved; 3 rejected by one reviewer, the
  // other's approval superseded by a later reject; 2 and 4 unreviewed.
  struct Review {
    std::int64_t number;
    Uuid reviewer;
    std::string decision;
  };
  const std::vector<Review> reviews = {
      {1, admin_.user, "approve"},  {3, approver.user, "approve"}, {3, admin_.user, "reject"},
      {3, approver.user, "reject"}, {1, approver.user, "comment"},
  };
  // The order of the inserts matters: Pat's reject of number 3 has to come after Pat's approval to
  // replace it. Pat's later comment on number 1 leaves Ada's approval in force.
  for (const auto& review : reviews)
    sql("INSERT INTO change_set_review (id, tenant_id, change_set_id, reviewer_id, decision, "
        "digest, acting_teams) SELECT $1, tenant_id, id, $2, $3, "
        "digest, ARRAY['web'] FROM change_set WHERE tenant_id = $4 AND number = $5",
        Uuid::v7(), review.reviewer, review.decision, tenant_, review.number);

  auto page = get_json("/api/v1/change-sets", viewer_);
  const auto& items = page.at("items").as_array();
  ASSERT_EQ(items.size(), 4u);
  // Whole JSON values are compared, so a field that only one of the two answers carries also
  // fails.
  for (const auto& item : items) {
    const auto number = item.at("number").as_int64();
    EXPECT_EQ(item, get_json("/api/v1/change-sets/" + std::to_string(number), viewer_))
        << "CS-" << number;
  }
  // The page's items are told apart: what each holds is its own.
  struct Expect {
    std::string author;
    std::int64_t files;
    bool approved;
    std::size_t approvers;
  };
  // Newest first, from number 4 down to number 1. Only number 1 has an approver, Ada; the comment
  // on it does not add a second, and number 3 has none because both reviewers rejected it.
  const std::vector<Expect> expected = {
      {"Ada", 1, false, 0}, {"Ann", 0, false, 0}, {"Otto", 1, false, 0}, {"Ann", 2, true, 1}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& item = items[i];
    SCOPED_TRACE(item.at("number").as_int64());
    EXPECT_EQ(item.at("author").at("display_name").as_string(), expected[i].author);
    EXPECT_EQ(item.at("files_changed").as_int64(), expected[i].files);
    EXPECT_EQ(item.at("approved").as_bool(), expected[i].approved);
    const auto& requirements = item.at("requirements").as_array();
    // Number 2 has no requirements, so there is no first element to look at.
    const std::size_t approvers =
        requirements.empty() ? 0 : requirements[0].at("satisfied_by").as_array().size();
    EXPECT_EQ(approvers, expected[i].approvers);
  }
}

TEST_F(ChangeSetRoutes, ARevertPutsBackWhatTheRevisionChanged) {
  const std::int64_t before = head();
  write_spec({{"secrets/a.toml", std::nullopt},
              {"secrets/b.toml", secret_file("b", "db", "r")},
              {"secrets/c.toml", secret_toml("c", "web")}});
  const std::int64_t reverted = head();
  // A later revision that already undid b.
  write_spec({{"secrets/b.toml", secret_toml("b", "db")}});
  auto cs = create_ok(R"({"revert_revision":)" + std::to_string(reverted) + "}", admin_);
  EXPECT_EQ(cs.at("title").as_string(), "Revert r" + std::to_string(reverted));
  EXPECT_EQ(cs.at("reverts_revision").as_int64(), reverted);
  // The revert is measured against the present head. secrets/b.toml already has its old text again
  // and needs no entry, secrets/a.toml comes back, and secrets/c.toml goes.
  EXPECT_EQ(overlay("1"),
            (std::vector<std::string>{"secrets/a.toml added", "secrets/c.toml deleted"}));
  auto files = get_json("/api/v1/change-sets/1/files", admin_);
  // The restored file has the canonical text it had before the reverted revision.
  EXPECT_EQ(files.at("items").as_array()[0].at("content").as_string(),
            *td::spec::canonicalize_spec_file("secrets/a.toml", secret_toml("a", "web")));
  EXPECT_GT(reverted, before);
  // A title in the request wins over the "Revert r" default.
  EXPECT_EQ(
      create_ok(R"({"title":"mine","revert_revision":)" + std::to_string(reverted) + "}", admin_)
          .at("title")
          .as_string(),
      "mine");
}

TEST_F(ChangeSetRoutes, DiffShowsEachOverlayFileAgainstTheBase) {
  // Sent in the order n, b, a, while the diff below is expected by path.
  create_ok(R"({"changes":[{"path":"secrets/n.toml","content":)" +
                json_text(secret_file("n", "web")) +
                R"(},{"path":"secrets/b.toml","content":null},)"
                R"({"path":"secrets/a.toml","content":)" +
                json_text(secret_file("a", "web", "x")) + "}]}",
            author_);
  auto diff = get_json("/api/v1/change-sets/CS-1/diff?rendered=true", viewer_);
  EXPECT_EQ(diff.at("from").as_int64(), head());
  // The new side is the draft itself, which has no revision id yet.
  EXPECT_TRUE(diff.at("to").is_null());
  EXPECT_TRUE(diff.at("rendered").as_array().empty());  // no impact stored
  std::vector<std::string> seen;
  // Only the presence of each hash is noted, so "old -" stands for a file that is gone on the new
  // side.
  for (const auto& f : diff.at("files").as_array())
    seen.push_back(std::string(f.at("path").as_string()) + " " +
                   std::string(f.at("change").as_string()) + " " +
                   (f.at("old_hash").is_null() ? "-" : "old") + " " +
                   (f.at("new_hash").is_null() ? "-" : "new"));
  EXPECT_EQ(seen, (std::vector<std::string>{"secrets/a.toml modified old new",
                                            "secrets/b.toml deleted old -",
                                            "secrets/n.toml added - new"}));
  const auto& added = diff.at("files").as_array()[2].at("unified").as_string();
  // A new file has no old lines, so its hunk starts at -0,0. Both header lines still name the
  // path.
  EXPECT_TRUE(
      std::string_view(added).starts_with("--- a/secrets/n.toml\n+++ b/secrets/n.toml\n@@ -0,0 "))
      << added;

  auto text = get("/api/v1/change-sets/1/diff?format=unified&rendered=true", {viewer_.bearer()});
  ASSERT_EQ(text.status, 200);
  EXPECT_NE(text.header("content-type").find("text/x-diff"), std::string::npos);
  // The text form is the unified text of each file, joined in the same order with nothing in
  // between.
  std::string joined;
  for (const auto& f : diff.at("files").as_array()) joined += f.at("unified").as_string();
  EXPECT_EQ(text.body, joined);
  EXPECT_EQ(get("/api/v1/change-sets/1/diff?format=xml", {viewer_.bearer()}).status, 400);
  create_ok("{}", author_);
  // An empty overlay gives an empty body and not an error.
  EXPECT_EQ(get("/api/v1/change-sets/2/diff?format=unified", {viewer_.bearer()}).body, "");
}

TEST_F(ChangeSetRoutes, RenderedDiffsGroupTheAgentsTheCallerMaySee) {
  auto cs = create_ok("{}", author_);
  const Uuid id = *Uuid::parse(std::string(cs.at("id").as_string()));
  // Hosts of the web team and one of the db team; the same change for
  // three agents, another change for a fourth.
  struct Seeded {
    std::vector<store::ImpactEntry> entries;
  } seeded;
  // Everything is seeded in one transaction; an error returned from the lambda reaches the
  // assertion below.
  auto done = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
    auto old_hash =
        store::insert_artifact(tx, tenant_, core::AgentKind::taldrin_agent, "line\nold\n", {});
    auto new_hash =
        store::insert_artifact(tx, tenant_, core::AgentKind::taldrin_agent, "line\nnew\n", {});
    if (!old_hash || !new_hash)
      return store::StoreResult<void>(std::unexpected(store::StoreError{}));
    const store::Bytes before(old_hash->begin(), old_hash->end());
    const store::Bytes after(new_hash->begin(), new_hash->end());
    struct HostSpec {
      std::string name;
      Uuid owner;
      bool changed_same;
    };
    // The first three share one change and web-b has another. The names are out of order on
    // purpose of the check: the host shown for a group must come from sorting and not from the
    // order of insertion.
    const std::vector<HostSpec> hosts = {{"web-c", web_, true},
                                         {"web-a", web_, true},
                                         {"db-0", db_team_, true},
                                         {"web-b", web_, false}};
    for (const auto& h : hosts) {
      auto host = store::upsert_host(tx, tenant_, h.name, core::HostKind::server,
                                     core::HostAvailability::always_on, std::nullopt);
      if (!host) return store::StoreResult<void>(std::unexpected(host.error()));
      // The owner is set by a separate statement because the upsert above is given none, and it
      // decides which readers may see the agent.
      auto owned = tx.execute("UPDATE host SET owner_team_id = $3 WHERE tenant_id = $1 AND id = $2",
                              tenant_, host->id, h.owner);
      if (!owned) return store::StoreResult<void>(std::unexpected(owned.error()));
      store::NewAgentInstance n;
      n.host_id = host->id;
      n.kind = core::AgentKind::taldrin_agent;
      n.external_id = h.name;
      auto agent = store::insert_agent_instance(tx, tenant_, n);
      if (!agent) return store::StoreResult<void>(std::unexpected(agent.error()));
      // Without a new hash the agent's artifact goes away, which shows as a diff that only removes
      // lines.
      seeded.entries.push_back(
          {agent->id, before, h.changed_same ? std::optional(after) : std::nullopt});
    }
    return store::replace_change_set_impact(tx, tenant_, id, seeded.entries);
  });
  ASSERT_TRUE(done.has_value()) << done.error().message;

  // Flattens each group into a heading with host, agent kind and number of agents, followed by its
  // diff.
  auto rendered = [&](const SeededCaller& caller) {
    auto diff = get_json("/api/v1/change-sets/1/diff?rendered=true", caller);
    std::vector<std::string> out;
    for (const auto& r : diff.at("rendered").as_array())
      out.push_back(std::string(r.at("host").as_string()) + " " +
                    std::string(r.at("agent_kind").as_string()) + " " +
                    std::to_string(r.at("agents_with_same_diff").as_int64()) + "\n" +
                    std::string(r.at("unified").as_string()));
    return out;
  };
  // The hunk -1,2 +0,0 says that two old lines are removed and none take their place.
  const std::string removed = "--- a/web-b\n+++ b/web-b\n@@ -1,2 +0,0 @@\n-line\n-old\n";
  const std::string changed = "--- a/db-0\n+++ b/db-0\n@@ -1,2 +1,2 @@\n line\n-old\n+new\n";
  // db-0 stands for the group of three because its name sorts before web-a and web-c.
  EXPECT_EQ(rendered(viewer_), (std::vector<std::string>{"web-b taldrin-agent 1\n" + removed,
                                                         "db-0 taldrin-agent 3\n" + changed}));
  // A reader of the web team's hosts only.
  SeededCaller web_reader;
  web_reader.tenant = tenant_;
  web_reader.user = make_user("web-reader");
  add_member(tenant_, web_reader.user);
  sql("INSERT INTO role_binding (id, tenant_id, user_id, role, scope_kind, scope_team_id) "
      "VALUES ($1, $2, $3, 'viewer', 'owner', $4)",
      Uuid::v7(), tenant_, web_reader.user, web_);
  web_reader.token = issue_token(tenant_, web_reader.user);
  auto limited = rendered(web_reader);
  ASSERT_EQ(limited.size(), 2u);
  // Without the right to see db-0, the same group counts two agents and web-a represents it. An
  // agent the caller may not see is neither named nor counted.
  EXPECT_TRUE(limited[1].starts_with("web-a taldrin-agent 2\n")) << limited[1];
}

TEST_F(ChangeSetRoutes, RenderedDiffKeepsAGroupWhoseRepresentativeAgentIsGone) {
  auto cs = create_ok("{}", author_);
  const Uuid id = *Uuid::parse(std::string(cs.at("id").as_string()));
  // Kept outside the lambda, so that one agent can be deleted later by its id.
  std::vector<Uuid> agents;
  auto done = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
    auto old_hash = store::insert_artifact(tx, tenant_, core::AgentKind::taldrin_agent,
                                           "keep\nold\n", {});
    auto new_hash = store::insert_artifact(tx, tenant_, core::AgentKind::taldrin_agent,
                                           "keep\nnew\n", {});
    if (!old_hash || !new_hash)
      return store::StoreResult<void>(std::unexpected(store::StoreError{}));
    const store::Bytes before(old_hash->begin(), old_hash->end());
    const store::Bytes after(new_hash->begin(), new_hash->end());
    std::vector<store::ImpactEntry> entries;
    for (const std::string name : {"node-1", "node-2", "node-3"}) {
      auto host = store::upsert_host(tx, tenant_, name, core::HostKind::server,
                                     core::HostAvailability::always_on, std::nullopt);
      if (!host) return store::StoreResult<void>(std::unexpected(host.error()));
      store::NewAgentInstance n;
      n.host_id = host->id;
      n.kind = core::AgentKind::taldrin_agent;
      n.external_id = name;
      auto agent = store::insert_agent_instance(tx, tenant_, n);
      if (!agent) return store::StoreResult<void>(std::unexpected(agent.error()));
      agents.push_back(agent->id);
      // All three agents get the same pair of hashes, which makes them one group.
      entries.push_back({agent->id, before, after});
    }
    return store::replace_change_set_impact(tx, tenant_, id, entries);
  });
  ASSERT_TRUE(done.has_value()) << done.error().message;
  const std::string url = "/api/v1/change-sets/1/diff?rendered=true";
  // The part of the diff that does not depend on which host represents the group.
  const std::string unified_for = "@@ -1,2 +1,2 @@\n keep\n-old\n+new\n";
  {
    // The state before the deletion, for comparison: node-1 sorts first and stands for all three.
    // The array is copied, because the parsed answer is a temporary that ends with this statement.
    auto rendered = get_json(url, viewer_).at("rendered").as_array();
    ASSERT_EQ(rendered.size(), 1u);
    EXPECT_EQ(rendered[0].at("host").as_string(), "node-1");
    EXPECT_EQ(rendered[0].at("agent_kind").as_string(), "taldrin-agent");
    EXPECT_EQ(rendered[0].at("agents_with_same_diff").as_int64(), 3);
  }
  // The impact row outlives its agent: its empty host name makes it the
  // group's representative, and the group still counts all three.
  sql("DELETE FROM agent_instance WHERE tenant_id = $1 AND id = $2", tenant_, agents[1]);
  auto rendered = get_json(url, viewer_).at("rendered").as_array();
  ASSERT_EQ(rendered.size(), 1u) << boost::json::serialize(rendered);
  // The deleted agent was node-2, which did not represent the group before. An empty name sorts
  // ahead of node-1, so its row now does, although node-1 is still there.
  EXPECT_EQ(rendered[0].at("host").as_string(), "");
  EXPECT_EQ(rendered[0].at("agent_kind").as_string(), "");
  EXPECT_EQ(rendered[0].at("agents_with_same_diff").as_int64(), 3);
  // The header lines end after the slash because the host name is empty; the hunk is the same as
  // for any agent of the group.
  EXPECT_EQ(rendered[0].at("unified").as_string(), "--- a/\n+++ b/\n" + unified_for);
}

}  // namespace
}  // namespace td::api::mgmt::change_sets
