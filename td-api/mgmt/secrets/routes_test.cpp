// The secrets routes through the real management application, against a
// tenant whose head revision declares the Secrets.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "td-core/json_write.hpp"
#include "td-secrets/sealed.hpp"
#include "td-store/audit.hpp"
#include "td-store/secrets.hpp"
#include "td-store/spec.hpp"
#include "td-store/spec_change_sets.hpp"
#include "td-store/spec_overlay.hpp"
#include "testing/store_agents.hpp"
#include "testing/tenant_app.hpp"

namespace td::api::mgmt::secrets {
namespace {

using testing::secret_toml;
using testing::SeededCaller;

// Fixture that drives the routes over HTTP and checks the results twice: in the answers, and in
// the database through store calls on pool_. A test first writes the spec files that declare its
// Secrets, then sends requests as a caller holding a named role. The reading helper states uses
// admin_, so a test about rights has to pass its own caller to the other helpers.
class SecretsRoutes : public testing::TenantAppTest {
 protected:
  // The base fixture is set up first, then the tenant, and the caller last, because the caller
  // belongs to that tenant.
  void SetUp() override {
    TenantAppTest::SetUp();
    start_tenant();
    admin_ = tenant_caller("secret-admin");
  }

  // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
  // After a wrong status the body is still parsed, so a body that is not JSON ends the test with
  // an exception. An empty body becomes a null value.
  boost::json::value get_json(std::string_view target, const SeededCaller& caller,
                              long status = 200) {
    auto reply = get(target, {caller.bearer()});
    EXPECT_EQ(reply.status, status) << target << ": " << reply.body;
    return reply.body.empty() ? boost::json::value() : boost::json::parse(reply.body);
  }

  // Takes the body as raw text, so a test can send what a JSON builder would not produce: broken
  // JSON, or the same member twice.
  testing::HttpReply write(std::string_view name, std::string_view body,
                           const SeededCaller& caller) {
    return send("POST", "/api/v1/secrets/" + std::string(name) + "/versions", {caller.bearer()},
                std::string(body));
  }

  // The version is text, so a test can also put something that is not a number in the path.
  testing::HttpReply disable(std::string_view name, std::string_view version,
                             const SeededCaller& caller) {
    return send(
        "POST",
        "/api/v1/secrets/" + std::string(name) + "/versions/" + std::string(version) + "/disable",
        {caller.bearer()});
  }

  // Gives each version as number and state, such as "3 active", in the order of the answer.
  // Comparing the whole list therefore also pins that the newest version comes first.
  std::vector<std::string> states(std::string_view name) {
    auto secret = get_json("/api/v1/secrets/" + std::string(name), admin_);
    std::vector<std::string> out;
    for (const auto& v : secret.at("versions").as_array())
      out.push_back(std::to_string(v.at("version").as_int64()) + " " +
                    std::string(v.at("state").as_string()));
    return out;
  }

  // Reads past the HTTP layer, in a transaction scoped to the tenant. The limit of 100 caps what
  // is returned, so an exact count holds only for tests that cause fewer events than that.
  std::vector<store::AuditRow> audit_rows(std::string_view action) {
    auto rows = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
      store::AuditEventFilter filter;
      filter.action = std::string(action);
      filter.limit = 100;
      return store::list_audit_events(tx, tenant_, filter);
    });
    // A failed read returns an empty list below, which would satisfy a check that nothing was
    // audited; this expectation makes the test fail anyway.
    EXPECT_TRUE(rows.has_value());
    return rows ? *rows : std::vector<store::AuditRow>{};
  }

  SeededCaller admin_;
};

// Folds an error answer into one string, such as "404 not_found secret not found", so a single
// comparison pins status, code and detail. A reply without a JSON body, such as a 204, makes the
// parse throw.
std::string problem(const testing::HttpReply& reply) {
  auto body = boost::json::parse(reply.body);
  return std::to_string(reply.status) + " " + std::string(body.at("code").as_string()) + " " +
         std::string(body.at("detail").as_string());
}

