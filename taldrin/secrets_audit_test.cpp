// Secrets, the audit log, audit sinks and agent diagnostics bundles on the
// real `taldrin serve`: a secret-admin service account of the administrator
// that `init` made writes and stages values that no answer, log or table
// row ever holds in clear; the administrator reads the audit chain page by
// page and checks it from the answers alone and configures sinks; and a
// bundle that an Elastic agent uploaded through the agent API downloads
// byte for byte.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json.hpp>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "td-core/encoding.hpp"
#include "td-core/hash.hpp"
#include "td-core/json_write.hpp"
#include "td-spec/file/read.hpp"
#include "td-store/agents_actions.hpp"
#include "td-store/artifacts.hpp"
#include "td-store/spec.hpp"
#include "testing/api_app.hpp"
#include "testing/audit_chain.hpp"
#include "testing/files.hpp"
#include "testing/seeded_agent.hpp"
#include "testing/served_program.hpp"
#include "testing/sign_in.hpp"
#include "testing/spec_revision.hpp"
#include "testing/store_pool.hpp"

namespace td::taldrin {
namespace {

using namespace td::testing;
using core::Uuid;
namespace fs = std::filesystem;

// Builds the TOML text of a Secret. The doubled braces are how fmt writes a literal pair, so the
// file reads grant = {}. extra_spec lands after that line, still inside [spec], so it must be
// whole lines of keys of that table, such as constraints = { maxLength = 3 }. It is an argument,
// not part of the format string, so its own braces need no doubling. The name is pasted in
// unescaped.
std::string secret_file(std::string_view name, std::string_view extra_spec = {}) {
  return fmt::format(
      "apiVersion = \"v1\"\nkind = \"Secret\"\n\n[metadata]\nname = \"{}\"\nowner = \"admins\"\n\n"
      "[spec]\ngrant = {{}}\n{}",
      name, extra_spec);
}

// "<status> <code> <detail>" of a problem answer.
std::string problem(const HttpReply& reply) {
  // Both parse and at throw when the answer is not JSON or lacks code or detail, so a success
  // answer or an empty body ends the test with an exception instead of comparing unequal.
  auto body = boost::json::parse(reply.body);
  return std::to_string(reply.status) + " " + std::string(body.at("code").as_string()) + " " +
         std::string(body.at("detail").as_string());
}

// Tests act through two identities: the administrator's session, used by ask and get_json, and the
// service account's bearer header, used by keep. Beside the API, pool_ reads the database
// directly, so a test can compare what the server answers with what it stored.
class SecretsAuditServed : public ServedProgramTest {
 protected:
  void SetUp() override {
    ServedProgramTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the lines below would go on with a pool or server that never came up.
    if (HasFatalFailure()) return;
    admin_id_ = platform_value(*pool_, "SELECT id::text FROM app_user WHERE subject = 'root'");
    ASSERT_FALSE(admin_id_.empty());
    // The session is an optional because it needs management_, which is ready only once the base
    // SetUp has run.
    session_.emplace(management_);
    ASSERT_TRUE(session_->ok());
    // Secret values are the secret-admin's, a role the administrator does
    // not hold but appoints others to: the administrator makes a service
    // account, binds the role to it and issues its token.
    auto keeper = appoint_service_account(*session_, "secret-keeper", "secret-admin");
    ASSERT_FALSE(keeper.header.empty());
    keeper_id_ = std::move(keeper.id);
    keeper_ = std::move(keeper.header);
  }

  // As the secret-admin service account.
  HttpReply keep(std::string method, std::string_view path, std::optional<std::string> body = {},
                 std::vector<std::string> headers = {}) const {
    // The credential is added after the caller's own headers, so a test passes just the extras,
    // such as an Idempotency-Key. The body stays an optional, which lets a POST without one, such
    // as a disable, go out with no body at all.
    headers.push_back(keeper_);
    headers.push_back("Content-Type: application/json");
    return http_fetch(
        session_->url(path),
        {.method = std::move(method), .headers = std::move(headers), .body = std::move(body)});
  }

  // Takes no headers, so the sink test builds its If-Match requests by hand from the session's
  // cookie and CSRF header.
  HttpReply ask(std::string method, std::string_view path, std::string body = {}) const {
    return session_->ask(std::move(method), path, std::move(body));
  }

  // A status other than 200 records a failure but does not stop the test; the result is then a
  // JSON null. Callers check is_object before they use at, which would throw on the null.
  boost::json::value get_json(std::string_view path) const {
    auto reply = ask("GET", path);
    EXPECT_EQ(reply.status, 200) << path << ": " << reply.body;
    return reply.status == 200 ? boost::json::parse(reply.body) : boost::json::value();
  }

