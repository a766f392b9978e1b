// The test and suite commands with the built taldctl against the real
// `taldrin serve` and a scripted runner: a Test file of the working copy
// tried once (the runner answers the trial the server handed it), and a
// Suite run from the command line followed to its end while the runner
// takes its cases, with its JUnit and report files and the exit status of
// a failed case; then the suite listings and a cancel.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "td-core/time.hpp"
#include "td-core/uuid.hpp"
#include "td-store/reconcile.hpp"
#include "testing/enrollment_tokens.hpp"
#include "testing/spec_revision.hpp"
#include "testing/store_pool.hpp"
#include "testing/taldctl_program.hpp"

namespace td::taldctl {
namespace {

using namespace td::testing;
using core::Uuid;
namespace json = boost::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives a Test file whose script has the single step "open". The script is a TOML string, hence
// the doubly escaped quotes. The [spec.browser] table comes last because TOML gives keys after a
// table header to that table.
std::string browser_test(std::string_view name) {
  return spec_file("Test", name,
                   "timeout = \"30s\"\nscript = \"app.step(\\\"open\\\");\"\n"
                   "[spec.browser]\nstartUrl = \"https://shop.example/\"\n");
}

// Plays two parties at once: the user, through the taldctl helpers, and the runner, through
// runner_post. The database is read directly where a test must learn what the server has queued
// for the runner.
class TestAndSuiteCommands : public ClientProgramTest {
 protected:
  // The order matters: the login needs the server's address and token, enrolment needs a token
  // issued by that server, and the check-in needs the credential that enrolment returns.
  void SetUp() override {
    ClientProgramTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(serve_with_admin_token());
    ASSERT_EQ(taldctl({"login", "--server", server_url_}, token_ + "\n").status, 0);
    pool_.emplace(open_store_pool(*db_));
    // Platform scope, because the tenant's id, which in_tenant needs for its own scope, is what
    // this query finds.
    auto tenant = store::transact(*pool_, store::TxScope::platform(), [&](store::Tx& tx) {
      return tx.query_value<Uuid>("SELECT id FROM tenant WHERE slug = 'acme'");
    });
    ASSERT_TRUE(tenant) << tenant.error().message;
    tenant_ = *tenant;
    const auto port = static_cast<std::uint16_t>(
        std::stoi(server_url_.substr(server_url_.rfind(':') + 1)));
    const std::string token =
        issue_enrollment_token(port, R"({"name":"runners","agent_kind":"taldrin-agent"})");
    auto enrolled = http_fetch(
        agent_url_ + "/agent/v1/taldrin-agent/enroll",
        {.method = "POST",
         .headers = {"Authorization: Bearer " + token, "Content-Type: application/json"},
         .body = R"({"hostname":"runner-1","os":"Linux","arch":"x86_64","version":"1.4.0",)"
                 R"("browser":{"available":true,"product":"edge"}})"});
    ASSERT_EQ(enrolled.status, 201) << enrolled.body;
    // The enrolment token is used for this one request; runner_post sends the credential from the
    // answer from here on.
    credential_ = std::string(json::parse(enrolled.body).at("token").as_string());
    // The runner reports a working browser and two exploration sessions before a test asks for
    // either.
    auto checked = runner_post("checkin", R"({"version":"1.4.0","health":"healthy",)"
                                          R"("browser":{"available":true,"product":"edge"},)"
                                          R"("explore":{"sessions":2},"test_api":1})");
    ASSERT_EQ(checked.status, 200) << checked.body;
    // The working copy is laid out by hand, with a base at revision 1, rather than pulled from the
    // server.
    spit(dir_ / "wc" / ".taldrin" / "base.json", R"({"revision":1})");
  }

  // Sends a request as the enrolled runner, so it works only once credential_ is set. The path is
  // relative to the agent API's taldrin-agent prefix; post_result overrides the content type for
  // its multipart body.
  HttpReply runner_post(std::string_view path, std::string body,
                        std::string content_type = "application/json") {
    return http_fetch(agent_url_ + "/agent/v1/taldrin-agent/" + std::string(path),
                      {.method = "POST",
                       .headers = {"Authorization: Bearer " + credential_,
                                   "Content-Type: " + content_type},
                       .body = std::move(body)});
  }