// Follows one value through the write answer, the reading routes, the sealed row and the audit
// event, and looks for the marker at each stop.
TEST_F(SecretsRoutes, AWrittenValueIsStoredSealedAndNeverAnswered) {
  write_spec({{"secrets/db_password.toml", secret_toml("db_password")}});
  // The two escaped bytes are one UTF-8 character, so the comparison after opening also covers
  // text outside ASCII. The searches use only the ASCII start "hunter2", which stays findable even
  // where JSON output escapes the rest.
  const std::string plaintext = "hunter2-\xc3\xa9-plaintext-marker";
  auto reply =
      write("db_password", R"({"value":")" + plaintext + R"(","comment":"first"})", admin_);
  ASSERT_EQ(reply.status, 201) << reply.body;
  auto version = boost::json::parse(reply.body);
  EXPECT_EQ(version.at("version").as_int64(), 1);
  EXPECT_EQ(version.at("state").as_string(), "active");
  EXPECT_EQ(version.at("comment").as_string(), "first");
  EXPECT_EQ(version.at("created_by").at("id").as_string(), admin_.user.to_string());
  EXPECT_TRUE(version.at("source_version").is_null());

  // No route answers the value.
  for (const std::string target : {"/api/v1/secrets", "/api/v1/secrets/db_password"}) {
    auto answer = get(target, {admin_.bearer()});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body.find("hunter2"), std::string::npos) << answer.body;
  }
  EXPECT_EQ(reply.body.find("hunter2"), std::string::npos);

  // Stored: a sealed value under the version's owner, whose bytes are not
  // the plaintext, and which opens to it with the tenant's key.
  auto stored = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
    // The version row holds no value, only the value_id under which the sealed value is looked up
    // next.
    return store::list_secret_versions(tx, tenant_, "db_password");
  });
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 1u);
  auto sealed = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
    return store::find_sealed_value(tx, tenant_, stored->front().value_id);
  });
  // Two layers are checked: the outer one is a failed read, the inner one a missing row.
  ASSERT_TRUE(sealed.has_value() && sealed->has_value());
  // The owner is built from the Secret's name and the version number, and the same string is
  // passed to open_tenant_value below.
  EXPECT_EQ((*sealed)->owner, "secret/db_password/1");
  const std::string cipher((*sealed)->ciphertext.begin(), (*sealed)->ciphertext.end());
  EXPECT_EQ(cipher.find("hunter2"), std::string::npos);
  // Opening needs a transaction of its own. It stays in scope until the end of the test, so
  // audit_rows below runs while it is still open.
  auto tx = store::begin_tenant_tx(*pool_, tenant_);
  ASSERT_TRUE(tx.has_value());
  auto opened = td::secrets::open_tenant_value(*tx, *keys_, tenant_, stored->front().value_id,
                                               "secret/db_password/1");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(testing::text_of(*opened), plaintext);

  // The audit event names the version and comment, never the value.
  auto events = audit_rows("secret.write");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].object_kind, "secret");
  EXPECT_EQ(events[0].object_id, "db_password");
  EXPECT_EQ(events[0].details.at("version").as_int64(), 1);
  EXPECT_EQ(events[0].details.at("comment").as_string(), "first");
  // The details are searched as one serialized text, so the value would be found under whatever
  // key it had been put.
  EXPECT_EQ(core::to_json_text(events[0].details).find("hunter2"), std::string::npos);
}