  // The next revision with these files.
  void write_spec(const std::map<std::string, std::string>& files) {
    // Goes through a store transaction in the tenant's scope and not through the API, so a test
    // can begin with its secrets in place without opening a change set.
    in_tenant([&](store::Tx& tx) {
      return testing::write_spec_files(tx, tenant_, {files.begin(), files.end()}, "secrets");
    });
  }

  // The tables that hold `needle` in some row, as text or as the hex of
  // its bytes (how bytea values print), read in the platform scope.
  std::vector<std::string> tables_holding(const std::string& needle) {
    // PostgreSQL prints bytea as lower-case hex by default, so bytes that hold "ab" show up as
    // 6162. The strpos below is case sensitive, so the digits here must be lower case too.
    const std::string hex = core::hex_encode(
        std::span(reinterpret_cast<const std::uint8_t*>(needle.data()), needle.size()));
    auto tables = store::transact(
        *pool_, store::TxScope::platform(),
        [&](store::Tx& tx) -> store::StoreResult<std::vector<std::string>> {
          auto rows = tx.query(
              "SELECT format('%I.%I', table_schema, table_name) FROM information_schema.tables "
              "WHERE table_schema = 'taldrin' AND table_type = 'BASE TABLE' ORDER BY 1");
          if (!rows) return std::unexpected(rows.error());
          std::vector<std::string> names;
          for (int i = 0; i < rows->size(); ++i) {
            auto name = (*rows)[i].get<std::string>(0);
            if (!name) return std::unexpected(name.error());
            names.push_back(*name);
          }
          return names;
        });
    // With no tables to search, the result would be empty and every check that a value is stored
    // nowhere would pass without having looked.
    EXPECT_TRUE(tables.has_value() && !tables->empty());
    std::vector<std::string> holding;
    for (const auto& table : tables.value_or(std::vector<std::string>{})) {
      // Casting the whole row to text covers each column without naming it, so a column added
      // later is searched too. Row output doubles quotes and backslashes, so a needle that holds
      // either would not be found as text; the tests use letters, digits and hyphens.
      auto count = store::transact(*pool_, store::TxScope::platform(), [&](store::Tx& tx) {
        return tx.query_value<std::int64_t>(
            "SELECT count(*) FROM " + table +
                " AS r WHERE strpos(r::text, $1) > 0 OR strpos(r::text, $2) > 0",
            needle, hex);
      });
      // A table that cannot be read is left out of the result, so the failure has to be recorded
      // here, or it would look like a table that does not hold the needle.
      EXPECT_TRUE(count.has_value()) << table << ": " << (count ? "" : count.error().message);
      if (count && *count > 0) holding.push_back(table);
    }
    return holding;
  }

  // Every audit event, newest first, following next_cursor with pages of
  // `limit` events.
  std::vector<boost::json::object> all_events(int limit) {
    // Each round reads one page and takes the next path from its next_cursor, until that is null
    // or a page fails. Five events with a limit of 2 come as pages of 2, 2 and 1. The events are
    // copied out, since the parsed page dies with its round.
    std::vector<boost::json::object> out;
    std::set<std::string> cursors;
    std::string path = fmt::format("/api/v1/audit/events?limit={}", limit);
    for (;;) {
      auto page = get_json(path);
      if (!page.is_object()) break;
      const auto& items = page.at("items").as_array();
      EXPECT_LE(items.size(), static_cast<std::size_t>(limit));
      for (const auto& e : items) out.push_back(e.as_object());
      const auto& next = page.at("next_cursor");
      if (next.is_null()) break;
      const std::string cursor(next.as_string());
      // The insert reports false for a cursor that was followed before. Going on would read the
      // same pages forever, so the walk stops with a failure.
      if (!cursors.insert(cursor).second) {
        ADD_FAILURE() << "cursor repeated: " << cursor;
        break;
      }
      path = fmt::format("/api/v1/audit/events?limit={}&cursor={}", limit, cursor);
    }
    return out;
  }

  // Reads one page and does not follow next_cursor, so it suits filters whose matches fit the
  // default page. A failed request also returns an empty list, but get_json has recorded the
  // failure by then, so a test that expects no events still fails.
  std::vector<std::int64_t> seqs(std::string_view query) {
    std::vector<std::int64_t> out;
    auto page = get_json("/api/v1/audit/events" + std::string(query));
    if (!page.is_object()) return out;
    for (const auto& e : page.at("items").as_array()) out.push_back(e.at("seq").as_int64());
    return out;
  }

