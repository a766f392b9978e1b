// A change set through the real `taldrin serve`: the administrator that
// `init` made opens one, edits it file by file, reads, lists and diffs it,
// then opens the revert of a revision.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "testing/api_app.hpp"
#include "testing/server_process.hpp"
#include "testing/sign_in.hpp"
#include "testing/spec_revision.hpp"
#include "testing/taldrin_program.hpp"

namespace td::taldrin {
namespace {

using namespace td::testing;

class ChangeSetsServed : public ProgramTest {};

// The steps build on each other. Change set 1 is created, edited, retitled and read back, and the
// revert then becomes change set 2, so a request that opens another change set in between would
// shift the numbers used in the paths.
TEST_F(ChangeSetsServed, CreateEditReadListDiffAndRevert) {
  auto db = migrated_database();
  const auto management = free_loopback_port();
  ASSERT_NO_FATAL_FAILURE(serve(db, management));
  const AdminSession session(management);
  ASSERT_TRUE(session.ok());
  const auto url = [&](std::string_view path) { return session.url(path); };
  const auto ask = [&](std::string method, std::string_view path, std::string body = {}) {
    return session.ask(std::move(method), path, std::move(body));
  };
  const auto tenant = *core::Uuid::parse(session.who().tenant);
  const std::string& cookie = session.who().cookie;
  const std::string& csrf = session.who().csrf;

  // Revision 2 adds a file, so that it can be reverted.
  auto pool = pool_on(db);
  // The returned revision number is kept because the revert below names it in its request and
  // expects it in the title. For revision 2 the title would be "Revert r2".
  const auto written =
      write_spec_files(pool, tenant, {{"secrets/db.toml", secret_spec_text("db", "one")}}, "add db");

  auto created = ask("POST", "/api/v1/change-sets", R"({"title":"tune db"})");
  ASSERT_EQ(created.status, 201) << created.body;
  // The path takes the change set as CS-1 here and as plain 1 further down, so both spellings are
  // exercised. The file text goes through json_string_text because it holds quotes and line breaks
  // that would end the JSON string early.
  auto edit = ask("PATCH", "/api/v1/change-sets/CS-1/files",
                  R"({"changes":[{"path":"secrets/db.toml","content":)" +
                      json_string_text(secret_spec_text("db", "two")) + "}]}");
  ASSERT_EQ(edit.status, 200) << edit.body;
  // This hash is compared again after the refused edit and the new title, to show that neither
  // changed the file.
  auto hash =
      std::string(boost::json::parse(edit.body).at("items").as_array()[0].at("hash").as_string());
  // A second editor who read the file before the first edit is refused.
  auto stale = ask("PATCH", "/api/v1/change-sets/1/files",
                   R"({"changes":[{"path":"secrets/db.toml","content":"x","base_hash":")" +
                       std::string(64, '0') + "\"}]}");
  EXPECT_EQ(stale.status, 409) << stale.body;

  auto read = ask("GET", "/api/v1/change-sets/CS-1");
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(boost::json::parse(read.body).at("files_changed").as_int64(), 1);
  // This request is built by hand because ask has no parameter for headers, and the retitle sends
  // the ETag of the read above as If-Match.
  auto retitled = http_fetch(url("/api/v1/change-sets/CS-1"),
                             {.method = "PATCH",
                              .headers = {cookie, csrf, "Content-Type: application/json",
                                          "If-Match: " + read.header("etag")},
                              .body = R"({"title":"tune the db"})"});
  EXPECT_EQ(retitled.status, 200) << retitled.body;

  auto list = ask("GET", "/api/v1/change-sets?state=draft");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(boost::json::parse(list.body).at("items").as_array()[0].at("title").as_string(),
            "tune the db");
  auto diff = ask("GET", "/api/v1/change-sets/1/diff?format=unified");
  ASSERT_EQ(diff.status, 200);
  // Revision 2 stored "one" and the draft holds "two", so the diff must pair exactly these two
  // lines.
  EXPECT_NE(diff.body.find("-description = \"one\"\n+description = \"two\"\n"), std::string::npos)
      << diff.body;
  auto files = ask("GET", "/api/v1/change-sets/1/files");
  EXPECT_EQ(boost::json::parse(files.body).at("items").as_array()[0].at("hash").as_string(), hash);

  auto revert =
      ask("POST", "/api/v1/change-sets", R"({"revert_revision":)" + std::to_string(written) + "}");
  ASSERT_EQ(revert.status, 201) << revert.body;
  EXPECT_EQ(boost::json::parse(revert.body).at("title").as_string(),
            "Revert r" + std::to_string(written));
  // The reverted revision added the file, so undoing it shows up as a deletion.
  auto reverted = ask("GET", "/api/v1/change-sets/2/files");
  EXPECT_EQ(boost::json::parse(reverted.body).at("items").as_array()[0].at("change").as_string(),
            "deleted")
      << reverted.body;

  // SIGTERM must lead to an orderly exit with status 0. The server's output is printed if it does
  // not.
  server_->signal(SIGTERM);
  EXPECT_EQ(server_->wait(), 0) << server_->output();
}

}  // namespace
}  // namespace td::taldrin