// Walks one Secret through writes and disables. The current version is the highest one not
// disabled, and it is null when none is left.
TEST_F(SecretsRoutes, VersionsAreNumberedForGoodAndDisablingMovesTheCurrentOne) {
  write_spec({{"secrets/db.toml", secret_toml("db")}});
  // Each write takes over as the active version, so after three writes 3 is active while 1 and 2
  // are superseded.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(write("db", R"({"value":"v"})", admin_).status, 201);
  EXPECT_EQ(disable("db", "2", admin_).status, 204);
  // Version 2 was already superseded, so disabling it leaves 3 as the current one.
  EXPECT_EQ(states("db"), (std::vector<std::string>{"3 active", "2 disabled", "1 superseded"}));
  EXPECT_EQ(get_json("/api/v1/secrets/db", admin_).at("current_version").as_int64(), 3);

  EXPECT_EQ(disable("db", "3", admin_).status, 204);
  // With 3 disabled the search goes down past 2, which is disabled as well, and the superseded
  // version 1 becomes active again.
  EXPECT_EQ(states("db"), (std::vector<std::string>{"3 disabled", "2 disabled", "1 active"}));
  EXPECT_EQ(get_json("/api/v1/secrets/db", admin_).at("current_version").as_int64(), 1);

  // Numbers are never reused, and a second disable changes nothing.
  auto fourth = write("db", R"({"value":"v"})", admin_);
  // Version 1 is current at this point, yet the new one is 4: numbering continues from the highest
  // number ever given, not from the current version.
  EXPECT_EQ(boost::json::parse(fourth.body).at("version").as_int64(), 4);
  EXPECT_EQ(disable("db", "2", admin_).status, 204);
  // Three disables were sent so far, for 2, 3 and 2 again. The repeat answers 204 like the others
  // but adds no audit event.
  EXPECT_EQ(audit_rows("secret.disable_version").size(), 2u);

  // Version 4 is active here and 1 superseded. Disabling both leaves no enabled version, since 2
  // and 3 are disabled already.
  EXPECT_EQ(disable("db", "1", admin_).status, 204);
  EXPECT_EQ(disable("db", "4", admin_).status, 204);
  auto none = get_json("/api/v1/secrets/db", admin_);
  EXPECT_TRUE(none.at("current_version").is_null());
}

// Where a request breaks more than one rule, the expected answer shows which check comes first.
TEST_F(SecretsRoutes, RefusalsInTheirOrder) {
  // vaulted has both a source and a maxLength of 2, so a long value sent to it breaks two rules,
  // and the 409 shows that the source is checked before the constraints. short separates its own
  // two rules: "a\tb" is three characters and fails only on the tab, while "abcd" is printable and
  // fails only on length.
  write_spec({
      {"secrets/db.toml", secret_toml("db")},
      {"secrets/vaulted.toml",
       secret_toml("vaulted", "admins",
                   "constraints = { maxLength = 2 }\n"
                   "source = { connection = \"vault\", path = \"kv/app\" }\n")},
      {"secrets/short.toml",
       secret_toml("short", "admins",
                   "constraints = { charset = \"printable\", maxLength = 3 }\n")},
  });
  const auto viewer = tenant_caller("viewer");
  // An empty body means the request is sent without one. The caller is held by pointer, so admin_
  // and viewer must outlive the table.
  struct Case {
    std::string method;
    std::string target;
    std::optional<std::string> body;
    const SeededCaller* caller;
    std::string expected;
  };
  // A name with a hyphen and a name that is merely unknown get the same 404.
  const Case cases[] = {
      {"GET", "/api/v1/secrets/db-password", {}, &admin_, "404 not_found secret not found"},
      {"GET", "/api/v1/secrets/nothing", {}, &admin_, "404 not_found secret not found"},
      {"POST", "/api/v1/secrets/nothing/versions", R"({"value":"x"})", &admin_,
       "404 not_found secret not found"},
      {"POST", "/api/v1/secrets/vaulted/versions", R"({"value":"too long"})", &admin_,
       "409 secret.sourced the values of vaulted come from connection vault"},
      {"POST", "/api/v1/secrets/short/versions", R"({"value":"a\tb"})", &admin_,
       "422 secret.constraints value contains characters outside the printable charset"},
      {"POST", "/api/v1/secrets/short/versions", R"({"value":"abcd"})", &admin_,
       "422 secret.constraints value longer than 3 characters"},
      {"POST", "/api/v1/secrets/db/versions", R"({"value":"x"})", &viewer,
       "403 authz.denied no role grants secret.write"},
      {"POST",
       "/api/v1/secrets/db/versions/9/disable",
       {},
       &admin_,
       "404 not_found secret version not found"},
  };
  for (const auto& c : cases) {
    auto reply = send(c.method, c.target, {c.caller->bearer()}, c.body);
    EXPECT_EQ(problem(reply), c.expected) << c.method << " " << c.target;
  }
  // The body is read before the lookup; extra members are refused.
  EXPECT_EQ(write("nothing", "not json", admin_).status, 400);
  // Member names are matched by exact case, so "Value" counts as an extra member and not as a
  // second "value".
  auto extra = write("db", R"({"value":"x","Value":"y"})", admin_);
  EXPECT_EQ(extra.status, 400);
  // The refusal must not echo the value. The search includes the quotes because a bare x could
  // occur in ordinary words of the message.
  EXPECT_EQ(extra.body.find("\"x\""), std::string::npos);
  // A member given twice keeps its last value, which the constraints check.
  auto twice = write("short", R"({"value":"ab","value":"abcd"})", admin_);
  // Had the first value been kept, "ab" would have passed the limit of 3; the 422 comes from the
  // four characters of "abcd".
  EXPECT_EQ(problem(twice), "422 secret.constraints value longer than 3 characters");
  // A version that is not a number is a malformed request, 400, while the well-formed but absent
  // version 9 in the table is a 404.
  EXPECT_EQ(disable("db", "abc", admin_).status, 400);
  // A sourced secret's versions can still be disabled (none here: 404).
  EXPECT_EQ(problem(disable("vaulted", "1", admin_)), "404 not_found secret version not found");
  // A viewer reads what it may.
  EXPECT_EQ(get("/api/v1/secrets/db", {viewer.bearer()}).status, 200);
  // Nothing was stored by any refusal.
  EXPECT_TRUE(audit_rows("secret.write").empty());
}