  // Serves as the actor in the audit filters and as the author of the diagnostics action that is
  // inserted directly.
  std::string admin_id_;
  std::optional<AdminSession> session_;
  std::string keeper_id_;
  std::string keeper_;  // "Authorization: Bearer …" of the secret-admin service account
};

// ---- secret values ----------------------------------------------------------------------

TEST_F(SecretsAuditServed, AWrittenValueIsStoredSealedAndNeverAnswered) {
  write_spec({{"secrets/db_password.toml", secret_file("db_password")},
              {"secrets/short.toml", secret_file("short", "constraints = { maxLength = 3 }\n")}});
  const std::string plaintext = "plaintext-5e1c07b2-marker";

  // The first write carries an idempotency key, as a client retrying would.
  auto first = keep("POST", "/api/v1/secrets/db_password/versions",
                    R"({"value":")" + plaintext + R"(","comment":"rotated-9a2f"})",
                    {"Idempotency-Key: write-db-password-1"});
  ASSERT_EQ(first.status, 201) << first.body;
  auto version = boost::json::parse(first.body);
  EXPECT_EQ(version.at("version").as_int64(), 1);
  EXPECT_EQ(version.at("state").as_string(), "active");
  EXPECT_EQ(version.at("comment").as_string(), "rotated-9a2f");
  EXPECT_EQ(version.at("created_by").at("id").as_string(), keeper_id_);
  // The administrator reads secrets but holds no secret-admin powers.
  EXPECT_EQ(problem(ask("POST", "/api/v1/secrets/db_password/versions", R"({"value":"x"})")),
            "403 authz.denied no role grants secret.write");

  // The second value is the first with "-2" added, so one search for the first finds either of
  // them. This write carries no idempotency key, which matters for the row count further down.
  auto second =
      keep("POST", "/api/v1/secrets/db_password/versions", R"({"value":")" + plaintext + R"(-2"})");
  ASSERT_EQ(second.status, 201) << second.body;
  EXPECT_EQ(boost::json::parse(second.body).at("version").as_int64(), 2);
  // Four characters are one over the limit of 3. The secret-admin sends it, so the refusal comes
  // from the constraint and not from a missing role.
  EXPECT_EQ(problem(keep("POST", "/api/v1/secrets/short/versions", R"({"value":"four"})")),
            "422 secret.constraints value longer than 3 characters");

  // Disabling the newest version makes the one before it current again;
  // a second disable changes nothing.
  ASSERT_EQ(keep("POST", "/api/v1/secrets/db_password/versions/2/disable").status, 204);
  ASSERT_EQ(keep("POST", "/api/v1/secrets/db_password/versions/2/disable").status, 204);
  // Version 9 was never written. It answers 404, unlike version 2, whose repeated disable still
  // answers 204.
  EXPECT_EQ(problem(keep("POST", "/api/v1/secrets/db_password/versions/9/disable")),
            "404 not_found secret version not found");
  auto secret = get_json("/api/v1/secrets/db_password");
  ASSERT_TRUE(secret.is_object());
  EXPECT_EQ(secret.at("current_version").as_int64(), 1);
  std::vector<std::string> states;
  for (const auto& v : secret.at("versions").as_array())
    states.push_back(std::to_string(v.at("version").as_int64()) + " " +
                     std::string(v.at("state").as_string()));
  EXPECT_EQ(states, (std::vector<std::string>{"2 disabled", "1 active"}));
  auto listed = get_json("/api/v1/secrets");
  ASSERT_TRUE(listed.is_object());
  // Both secrets are listed, though the only write to the second was refused and it has no
  // version.
  EXPECT_EQ(listed.at("items").as_array().size(), 2u);

  // No route answers the value: not the secret, its list, its versions,
  // its deliveries nor the audit events of the writes.
  for (const std::string path :
       {"/api/v1/secrets", "/api/v1/secrets/db_password", "/api/v1/secrets/db_password/deliveries",
        "/api/v1/audit/events", "/api/v1/audit/events?object_kind=secret"}) {
    // Asked as the secret-admin, who may write the value, so its absence is not a matter of the
    // reader's role. The status is checked because an error body would lack the value as well, and
    // the shorter needle also catches a value that was cut off.
    auto reply = keep("GET", path);
    EXPECT_EQ(reply.status, 200) << path << ": " << reply.body;
    EXPECT_EQ(reply.body.find("plaintext-5e1c07b2"), std::string::npos) << path;
  }
  const auto writes = get_json("/api/v1/audit/events?action=secret.write");
  ASSERT_TRUE(writes.is_object());
  const auto& events = writes.at("items").as_array();
  // Four writes were tried and two succeeded: the one without the role and the one over the length
  // limit left no secret.write event. The newest event comes first, so index 1 is the write of
  // version 1.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].at("object_id").as_string(), "db_password");
  EXPECT_EQ(events[1].at("details").at("version").as_int64(), 1);
  EXPECT_EQ(events[1].at("details").at("comment").as_string(), "rotated-9a2f");
  // Two disables of version 2 answered 204, yet there is one event: a repeat that changes nothing
  // is not logged, nor is the 404 for version 9 logged under this action.
  EXPECT_EQ(
      get_json("/api/v1/audit/events?action=secret.disable_version").at("items").as_array().size(),
      1u);

  // Stored: one sealed value per version under its owner, and the clear
  // text in no row of any table (the idempotency store's included), nor in
  // the server's log.
  EXPECT_EQ(platform_value(*pool_,
                           "SELECT string_agg(owner, ',' ORDER BY owner) FROM sealed_value "
                           "WHERE owner LIKE 'secret/%'"),
            "secret/db_password/1,secret/db_password/2");
  // Of the writes, just the first sent an Idempotency-Key, so one answer is kept. The row shows
  // that the search below does cover a stored answer to a write of the value.
  EXPECT_EQ(platform_value(*pool_, "SELECT count(*)::text FROM idempotency_key"), "1");
  EXPECT_EQ(tables_holding(plaintext), std::vector<std::string>{});
  EXPECT_EQ(server_->output().find("plaintext-5e1c07b2"), std::string::npos);
  // The search finds what is stored, as text and as bytes: the comment is
  // in the version, its audit event and the kept answer.
  EXPECT_EQ(tables_holding("rotated-9a2f"),
            (std::vector<std::string>{"taldrin.audit_event", "taldrin.idempotency_key",
                                      "taldrin.secret_version"}));
}

TEST_F(SecretsAuditServed, AStagedValueFollowsItsChangeSetAndIsDiscardedOnClose) {
  auto created = ask("POST", "/api/v1/change-sets", R"({"title":"add the relay token"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const auto change_set = boost::json::parse(created.body);
  // The change set goes by two names: routes and audit filters take the "CS-" reference built from
  // its number, while the sealed value's owner below is built from its id.
  const std::string id(change_set.at("id").as_string());
  const std::string ref = "CS-" + std::to_string(change_set.at("number").as_int64());
  // The administrator edits the file and the secret-admin later stages the value. json_string_text
  // turns the TOML into a quoted JSON string, since its own quotes and line breaks would otherwise
  // break the body.
  auto edited = ask("PATCH", "/api/v1/change-sets/" + ref + "/files",
                    R"({"changes":[{"path":"secrets/relay_token.toml","content":)" +
                        json_string_text(secret_file("relay_token")) + "}]}");
  ASSERT_EQ(edited.status, 200) << edited.body;

  const std::string secrets_path = "/api/v1/change-sets/" + ref + "/secrets";
  // The secret appears as soon as its file is in the change set, with a null until a value is
  // staged. Comparing the text fixes the member order as well.
  EXPECT_EQ(core::to_json_text(get_json(secrets_path)),
            R"({"items":[{"name":"relay_token","owner":"admins","staged":null}]})");

  const std::string plaintext = "staged-0b9d4e61-marker";
  auto staged = keep("PUT", secrets_path + "/relay_token",
                     R"({"value":")" + plaintext + R"(","comment":"from the vendor"})");
  ASSERT_EQ(staged.status, 200) << staged.body;
  EXPECT_EQ(staged.body.find("staged-0b9d4e61"), std::string::npos);
  auto listed = get_json(secrets_path);
  ASSERT_TRUE(listed.is_object());
  const auto& item = listed.at("items").as_array().at(0);
  EXPECT_EQ(item.at("staged").at("comment").as_string(), "from the vendor");
  EXPECT_EQ(item.at("staged").at("created_by").at("id").as_string(), keeper_id_);
  // Not a version of the head revision's secrets until the merge.
  EXPECT_EQ(problem(ask("GET", "/api/v1/secrets/relay_token")), "404 not_found secret not found");

  // The aggregate joins the owners of all staged values, so a second one would show after a comma
  // and fail the comparison.
  EXPECT_EQ(platform_value(*pool_,
                           "SELECT string_agg(owner, ',') FROM sealed_value "
                           "WHERE owner LIKE 'staged/%'"),
            "staged/" + id + "/relay_token");
  EXPECT_EQ(tables_holding(plaintext), std::vector<std::string>{});

  // Closing discards the staged value and its sealed bytes.
  ASSERT_EQ(ask("POST", "/api/v1/change-sets/" + ref + "/close").status, 204);
  EXPECT_EQ(core::to_json_text(get_json(secrets_path)), R"({"items":[]})");
  // The secret-admin sends this, so the refusal is due to the closed state and not to a role. The
  // counts that follow also show that the refused write stored nothing.
  EXPECT_EQ(problem(keep("PUT", secrets_path + "/relay_token", R"({"value":"again"})")),
            "409 change_set.state change set is closed");
  // The staged row and the sealed bytes lie in separate tables, so both are counted: removing just
  // the row would leave the bytes behind without an owner.
  EXPECT_EQ(platform_value(*pool_, "SELECT count(*)::text FROM staged_secret_value"), "0");
  EXPECT_EQ(
      platform_value(*pool_, "SELECT count(*)::text FROM sealed_value WHERE owner LIKE 'staged/%'"),
      "0");

  // The change set's audit trail, found by its number.
  const auto trail = get_json("/api/v1/audit/events?object_id=" + ref);
  ASSERT_TRUE(trail.is_object());
  std::vector<std::string> actions;
  for (const auto& e : trail.at("items").as_array()) {
    actions.emplace_back(e.at("action").as_string());
    EXPECT_EQ(e.at("object_label").as_string(), ref);
  }
  ASSERT_FALSE(actions.empty());
  // Newest first, so the close heads the list: the write refused after it added nothing to this
  // trail.
  EXPECT_EQ(actions.front(), "change_set.close");
  EXPECT_EQ(core::to_json_text(
                trail.at("items").as_array().front().at("details").at("discarded_secret_values")),
            R"(["relay_token"])");
  const auto stage_events = get_json("/api/v1/audit/events?action=secret.stage");
  // One event for two attempts, since the value sent after the close was refused.
  ASSERT_EQ(stage_events.at("items").as_array().size(), 1u);
  const auto& details = stage_events.at("items").as_array()[0].at("details");
  EXPECT_EQ(details.at("change_set").as_int64(), change_set.at("number").as_int64());
  EXPECT_EQ(details.at("comment").as_string(), "from the vendor");
  EXPECT_EQ(server_->output().find("staged-0b9d4e61"), std::string::npos);
}

// ---- audit log and sinks ---------------------------------------------------------------

TEST_F(SecretsAuditServed, SinksAreCheckedAndTheChainVerifiesFromItsPages) {
  auto syslog = ask("POST", "/api/v1/audit/sinks",
                    R"({"kind":"syslog","config":{"address":"198.51.100.7:514"}})");
  ASSERT_EQ(syslog.status, 201) << syslog.body;
  EXPECT_FALSE(syslog.header("etag").empty());
  const std::string credential = "Bearer credential-3c8e1f-marker";
  auto webhook = ask("POST", "/api/v1/audit/sinks",
                     R"({"kind":"webhook","config":{"url":"https://198.51.100.8/hook"},)"
                     R"("credential":")" +
                         credential + R"(","start_after_seq":0})");
  ASSERT_EQ(webhook.status, 201) << webhook.body;
  const auto hook = boost::json::parse(webhook.body);
  EXPECT_TRUE(hook.at("credential_set").as_bool());
  // The cursor takes the value of start_after_seq. As the first event has seq 1, zero places the
  // sink before the whole log.
  EXPECT_EQ(hook.at("cursor_seq").as_int64(), 0);
  const std::string hook_id(hook.at("id").as_string());

