// Administration with taldctl against the real `taldrin serve`: a secret
// value typed at a terminal prompt (run on a pseudo-terminal) stays off
// the screen, and the terminal gets its echo back also when Ctrl-C ends
// the prompt; the audit of that secret and an audit sink; the assistant's
// providers replaced from a file; the platform's tenants changed, its
// audit read and catalog bundles imported.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json.hpp>

#include <cerrno>
#include <chrono>

#include "td-core/hash.hpp"
#include "testing/bundle_builder.hpp"
#include "testing/exec_args.hpp"
#include "testing/spec_revision.hpp"
#include "testing/taldctl_program.hpp"
#include "testing/wasm_modules.hpp"

namespace td::taldctl {
namespace {

using namespace td::testing;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// The client on a pseudo-terminal: what it writes to the terminal is read
// from the master side, which also shows the terminal's settings.
class TerminalRun {
 public:
  TerminalRun(const fs::path& home, const fs::path& cwd, std::vector<std::string> args) {
    args.insert(args.begin(), TALDCTL_BINARY);
    std::vector<std::string> env = {"HOME=" + home.string(),
                                    "TALDCTL_CONFIG=" + (home / "cli" / "config.toml").string(),
                                    "PATH=/usr/bin:/bin", "TERM=dumb"};
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      std::vector<char*> argv = td::testing::exec_args(args);
      std::vector<char*> envp = td::testing::exec_args(env);
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      ::execve(TALDCTL_BINARY, argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~TerminalRun() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  TerminalRun(const TerminalRun&) = delete;
  TerminalRun& operator=(const TerminalRun&) = delete;

  bool started() const { return pid_ > 0 && master_ >= 0; }

  // Reads until `text` has been shown (true) or the client closed the
  // terminal (false).
  bool read_until(std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (shown_.find(text) == std::string::npos) {
      if (!read_some(deadline)) return false;
    }
    return true;
  }

  // Everything until the client closes the terminal, then its wait status.
  int finish() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (read_some(deadline)) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    return status;
  }

  void type(std::string_view keys) {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  bool echoes() const {
    termios now{};
    EXPECT_EQ(::tcgetattr(master_, &now), 0);
    return (now.c_lflag & ECHO) != 0;
  }

  const std::string& shown() const { return shown_; }

 private:
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) return true;
    // EIO: no process holds the terminal any more.
    if (n <= 0) return false;
    shown_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  bool waited_ = false;
  std::string shown_;
};

class AdministrationRoad : public ClientProgramTest {
 protected:
  boost::json::value json_of(std::vector<std::string> args) {
    args.insert(args.begin(), {"-o", "json"});
    auto run = taldctl(std::move(args));
    EXPECT_EQ(run.status, 0) << run.err;
    return run.status == 0 ? boost::json::parse(run.out) : boost::json::value();
  }

  // The Secret `name` merged into the spec, and the secret-admin role for
  // the administrator, through the administrator's own team.
  void add_secret(std::string_view name) {
    ASSERT_EQ(taldctl({"team", "create", "ops"}).status, 0);
    const auto users = json_of({"user", "list"});
    const std::string admin(users.at("items").at(0).at("subject").as_string());
    ASSERT_EQ(taldctl({"team", "member", "add", "ops", admin}).status, 0);
    auto bound = taldctl({"role-binding", "create", "--team", "ops", "--role", "secret-admin",
                          "--tenant", "--expires", "2099-01-01T00:00:00Z"});
    ASSERT_EQ(bound.status, 0) << bound.err;
    const fs::path work = dir_ / "work";
    ASSERT_EQ(taldctl({"spec", "pull", "work"}).status, 0);
    spit(work / "secrets" / (std::string(name) + ".toml"), secret_toml(name));
    auto submitted = taldctl_in(work, {"changeset", "submit", "-m", "A secret"});
    ASSERT_EQ(submitted.status, 0) << submitted.out << submitted.err;
    auto merged = taldctl_in(work, {"changeset", "merge"});
    ASSERT_EQ(merged.status, 0) << merged.out << merged.err;
  }

