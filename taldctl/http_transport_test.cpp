/*
 * Drives ApiClient against a fake HTTP server and checks both ends: the request the server saw and
 * the answer the caller gets. A test scripts the server's answers first, builds the client through
 * build_api_client, sends, then compares server.requests(). The first test goes through ApiCaller
 * and send_api_request; the second calls send directly with an agent target, which changes the
 * address and the credentials used.
 */
#include "taldctl/http_transport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "td-commands/api.hpp"
#include "testing/fake_http.hpp"

namespace td::taldctl {
namespace {

using namespace td::commands;
using td::testing::Answer;
using td::testing::FakeHttpServer;

TEST(ApiClientOverHttp, SendsTheBearerTokenAndReadsTheAnswer) {
  FakeHttpServer server;
  server.set_answers({Answer{
      201, R"({"ok":true})", {{"ETag", "\"v1\""}, {"X-Odd", "caf\xc3\xa9"}, {"X-Tab", "a\tb"}}}});
  // A path prefix in the server URL stays in front of the API path.
  auto client = build_api_client(server.url("/base///"), std::string("tdk_secret"), std::nullopt);
  ASSERT_TRUE(client) << client.error().text();
  EXPECT_EQ((*client)->server_url(), server.url("/base"));
  auto request = new_api_request(ApiMethod::POST, "/api/v1/change-sets?x=1");
  set_request_json_body(request, boost::json::object{{"title", "t"}});
  auto answer = send_api_request(ApiCaller(**client, [](std::chrono::milliseconds) {}), request);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->body, R"({"ok":true})");
  EXPECT_EQ(find_response_header(*answer, "etag"), "\"v1\"");
  // The value holds bytes above 0x7F, so the lookup gives an empty string; the tab in X-Tab is let
  // through.
  EXPECT_EQ(find_response_header(*answer, "x-odd"), "");  // not visible ASCII
  EXPECT_EQ(find_response_header(*answer, "x-tab"), "a\tb");
  for (const auto& header : answer->headers)
    EXPECT_TRUE(std::none_of(header.first.begin(), header.first.end(), ::isupper)) << header.first;

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/base/api/v1/change-sets?x=1");
  EXPECT_EQ(seen[0].headers.at("authorization"), "Bearer tdk_secret");
  EXPECT_EQ(seen[0].headers.at("user-agent"), "taldctl/1.0.0-rc.9");
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
  // The test set no key itself; it checks the length alone, 36 being that of a UUID in text form.
  EXPECT_EQ(seen[0].headers.at("idempotency-key").size(), 36u);
  EXPECT_EQ(seen[0].body, R"({"title":"t"})");
}

TEST(ApiClientOverHttp, AgentRequestsCarryNoToken) {
  FakeHttpServer server;
  server.set_answers({Answer{200, "{}", {}}});
  // The client's own server is not the fake, so a request the fake sees must have gone to the
  // agent's URL.
  auto client =
      build_api_client(std::string("http://127.0.0.1:1"), std::string("tdk_secret"), std::nullopt);
  ASSERT_TRUE(client);
  ApiRequest request = new_api_request(ApiMethod::POST, "/agent/v1/enroll");
  request.agent = AgentTarget{server.url("/"), std::nullopt};
  auto answer = (*client)->send(request);
  ASSERT_TRUE(answer) << answer.error().text();
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/agent/v1/enroll");
  EXPECT_FALSE(seen[0].headers.contains("authorization"));

  // Neither file exists, and the error names the certificate, so that is the one reported first.
  request.agent->identity = std::pair{std::filesystem::path("/nonexistent/cert.pem"),
                                      std::filesystem::path("/nonexistent/key.pem")};
  auto no_cert = (*client)->send(request);
  ASSERT_FALSE(no_cert);
  EXPECT_EQ(no_cert.error().text(), "reading /nonexistent/cert.pem: No such file or directory");

  // A folder given as the key is named as one, whatever errno held before.
  const auto folder = std::filesystem::temp_directory_path();
  const auto cert = folder / ("taldctl-cert-" + std::to_string(::getpid()) + ".pem");
  std::ofstream(cert) << "-----BEGIN CERTIFICATE-----\n";
  request.agent->identity = std::pair{cert, folder};
  // ENOTTY is planted so that a stale errno would show up as a different message.
  errno = ENOTTY;
  auto folder_key = (*client)->send(request);
  // Removed before the assertion, which would otherwise leave the file behind on failure.
  std::filesystem::remove(cert);
  ASSERT_FALSE(folder_key);
  EXPECT_EQ(folder_key.error().text(), "reading " + folder.string() + ": Is a directory");
}

}  // namespace
}  // namespace td::taldctl