// The Secrets differ in use: db is referenced and gets a value, token is referenced but has none,
// and unused is neither referenced nor set.
TEST_F(SecretsRoutes, ListingFiltersAndReferences) {
  make_team("web");
  // The second argument of secret_toml is the owner, which the owner filter below relies on. Layer
  // a refers to token and db through secretRef and leaves unused out.
  write_spec({
      {"secrets/db.toml", secret_toml("db")},
      {"secrets/token.toml", secret_toml("token", "web")},
      {"secrets/unused.toml", secret_toml("unused", "web")},
      {"layers/a.toml",
       "apiVersion = \"v1\"\nkind = \"Layer\"\n\n[metadata]\nname = \"a\"\nowner = \"web\"\n\n"
       "[spec]\nprecedence = 5\nagentKind = \"vector\"\nselector = { matchLabels = { role = "
       "\"web\" } }\n[spec.instances.\"sources.x\"]\noptions = { a = { secretRef = \"token\" }, "
       "b = { secretRef = \"db\" } }\n"},
  });
  ASSERT_EQ(write("db", R"({"value":"v"})", admin_).status, 201);

  // Returns the names in the order answered, so the comparisons also pin the sorting by name. The
  // query is appended as it stands and must bring its own question mark.
  auto names = [&](std::string_view query) {
    auto list = get_json("/api/v1/secrets" + std::string(query), admin_);
    std::vector<std::string> out;
    for (const auto& s : list.at("items").as_array()) out.emplace_back(s.at("name").as_string());
    return out;
  };
  EXPECT_EQ(names(""), (std::vector<std::string>{"db", "token", "unused"}));
  EXPECT_EQ(names("?owner=web"), (std::vector<std::string>{"token", "unused"}));
  // The owner filter is case-sensitive, and an owner that matches nothing gives an empty list
  // rather than an error.
  EXPECT_EQ(names("?owner=Web"), std::vector<std::string>{});
  // Referenced but without an enabled value.
  EXPECT_EQ(names("?unset=true"), (std::vector<std::string>{"token"}));
  // false switches the filter off; it does not select the Secrets that have a value, which would
  // have given db alone.
  EXPECT_EQ(names("?unset=false"), (std::vector<std::string>{"db", "token", "unused"}));
  // This was the only version of db, so db is again referenced without an enabled value and joins
  // token in the filtered list.
  ASSERT_EQ(disable("db", "1", admin_).status, 204);
  EXPECT_EQ(names("?unset=true"), (std::vector<std::string>{"db", "token"}));
  // Only the accepted spellings of the flag pass, and a parameter given twice is refused instead
  // of one of the two being picked.
  EXPECT_EQ(get("/api/v1/secrets?unset=yes", {admin_.bearer()}).status, 400);
  EXPECT_EQ(get("/api/v1/secrets?owner=a&owner=b", {admin_.bearer()}).status, 400);

  auto token = get_json("/api/v1/secrets/token", admin_);
  // Compares serialized text, so the order of the members matters too. A referring object is
  // written as kind and name, here "Layer/a".
  EXPECT_EQ(core::to_json_text(token.at("referenced_by")),
            R"({"spec_objects":["Layer/a"],"agents":0})");
  EXPECT_TRUE(token.at("current_version").is_null());
  EXPECT_TRUE(token.at("versions").as_array().empty());
  EXPECT_EQ(token.at("owner").as_string(), "web");
  EXPECT_EQ(token.at("min_assurance").as_string(), "low");
  EXPECT_TRUE(token.at("source").is_null());
}

