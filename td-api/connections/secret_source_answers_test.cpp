// What a run takes from the stores' answers, which Secret paths a team's
// prefixes admit, how a one-segment text is sent, and the token files a
// login may read.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "td-api/connections/secret_source_answers.hpp"
#include "td-api/connections/secret_source_client.hpp"
#include "td-api/connections/secret_source_run.hpp"

namespace td::api::connections {
namespace {

// "ok <text>" / "none" / "error <text>" of a reader's result.
template <class R>
std::string shown(const R& r) {
  // A failed result holds no value, so the error has to be returned before either branch below
  // dereferences it.
  if (!r) return "error " + r.error();
  // The readers succeed with two shapes, an optional version text or a wiped text. The test is
  // made at compile time because view() does not exist on the optional and a second dereference
  // does not exist on the wiped text.
  if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, std::optional<std::string>>)
    return *r ? "ok " + **r : std::string("none");
  else
    return "ok " + std::string(r->view());
}

// Each case runs its reader while the table is built and stores the outcome as one line of text,
// so the loop at the end merely compares strings and names the case that differs.
TEST(SecretSourceAnswers, ReadersTakeOnlyTheMembersTheyNameAndNeverRepeatTheAnswer) {
  struct Case {
    std::string what, got, want;
  };
  // The integer cases sit on the edges of 64 signed bits: -9223372036854775808 is the smallest
  // that fits, while 9223372036854775808 is one past the largest and gives none, not an error. The
  // leading space and the newline in the "data" case must survive, as values are not trimmed. In
  // "conjur odd elements" the bare 7 is no object and "9" is a text, so 2 is the highest integer
  // left.
  const std::vector<Case> cases = {
      {"login", shown(read_vault_client_token(R"({"auth":{"client_token":"hvs.x"}})")), "ok hvs.x"},
      {"login number", shown(read_vault_client_token(R"({"auth":{"client_token":1}})")),
       "error no client_token"},
      {"login no auth", shown(read_vault_client_token(R"({"client_token":"t"})")),
       "error no client_token"},
      {"metadata", shown(read_vault_current_version(R"({"data":{"current_version":3}})")), "ok 3"},
      {"metadata negative",
       shown(read_vault_current_version(R"({"data":{"current_version":-9223372036854775808}})")),
       "ok -9223372036854775808"},
      {"metadata too large",
       shown(read_vault_current_version(R"({"data":{"current_version":9223372036854775808}})")),
       "none"},
      {"metadata fraction", shown(read_vault_current_version(R"({"data":{"current_version":1.5}})")),
       "none"},
      {"metadata missing", shown(read_vault_current_version(R"({"data":{}})")), "none"},
      {"data", shown(read_vault_value(R"({"data":{"data":{"pw":" s3cret\n"}}})", "pw")),
       "ok  s3cret\n"},
      {"data number", shown(read_vault_value(R"({"data":{"data":{"pw":12}}})", "pw")),
       "error no key pw"},
      {"data other key", shown(read_vault_value(R"({"data":{"data":{"user":"u"}}})", "pw")),
       "error no key pw"},
      {"conjur highest",
       shown(read_conjur_version(R"({"secrets":[{"version":1},{"version":3},{"version":2}]})")),
       "ok 3"},
      {"conjur odd elements",
       shown(read_conjur_version(R"({"secrets":[7,{"version":"9"},{"version":2}]})")), "ok 2"},
      {"conjur no list", shown(read_conjur_version(R"({"secrets":{}})")), "none"},
      {"conjur no secrets", shown(read_conjur_version(R"({"id":"a"})")), "none"},
      {"conjur text", shown(read_conjur_text(core::WipedText(" tok\n"))), "ok  tok\n"},
      {"conjur not text", shown(read_conjur_text(core::WipedText("LEAK\xffME"))),
       "error not UTF-8 text"},
      {"ccp", shown(read_ccp_content(R"({"Content":"pw","UserName":"u"})")), "ok pw"},
      {"ccp null", shown(read_ccp_content(R"({"Content":null})")), "error no Content"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  // A broken answer is named by the parser's complaint, never by its text.
  const std::string broken = R"({"Content":"hunter2)";
  // The text ends inside the string literal, so the parser fails after it has already seen the
  // secret value.
  auto failed = read_ccp_content(broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().find("hunter2"), std::string::npos) << failed.error();
  // Two hundred brackets that are opened and not closed are deeply nested as well as incomplete,
  // and must come back as an error.
  auto deep = read_vault_client_token(std::string(200, '['));
  EXPECT_FALSE(deep);
}

TEST(SecretSourcePrefixes, PathsAreAdmittedAtSegmentBoundariesOfTheOwnersEntries) {
  // An entry without a closing slash, such as "apps", admits the path itself and what lies beneath
  // it. One with a slash, such as "shared/", admits just what lies beneath.
  const std::vector<PathPrefix> prefixes = {
      {"apps", "apps"}, {"apps", "shared/"}, {"ops", "ops/db"}, {"web", "/"}};
  struct Case {
    const char* owner;
    const char* path;
    bool admitted;
  };
  // "apps-old/x" begins with "apps" but goes on with "-", not "/", so it is outside.
  // "ops/db/../../apps/x" does begin with "ops/db/" and is refused for its dot segments alone.
  const Case cases[] = {
      {"apps", "apps", true},           {"apps", "apps/x", true},
      {"apps", "apps-old/x", false},    {"apps", "shared/k", true},
      {"apps", "shared", false},        {"apps", "ops/db/pw", false},
      {"ops", "ops/db/pw", true},       {"ops", "ops/dbx", false},
      {"ops", "ops/db/../../apps/x", false}, {"apps", "apps/./x", false},
      {"apps", "apps/..", false},       {"web", "/x", true},
      {"web", "x", false},              {"nobody", "apps/x", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(secret_path_admitted(prefixes, c.owner, c.path), c.admitted)
        << c.owner << " " << c.path;
  // Without entries nothing is admitted; an empty list does not mean "no restriction".
  EXPECT_FALSE(secret_path_admitted({}, "apps", "apps/x"));
}

TEST(SecretSourceUrls, OneSegmentTextsKeepTheirSlashesAndNeverStepUp) {
  // The base ends in a slash, which makes an empty last segment. The expected texts show that it
  // is replaced, with no double slash left behind.
  const boost::urls::url base("https://conjur.example/api/");
  EXPECT_EQ(append_one_segment(base, "host/app-1").buffer(),
            "https://conjur.example/api/host%2Fapp-1");
  EXPECT_EQ(append_one_segment(base, "..").buffer(), "https://conjur.example/api/%2E%2E");
  // The percent sign counts as plain text and becomes %25; it does not start an escape.
  EXPECT_EQ(append_one_segment(base, "a b%").buffer(), "https://conjur.example/api/a%20b%25");
}

TEST(SecretSourceTokens, OnlyAllowedFilesAreReadAndTheirWhiteSpaceIsDropped) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("td-token-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string listed = (dir / "jwt").string();
  std::ofstream(listed) << "  eyJ.token\n";
  const std::string big = (dir / "big").string();
  // One byte over the limit, 65537 in all, is the smallest size that must be refused.
  std::ofstream(big) << std::string(TOKEN_FILE_LIMIT + 1, 'a');
  const std::string missing = (dir / "missing").string();
  // The missing file is listed too, so that its failure comes from opening it and not from the
  // list check.
  const std::vector<std::string> allowed = {listed, big, missing};

  auto read = read_service_account_token(listed, allowed);
  ASSERT_TRUE(read) << read.error().detail.value_or("");
  EXPECT_EQ(read->view(), "eyJ.token");
  // Unicode white space around the token goes too; inside it stays.
  const std::pair<const char*, const char*> unicode_cases[] = {
      {"\u3000eyJ.token\u3000", "eyJ.token"},
      {"\u00a0eyJ.token\n", "eyJ.token"},
      {"eyJ.token\u2028", "eyJ.token"},
      {"eyJ\u3000token", "eyJ\u3000token"},
  };
  for (const auto& [text, token] : unicode_cases) {
    // The stream is a temporary that closes at the end of this statement, so the text is in the
    // file before it is read back.
    std::ofstream(listed, std::ios::trunc) << text;
    auto unicode = read_service_account_token(listed, allowed);
    ASSERT_TRUE(unicode) << unicode.error().detail.value_or("");
    EXPECT_EQ(unicode->view(), token);
  }
  auto detail = [&](std::string_view path) {
    auto r = read_service_account_token(path, allowed);
    return r ? std::string("read") : r.error().detail.value_or("");
  };
  // The refusal names the list, not the file's state, because the path is checked before anything
  // is opened.
  EXPECT_EQ(detail("/etc/passwd"), "service account token /etc/passwd: not a token file the "
                                   "server configuration allows");
  EXPECT_EQ(detail(missing), "service account token " + missing + ": No such file or directory");
  EXPECT_EQ(detail(big), "service account token " + big + ": longer than 65536 bytes");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace td::api::connections