  // A token of the administrator that acts on the platform.
  std::string platform_token() {
    const std::string text = "tdk_platformroadtokenforplatformwork";
    auto pool = pool_on(*db_);
    auto tx = td::store::begin_platform_tx(pool);
    EXPECT_TRUE(tx);
    if (!tx) return "";
    const auto digest = core::sha256(text);
    EXPECT_TRUE(tx->execute(
        "INSERT INTO api_token (id, tenant_id, name, token_prefix, token_hash, user_id) SELECT "
        "gen_random_uuid(), NULL, 'platform', 'tdk_plat', $1, id FROM app_user WHERE subject = "
        "'root'",
        td::store::Bytes(digest.begin(), digest.end())));
    EXPECT_TRUE(tx->commit());
    return text;
  }
};

TEST_F(AdministrationRoad, ASecretTypedAtThePromptIsNeverShown) {
  ASSERT_NO_FATAL_FAILURE(serve_with_admin_token());
  ASSERT_EQ(taldctl({"login", "--server", server_url_}, token_ + "\n").status, 0);
  ASSERT_NO_FATAL_FAILURE(add_secret("db"));

  {
    TerminalRun run(dir_, dir_, {"secret", "set", "db", "-m", "typed"});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.read_until("value of db (end with Ctrl-D):\r\n")) << run.shown();
    // Echo is off before the prompt shows.
    EXPECT_FALSE(run.echoes());
    run.type("hunter2-typed\n");
    run.type("\x04");
    const int status = run.finish();
    ASSERT_TRUE(WIFEXITED(status)) << run.shown();
    EXPECT_EQ(WEXITSTATUS(status), 0) << run.shown();
    EXPECT_THAT(run.shown(), Not(HasSubstr("hunter2")));
    EXPECT_THAT(run.shown(), HasSubstr("db: version 1 written\r\n"));
    EXPECT_TRUE(run.echoes());
  }
  {
    // Ctrl-C at the prompt ends the client; the terminal echoes again and
    // nothing was written.
    TerminalRun run(dir_, dir_, {"secret", "set", "db"});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.read_until("value of db (end with Ctrl-D):\r\n")) << run.shown();
    EXPECT_FALSE(run.echoes());
    run.type("half");
    run.type("\x03");
    const int status = run.finish();
    ASSERT_TRUE(WIFSIGNALED(status)) << run.shown();
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    EXPECT_TRUE(run.echoes());
    EXPECT_THAT(run.shown(), Not(HasSubstr("half")));
  }
  // Piped in, the value is read without a prompt.
  auto piped = taldctl({"secret", "set", "db"}, "from-a-pipe\n");
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, "db: version 2 written\n");
  EXPECT_EQ(piped.err, "");

  // The secret's audit: its versions, by the object's kind and name.
  auto events = taldctl({"audit", "events", "--object", "secret/db"});
  ASSERT_EQ(events.status, 0) << events.err;
  EXPECT_THAT(events.out, MatchesRegex("SEQ +TIME +ACTOR +ACTION +OBJECT +ID +DETAILS\n"
                                       "(.* secret\\.write +secret +db .*\n){2}"));
  EXPECT_THAT(events.out, Not(HasSubstr("team.")));
  // The ACTOR column shows the id that --actor filters on.
  const auto listed = json_of({"audit", "events", "--object", "secret/db"});
  ASSERT_EQ(listed.at("items").as_array().size(), 2u);
  const std::string actor(listed.at("items").at(0).at("actor_id").as_string());
  EXPECT_THAT(events.out, MatchesRegex("SEQ +TIME +ACTOR +ACTION +OBJECT +ID +DETAILS\n"
                                       "([0-9]+ +[^ ]+ +" + actor + " +secret\\.write .*\n){2}"));
  auto by_actor = taldctl({"audit", "events", "--actor", actor, "--action", "secret.write"});
  ASSERT_EQ(by_actor.status, 0) << by_actor.err;
  EXPECT_THAT(by_actor.out, MatchesRegex("SEQ +TIME +ACTOR +ACTION +OBJECT +ID +DETAILS\n"
                                         "([0-9]+ +[^ ]+ +" + actor + " +secret\\.write .*\n){2}"));
  auto by_stranger =
      taldctl({"audit", "events", "--actor", "0190c0de-0000-7000-8000-0000000000a1"});
  ASSERT_EQ(by_stranger.status, 0) << by_stranger.err;
  EXPECT_THAT(by_stranger.out, MatchesRegex("SEQ +TIME +ACTOR +ACTION +OBJECT +ID +DETAILS\n"));

  server_->signal(SIGTERM);
  EXPECT_EQ(server_->wait(), 0) << server_->output();
}

TEST_F(AdministrationRoad, AssistantProvidersAndAuditSinks) {
  // The providers' addresses are on loopback, which this server may reach.
  ASSERT_NO_FATAL_FAILURE(serve_with_admin_token(
      "[egress]\ndeny = [\"192.0.2.0/24\"]\nown_networks = false\n"));
  ASSERT_EQ(taldctl({"login", "--server", server_url_}, token_ + "\n").status, 0);

  auto none = taldctl({"assistant", "providers", "get"});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "NAME  KIND  BASE URL  API KEY  ENABLED  MODELS\n");
  // A bare array is the list.
  spit(dir_ / "providers.json",
       R"([{"name":"local","kind":"openai-compatible","base_url":"http://127.0.0.1:9/v1/",)"
       R"("api_key":"sk-never-shown","models":[{"id":"small","thinking":"low"}]}])");
  auto set = taldctl({"assistant", "providers", "set", "providers.json"});
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "set 1 provider(s)\n");
  auto got = taldctl({"assistant", "providers", "get"});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_THAT(got.out, MatchesRegex("NAME +KIND +BASE URL +API KEY +ENABLED +MODELS\n"
                                    "local +openai-compatible +http://127.0.0.1:9/v1/ +yes .*\n"));
  EXPECT_THAT(got.out, Not(HasSubstr("sk-")));
  // The server judges the list; a refusal changes nothing.
  spit(dir_ / "bad.json",
       R"({"items":[{"name":"x","kind":"anthropic","base_url":"http://192.0.2.9","models":[]}]})");
  auto refused = taldctl({"assistant", "providers", "set", "bad.json"});
  EXPECT_EQ(refused.status, 3) << refused.err;
  EXPECT_THAT(refused.err, HasSubstr("(assistant.egress)"));
  EXPECT_EQ(json_of({"assistant", "providers", "get"}).at("items").as_array().size(), 1u);

  spit(dir_ / "sink.json", R"({"kind":"syslog","config":{"address":"198.51.100.7:514"}})");
  auto sink = taldctl({"audit", "sink", "create", "sink.json"});
  ASSERT_EQ(sink.status, 0) << sink.err;
  EXPECT_THAT(sink.out, MatchesRegex("created audit sink [0-9a-f-]{36}\n"));
  auto sinks = taldctl({"audit", "sink", "list"});
  ASSERT_EQ(sinks.status, 0) << sinks.err;
  EXPECT_THAT(sinks.out, HasSubstr("\n" + sink.out.substr(19, 36) + "  syslog  "));

  server_->signal(SIGTERM);
  EXPECT_EQ(server_->wait(), 0) << server_->output();
}