// Checks both notification channels after a refused write, an accepted write, and a disable that
// is then repeated.
TEST_F(SecretsRoutes, ChangesNotifyAfterCommitAndRefusalsNotifyNothing) {
  write_spec({{"secrets/db.toml", secret_toml("db")},
              {"secrets/short.toml",
               secret_toml("short", "admins", "constraints = { maxLength = 1 }\n")}});
  // The listeners start after write_spec, so what that step sends is not counted, and before the
  // requests, because a listener receives only what is sent once it listens.
  testing::PayloadListener cache(db_, "td_cache");
  testing::PayloadListener events(db_, "td_events");
  // Turns each event into "topic kind id" and checks its tenant on the way. Reading the payloads
  // uses them up, so each call sees only what arrived since the previous one.
  auto topics = [&] {
    std::vector<std::string> out;
    for (const auto& payload : events.payloads()) {
      auto event = boost::json::parse(payload);
      out.push_back(std::string(event.at("topic").as_string()) + " " +
                    std::string(event.at("kind").as_string()) + " " +
                    std::string(event.at("id").as_string()));
      EXPECT_EQ(event.at("tenant").as_string(), tenant_.to_string());
    }
    return out;
  };

  ASSERT_EQ(write("short", R"({"value":"too long"})", admin_).status, 422);
  EXPECT_TRUE(cache.payloads().empty());
  EXPECT_TRUE(topics().empty());

  ASSERT_EQ(write("db", R"({"value":"v"})", admin_).status, 201);
  // The cache channel names just the tenant to reconcile, while the event channel also names the
  // Secret.
  EXPECT_EQ(cache.payloads(), std::vector<std::string>{"reconcile:" + tenant_.to_string()});
  EXPECT_EQ(topics(), std::vector<std::string>{"secrets secret.version_created db"});

  ASSERT_EQ(disable("db", "1", admin_).status, 204);
  // The second disable answers 204 but changes nothing, so the single payload expected on each
  // channel below comes from the first.
  ASSERT_EQ(disable("db", "1", admin_).status, 204);
  EXPECT_EQ(cache.payloads(), std::vector<std::string>{"reconcile:" + tenant_.to_string()});
  EXPECT_EQ(topics(), std::vector<std::string>{"secrets secret.version_disabled db"});
}

// No spec is written in this test. The answer is still a 200 with an empty array, not a 404 or a
// null.
TEST_F(SecretsRoutes, ATenantWithoutSecretsListsNone) {
  EXPECT_EQ(core::to_json_text(get_json("/api/v1/secrets", admin_)), R"({"items":[]})");
}