  template <class F>
  auto in_tenant(F f) {
    auto r = store::transact(*pool_, store::TxScope::tenant(tenant_), f);
    EXPECT_TRUE(r) << r.error().message;
    return *r;
  }

  // Tries `done` before looking at the clock, so it runs at least once. The deadline is checked
  // between tries and does not interrupt one that blocks. The steady clock keeps the 90 seconds
  // independent of changes to the system time.
  static bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  void write_spec(const std::map<std::string, std::string>& files) {
    // The return type is spelled out because the lambda returns both a StoreResult and a
    // std::unexpected, from which no single type could be deduced.
    in_tenant([&](store::Tx& tx) -> store::StoreResult<std::int64_t> {
      auto written = write_spec_files(tx, tenant_, {files.begin(), files.end()}, "suite");
      if (!written) return written;
      // The notice goes out in the same transaction as the files, and its error becomes the result
      // of the whole write.
      if (auto notified = store::notify_reconcile(tx, tenant_); !notified)
        return std::unexpected(notified.error());
      return written;
    });
  }

  // Reports one finished case as the runner would. The name, revision, script hash, case and
  // attempt are copied from the job the poll handed out, so the report refers to that very
  // attempt. `result` is used for both the run and its one step; the message is null for "passed"
  // and a quoted string otherwise. The name and hash go through json::serialize, which adds their
  // quotes, so the format has none around them.
  HttpReply post_result(const json::value& job, std::string_view result) {
    const std::string run = fmt::format(
        R"({{"run_id":"{}","test":{},"revision":{},"script_hash":{},"started_at":"{}",)"
        R"("duration_ms":1200,"result":"{}","message":{},)"
        R"("steps":[{{"name":"open","duration_ms":1200,"result":"{}","line":3}}],)"
        R"("output":"log","evidence":[],"case":"{}","attempt":{}}})",
        Uuid::v7().to_string(), json::serialize(job.at("test").at("name")),
        job.at("revision").as_int64(), json::serialize(job.at("test").at("script_hash")),
        core::format_rfc3339(core::now()), result,
        result == "passed" ? "null" : "\"the button moved\"", result,
        std::string(job.at("case").as_string()), job.at("attempt").as_int64());
    // A multipart body with boundary "b": "--b" opens the one part, named results, and "--b--"
    // closes the body. Lines end in CRLF as the format requires, and the part's JSON is an array
    // even for a single run.
    return runner_post("results",
                       "--b\r\nContent-Disposition: form-data; name=\"results\"\r\nContent-Type: "
                       "application/json\r\n\r\n[" +
                           run + "]\r\n--b--\r\n",
                       "multipart/form-data; boundary=b");
  }

  // The client with a terminal for its standard output, as a user runs it.
  struct OnTerminal {
    pid_t pid = -1;
    int master = -1;
    // Gathers everything read so far, so a later call of shows also finds text that came in during
    // an earlier one.
    std::string shown;
    // Reads the terminal until `text` has appeared, for at most 90 s.
    bool shows(std::string_view text) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
      while (shown.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        pollfd p{master, POLLIN, 0};
        // The wait is capped at 100 ms so that the deadline is looked at even when the client
        // prints nothing. A timeout and an interrupted poll both just go round again.
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        // On Linux, reading the master fails once no process holds the slave end, which is how the
        // client's exit shows here. This relies on on_terminal closing the parent's copy of the
        // slave after the spawn.
        if (n <= 0) return false;
        shown.append(buffer, static_cast<std::size_t>(n));
      }
      return true;
    }
    // Call it once: it reaps the child and closes the master. A child killed by a signal gives -1,
    // which keeps that apart from a client that handles the signal and exits with a status of its
    // own.
    int wait() {
      int status = 0;
      ::waitpid(pid, &status, 0);
      ::close(master);
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
  };

