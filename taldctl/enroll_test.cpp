// Admitting agents with taldctl against the real `taldrin serve`:
// enrollment tokens made, listed and revoked; Telegraf's environment file,
// kept by --reuse while the server accepts its token and replaced once it
// does not; Vector's files under a root, which a repeated run keeps; a
// trust anchor added and removed.

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/json.hpp>

#include <algorithm>
#include <regex>

#include "testing/taldctl_program.hpp"
#include "testing/test_pki.hpp"

namespace td::taldctl {
namespace {

using namespace td::testing;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

class EnrollRoad : public ClientProgramTest {
 protected:
  // An enrollment token made with taldctl, as an administrator would;
  // the token is all its output holds.
  std::string enrollment_token(std::string_view name, std::string_view kind) {
    auto made =
        taldctl({"enrollment-token", "create", std::string(name), "--kind", std::string(kind)});
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_THAT(made.out, MatchesRegex("tdn_[^\n]+\n"));
    EXPECT_THAT(made.err, HasSubstr("): shown once\n\nread -rsp 'Enrollment token: '"));
    return made.out.substr(0, made.out.size() - 1);
  }

  static gid_t group_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_gid;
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

  const std::string telegraf = enrollment_token("web", "telegraf");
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
  const std::string vector = enrollment_token("edge", "vector");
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
                "\nnext: systemctl daemon-reload && systemctl enable vector && systemctl "
                "restart vector\n"));
  EXPECT_THAT(slurp(bootstrap), HasSubstr("Authorization = \"Bearer "));
  EXPECT_EQ(slurp(root / "etc/default/vector"),
            "OTHER=1\nVECTOR_CONFIG=/etc/vector/taldrin.toml\n");

  // The bootstrap holds the agent's credential, which the server still
  // accepts: a repeated run keeps it.
  auto reused = taldctl({"agent", "enroll", "vector", "--token", vector, "--agent-url", agent_url_,
                         "--hostname", "edge-1", "--reuse", "--out", bootstrap.string()});
  ASSERT_EQ(reused.status, 0) << reused.err;
  EXPECT_EQ(reused.out, "edge-1 is still enrolled; kept " + bootstrap.string() + "\n");

  // Logstash on a host without logstash.yml: refused before the
  // enrollment, so the single-use token still enrolls once the host is put
  // right, and only then is it spent.
  auto once = taldctl({"enrollment-token", "create", "pipes", "--kind", "logstash", "--max-uses",
                       "1"});
  ASSERT_EQ(once.status, 0) << once.err;
  const std::string logstash = once.out.substr(0, once.out.size() - 1);
  const std::vector<std::string> enroll_logstash = {"agent",      "enroll",     "logstash",
                                                    "--token",    logstash,     "--agent-url",
                                                    agent_url_,   "--hostname", "pipes-1",
                                                    "--root",     "ls-root"};
  const fs::path yml = dir_ / "ls-root" / "etc" / "logstash" / "logstash.yml";
  auto not_installed = taldctl(enroll_logstash);
  EXPECT_EQ(not_installed.status, 1);
  EXPECT_EQ(not_installed.err,
            "error: " + yml.string() + ": No such file or directory; is Logstash installed?\n");
  EXPECT_FALSE(fs::exists(dir_ / "ls-root"));
  auto unused = taldctl({"-o", "json", "enrollment-token", "list"});
  ASSERT_EQ(unused.status, 0) << unused.err;
  const auto unused_list = boost::json::parse(unused.out);
  bool listed = false;
  for (const auto& item : unused_list.at("items").as_array()) {
    if (item.at("name") != "pipes") continue;
    listed = true;
    EXPECT_EQ(item.at("uses"), 0) << item;
  }
  EXPECT_TRUE(listed) << unused.out;
  spit(yml, "node.name: pipes-1\n");
  auto installed = taldctl(enroll_logstash);
  ASSERT_EQ(installed.status, 0) << installed.err;
  EXPECT_THAT(installed.out, HasSubstr("enrolled pipes-1 as "));
  EXPECT_THAT(slurp(yml), HasSubstr("node.name: pipes-1\n"));
  auto spent = taldctl(enroll_logstash);
  EXPECT_EQ(spent.status, 1);
  EXPECT_THAT(spent.err, MatchesRegex("error: 401 .*\n"));

  // Without --agent-url the logged-in server is asked, whose management
  // listener serves no agent routes.
  auto management =
      taldctl({"agent", "enroll", "telegraf", "--token", telegraf, "--hostname", "h"});
  EXPECT_EQ(management.status, 1);
  EXPECT_EQ(management.err, "error: 404 endpoint not found (not_found)\n");

