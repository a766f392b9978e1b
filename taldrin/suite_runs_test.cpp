// Suite runs on the real `taldrin serve`: a Suite of the spec is started
// through the management API, a runner enrolled with an enrollment token
// claims its cases at the agent listener and posts their results, and the
// run read with a wait answers as it finishes; then its list, cancel, JUnit
// document (checked by xmllint) and HTML report.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "td-core/time.hpp"
#include "td-store/reconcile.hpp"
#include "testing/enrollment_tokens.hpp"
#include "testing/served_fleet.hpp"
#include "testing/served_runners.hpp"
#include "testing/spec_revision.hpp"

namespace td::taldrin {
namespace {

using namespace td::testing;
using core::Uuid;
namespace json = boost::json;

std::string browser_test(std::string_view name, std::string_view extra = "") {
  return spec_file("Test", name,
                   fmt::format("timeout = \"30s\"\nscript = \"console.log(1);\"\n{}"
                               "[spec.browser]\nstartUrl = \"https://shop.example/\"\n",
                               extra));
}

// The exit status of a program run through the shell, with its output.
int run_command(const std::string& command, std::string* output) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) *output += buffer;
  const int status = ::pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SuiteRunsServed : public ServedRunnersTest {
 protected:
  HttpReply runner_post(std::string_view path, std::string body,
                        std::string_view content_type = "application/json") {
    return ServedRunnersTest::runner_post(credential_, path, std::move(body), content_type);
  }

  void enroll_runner() {
    auto runner = ServedRunnersTest::enroll_runner(
        token_,
        runner_enrollment("runner-1", "1.4.0", R"(,"browser":{"available":true,"product":"edge"})"),
        R"({"version":"1.4.0","health":"healthy",)"
        R"("browser":{"available":true,"product":"edge"},"test_api":1})");
    ASSERT_FALSE(runner.id.empty());
    runner_id_ = std::move(runner.id);
    credential_ = std::move(runner.credential);
  }

  std::int64_t write_spec(const std::map<std::string, std::string>& files) {
    return ServedRunnersTest::write_spec(files, "suite");
  }

  // The results post of one case: a run of the case's Test with that result.
  HttpReply post_result(const json::value& job, std::string_view result) {
    const std::string run = fmt::format(
        R"({{"run_id":"{}","test":{},"revision":{},"script_hash":{},"started_at":"{}",)"
        R"("duration_ms":1200,"result":"{}","message":{},)"
        R"("steps":[{{"name":"open","duration_ms":1200,"result":"{}","line":3}}],)"
        R"("output":"log","evidence":[],"case":"{}","attempt":{}}})",
        Uuid::v7().to_string(), json::serialize(job.at("test").at("name")), job.at("revision").as_int64(),
        json::serialize(job.at("test").at("script_hash")), core::format_rfc3339(core::now()),
        result, result == "passed" ? "null" : "\"title <differs> & more\"", result,
        std::string(job.at("case").as_string()), job.at("attempt").as_int64());
    const std::string body = fmt::format(
        "--b\r\nContent-Disposition: form-data; name=\"results\"\r\nContent-Type: "
        "application/json\r\n\r\n[{}]\r\n--b--\r\n",
        run);
    return runner_post("results", body, "multipart/form-data; boundary=b");
  }

  // A member of the tenant that may read but explores no runner.
  std::string viewer_header() { return appoint_service_account(*admin_, "reader", "viewer").header; }

  std::string runner_id_;
  std::string credential_;
};

TEST_F(SuiteRunsServed, ARunnerTakesAndPassesEveryCaseOfAStartedSuite) {
  write_spec({{"tests/login.toml",
               browser_test("login", "[spec.params.locale]\ntype = \"string\"\nrequired = true\n")},
              {"tests/search.toml", browser_test("search")},
              {"suites/smoke.toml",
               spec_file("Suite", "smoke",
                         "tests = [\"login\", \"search\"]\n[spec.matrix]\nlocale = [\"de\", \"en\"]\n")}});
  ASSERT_NO_FATAL_FAILURE(enroll_runner());

  // A parameter nothing sets is refused with its diagnostic.
  auto missing = ask("POST", "/api/v1/suite-runs", R"({"tests":["login"]})");
  ASSERT_EQ(missing.status, 422) << missing.body;
  EXPECT_EQ(json::parse(missing.body).at("diagnostics").at(0).at("message"),
            "login: parameter locale is required and has no value");

  const std::string body = R"({"suite":"smoke","idempotency_key":"build-17","ref":"abc123"})";
  auto started = ask("POST", "/api/v1/suite-runs", body);
  ASSERT_EQ(started.status, 202) << started.body;
  const auto run = json::parse(started.body);
  const std::string id(run.at("id").as_string());
  ASSERT_EQ(run.at("cases").as_array().size(), 3u) << started.body;
  for (const auto& c : run.at("cases").as_array()) EXPECT_EQ(c.at("state"), "queued");
  auto repeat = ask("POST", "/api/v1/suite-runs", body);
  ASSERT_EQ(repeat.status, 200) << repeat.body;
  EXPECT_EQ(json::parse(repeat.body).at("id"), run.at("id"));

  // The wait is held while the runner works the cases off.
  auto waited = std::async(std::launch::async, [&] {
    return ask("GET", "/api/v1/suite-runs/" + id + "?wait=30s");
  });
  int passed = 0;
  for (int round = 0; round < 10 && passed < 3; ++round) {
    auto polled = runner_post("cases/poll", R"({"capacity":{"browser":3}})");
    ASSERT_EQ(polled.status, 200) << polled.body;
    const json::value jobs = json::parse(polled.body);
    for (const auto& job : jobs.at("cases").as_array()) {
      auto posted = post_result(job, "passed");
      ASSERT_EQ(posted.status, 200) << posted.body;
      EXPECT_EQ(json::parse(posted.body).at("items").at(0).at("status"), "stored") << posted.body;
      ++passed;
    }
  }
  ASSERT_EQ(passed, 3);
  auto finished = waited.get();
  ASSERT_EQ(finished.status, 200) << finished.body;
  const auto done = json::parse(finished.body);
  EXPECT_EQ(done.at("state"), "finished") << finished.body;
  EXPECT_EQ(done.at("result"), "passed");
  EXPECT_EQ(done.at("counts").at("passed"), 3);
  for (const auto& c : done.at("cases").as_array()) {
    EXPECT_EQ(c.at("runner").at("name"), "runner-1");
    EXPECT_TRUE(c.at("test_run").is_string());
  }

  auto too_long = ask("GET", "/api/v1/suite-runs/" + id + "?wait=61s");
  EXPECT_EQ(too_long.status, 400);
  EXPECT_EQ(json::parse(too_long.body).at("code"), "invalid_query");

  // A second run, cancelled: not by a reader, by its requester.
  auto second = ask("POST", "/api/v1/suite-runs", R"({"tests":["search"]})");
  ASSERT_EQ(second.status, 202) << second.body;
  const std::string second_id(json::parse(second.body).at("id").as_string());
  const std::string reader = viewer_header();
  auto refused = http_fetch(admin_->url("/api/v1/suite-runs/" + second_id + "/cancel"),
                            {.method = "POST", .headers = {reader}});
  EXPECT_EQ(refused.status, 403) << refused.body;
  auto cancelled = ask("POST", "/api/v1/suite-runs/" + second_id + "/cancel");
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_EQ(json::parse(cancelled.body).at("cases").at(0).at("result"), "cancelled");

  // The list by state and page.
  auto finished_runs = read("/api/v1/suite-runs?state=finished&limit=1");
  ASSERT_EQ(finished_runs.at("items").as_array().size(), 1u);
  EXPECT_EQ(finished_runs.at("items").at(0).at("id"), json::value(second_id));
  const std::string cursor(finished_runs.at("next_cursor").as_string());
  auto next = read("/api/v1/suite-runs?state=finished&limit=1&cursor=" + cursor);
  ASSERT_EQ(next.at("items").as_array().size(), 1u);
  EXPECT_EQ(next.at("items").at(0).at("id"), json::value(id));
  EXPECT_TRUE(next.at("next_cursor").is_null());
  EXPECT_TRUE(read("/api/v1/suite-runs?state=running").at("items").as_array().empty());

  // The JUnit document reads as XML.
  auto junit = ask("GET", "/api/v1/suite-runs/" + id + "/junit");
  ASSERT_EQ(junit.status, 200) << junit.body;
  EXPECT_EQ(junit.header("content-type"), "application/xml; charset=utf-8");
  const auto file = std::filesystem::path(dir_) / "junit.xml";
  std::ofstream(file) << junit.body;
  std::string output;
  EXPECT_EQ(run_command("xmllint --noout " + file.string(), &output), 0) << output << junit.body;
  EXPECT_NE(junit.body.find("<testsuite name=\"smoke\" tests=\"3\" failures=\"0\" errors=\"0\" "
                            "skipped=\"0\" time=\"3.600\""),
            std::string::npos)
      << junit.body;
  EXPECT_NE(junit.body.find("<property name=\"runner\" value=\"runner-1\"/>"), std::string::npos);

  auto report = ask("GET", "/api/v1/suite-runs/" + id + "/report");
  ASSERT_EQ(report.status, 200) << report.body;
  EXPECT_EQ(report.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(report.header("content-disposition"),
            "attachment; filename=\"suite-run-" + id + ".html\"");
  EXPECT_NE(report.body.find("<h1>Suite Run Audit Report: smoke</h1>"), std::string::npos);
}

TEST_F(SuiteRunsServed, AFailedCaseIsTriedAgainAndItsFailureExported) {
  write_spec({{"tests/search.toml", browser_test("search")}});
  ASSERT_NO_FATAL_FAILURE(enroll_runner());
  auto started = ask("POST", "/api/v1/suite-runs", R"({"tests":["search"],"retries":1})");
  ASSERT_EQ(started.status, 202) << started.body;
  const std::string id(json::parse(started.body).at("id").as_string());
  std::vector<std::string> results = {"failed", "failed"};
  std::size_t next = 0;
  for (int round = 0; round < 10 && next < results.size(); ++round) {
    auto polled = runner_post("cases/poll", R"({"capacity":{"browser":1}})");
    ASSERT_EQ(polled.status, 200) << polled.body;
    const json::value jobs = json::parse(polled.body);
    for (const auto& job : jobs.at("cases").as_array())
      ASSERT_EQ(post_result(job, results[next++]).status, 200);
  }
  ASSERT_EQ(next, 2u);
  auto run = read("/api/v1/suite-runs/" + id + "?wait=10s");
  EXPECT_EQ(run.at("result"), "failed");
  EXPECT_EQ(run.at("cases").at(0).at("try"), 2);
  EXPECT_EQ(run.at("cases").at(0).at("tries").as_array().size(), 1u);

  auto junit = ask("GET", "/api/v1/suite-runs/" + id + "/junit");
  ASSERT_EQ(junit.status, 200);
  const auto file = std::filesystem::path(dir_) / "failed.xml";
  std::ofstream(file) << junit.body;
  std::string output;
  EXPECT_EQ(run_command("xmllint --noout " + file.string(), &output), 0) << output << junit.body;
  EXPECT_NE(junit.body.find("<failure message=\"title &lt;differs&gt; &amp; more\" type=\"failed\">"
                            "step &quot;open&quot;, line 3: title &lt;differs&gt; &amp; more"
                            "</failure>"),
            std::string::npos)
      << junit.body;
  EXPECT_NE(junit.body.find("<rerunFailure message="), std::string::npos) << junit.body;
  auto report = ask("GET", "/api/v1/suite-runs/" + id + "/report");
  EXPECT_NE(report.body.find("title &lt;differs&gt; &amp; more"), std::string::npos);
  EXPECT_EQ(report.body.find("<differs>"), std::string::npos);
}

}  // namespace
}  // namespace td::taldrin