// Adds change sets to the fixture. They are built directly through the store, while staging and
// listing go through the routes under test.
class StagedSecrets : public SecretsRoutes {
 protected:
  // An open change set on the head revision with these files; its id and number.
  std::pair<core::Uuid, std::int64_t> change_set(
      const std::map<std::string, std::optional<std::string>>& files) {
    // The id and number live outside the callback because both are returned, and the tests need
    // them to address the change set in the different forms a reference can take.
    const core::Uuid id = core::Uuid::v7();
    std::int64_t number = 0;
    auto made = store::transact(
        *pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) -> store::StoreResult<void> {
          auto head = store::select_head_revision_id(tx, tenant_);
          if (!head) return std::unexpected(head.error());
          // The number comes from the tenant's own counter, in the same transaction that inserts
          // the change set.
          auto n = store::next_tenant_counter(tx, tenant_, "change_set");
          if (!n) return std::unexpected(n.error());
          number = *n;
          store::ChangeSetCreate cs;
          cs.id = id;
          cs.number = number;
          cs.title = "t";
          cs.author_id = admin_.user;
          cs.base_revision_id = **head;
          cs.digest = store::Bytes(32, 0);
          if (auto r = store::insert_change_set(tx, tenant_, cs); !r) return r;
          for (const auto& [path, text] : files) {
            // A path without text is recorded as a deletion, a path with text as a write of that
            // file.
            auto write = text ? store::OverlayWrite::text(*text) : store::OverlayWrite::deletion();
            if (auto r = store::write_change_set_file(tx, tenant_, id, path, write, std::nullopt);
                !r)
              return r;
          }
          return {};
        });
    // The error message may be read only when the transaction failed, hence the condition inside
    // the output.
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message);
    return {id, number};
  }

  // The reference is text because the routes take more than one form: the tests use the UUID, the
  // bare number, and the number after "CS-".
  testing::HttpReply stage(std::string_view ref, std::string_view name, std::string_view body,
                           const SeededCaller& caller) {
    return send("PUT", "/api/v1/change-sets/" + std::string(ref) + "/secrets/" + std::string(name),
                {caller.bearer()}, std::string(body));
  }

  // Gives the name, then "-" when nothing is staged, or the comment as JSON text when something
  // is. "zeta null" therefore means a staged value without a comment, which is not the same as
  // "zeta -".
  std::vector<std::string> listed(std::string_view ref, const SeededCaller& caller) {
    auto list = get_json("/api/v1/change-sets/" + std::string(ref) + "/secrets", caller);
    std::vector<std::string> out;
    for (const auto& item : list.at("items").as_array()) {
      const auto& staged = item.at("staged");
      out.push_back(
          std::string(item.at("name").as_string()) + " " +
          (staged.is_null() ? std::string("-") : core::to_json_text(staged.at("comment"))));
    }
    return out;
  }
};