TEST_F(AdministrationRoad, PlatformTenantsAuditAndCatalogBundles) {
  TestSigningKey key;
  spit(dir_ / "bundle.pem", key.public_pem());
  ASSERT_NO_FATAL_FAILURE(serve_with_admin_token(fmt::format(
      "[catalog]\nofficial_key = false\ntrusted_keys = [\"{}\"]\n[blobs]\ndir = \"{}\"\n",
      (dir_ / "bundle.pem").string(), (dir_ / "blobs").string())));
  ASSERT_EQ(
      taldctl({"login", "--server", server_url_, "--name", "platform"}, platform_token() + "\n")
          .status,
      0);

  spit(dir_ / "patch.json", R"({"display_name":"Acme Corporation"})");
  auto updated = taldctl({"platform", "tenant", "update", "acme", "patch.json"});
  ASSERT_EQ(updated.status, 0) << updated.err;
  EXPECT_EQ(updated.out, "updated tenant acme\n");
  auto shown = taldctl({"platform", "tenant", "show", "acme"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_THAT(shown.out, MatchesRegex("(.|\n)*\ndisplay_name: +Acme Corporation\n(.|\n)*"));
  auto unknown = taldctl({"platform", "tenant", "update", "acme", "missing.json"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_THAT(unknown.err, MatchesRegex("error: .*missing.json: .*\n"));

  auto audit = taldctl({"platform", "audit", "--tenant", "acme"});
  ASSERT_EQ(audit.status, 0) << audit.err;
  EXPECT_THAT(audit.out, MatchesRegex("SEQ +TIME +ACTOR +ACTION +OBJECT +ID +DETAILS\n(.|\n)*"
                                      " tenant\\.update (.|\n)*"));

  // A signed bundle is imported, the operation followed to its end.
  const std::string manifest = fmt::format(
      R"({{"format":1,"kind":"vector","version":"0.40.0","catalog_revision":1,"builder":"test",)"
      R"("files":{},"plugins":[],)"
      R"("wasm_modules":[{{"name":"vrl","path":"wasm/vrl.wasm","abi":1,"parsers":[]}}],)"
      R"("validators":[]}})",
      manifest_files_json({{"wasm/vrl.wasm", wrapping_module("{}", "")}}));
  spit(dir_ / "vector.tar.zst",
       build_bundle(manifest, key.signature_file(manifest),
                    {{"wasm/vrl.wasm", wrapping_module("{}", "")}}));
  auto imported = taldctl({"platform", "catalog", "import", "vector.tar.zst"});
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.out, "imported " + (dir_ / "vector.tar.zst").string() + "\n");
  // The same bundle again: the same line, and in JSON the operation's own
  // outcome.
  auto again = taldctl({"platform", "catalog", "import", "vector.tar.zst"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "imported " + (dir_ / "vector.tar.zst").string() + "\n");
  auto again_json = taldctl({"-o", "json", "platform", "catalog", "import", "vector.tar.zst"});
  ASSERT_EQ(again_json.status, 0) << again_json.err;
  EXPECT_NE(again_json.out.find("vector 0.40.0 is already imported"), std::string::npos)
      << again_json.out;
  // One that no trusted key signed fails, with the server's reason.
  TestSigningKey stranger;
  spit(dir_ / "forged.tar.zst",
       build_bundle(manifest, stranger.signature_file(manifest),
                    {{"wasm/vrl.wasm", wrapping_module("{}", "")}}));
  auto forged = taldctl({"platform", "catalog", "import", "forged.tar.zst"});
  EXPECT_EQ(forged.status, 1);
  EXPECT_EQ(forged.out, "");
  EXPECT_THAT(forged.err, MatchesRegex("(.|\n)*error: import failed: [^\n]+\n"));

  server_->signal(SIGTERM);
  EXPECT_EQ(server_->wait(), 0) << server_->output();
}

}  // namespace
}  // namespace td::taldctl