  struct Refusal {
    std::string body;
    std::string expected;
  };
  // Most bodies differ from an accepted one in a single point, so the answer can be tied to that
  // point. None may leave a sink behind: the list and the create events further down still count
  // two.
  const Refusal refusals[] = {
      {R"({"kind":"syslog","config":{"address":"127.0.0.1:514"}})",
       "422 egress.denied 127.0.0.1 resolves to 127.0.0.1, which egress.deny forbids"},
      {R"({"kind":"syslog","config":{"address":"relay"}})",
       "422 audit_sink.invalid_config address must be host:port"},
      {R"({"kind":"syslog","config":[]})",
       "422 audit_sink.invalid_config config must be an object"},
      {R"({"kind":"webhook","config":{"url":"ftp://198.51.100.8/"}})",
       "422 audit_sink.invalid_config the URL must be http or https"},
      {R"({"kind":"webhook","config":{"url":"https://u:p@198.51.100.8/"}})",
       "422 audit_sink.invalid_config URLs never carry credentials"},
      {R"({"kind":"syslog","config":{"address":"198.51.100.7:514"},"credential":"x"})",
       "422 audit_sink.credential only webhook sinks take a credential"},
      {R"({"kind":"syslog","config":{"address":"198.51.100.7:514"},"start_after_seq":-1})",
       "422 audit_sink.invalid_start start_after_seq must be at least 0"},
  };
  for (const auto& r : refusals)
    EXPECT_EQ(problem(ask("POST", "/api/v1/audit/sinks", r.body)), r.expected) << r.body;

