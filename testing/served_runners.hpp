#pragma once
// The served fleet as the runner end-to-end tests use it: an enrollment
// token for taldrin-agent runners (token_), runner requests on the agent
// listener, spec revisions written below the change-set workflow with a
// reconcile to render them, and Secret values written by a secret-admin.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "td-store/reconcile.hpp"
#include "testing/enrollment_tokens.hpp"
#include "testing/served_fleet.hpp"
#include "testing/spec_revision.hpp"

namespace td::testing {

// An enrolled runner: its instance id and agent credential.
struct Runner {
  std::string id;
  std::string credential;
};

// The enrollment body of a Linux runner of that host name and version;
// `extra` goes on after the version (",\"browser\":{…}").
inline std::string runner_enrollment(std::string_view hostname, std::string_view version = "1.3.2",
                                     std::string_view extra = {}) {
  return fmt::format(R"({{"hostname":"{}","os":"Linux","arch":"x86_64","version":"{}"{}}})",
                     hostname, version, extra);
}

class ServedRunnersTest : public ServedFleetTest {
 protected:
  void SetUp() override {
    ServedFleetTest::SetUp();
    if (HasFatalFailure()) return;
    token_ = issue_enrollment_token(*admin_, R"({"name":"runners","agent_kind":"taldrin-agent"})");
  }

  HttpReply runner_post(const std::string& credential, std::string_view path, std::string body,
                        std::string_view content_type = "application/json") const {
    return agent_post("/agent/v1/taldrin-agent/" + std::string(path), std::move(body),
                      {"Authorization: Bearer " + credential,
                       "Content-Type: " + std::string(content_type)});
  }
  HttpReply runner_post(const Runner& runner, std::string_view path, std::string body,
                        std::string_view content_type = "application/json") const {
    return runner_post(runner.credential, path, std::move(body), content_type);
  }

  // Enrolls with the token and that body (201) and, given a check-in body,
  // checks in (200); an empty Runner when enrollment failed.
  Runner enroll_runner(const std::string& token, std::string body,
                       std::string_view checkin = {}) {
    auto reply = enroll_agent("taldrin-agent", token, std::move(body));
    EXPECT_EQ(reply.status, 201) << reply.body;
    if (reply.status != 201) return {};
    const auto answer = boost::json::parse(reply.body);
    Runner runner{std::string(answer.at("instance_id").as_string()),
                  std::string(answer.at("token").as_string())};
    if (!checkin.empty()) {
      auto checked = runner_post(runner, "checkin", std::string(checkin));
      EXPECT_EQ(checked.status, 200) << checked.body;
      await_seen(runner);
    }
    return runner;
  }

  // Waits until the runner's check-in shows in its row: when it was seen
  // is written in batches, after the check-in is answered.
  void await_seen(const Runner& runner) {
    const auto id = core::Uuid::parse(runner.id);
    ASSERT_TRUE(id.has_value()) << runner.id;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      const bool seen = in_tenant([&](store::Tx& tx) {
        return tx.query_value<bool>(
            "SELECT last_seen_at IS NOT NULL FROM agent_instance WHERE id = $1", *id);
      });
      if (seen) return;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "runner " << runner.id << " not seen";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // The next revision with these files, and a reconcile to render it; the
  // revision's id.
  std::int64_t write_spec(const std::map<std::string, std::string>& files,
                          std::string_view message = "runners") {
    return in_tenant([&](store::Tx& tx) -> store::StoreResult<std::int64_t> {
      auto written =
          write_spec_files(tx, tenant_, {files.begin(), files.end()}, std::string(message));
      if (!written) return written;
      if (auto notified = store::notify_reconcile(tx, tenant_); !notified)
        return std::unexpected(notified.error());
      return written;
    });
  }

  // A secret-admin service account (made on first use) writes the first
  // value of a Secret.
  void write_secret_value(std::string_view name, std::string_view value) {
    if (keeper_.empty()) {
      keeper_ = appoint_service_account(*admin_, "secret-keeper", "secret-admin").header;
      ASSERT_FALSE(keeper_.empty());
    }
    auto written = http_fetch(admin_->url("/api/v1/secrets/" + std::string(name) + "/versions"),
                              {.method = "POST",
                               .headers = {keeper_, "Content-Type: application/json"},
                               .body = R"({"value":")" + std::string(value) + "\"}"});
    ASSERT_EQ(written.status, 201) << written.body;
  }

  std::string token_;  // enrolls taldrin-agent runners
  std::string keeper_;
};

}  // namespace td::testing
