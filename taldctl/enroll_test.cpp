// Enrolling the machine's agents with taldctl against the real agent
// listener of `taldrin serve`: Telegraf's environment file, kept by
// --reuse while the server accepts its token and replaced once it does
// not, and Vector's files under a root, which a repeated run keeps.

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "td-api/agent/credentials.hpp"
#include "td-core/uuid.hpp"
#include "testing/store_pool.hpp"
#include "testing/taldctl_program.hpp"

namespace td::taldctl {
namespace {

using namespace td::testing;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

class EnrollRoad : public ClientProgramTest {
 protected:
  // An enrollment token of tenant acme for agents of `kind`; its text.
  std::string enrollment_token(std::string_view kind) {
    const std::string text = api::agent::generate_enrollment_token();
    auto pool = open_store_pool(*db_);
    auto made = store::transact(pool, store::TxScope::platform(), [&](store::Tx& tx) {
      return tx.execute(
          "INSERT INTO enrollment_token (id, tenant_id, name, agent_kind, token_prefix, "
          "token_hash) SELECT $1, id, $2, $3::agent_kind, 'tdn_', $4 FROM tenant WHERE slug = "
          "'acme'",
          core::Uuid::v7(), std::string(kind) + "-token", std::string(kind),
          api::agent::credential_digest(text));
    });
    EXPECT_TRUE(made) << made.error().message;
    return text;
  }

  static unsigned mode_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
  }
};

TEST_F(EnrollRoad, WritesWhatTheAgentNeedsAndKeepsItWhileItsTokenWorks) {
  ASSERT_NO_FATAL_FAILURE(serve_with_admin_token());
  ASSERT_EQ(taldctl({"login", "--server", server_url_}, token_ + "\n").status, 0);

  const std::string telegraf = enrollment_token("telegraf");
  const std::vector<std::string> enroll_telegraf = {
      "agent",    "enroll",     "telegraf", "--token", telegraf,       "--agent-url",
      agent_url_, "--hostname", "web-1",    "--out",   "telegraf.env", "--reuse"};
  const fs::path env = dir_ / "telegraf.env";
  auto enrolled = taldctl(enroll_telegraf);
  ASSERT_EQ(enrolled.status, 0) << enrolled.err;
  EXPECT_THAT(enrolled.out, MatchesRegex("enrolled web-1 as [^;]+; wrote " + env.string() + "\n"));
  const std::string written = slurp(env);
  EXPECT_THAT(written, MatchesRegex("(.|\n)*TELEGRAF_CONTROLLER_TOKEN=[^\n]+\n(.|\n)*"));
  EXPECT_EQ(mode_of(env), 0640u);

  auto kept = taldctl(enroll_telegraf);
  ASSERT_EQ(kept.status, 0) << kept.err;
  EXPECT_EQ(kept.out, "web-1 is still enrolled; kept " + env.string() + "\n");
  EXPECT_EQ(slurp(env), written);

  // A token the server no longer knows: enrolled again, the file replaced.
  spit(env, "TELEGRAF_CONTROLLER_TOKEN=tdt_forgotten\n");
  auto again = taldctl(enroll_telegraf);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr("enrolled web-1 as "));
  EXPECT_THAT(slurp(env), ::testing::Not(HasSubstr("tdt_forgotten")));

  auto refused = taldctl({"agent", "enroll", "telegraf", "--token", "tdn_nothing", "--agent-url",
                          agent_url_, "--hostname", "web-2"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, MatchesRegex("error: 401 .*\n"));
  EXPECT_EQ(refused.out, "");

  // Vector: the bootstrap, its environment file and a drop-in under a root.
  const std::string vector = enrollment_token("vector");
  const fs::path root = dir_ / "root";
  spit(root / "etc" / "default" / "vector", "OTHER=1\nVECTOR_CONFIG=/etc/vector/vector.yaml\n");
  auto bootstrapped = taldctl({"agent", "enroll", "vector", "--token", vector, "--agent-url",
                               agent_url_, "--hostname", "edge-1", "--root", "root"});
  ASSERT_EQ(bootstrapped.status, 0) << bootstrapped.err;
  const fs::path bootstrap = root / "etc" / "vector" / "taldrin.toml";
  EXPECT_THAT(
      bootstrapped.out,
      HasSubstr("; wrote " + bootstrap.string() + ", " + (root / "etc/default/vector").string() +
                ", " + (root / "etc/systemd/system/vector.service.d/taldrin.conf").string() +
                "\nnext: systemctl daemon-reload && systemctl enable --now vector\n"));
  EXPECT_THAT(slurp(bootstrap), HasSubstr("Authorization = \"Bearer "));
  EXPECT_EQ(slurp(root / "etc/default/vector"),
            "OTHER=1\nVECTOR_CONFIG=/etc/vector/taldrin.toml\n");

  // The bootstrap holds the agent's credential, which the server still
  // accepts: a repeated run keeps it.
  auto reused = taldctl({"agent", "enroll", "vector", "--token", vector, "--agent-url", agent_url_,
                         "--hostname", "edge-1", "--reuse", "--out", bootstrap.string()});
  ASSERT_EQ(reused.status, 0) << reused.err;
  EXPECT_EQ(reused.out, "edge-1 is still enrolled; kept " + bootstrap.string() + "\n");

  // Without --agent-url the logged-in server is asked, whose management
  // listener serves no agent routes.
  auto management =
      taldctl({"agent", "enroll", "telegraf", "--token", telegraf, "--hostname", "h"});
  EXPECT_EQ(management.status, 1);
  EXPECT_EQ(management.err, "error: 404 endpoint not found (not_found)\n");

  server_->signal(SIGTERM);
  EXPECT_EQ(server_->wait(), 0) << server_->output();
}

}  // namespace
}  // namespace td::taldctl