// A Secret can be staged only if the change set adds it and it has no source; the test then checks
// replacement, sealing, auditing and refusals for such Secrets.
TEST_F(StagedSecrets, OnlyNewSourcelessSecretsAreStagedSealedAndListed) {
  write_spec({{"secrets/old.toml", secret_toml("old")}});
  // old is already in the head revision and merely edited here, and synced is new but has a
  // source, so neither is listed. That leaves alpha and zeta, answered in name order although zeta
  // is written first here.
  const auto [id, number] = change_set({
      {"secrets/old.toml", secret_toml("old", "admins", "constraints = { maxLength = 4 }\n")},
      {"secrets/zeta.toml", secret_toml("zeta")},
      {"secrets/alpha.toml", secret_toml("alpha", "admins", "constraints = { maxLength = 3 }\n")},
      {"secrets/synced.toml",
       secret_toml("synced", "admins", "source = { connection = \"vault\", path = \"kv/a\" }\n")},
  });
  const std::string cs = id.to_string();
  EXPECT_EQ(listed(cs, admin_), (std::vector<std::string>{"alpha -", "zeta -"}));

  auto first = stage(cs, "zeta", R"({"value":"staged-marker-1","comment":"one"})", admin_);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body.find("staged-marker"), std::string::npos);
  auto answer = boost::json::parse(first.body);
  EXPECT_EQ(answer.at("name").as_string(), "zeta");
  EXPECT_EQ(answer.at("staged").at("created_by").at("id").as_string(), admin_.user.to_string());

  // Staging again replaces value, comment and time under the same sealed value.
  auto staged_rows = [&] {
    // A failed read yields an empty list, on which at(0) throws, so the test cannot go on with a
    // missing row.
    auto rows = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
      return store::list_staged_secrets(tx, tenant_, id);
    });
    return rows ? *rows : std::vector<store::StagedSecretValue>{};
  };
  const auto value_id = staged_rows().at(0).value_id;
  // This time the change set is addressed by its number and the body has no comment. The earlier
  // comment "one" is not kept: the listing below shows null.
  ASSERT_EQ(stage(std::to_string(number), "zeta", R"({"value":"staged-marker-2"})", admin_).status,
            200);
  ASSERT_EQ(staged_rows().size(), 1u);
  EXPECT_EQ(staged_rows().at(0).value_id, value_id);
  EXPECT_EQ(listed("CS-" + std::to_string(number), admin_),
            (std::vector<std::string>{"alpha -", "zeta null"}));

  auto tx = store::begin_tenant_tx(*pool_, tenant_);
  ASSERT_TRUE(tx.has_value());
  // The owner contains the change set's UUID even though the second value was staged through the
  // number, so both forms lead to the same sealed value.
  auto opened =
      td::secrets::open_tenant_value(*tx, *keys_, tenant_, value_id, "staged/" + cs + "/zeta");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(testing::text_of(*opened), "staged-marker-2");

  auto events = audit_rows("secret.stage");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].object_id, "zeta");
  EXPECT_EQ(events[0].details.at("change_set").as_int64(), number);
  // Events come newest first, so the first one belongs to the second staging, which had no
  // comment.
  EXPECT_TRUE(events[0].details.at("comment").is_null());
  EXPECT_EQ(core::to_json_text(events[0].details).find("staged-marker"), std::string::npos);

  struct Case {
    std::string name;
    std::string body;
    std::string expected;
  };
  // The first three names fail for different reasons, already in the head, sourced, and declared
  // nowhere, but answer alike. The limit of 3 for alpha exists only in the change set's own file,
  // so the constraints are read from there.
  const Case refusals[] = {
      {"old", R"({"value":"x"})", "404 not_found secret not found"},
      {"synced", R"({"value":"x"})", "404 not_found secret not found"},
      {"nothing", R"({"value":"x"})", "404 not_found secret not found"},
      {"alpha", R"({"value":"abcd"})", "422 secret.constraints value longer than 3 characters"},
  };
  for (const auto& c : refusals) EXPECT_EQ(problem(stage(cs, c.name, c.body, admin_)), c.expected);
  EXPECT_EQ(problem(stage(core::Uuid::v7().to_string(), "zeta", R"({"value":"x"})", admin_)),
            "404 not_found change set not found");
  EXPECT_EQ(problem(stage(cs, "zeta", R"({"value":"x"})", tenant_caller("viewer"))),
            "403 authz.denied no role grants secret.write");
}

// A value is staged while the change set is still open, so the checks after closing run with a
// staged value already present.
TEST_F(StagedSecrets, AnEndedChangeSetStagesNothing) {
  const auto [id, number] = change_set({{"secrets/fresh.toml", secret_toml("fresh")}});
  ASSERT_EQ(stage(id.to_string(), "fresh", R"({"value":"x"})", admin_).status, 200);
  // The state is set directly in the table, so the test depends on no route for closing a change
  // set.
  sql("UPDATE change_set SET state = 'closed', closed_at = now() WHERE id = $1", id);
  // Listing an ended change set is not an error: it answers 200 with no items, even though fresh
  // had a value staged.
  EXPECT_TRUE(listed(id.to_string(), admin_).empty());
  EXPECT_EQ(problem(stage(id.to_string(), "fresh", R"({"value":"x"})", admin_)),
            "409 change_set.state change set is closed");
  // The change set never declared this name, yet the answer is 409 and not 404, so the state is
  // checked before the Secret is looked up.
  EXPECT_EQ(problem(stage(id.to_string(), "never", R"({"value":"x"})", admin_)),
            "409 change_set.state change set is closed");
  // A Secret only a change set adds has no versions to write yet.
  EXPECT_EQ(problem(write("fresh", R"({"value":"x"})", admin_)), "404 not_found secret not found");
}