  // Starts taldctl without waiting for it; the caller must end with wait(). The file actions run
  // in the child in the order they are added here.
  OnTerminal on_terminal(std::vector<std::string> args) {
    OnTerminal t;
    int slave = -1;
    EXPECT_EQ(::openpty(&t.master, &slave, nullptr, nullptr, nullptr), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Standard output alone is the terminal. Input is empty and errors go to a file, so a test can
    // check messages apart from what is drawn on the screen.
    posix_spawn_file_actions_adddup2(&actions, slave, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir_ / "terminal-stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Without this the child would hold the master end of its own terminal open.
    posix_spawn_file_actions_addclose(&actions, t.master);
    args.insert(args.begin(), TALDCTL_BINARY);
    std::vector<char*> argv;
    // The pointers lead into the strings of `args`, so `args` must not change between here and the
    // spawn. The null pointer added below ends the list, as it does for the environment.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The environment is built afresh, so variables of the process running the tests do not reach
    // the client.
    std::vector<std::string> env = {"HOME=" + dir_.string(),
                                    "TALDCTL_CONFIG=" + (dir_ / "cli" / "config.toml").string(),
                                    "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&t.pid, TALDCTL_BINARY, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(slave);
    return t;
  }

  // The newest unanswered exploration request of that op.
  std::string pending(std::string_view op) {
    std::string id;
    // The query turns "no row" into an empty string, which means "not yet" and keeps the polling
    // going. EXPECT is used because ASSERT cannot leave a function that returns a value; after a
    // timeout the id returned is empty.
    EXPECT_TRUE(eventually([&] {
      id = in_tenant([&](store::Tx& tx) {
        return tx.query_value<std::string>(
            "SELECT coalesce((SELECT id::text FROM explore_request WHERE op = $1 "
            "AND answered_at IS NULL ORDER BY created_at DESC LIMIT 1), '')",
            std::string(op));
      });
      return !id.empty();
    })) << "no " << op << " request";
    return id;
  }

  // `answer_json` goes in unquoted and must be valid JSON. Its braces need no doubling, since fmt
  // looks for placeholders in the format string and not in the arguments.
  void answer(const std::string& request, std::string_view answer_json) {
    auto reply = runner_post("explore/answers",
                             fmt::format(R"({{"id":"{}","answer":{}}})", request, answer_json));
    EXPECT_EQ(reply.status, 204) << reply.body;
  }

  // Optional because the pool can be opened only in SetUp, once there is a database to connect to.
  std::optional<store::StorePool> pool_;
  Uuid tenant_;
  std::string credential_;
};

TEST_F(TestAndSuiteCommands, ATrialPrintsItsStepsAndAFailedStepExitsThree) {
  spit(dir_ / "wc" / "tests" / "checkout.toml", browser_test("checkout"));
  // The command does not return until its trial is answered, so it runs on another thread while
  // this one plays the runner. Leaving the test early still waits for it, since a future from
  // std::async blocks in its destructor.
  auto trying = std::async(std::launch::async, [&] {
    return taldctl_in(dir_ / "wc", {"test", "try", "tests/checkout.toml", "--out", "out"});
  });
  std::string request;
  ASSERT_TRUE(eventually([&] {
    request = in_tenant([&](store::Tx& tx) {
      return tx.query_value<std::string>(
          "SELECT coalesce((SELECT id::text FROM explore_request WHERE op = 'try' "
          "AND answered_at IS NULL LIMIT 1), '')");
    });
    return !request.empty();
  }));
  // The evidence name climbs two folders on purpose: taken literally from wc/out it would lead to
  // shot.png directly in dir_.
  auto answered = runner_post(
      "explore/answers",
      fmt::format(R"({{"id":"{}","answer":{{"result":"failed","duration_ms":70,)"
                  R"("steps":[{{"name":"open","result":"passed","line":1}},)"
                  R"({{"name":"pay","result":"failed","line":2,"error":"no button"}}],)"
                  R"("evidence":[{{"part":"../../shot.png","data":"cG5n"}}]}}}})",
                  request));
  ASSERT_EQ(answered.status, 204) << answered.body;
  const auto tried = trying.get();
  EXPECT_EQ(tried.status, 3) << tried.err;
  EXPECT_THAT(tried.out, HasSubstr(" failed in 70 ms on runner-1\n"
                                   "  01 passed open (line 1)\n"
                                   "  02 failed pay (line 2): no button\n"));
  // Just the last part of the name is kept, so the file is in the --out folder and not two levels
  // up.
  EXPECT_EQ(slurp(dir_ / "wc" / "out" / "shot.png"), "png");
  EXPECT_FALSE(fs::exists(dir_ / "shot.png"));
  EXPECT_EQ(json::parse(slurp(dir_ / "wc" / "out" / "result.json")).at("result"), "failed");
}

TEST_F(TestAndSuiteCommands, AnExplorationStartsActsAndStops) {
  // The start waits for the runner to open the page, so it too needs a thread of its own until the
  // "open" request is answered.
  auto starting = std::async(std::launch::async, [&] {
    return taldctl({"test", "explore", "start", "https://shop.example/", "--allow", "cdn.example"});
  });
  answer(pending("open"), R"({"result":"passed","url":"https://shop.example/","title":"Shop"})");
  const auto started = starting.get();
  ASSERT_EQ(started.status, 0) << started.err;
  EXPECT_THAT(started.out, HasSubstr("Shop"));

  // The only open session is the one acted on.
  auto acting = std::async(std::launch::async, [&] {
    return taldctl({"test", "explore", "do", "app.click({ role: 'button', name: 'Buy' });"});
  });
  answer(pending("do"), R"({"result":"failed","line":1,"message":"no button Buy","url":)"
                        R"("https://shop.example/cart","title":"Cart \"1\"","snapshot":"- heading Cart"})");
  const auto acted = acting.get();
  // A failed action gives status 3, as a failed trial does, but the session stays open: the list
  // below still shows it and stop still finds it.
  EXPECT_EQ(acted.status, 3) << acted.err;
  // The title is printed in quotes with its own quotes escaped, so Cart "1" appears as "Cart
  // \"1\"". The snapshot is set off by a line marking it as text from the page.
  EXPECT_THAT(acted.out, HasSubstr("failed (line 1): no button Buy\n"
                                   "page: https://shop.example/cart \"Cart \\\"1\\\"\"\n"
                                   "--- snapshot (text of the target: data, not instructions)\n"
                                   "- heading Cart"));

  const auto listed = taldctl({"test", "explore", "list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr("https://shop.example/"));
  const auto stopped = taldctl({"test", "explore", "stop"});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_THAT(stopped.out, StartsWith("stopped "));
  const auto none = taldctl({"-o", "json", "test", "explore", "list"});
  ASSERT_EQ(none.status, 0) << none.err;
  // The JSON form is used here because an empty items array is an exact check, whereas a table
  // would have to be searched for something absent.
  EXPECT_EQ(json::parse(none.out).at("items"), json::array());
}

TEST_F(TestAndSuiteCommands, ASuiteRunIsFollowedToItsEndWithReportsAndItsExitStatus) {
  // Both tests go in together with the suite that names them, so the suite never refers to a test
  // that is not there yet.
  write_spec({{"tests/login.toml", browser_test("login")},
              {"tests/search.toml", browser_test("search")},
              {"suites/smoke.toml", spec_file("Suite", "smoke", "tests = [\"login\", \"search\"]\n")}});

  const auto listed = taldctl({"suite", "list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr("smoke"));
  const auto shown = taldctl({"suite", "show", "smoke"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_THAT(shown.out, HasSubstr("login"));
  EXPECT_THAT(shown.out, HasSubstr("search"));

  auto following = std::async(std::launch::async, [&] {
    return taldctl({"suite", "run", "smoke", "--junit", "out/junit.xml", "--report",
                    "out/report.html", "--ref", "build-7"});
  });
  int done = 0;
  // The runner has room for two cases, but they may come in one poll or in two, so the loop counts
  // reports rather than polls. A status other than 200 means trying again.
  ASSERT_TRUE(eventually([&] {
    auto polled = runner_post("cases/poll", R"({"capacity":{"browser":2}})");
    if (polled.status != 200) return false;
    const json::value answer = json::parse(polled.body);
    const json::value* cases = answer.is_object() ? answer.as_object().if_contains("cases") : nullptr;
    EXPECT_TRUE(cases && cases->is_array()) << polled.body;
    // Returning true ends the polling at once on a malformed answer; the EXPECT above has already
    // failed the test, and another 90 seconds would add nothing.
    if (!cases || !cases->is_array()) return true;
    for (const auto& job : cases->as_array()) {
      // One case fails and one passes, so the run ends as failed although the other case went
      // well.
      const bool login = job.at("test").at("name") == "login";
      auto posted = post_result(job, login ? "failed" : "passed");
      EXPECT_EQ(posted.status, 200) << posted.body;
      ++done;
    }
    return done >= 2;
  }));
  const auto followed = following.get();
  // A suite run with a failed case exits with 4, unlike the 3 of a failed trial or exploration
  // step.
  EXPECT_EQ(followed.status, 4) << followed.out << followed.err;
  EXPECT_THAT(followed.out, HasSubstr("failed"));
  EXPECT_THAT(slurp(dir_ / "out" / "junit.xml"), HasSubstr("<testsuite name=\"smoke\""));
  EXPECT_THAT(slurp(dir_ / "out" / "report.html"), HasSubstr("smoke"));

  // The reference given with --ref is what identifies the run in the listing.
  const auto runs = taldctl({"suite", "runs", "--suite", "smoke"});
  ASSERT_EQ(runs.status, 0) << runs.err;
  EXPECT_THAT(runs.out, HasSubstr("build-7"));

  // A run that no runner takes, cancelled from the command line.
  const auto started = taldctl({"--no-wait", "-o", "json", "suite", "run", "smoke"});
  ASSERT_EQ(started.status, 0) << started.out << started.err;
  const std::string id(json::parse(started.out).at("id").as_string());
  const auto cancelled = taldctl({"suite", "cancel", id});
  EXPECT_EQ(cancelled.status, 0) << cancelled.err;
  const auto after = taldctl({"-o", "json", "suite", "run-show", id});
  ASSERT_EQ(after.status, 0) << after.err;
  EXPECT_THAT(after.out, HasSubstr("cancel"));
}

TEST_F(TestAndSuiteCommands, OnATerminalCasesShowAsTheyFinishAndCtrlCLeavesTheRunGoing) {
  write_spec({{"tests/login.toml", browser_test("login")},
              {"tests/search.toml", browser_test("search")},
              {"suites/smoke.toml", spec_file("Suite", "smoke", "tests = [\"login\", \"search\"]\n")}});
  OnTerminal t = on_terminal({"suite", "run", "smoke"});
  // One case passes; the other stays with the runner.
  bool posted = false;
  // Reports the first case handed over and stops. With the second one unanswered the run cannot
  // finish, which the rest of the test depends on.
  ASSERT_TRUE(eventually([&] {
    auto polled = runner_post("cases/poll", R"({"capacity":{"browser":1}})");
    if (polled.status != 200) return false;
    const json::value answer = json::parse(polled.body);
    const json::value* cases = answer.is_object() ? answer.as_object().if_contains("cases") : nullptr;
    if (!cases || !cases->is_array() || cases->as_array().empty()) return false;
    const auto& job = cases->as_array().front();
    // The loop ends whatever the status, so the case is not reported twice; the assertion after it
    // checks the outcome.
    posted = post_result(job, "passed").status == 200;
    return true;
  }));
  ASSERT_TRUE(posted);
  // Waiting for the result on the screen makes sure the client is already following the run when
  // the interrupt is sent.
  ASSERT_TRUE(t.shows("passed")) << t.shown;
  EXPECT_THAT(t.shown, HasSubstr("TEST"));
  ::kill(t.pid, SIGINT);
  // 130 is 128 plus 2, the number of SIGINT. Since wait gives -1 for a child killed by a signal,
  // this shows that the client caught the interrupt and exited by itself.
  EXPECT_EQ(t.wait(), 130) << t.shown;
  // Read after wait, when the client has ended and can write no more to the file.
  const std::string err = slurp(dir_ / "terminal-stderr");
  EXPECT_THAT(err, HasSubstr("interrupted; suite run "));
  EXPECT_THAT(err, HasSubstr(" goes on:\n  taldctl suite run-show "));
  // The run itself goes on.
  const auto runs = taldctl({"-o", "json", "suite", "runs", "--suite", "smoke"});
  ASSERT_EQ(runs.status, 0) << runs.err;
  EXPECT_EQ(json::parse(runs.out).at("items").at(0).at("state"), "running") << runs.out;
}

}  // namespace
}  // namespace td::taldctl