  // A rotation under the current tag keeps it; a stale tag is refused.
  auto rotated = http_fetch(
      session_->url("/api/v1/audit/sinks/" + hook_id),
      {.method = "PATCH",
       .headers = {session_->who().cookie, session_->who().csrf, "Content-Type: application/json",
                   "If-Match: " + webhook.header("etag")},
       .body = R"({"credential":")" + credential + R"(-2"})"});
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  // The tag does not change with the credential, so a client that holds it can still update the
  // sink after someone else's rotation.
  EXPECT_EQ(rotated.header("etag"), webhook.header("etag"));
  // The empty patch has nothing in it to reject, so the 412 can only come from the tag. The
  // escaped quotes are part of the header, as an entity tag is a quoted string.
  auto stale = http_fetch(
      session_->url("/api/v1/audit/sinks/" + hook_id),
      {.method = "PATCH",
       .headers = {session_->who().cookie, session_->who().csrf, "Content-Type: application/json",
                   "If-Match: \"000000000000000000000000\""},
       .body = "{}"});
  EXPECT_EQ(problem(stale), "412 precondition_failed If-Match did not match");

  auto sinks = get_json("/api/v1/audit/sinks");
  ASSERT_TRUE(sinks.is_object());
  std::vector<std::string> listed;
  for (const auto& s : sinks.at("items").as_array())
    listed.push_back(std::string(s.at("kind").as_string()) + " " +
                     core::to_json_text(s.at("config")) + " " +
                     (s.at("credential_set").as_bool() ? "credential" : "-"));
  // The syslog sink was posted with an address alone, so its "tls":true is a default the server
  // filled in. The credential shows as a flag, not as a value.
  EXPECT_EQ(listed, (std::vector<std::string>{
                        R"(syslog {"address":"198.51.100.7:514","tls":true} -)",
                        R"(webhook {"url":"https://198.51.100.8/hook"} credential)"}));
  EXPECT_EQ(
      platform_value(*pool_, "SELECT owner FROM sealed_value WHERE owner LIKE 'audit_sink/%'"),
      "audit_sink/" + hook_id);

  // Filters.
  const auto creates = seqs("?action=audit_sink.create");
  EXPECT_EQ(creates.size(), 2u);
  const auto of_hook = get_json("/api/v1/audit/events?object_kind=audit_sink&object_id=" + hook_id);
  std::vector<std::string> hook_actions;
  for (const auto& e : of_hook.at("items").as_array())
    hook_actions.emplace_back(e.at("action").as_string());
  EXPECT_EQ(hook_actions, (std::vector<std::string>{"audit_sink.update", "audit_sink.create"}));
  // The one token the administrator made is the service account's, issued in SetUp. Together with
  // the next check this shows that the filters narrow each other when combined.
  EXPECT_EQ(seqs("?actor_id=" + admin_id_ + "&action=token.create").size(), 1u);
  EXPECT_EQ(seqs("?actor_id=" + admin_id_ + "&action=audit_sink.create"), creates);
  EXPECT_EQ(seqs("?since=2999-01-01T00:00:00Z"), std::vector<std::int64_t>{});
  EXPECT_EQ(seqs("?object_id=CS-77"), std::vector<std::int64_t>{});
  EXPECT_EQ(problem(ask("GET", "/api/v1/audit/events?cursor=!!")),
            "400 invalid_cursor invalid cursor");
  EXPECT_EQ(ask("GET", "/api/v1/audit/events?limit=ten").status, 400);

  // Pages of two visit every event once, newest first; the whole chain
  // then checks from what the answers carry: oldest first, each hash is
  // SHA-256 over the hash before it and the hashed bytes, each preceded by
  // its length as 64-bit big-endian.
  const auto events = all_events(2);
  // Two sink creations, one rotation and one token make at least four events, so pages of two have
  // to follow a cursor.
  ASSERT_GE(events.size(), 4u);
  // Five events must carry the seqs 5, 4, 3, 2, 1: index 0 gives 5 - 0 and index 4 gives 5 - 4. A
  // gap, a repeat or a start other than 1 breaks the equality.
  for (std::size_t i = 0; i < events.size(); ++i)
    EXPECT_EQ(events[i].at("seq").as_int64(), static_cast<std::int64_t>(events.size() - i));
  // The listed details are the text they were written as: they compare
  // with the hashed ones as text, member order too.
  td::testing::expect_audit_chain_verifies(events, td::testing::DetailsCompare::as_text);

  // The credential is sealed: in no answer, row or log line.
  for (const auto& e : events)
    EXPECT_EQ(core::to_json_text(e).find("credential-3c8e1f"), std::string::npos);
  EXPECT_EQ(ask("GET", "/api/v1/audit/sinks").body.find("credential-3c8e1f"), std::string::npos);
  // The needle is a part that the first credential and the rotated one share, so one search covers
  // both.
  EXPECT_EQ(tables_holding("credential-3c8e1f"), std::vector<std::string>{});
  EXPECT_EQ(server_->output().find("credential-3c8e1f"), std::string::npos);
}

// ---- diagnostics bundles ------------------------------------------------------------------

TEST_F(SecretsAuditServed, ABundleUploadedByTheAgentListsAndDownloads) {
  write_spec({{"secrets/db_password.toml", secret_file("db_password")}});
  const std::string plaintext = "plaintext-91d2aa40-marker";
  ASSERT_EQ(
      keep("POST", "/api/v1/secrets/db_password/versions", R"({"value":")" + plaintext + R"("})")
          .status,
      201);

  // An approved Elastic agent, asked for diagnostics.
  const auto agent = in_tenant([&](store::Tx& tx) {
    // The agent is put into the store already approved, so the test needs no enrolment. The result
    // carries its row and the credential that the agent calls below send as their API key.
    return seed_approved_agent(tx, tenant_, core::AgentKind::elastic_agent, "edge-1", "edge-1-ea");
  });
  const auto action = in_tenant([&](store::Tx& tx) -> store::StoreResult<Uuid> {
    auto made = store::insert_agent_action(tx, tenant_, agent.row.id, "REQUEST_DIAGNOSTICS",
                                           boost::json::object{}, *Uuid::parse(admin_id_));
    if (!made) return std::unexpected(made.error());
    return made->id;
  });
  const std::string agent_path = "/api/v1/agents/" + agent.row.id.to_string() + "/diagnostics";
  const std::string bundle_path = agent_path + "/" + action.to_string() + "/bundle";
  auto requested = get_json(agent_path);
  ASSERT_TRUE(requested.is_object());
  ASSERT_EQ(requested.at("items").as_array().size(), 1u);
  EXPECT_EQ(requested.at("items").as_array()[0].at("state").as_string(), "requested");

  // The agent receives the action at its check-in.
  const std::string key = "Authorization: ApiKey " + agent.credential;
  // Calls go to agent_url with the agent's own key, apart from the management address and its two
  // identities. The agent is "edge-1-ea" in this API, but the management paths use the id of its
  // row.
  auto agent_call = [&](std::string method, std::string_view path, std::string body,
                        std::vector<std::string> headers) {
    headers.push_back(key);
    headers.push_back("User-Agent: Elastic Agent v8.15.0");
    return http_fetch(
        agent_url(path),
        {.method = std::move(method), .headers = std::move(headers), .body = std::move(body)});
  };
  const std::string json = "Content-Type: application/json";
  auto checkin = agent_call("POST", "/api/fleet/agents/edge-1-ea/checkin",
                            R"({"status":"online","message":"Running","poll_timeout":"5m0s",)"
                            R"("local_metadata":{"host":{"hostname":"edge-1"}}})",
                            {json});
  ASSERT_EQ(checkin.status, 200) << checkin.body;
  EXPECT_NE(checkin.body.find(action.to_string()), std::string::npos) << checkin.body;

  // The policy the agent was served references the secret's version, so
  // its bundle holds that value.
  in_tenant([&](store::Tx& tx) -> store::StoreResult<std::int64_t> {
    // The artifact's text holds no secret. The reference db_password@v1 given beside it is what
    // ties the agent to the version, and it returns below in the delivery and in the audit event
    // of the download.
    auto digest = store::insert_artifact(tx, tenant_, core::AgentKind::elastic_agent,
                                         R"({"inputs":[]})", {"db_password@v1"});
    if (!digest) return std::unexpected(digest.error());
    return tx.execute("UPDATE agent_instance SET served_artifact = $2 WHERE id = $1", agent.row.id,
                      store::Bytes(digest->begin(), digest->end()));
  });

  // Two chunks: a full one and the rest.
  std::string bundle = "PK\x03\x04";
  // Appended on its own because b is a hex digit: in one literal, \x04 followed by "bundle" would
  // be read as a longer escape, \x04b.
  bundle += "bundle-content-4f7e2d-marker ";
  // Fills up to 4 MiB + 1000, or 4195304 bytes. The letter follows from the position: the prefix
  // is 33 bytes long, 33 * 7 % 26 is 23, so the first one is x. As the content is not uniform,
  // bytes lost or shifted show in the final comparison.
  while (bundle.size() < 4 * 1024 * 1024 + 1000)
    bundle += static_cast<char>('a' + bundle.size() * 7 % 26);
  auto started =
      agent_call("POST", "/api/fleet/uploads",
                 fmt::format(R"({{"action_id":"{}","agent_id":"edge-1-ea","src":"agent",)"
                             R"("file":{{"name":"diag.zip","mime_type":"application/zip",)"
                             R"("size":{}}}}})",
                             action.to_string(), bundle.size()),
                 {json});
  ASSERT_EQ(started.status, 200) << started.body;
  const auto upload = boost::json::parse(started.body);
  const std::string upload_id(upload.at("upload_id").as_string());
  const auto chunk_size = static_cast<std::size_t>(upload.at("chunk_size").as_int64());
  // The chunk size is the server's choice. It must be smaller than the bundle, or the upload would
  // be a single chunk and say nothing about order or joining.
  ASSERT_LT(chunk_size, bundle.size());
  EXPECT_EQ(problem(keep("GET", bundle_path)), "409 diagnostics.state the bundle is uploading");

  std::string digests;
  // Each chunk goes up under its index with its own SHA-256 in hex, while the raw digest is
  // appended to digests in the same order. substr stops at the end of the bundle, so the last
  // chunk is simply shorter.
  for (std::size_t at = 0, index = 0; at < bundle.size(); at += chunk_size, ++index) {
    const std::string chunk = bundle.substr(at, chunk_size);
    const auto digest = core::sha256(chunk);
    digests.append(digest.begin(), digest.end());
    auto put = agent_call("PUT", fmt::format("/api/fleet/uploads/{}/{}", upload_id, index), chunk,
                          {"X-Chunk-Sha2: " + core::sha256_hex(chunk)});
    ASSERT_EQ(put.status, 200) << index << ": " << put.body;
  }
  // The closing hash is SHA-256 over the joined raw digests, 64 bytes for two chunks, and not over
  // the bundle or over the hex text. Digests joined in another order would give a different hash.
  auto finished =
      agent_call("POST", "/api/fleet/uploads/" + upload_id,
                 R"({"transithash":{"sha256":")" + core::sha256_hex(digests) + R"("}})", {json});
  ASSERT_EQ(finished.status, 200) << finished.body;

  auto ready = get_json(agent_path);
  ASSERT_TRUE(ready.is_object());
  const auto& item = ready.at("items").as_array().at(0);
  EXPECT_EQ(item.at("state").as_string(), "ready");
  EXPECT_EQ(item.at("file_name").as_string(), "diag.zip");
  EXPECT_EQ(item.at("size").as_int64(), static_cast<std::int64_t>(bundle.size()));
  EXPECT_EQ(item.at("action_id").as_string(), action.to_string());

  // The chunks rest sealed in the blob store.
  std::size_t objects = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
    if (!entry.is_regular_file() ||
        entry.path().string().find("/diagnostics/" + upload_id + "/") == std::string::npos)
      continue;
    ++objects;
    // The marker stands near the start of the bundle and so in the first chunk alone; for the
    // second chunk, the TDO1 header is the check that counts.
    const std::string stored = slurp(entry.path());
    EXPECT_TRUE(stored.starts_with("TDO1")) << entry.path();
    EXPECT_EQ(stored.find("bundle-content-4f7e2d"), std::string::npos) << entry.path();
  }
  // Without the count, a path filter that matched no file would let the loop pass with nothing
  // checked.
  EXPECT_EQ(objects, 2u);

  // Only the secret-admin downloads: the bundle holds secret values.
  EXPECT_EQ(problem(ask("GET", bundle_path)), "403 authz.denied no role grants host.diagnostics");
  auto download = keep("GET", bundle_path);
  ASSERT_EQ(download.status, 200) << download.body.substr(0, 200);
  // Compared inside EXPECT_TRUE so that a mismatch prints the size and not two bodies of some 4
  // MB.
  EXPECT_TRUE(download.body == bundle) << download.body.size() << " bytes";
  EXPECT_EQ(download.header("content-type"), "application/zip");
  EXPECT_EQ(download.header("content-disposition"), "attachment; filename=\"diag.zip\"");
  EXPECT_EQ(download.header("cache-control"), "no-store");

  // The download counts as a delivery of the version the bundle holds.
  auto deliveries = keep("GET", "/api/v1/secrets/db_password/deliveries");
  ASSERT_EQ(deliveries.status, 200) << deliveries.body;
  EXPECT_EQ(deliveries.body.find("plaintext-91d2aa40"), std::string::npos);
  // Held by value, because the parsed document is a temporary that ends with this statement.
  const auto delivered = boost::json::parse(deliveries.body).at("items").as_array();
  // The attempt during the upload and the administrator's refused one are not counted, just the
  // download that succeeded. Its user is the account that downloaded, not the administrator in
  // whose name the diagnostics were requested.
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].at("version").as_int64(), 1);
  EXPECT_EQ(delivered[0].at("agent_id").as_string(), agent.row.id.to_string());
  EXPECT_EQ(delivered[0].at("channel").as_string(), "diagnostics");
  EXPECT_EQ(delivered[0].at("user").at("id").as_string(), keeper_id_);
  const auto downloads = get_json("/api/v1/audit/events?action=agent.diagnostics_download");
  ASSERT_EQ(downloads.at("items").as_array().size(), 1u);
  const auto& download_details = downloads.at("items").as_array()[0].at("details");
  EXPECT_EQ(download_details.at("action_id").as_string(), action.to_string());
  EXPECT_EQ(core::to_json_text(download_details.at("secrets")), R"(["db_password@v1"])");

  // Deleted, the bundle is gone for the agent's list and its download.
  ASSERT_EQ(ask("DELETE", agent_path + "/" + action.to_string()).status, 204);
  EXPECT_EQ(problem(keep("GET", bundle_path)), "404 not_found diagnostics not found");
  EXPECT_EQ(server_->output().find("plaintext-91d2aa40"), std::string::npos);
}

}  // namespace
}  // namespace td::taldrin