// Covers paging, deliveries that outlive their agent, and the order of the checks on this route.
TEST_F(SecretsRoutes, DeliveriesPageNewestFirst) {
  write_spec({{"secrets/db.toml", secret_toml("db")}});
  const core::Uuid host = core::Uuid::v7();
  const core::Uuid agent = core::Uuid::v7();
  // The rows are inserted directly. The agent row carries the host's id, so the host goes in
  // first.
  sql("INSERT INTO host (id, tenant_id, name) VALUES ($1, $2, 'web-1')", host, tenant_);
  sql("INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id) "
      "VALUES ($1, $2, $3, 'vector', 'web-1')",
      agent, tenant_, host);
  // db has no versions written in this test; the listing is answered from the delivery rows alone.
  // They are inserted in the order 1, 2, 3, so newest first starts with 3.
  for (int version = 1; version <= 3; ++version)
    sql("INSERT INTO secret_delivery (tenant_id, secret_name, version, agent_instance_id, channel, "
        "assurance, user_id) VALUES ($1, 'db', $2, $3, 'diagnostics', 'low', $4)",
        tenant_, version, agent, admin_.user);
  // With three rows and a limit of 2, the first page holds versions 3 and 2 and a cursor; the
  // second holds version 1 and a null cursor, which marks the end.
  auto page = get_json("/api/v1/secrets/db/deliveries?limit=2", admin_);
  const auto& items = page.at("items").as_array();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].at("version").as_int64(), 3);
  EXPECT_EQ(items[0].at("host").as_string(), "web-1");
  EXPECT_EQ(items[0].at("agent_kind").as_string(), "vector");
  EXPECT_EQ(items[0].at("user").at("id").as_string(), admin_.user.to_string());
  const std::string cursor(page.at("next_cursor").as_string());
  // The cursor goes into the query without escaping, so it has to consist of characters that may
  // stand in a URL as they are.
  auto last = get_json("/api/v1/secrets/db/deliveries?limit=2&cursor=" + cursor, admin_);
  ASSERT_EQ(last.at("items").as_array().size(), 1u);
  EXPECT_TRUE(last.at("next_cursor").is_null());

  // Once the agent is gone its deliveries stay, host and kind null.
  sql("DELETE FROM agent_instance WHERE id = $1", agent);
  auto after = get_json("/api/v1/secrets/db/deliveries", admin_);
  const auto& first = after.at("items").as_array().at(0).as_object();
  EXPECT_TRUE(first.at("host").is_null());
  EXPECT_TRUE(first.at("agent_kind").is_null());
  // The agent's id is stored on the delivery itself, so it is still answered after the agent row
  // is deleted, unlike the host name and kind.
  EXPECT_EQ(first.at("agent_id").as_string(), agent.to_string());

  // For a caller with the right, a bad cursor and an unknown Secret give different answers, which
  // is what the viewer below must not be able to see.
  EXPECT_EQ(problem(get("/api/v1/secrets/db/deliveries?cursor=!", {admin_.bearer()})),
            "400 invalid_cursor invalid cursor");
  EXPECT_EQ(problem(get("/api/v1/secrets/nope/deliveries", {admin_.bearer()})),
            "404 not_found secret not found");

  // A caller without the deliveries right is refused before anything of
  // the request is looked at: a bad cursor, a Secret that does not exist
  // and one that does all answer the same.
  const auto viewer = tenant_caller("viewer");
  for (const std::string target :
       {"/api/v1/secrets/nope/deliveries?cursor=!", "/api/v1/secrets/db/deliveries?cursor=!",
        "/api/v1/secrets/nope/deliveries", "/api/v1/secrets/db/deliveries"}) {
    // All the targets share one expectation line, so the trace tells which of them failed.
    SCOPED_TRACE(target);
    EXPECT_EQ(problem(get(target, {viewer.bearer()})),
              "403 authz.denied no role grants secret.deliveries");
  }
}

}  // namespace
}  // namespace td::api::mgmt::secrets
