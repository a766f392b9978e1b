// The Git connection's push against a repository served over smart HTTP:
// how the connection's ca_pem is taken.

#include "td-api/connections/git.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "td-git/smart_http.hpp"
#include "testing/fake_http.hpp"
#include "testing/files.hpp"
#include "testing/git_http_backend.hpp"
#include "testing/test_pki.hpp"

namespace td::api::connections {
namespace {

constexpr std::string_view TOKEN = "tok-1";

// The outcome as one text: "nothing", "pushed" or the failure's message.
std::string outcome_text(const PushOutcome& outcome) {
  if (std::holds_alternative<NothingPushed>(outcome)) return "nothing";
  if (std::holds_alternative<Pushed>(outcome)) return "pushed";
  return std::get<PushFailed>(outcome).message;
}

PushOutcome push_nothing(const std::string& url, std::optional<std::string> ca_pem) {
  GitConfig config;
  config.url = url;
  config.ca_pem = std::move(ca_pem);
  return push_commits({}, config, core::WipedText(std::string(TOKEN)), "refs/heads/main",
                      std::nullopt, {}, std::nullopt);
}

// A ca_pem with no certificate section in it adds no trusted root and is no
// error: the push goes on with the usual roots. One whose certificate does
// not read is refused; one with a certificate among other sections trusts
// that certificate.
TEST(GitPush, ACaPemWithoutACertificateAddsNoRoot) {
  td::testing::TempDir dir("td-git-push-");
  td::testing::TestCa other("another CA");
  const std::string key_only = other.issue("leaf").key;
  const std::vector<std::string> no_certificate = {"The repository's CA goes here.\n", key_only};

  // A repository over plain HTTP: an empty one, as it advertises itself.
  td::testing::FakeHttpServer plain({}, [](const td::testing::SeenRequest&) {
    return td::testing::Answer{
        200,
        git::pkt_line("# service=git-receive-pack\n") + "0000" +
            git::pkt_line(std::string(40, '0') + " capabilities^{}" + std::string(1, '\0') +
                          "report-status side-band-64k\n") +
            "0000",
        {{"Content-Type", "application/x-git-receive-pack-advertisement"}}};
  });
  for (const auto& pem : no_certificate) {
    SCOPED_TRACE(pem);
    EXPECT_EQ(outcome_text(push_nothing(plain.url("/repo.git"), pem)), "nothing");
  }
  EXPECT_EQ(plain.requests().size(), no_certificate.size());

  // Over HTTPS with a certificate of a CA no root vouches for: the server's
  // certificate is not trusted, so nothing reaches the repository.
  td::testing::GitHttpBackend repo(dir.path(), "git", std::string(TOKEN));
  for (const auto& pem : no_certificate) {
    SCOPED_TRACE(pem);
    const std::string failed = outcome_text(push_nothing(repo.url(), pem));
    EXPECT_NE(failed, "nothing");
    EXPECT_FALSE(failed.starts_with("ca_pem")) << failed;
  }
  EXPECT_TRUE(repo.requests().empty());

  EXPECT_EQ(outcome_text(push_nothing(repo.url(), key_only + repo.ca_pem())), "nothing");
  EXPECT_EQ(repo.requests().size(), 1u);
  const std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  EXPECT_TRUE(outcome_text(push_nothing(repo.url(), broken)).starts_with("ca_pem: "));
}

}  // namespace
}  // namespace td::api::connections