  // Revoked, the token enrolls nothing more.
  auto tokens = taldctl({"-o", "json", "enrollment-token", "list"});
  ASSERT_EQ(tokens.status, 0) << tokens.err;
  EXPECT_EQ(boost::json::parse(tokens.out).at("items").as_array().size(), 3u) << tokens.out;
  auto revoked = taldctl({"enrollment-token", "revoke", "web"});
  ASSERT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_THAT(revoked.out, MatchesRegex("revoked enrollment token [0-9a-f-]{36}\n"));
  auto after = taldctl({"agent", "enroll", "telegraf", "--token", telegraf, "--agent-url",
                        agent_url_, "--hostname", "web-3"});
  EXPECT_EQ(after.status, 1);
  EXPECT_THAT(after.err, MatchesRegex("error: 401 .*\n"));

  // A trust anchor for client certificates, added from its PEM and removed.
  TestCa ca("Site CA");
  spit(dir_ / "ca.pem", ca.cert_pem());
  auto anchored = taldctl({"trust-anchor", "create", "site", "--ca-cert", "ca.pem"});
  ASSERT_EQ(anchored.status, 0) << anchored.err;
  EXPECT_THAT(anchored.out, MatchesRegex("created trust anchor site \\([0-9a-f-]{36}\\)\n"));
  auto anchors = taldctl({"trust-anchor", "list"});
  ASSERT_EQ(anchors.status, 0) << anchors.err;
  EXPECT_THAT(anchors.out, HasSubstr(" site "));
  EXPECT_THAT(anchors.out, HasSubstr("Site CA"));
  auto removed = taldctl({"trust-anchor", "delete", "site"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  auto garbage = taldctl({"trust-anchor", "create", "junk", "--ca-cert", "telegraf.env"});
  EXPECT_EQ(garbage.status, 3) << garbage.err;

  server_->signal(SIGTERM);
  EXPECT_EQ(server_->wait(), 0) << server_->output();
}

// Each kind's install snippet points at the agent listener the server names
// and runs that kind's own enrollment: the taldctl lines run here as they
// stand (under a root of the test's own), the others are asked of the URL
// they name.
TEST_F(EnrollRoad, EverySnippetEnrollsAtTheAgentListener) {
  ASSERT_NO_FATAL_FAILURE(serve_with_admin_token());
  ASSERT_EQ(taldctl({"login", "--server", server_url_}, token_ + "\n").status, 0);
  struct Case {
    std::string kind;
    std::string mode;
    std::string program;  // what the snippet runs
    std::string probe;    // for a snippet that runs no taldctl: the route asked
  };
  const std::vector<Case> cases = {
      {"telegraf", "", "taldctl agent enroll telegraf", ""},
      {"vector", "", "taldctl agent enroll vector", ""},
      {"alloy", "", "taldctl agent enroll alloy", ""},
      {"logstash", "", "taldctl agent enroll logstash", ""},
      {"elastic-agent", "", "./elastic-agent install", "/api/fleet/agents/enroll"},
      {"taldrin-agent", "", "taldrin-agent run", "/agent/v1/taldrin-agent/enroll"},
      {"vector", "connector", "kubectl create secret", "/agent/v1/connector/enroll"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.mode);
    const std::string name = fmt::format("k{}", ++n);
    std::vector<std::string> create = {"-o", "json", "enrollment-token", "create", name, "--kind",
                                       c.kind};
    if (!c.mode.empty()) create.insert(create.end(), {"--mode", c.mode});
    auto made = taldctl(create);
    ASSERT_EQ(made.status, 0) << made.err;
    const auto answer = boost::json::parse(made.out);
    const std::string token(answer.at("token").as_string());
    const std::string snippet(answer.at("install").as_string());
    EXPECT_THAT(snippet, HasSubstr(c.program));
    // Every address in it is the agent listener's.
    std::smatch url;
    std::string rest = snippet;
    int urls = 0;
    while (std::regex_search(rest, url, std::regex("https?://[^ /\"\n]+"))) {
      EXPECT_EQ(url.str(), agent_url_) << snippet;
      rest = url.suffix();
      ++urls;
    }
    EXPECT_GE(urls, 1) << snippet;

    if (c.probe.empty()) {
      // The enroll line as it stands, files under a root of this test's.
      std::string line = snippet.substr(snippet.find("taldctl agent enroll"));
      line = line.substr(0, line.find('\n'));
      std::vector<std::string> words;
      for (std::size_t at = 0; at < line.size();) {
        const std::size_t end = std::min(line.find(' ', at), line.size());
        words.push_back(line.substr(at, end - at));
        at = end + 1;
      }
      words.erase(words.begin());  // taldctl
      if (auto out = std::find(words.begin(), words.end(), "--out"); out != words.end())
        *(out + 1) = (dir_ / (name + ".env")).string();
      else
        words.insert(words.end(), {"--root", (dir_ / name).string()});
      // A machine that has Logstash has its settings file.
      if (c.kind == "logstash") spit(dir_ / name / "etc/logstash/logstash.yml", "");
      words.insert(words.end(), {"--hostname", "host-" + name});
      auto enrolled = taldctl(words, "", {"TALDRIN_ENROLLMENT_TOKEN=" + token});
      EXPECT_EQ(enrolled.status, 0) << line << "\n" << enrolled.err;
      EXPECT_THAT(enrolled.out, HasSubstr("enrolled host-" + name + " as ")) << line;
    } else {
      // The route there, not "endpoint not found".
      auto asked = http_fetch(agent_url_ + c.probe,
                              {.method = "POST",
                               .headers = {"Authorization: Bearer " + token,
                                           "Content-Type: application/json"},
                               .body = "{}"});
      EXPECT_NE(asked.status, 404) << asked.body;
      EXPECT_THAT(asked.body, ::testing::Not(HasSubstr("endpoint not found")));
    }
  }

  server_->signal(SIGTERM);
  EXPECT_EQ(server_->wait(), 0) << server_->output();
}

// Whatever umask the client runs under, the files it writes get their own
// modes; the agent's group comes from the root's group file; the launchd
// property list is well-formed XML.
TEST_F(EnrollRoad, FilesGetTheirModesWhateverTheUmask) {
  ASSERT_NO_FATAL_FAILURE(serve_with_admin_token());
  ASSERT_EQ(taldctl({"login", "--server", server_url_}, token_ + "\n").status, 0);
  // The group the root's file names, which this system need not have: any
  // one for a superuser, else one this process is in (its own at least).
  gid_t group = ::getgid();
  if (::geteuid() == 0) {
    group = 4242;
  } else {
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
    if (!groups.empty() && ::getgroups(static_cast<int>(groups.size()), groups.data()) > 0)
      for (const gid_t g : groups)
        if (g != ::getgid()) group = g;
  }

  const std::string vector = enrollment_token("edge", "vector");
  const std::string telegraf = enrollment_token("mac", "telegraf");
  for (const mode_t umask : {mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE(umask);
    const fs::path root = dir_ / fmt::format("root-{:o}", umask);
    spit(root / "etc" / "group",
         fmt::format("vector:x:nonsense:\nvector:x:{}:edge\nalloy:x:1:\n", group));
    const mode_t before = ::umask(umask);
    auto enrolled =
        taldctl({"agent", "enroll", "vector", "--token", vector, "--agent-url", agent_url_,
                 "--hostname", fmt::format("edge-{:o}", umask), "--root", root.string()});
    auto plist = taldctl({"agent", "enroll", "telegraf", "--token", telegraf, "--agent-url",
                          agent_url_, "--hostname", fmt::format("mac-{:o}", umask), "--out",
                          (root / "telegraf.plist").string(), "--telegraf-bin",
                          "/opt/t&l <e>/telegraf"});
    ::umask(before);
    ASSERT_EQ(enrolled.status, 0) << enrolled.err;
    EXPECT_THAT(enrolled.out, MatchesRegex(fmt::format("enrolled edge-{:o} as [^;]+; wrote .*\n"
                                                       "next: .*\n",
                                                       umask)));
    const fs::path bootstrap = root / "etc/vector/taldrin.toml";
    EXPECT_EQ(mode_of(bootstrap), 0640u);
    EXPECT_EQ(group_of(bootstrap), group);
    EXPECT_FALSE(fs::exists(root / "etc/vector/taldrin.toml.tmp"));

    ASSERT_EQ(plist.status, 0) << plist.err;
    const fs::path written = root / "telegraf.plist";
    EXPECT_EQ(mode_of(written), 0600u);
    EXPECT_THAT(slurp(written), HasSubstr("<key>TELEGRAF_CONTROLLER_TOKEN</key>"));
    EXPECT_THAT(slurp(written), HasSubstr("<string>/opt/t&amp;l &lt;e&gt;/telegraf</string>"));
    // xmllint names what is wrong with a file that is not well-formed.
    const std::string lint =
        "xmllint --nonet --noout '" + written.string() + "' > '" + (dir_ / "lint.txt").string() + "' 2>&1";
    EXPECT_EQ(std::system(lint.c_str()), 0) << slurp(dir_ / "lint.txt");
  }

  server_->signal(SIGTERM);
  EXPECT_EQ(server_->wait(), 0) << server_->output();
}

}  // namespace
}  // namespace td::taldctl
