// A Telegraf host's road through the real `taldrin serve`: enrollment with
// an enrollment token, its heartbeat, its secret store, and a machine that
// only holds the class token fetching the class default, rendered on
// demand.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json/parse.hpp>

#include "testing/api_app.hpp"
#include "testing/enrollment_tokens.hpp"
#include "testing/served_program.hpp"
#include "testing/server_process.hpp"
#include "testing/store_pool.hpp"
#include "testing/taldrin_program.hpp"

namespace td::taldrin {
namespace {

using namespace td::testing;
using core::Uuid;

class TelegrafAgent : public ServedProgramTest {
 protected:
  // A Telegraf enrollment token of the tenant acme in `mode`, made by its
  // administrator; its text.
  std::string token(std::string_view mode) {
    return issue_enrollment_token(
        management_,
        fmt::format(R"({{"name":"{}-token","agent_kind":"telegraf","mode":"{}"}})", mode, mode));
  }

  HttpReply ask(std::string method, std::string_view path, std::vector<std::string> headers,
                std::optional<std::string> body = {}) {
    return http_fetch(
        fmt::format("http://127.0.0.1:{}{}", agent_, path),
        {.method = std::move(method), .headers = std::move(headers), .body = std::move(body)});
  }
};

TEST_F(TelegrafAgent, EnrollsReportsAndFetchesThroughTheRealServer) {
  const std::string enroll = token("enroll");
  auto enrolled = ask("POST", "/agent/v1/telegraf/enroll",
                      {"Authorization: Bearer " + enroll, "Content-Type: application/json",
                       "User-Agent: Telegraf/1.34.0 (linux)"},
                      R"({"hostname":"web-1","os":"linux","arch":"x86_64"})");
  ASSERT_EQ(enrolled.status, 201) << enrolled.body;
  auto answer = boost::json::parse(enrolled.body).as_object();
  const std::string credential(answer.at("token").as_string());
  const std::string bearer = "Authorization: Bearer " + credential;

  auto beat =
      ask("POST", "/agent/v1/telegraf/heartbeat", {bearer, "Content-Type: application/json"},
          R"({"id":"web-1","version":"1.34.0","hostname":"web-1","status":"OK"})");
  EXPECT_EQ(beat.status, 202) << beat.body;
  auto secrets = ask("GET", "/agent/v1/telegraf/secrets", {bearer});
  EXPECT_EQ(secrets.status, 200) << secrets.body;
  EXPECT_EQ(secrets.body, "{}");

  const std::string cls = token("class");
  auto config = ask("GET", "/agent/v1/telegraf/config?host=kiosk-1",
                    {"Authorization: Bearer " + cls, "User-Agent: Telegraf/1.34.0 (linux)"});
  ASSERT_EQ(config.status, 200) << config.body;
  EXPECT_EQ(config.header("content-type"), "application/toml");
  const std::string etag = config.header("etag");
  ASSERT_EQ(etag.size(), 66u) << etag;
  EXPECT_NE(config.body.find("X-Taldrin-Artifact = " + etag), std::string::npos) << config.body;
  auto head = ask("HEAD", "/agent/v1/telegraf/config?host=kiosk-1",
                  {"Authorization: Bearer " + cls, "User-Agent: Telegraf/1.34.0 (linux)"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("etag"), etag);
  // Class tokens never reach the log.
  EXPECT_EQ(server_->output().find(cls), std::string::npos);
}

}  // namespace
}  // namespace td::taldrin
