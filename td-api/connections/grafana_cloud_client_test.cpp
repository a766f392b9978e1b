/*
 * Exercises the Cloud client against a fake server and its pure helpers directly. The fixture
 * starts the fake, trusts its CA and opens clients with an empty deny list; a test sets the canned
 * answer, makes a call and compares the outcome as text or looks at the requests the fake
 * recorded. The permit tests use the process-wide pool, so they must give back what they take, or
 * later tests in the same process would find it busy. The remaining cases feed error bodies, list
 * answers and pasted tokens straight to the functions that read them.
 */
#include "td-api/connections/grafana_cloud_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "td-api/config/egress.hpp"
#include "td-core/encoding.hpp"
#include "testing/fake_grafana_cloud.hpp"
#include "testing/fake_proxy.hpp"
#include "testing/files.hpp"

namespace td::api::connections {
namespace {

namespace json = boost::json;
using testing::FakeVaultRequest;
using testing::FakeVaultResponse;

// Gives each test its own fake server, temporary directory and settings, so recorded requests and
// canned answers do not carry over between tests.
class CloudClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The client reads its CA from a path, so the fake's certificate has to be on disk before a
    // test opens a client.
    testing::spit(dir_.path() / "ca.pem", cloud_.ca_pem());
    settings_.api_url = cloud_.url();
    settings_.ca_file = dir_.path() / "ca.pem";
  }

  CloudClient client(std::string token = "tok") {
    auto opened = open_cloud_client({}, settings_, core::WipedText(token));
    // A helper that returns a value cannot use ASSERT, so a failed opening throws and ends the
    // test with the reason.
    if (!opened) throw std::runtime_error(opened.error().message);
    return std::move(*opened);
  }

  // Every request is answered with this.
  void answer(int status, std::string body,
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    // Captures by value because the hook runs after this call has returned. It stays in force
    // until the next call replaces it, so several requests can share one answer.
    cloud_.set_hook([=](const FakeVaultRequest&) -> std::optional<FakeVaultResponse> {
      return FakeVaultResponse{status, body, headers};
    });
  }

  // Folds the three outcomes into one comparable string: the error's message, the serialized JSON,
  // or the word nothing. A JSON string "nothing" would still differ, as it serializes with its
  // quotes.
  static std::string text(const td::Result<std::optional<json::value>>& r) {
    if (!r) return r.error().message;
    return *r ? json::serialize(**r) : "nothing";
  }

  testing::TempDir dir_{"cloud-client-"};
  testing::FakeGrafanaCloud cloud_;
  GrafanaCloud settings_;
};

// The fallback text, expected wherever an error body offers nothing that may be quoted.
std::string http_text(int status) {
  return "Cloud management API returned HTTP " + std::to_string(status) +
         "; check management permissions, expiry and account";
}

TEST_F(CloudClientTest, RequestCarriesTokenAndQueryInOrder) {
  answer(200, R"({"items":[]})");
  auto c = client("glc_secret");
  // The expected queries in these tests show the fields' roles: 1234 is sent as orgId, 77 as the
  // realm identifier of the stack, and eu-1 as the region.
  CloudTarget target{"acme", "1234", "77", "eu-1"};
  EXPECT_EQ(text(cloud_get(c, "/api/v1/accesspolicies", target, {{"realmType", "stack"}})),
            R"({"items":[]})");
  auto seen = cloud_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  // The caller's own pair comes first, then region and orgId from the target.
  EXPECT_EQ(seen[0].path, "/api/v1/accesspolicies?realmType=stack&region=eu-1&orgId=1234");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer glc_secret");
}

TEST_F(CloudClientTest, AnswersByMethodAndStatus) {
  auto c = client();
  // A successful DELETE does not depend on its body, so text that would be invalid for a GET is
  // accepted here.
  answer(200, "not json at all");
  EXPECT_EQ(cloud_delete(c, "/api/v1/tokens/1", std::nullopt).has_value(), true);
  answer(404, "whatever");
  EXPECT_EQ(text(cloud_get(c, "/x", std::nullopt)), "nothing");
  // The same 404 that was "nothing" to the GET above is an error to a POST.
  EXPECT_EQ(cloud_post(c, "/x", std::nullopt, json::object()).error().message, http_text(404));
  answer(302, "{}", {{"Location", "https://elsewhere.grafana.net/"}});
  EXPECT_EQ(text(cloud_get(c, "/x", std::nullopt)), http_text(302));
  // The body is examined for any status outside 2xx, so the token text appears on a redirect as
  // well.
  answer(302, R"({"code":"InvalidCredentials"})", {{"Location", "https://elsewhere.grafana.net/"}});
  EXPECT_EQ(text(cloud_get(c, "/x", std::nullopt)),
            "Grafana Cloud did not accept the token: it is mistyped, expired or deleted. Create a "
            "new token for the access policy.");
  // One DELETE, three GETs and one POST so far; a followed redirect would change the outcome, and
  // a repeated request would raise this count.
  EXPECT_EQ(cloud_.requests().size(), 5u);  // no redirect was followed
  answer(200, "");
  EXPECT_EQ(text(cloud_get(c, "/x", std::nullopt)), "Invalid Cloud management response");
  // Whitespace after the value is allowed, whereas the stray x in the next case makes the whole
  // answer invalid.
  answer(200, "{\"a\":1} \r\n\t ");
  EXPECT_EQ(text(cloud_get(c, "/x", std::nullopt)), R"({"a":1})");
  answer(200, "{\"a\":1} x");
  EXPECT_EQ(text(cloud_get(c, "/x", std::nullopt)), "Invalid Cloud management response");
}

TEST_F(CloudClientTest, BodyLimitIsOneMebibyte) {
  auto c = client();
  // The two quotes count towards the limit: 1,048,574 letters plus 2 make exactly 1,048,576 bytes,
  // which must still be read.
  const std::string exact = "\"" + std::string(CLOUD_RESPONSE_LIMIT - 2, 'a') + "\"";
  answer(200, exact);
  auto read = cloud_get(c, "/x", std::nullopt);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ((*read)->as_string().size(), CLOUD_RESPONSE_LIMIT - 2);
  // One more byte tips it over. The added space keeps the JSON valid, so the size alone can cause
  // the refusal.
  answer(200, exact + " ");
  EXPECT_EQ(text(cloud_get(c, "/x", std::nullopt)), "Cloud response exceeded limit");
}

// Shows the status rule at work before the size limit: a DELETE answered 200 ignores the oversized
// body, while a DELETE answered 500 needs its body for the error text and so reports the limit.
TEST_F(CloudClientTest, StatusDecidesBeforeTheBodyIsRead) {
  // Twice the body limit: only an answer whose body counts is refused for it.
  const std::string big = "\"" + std::string(2 * CLOUD_RESPONSE_LIMIT, 'a') + "\"";
  const std::string nothing = "nothing";
  const std::string exceeded = "Cloud response exceeded limit";
  struct Case {
    std::string method;
    int status;
    std::string expected;
  } cases[] = {
      {"DELETE", 200, nothing},  {"DELETE", 204, nothing}, {"DELETE", 404, nothing},
      {"GET", 404, nothing},     {"GET", 200, exceeded},   {"POST", 404, exceeded},
      {"DELETE", 500, exceeded},
  };
  auto c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method + " " + std::to_string(k.status));
    answer(k.status, big);
    // Only the POST case carries a body, as cloud_post would send it; the others go through
    // cloud_request as the get and delete helpers call it.
    const std::optional<json::value> body =
        k.method == "POST" ? std::optional<json::value>(json::object()) : std::nullopt;
    EXPECT_EQ(text(cloud_request(c, k.method, "/api/v1/tokens/1", {}, std::nullopt, body)),
              k.expected);
  }
}

TEST_F(CloudClientTest, BodyCutShortIsInterrupted) {
  // A head that promises more body than ever comes.
  answer(200, "40\r\n{\"items\":[", {{"Transfer-Encoding", "chunked"}});
  // The chunk header 40 is hexadecimal, so 64 bytes are announced and the 10 of {"items":[ arrive.
  // The status was already received, which is why the text says interrupted and not failed.
  auto c = client();
  EXPECT_EQ(text(cloud_get(c, "/api/v1/accesspolicies", std::nullopt)),
            "Cloud response interrupted; retry to resume");
}

// The cases walk the rules in turn: the credentials code beats a scope message, and a scope is
// quoted only when it is closed by a bracket, not empty, free of capitals and digits, and at most
// 200 characters long. The pair of 201 and 200 letters marks that limit from both sides.
TEST(CloudErrorText, TranslatesErrorAnswers) {
  const std::string lacks =
      "The token's access policy lacks metrics:write. Add it to the policy's scopes in Grafana "
      "Cloud; the change can take a few minutes to apply.";
  struct Case {
    std::string body;
    std::string text;
  };
  const std::vector<Case> cases = {
      {R"({"code":"InvalidCredentials","message":"missing required scope [metrics:write]"})",
       "Grafana Cloud did not accept the token: it is mistyped, expired or deleted. Create a new "
       "token for the access policy."},
      {R"({"message":"denied: missing required scope [metrics:write] for this"})", lacks},
      {R"({"message":"missing required scope [Metrics:write]"})", http_text(403)},
      {R"({"message":"missing required scope [metrics2]"})", http_text(403)},
      {R"({"message":"missing required scope []"})", http_text(403)},
      {R"({"message":"missing required scope [metrics:write"})", http_text(403)},
      {R"({"message":"missing required scope [)" + std::string(201, 'a') + "]\"}", http_text(403)},
      {R"({"message":"missing required scope [)" + std::string(200, 'a') + "]\"}",
       "The token's access policy lacks " + std::string(200, 'a') +
           ". Add it to the policy's scopes in Grafana Cloud; the change can take a few minutes "
           "to apply."},
      {"<html>", http_text(403)},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud_error_text(403, c.body), c.text) << c.body;
}

// An empty items array passes, since it shows that the listing was allowed. A 200 without the
// array and a 404 both end in the general failure text, while a 403 keeps its translated reason.
TEST_F(CloudClientTest, IamCheckNeedsAnItemsArray) {
  auto c = client();
  CloudTarget target{"acme", "1234", "77", "eu-1"};
  answer(200, R"({"items":[]})");
  EXPECT_TRUE(verify_cloud_iam(c, target));
  // Looks at the latest request, as the fake keeps a growing list. The check's own three pairs
  // precede those of the target.
  EXPECT_EQ(cloud_.requests().back().path,
            "/api/v1/accesspolicies?realmType=stack&realmIdentifier=77&pageSize=1&region=eu-1&"
            "orgId=1234");
  answer(200, R"({"policies":[]})");
  EXPECT_EQ(verify_cloud_iam(c, target).error().message, "Cloud IAM verification failed");
  answer(404, "{}");
  EXPECT_EQ(verify_cloud_iam(c, target).error().message, "Cloud IAM verification failed");
  answer(403, R"({"message":"missing required scope [accesspolicies:read]"})");
  CloudDiscovery stack;
  stack.target = target;
  // The check does not fail as a whole; the stack comes back with the translated text as its
  // access problem.
  EXPECT_EQ(check_target_iam(c, stack).access_problem,
            "The token's access policy lacks accesspolicies:read. Add it to the policy's scopes "
            "in Grafana Cloud; the change can take a few minutes to apply.");
}

TEST(CloudListAnswer, OnePageOnly) {
  // Gives the number of items on success and the message on failure, so both kinds of outcome
  // compare as strings.
  auto items = [](std::string text) {
    auto read = cloud_response_items(json::parse(text));
    return read ? std::to_string(read->size()) : read.error().message;
  };
  EXPECT_EQ(items(R"({"items":[1,2]})"), "2");
  // An explicit null for nextPage means the same as leaving it out: this page is the last.
  EXPECT_EQ(items(R"({"items":[1],"metadata":{"pagination":{"nextPage":null}}})"), "1");
  EXPECT_EQ(items(R"({"items":[1],"metadata":{"pagination":{"nextPage":""}}})"),
            "Cloud result requires unexpected pagination; operation left unchanged");
  EXPECT_EQ(items(R"({"item":[]})"), "Cloud response missing items");
}

TEST(CloudPermits, TwoRunAtOnceAndAFreedOneGoesToTheNextAttempt) {
  // Attempts that may not wait.
  const auto now = [](const WorkFlow& flow) {
    // A zero wait makes the deadline now, so an attempt takes a free permit or is refused without
    // queueing for long.
    return cloud_busy_error(flow, std::chrono::milliseconds(0));
  };
  // The permit lives in this variable, so it stays taken until the variable is moved from in the
  // inner scope below.
  auto first = now({"a", "a1"});
  ASSERT_TRUE(first);
  auto again = now({"a", "a2"});
  ASSERT_TRUE(again);
  // Tenant b holds nothing and is still refused: sharing decides who is next, but it does not take
  // a permit away from a holder.
  auto other = now({"b", "b1"});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "Cloud provider operations are busy; retry shortly");
  { auto released = std::move(*first); }
  // The refused attempt kept nothing: the next attempt, of any tenant,
  // succeeds.
  auto next = now({"a", "a3"});
  ASSERT_TRUE(next);
  // Both permits are held by tenant a again, through again and next, so b is refused a second
  // time.
  EXPECT_FALSE(now({"b", "b1"}));
  { auto released = std::move(*again); }
  EXPECT_TRUE(now({"b", "b1"}));
}

// Holds both permits, queues a caller of tenant a and then one of tenant b, and gives one permit
// back. Tenant a still holds one and b none, so b is served first although it came second.
TEST(CloudPermits, AWaitingCallerOfAnotherTenantGetsTheNextPermitGivenBack) {
  auto first = cloud_busy_error({"a", "a1"});
  auto second = cloud_busy_error({"a", "a2"});
  ASSERT_TRUE(first && second);
  // The flooding tenant's next attempt waits first, then another tenant's.
  std::promise<bool> flood_got;
  // Lets the polling loop below end if the attempt finishes before it is ever seen waiting;
  // without it such a run would spin for good.
  std::atomic<bool> flood_ended{false};
  std::thread flood([&] {
    auto permit = cloud_busy_error({"a", "a3"});
    flood_ended = true;
    flood_got.set_value(permit.has_value());
  });
  while (cloud_permits_waiting() < 1 && !flood_ended) std::this_thread::yield();
  std::promise<void> other_got;
  std::promise<void> other_done;
  std::atomic<bool> other_ended{false};
  // Started once the flooding caller is seen in the queue, which fixes the order of arrival the
  // test depends on.
  std::thread other([&] {
    auto permit = cloud_busy_error({"b", "b1"});
    other_ended = true;
    EXPECT_TRUE(permit);
    other_got.set_value();
    // Keeps the permit until the main thread has counted the waiters. Were it given back at once,
    // the flooding caller could take it and the count of 1 would no longer hold.
    other_done.get_future().wait();
  });
  while (cloud_permits_waiting() < 2 && !other_ended) std::this_thread::yield();
  // The permit given back goes to the tenant that holds none, though the
  // flooding tenant's caller has waited longer.
  *first = Permits::Permit();
  other_got.get_future().wait();
  // The one still waiting is the flooding tenant's caller.
  EXPECT_EQ(cloud_permits_waiting(), 1u);
  // Ends the other thread and so returns its permit, which the flooding caller then receives; its
  // promise below would hold false if its wait had run out.
  other_done.set_value();
  other.join();
  EXPECT_TRUE(flood_got.get_future().get());
  flood.join();
}

// Covers the accepted encodings and id forms first, then the refusals. Tokens are built here from
// readable JSON, so each case shows the payload it is about.
TEST(CloudTokenShape, OrganisationOfAPastedToken) {
  auto org = [](std::string token) {
    auto read = cloud_token_org_id(token);
    return read ? *read : read.error().message;
  };
  const std::string refused =
      "This is not a Grafana Cloud access policy token; those start with glc_.";
  // Encodes a payload and adds the prefix, with alphabet and padding chosen by the case.
  auto payload = [](std::string json_text, core::Base64Alphabet alphabet,
                    core::Base64Padding padding) {
    return "glc_" + core::base64_encode(json_text, alphabet, padding);
  };
  using A = core::Base64Alphabet;
  using P = core::Base64Padding;
  // This payload is 11 bytes long, so its padded form ends in "=" and needs the variant that
  // requires padding.
  EXPECT_EQ(org(payload(R"({"o":"123"})", A::standard, P::required)), "123");
  // The id may also be a JSON number. With 19 bytes the payload does not fill its last group, so
  // leaving out the padding really matters here.
  EXPECT_EQ(org(payload(R"({"o":123,"n":"x?>"})", A::url, P::forbidden)), "123");
  // A string id is kept as written, leading zeros included.
  EXPECT_EQ(org(payload(R"({"o":"007"})", A::standard, P::forbidden)), "007");
  EXPECT_EQ(org("glc_"), refused);
  EXPECT_EQ(org(payload(R"({"o":1.5})", A::standard, P::required)), refused);
  EXPECT_EQ(org(payload(R"({"o":-1})", A::standard, P::required)), refused);
  EXPECT_EQ(org(payload(R"({"o":""})", A::standard, P::required)), refused);
  // 33 digits are one more than the longest id accepted.
  EXPECT_EQ(org(payload(R"({"o":")" + std::string(33, '1') + "\"}", A::standard, P::required)),
            refused);
  EXPECT_EQ(org(payload(R"({"o":"12a"})", A::standard, P::required)), refused);
  // Valid JSON, but an array, so there is no member to look up.
  EXPECT_EQ(org(payload(R"(["o"])", A::standard, P::required)), refused);
  // The exclamation mark belongs to neither alphabet, so all four decoding attempts fail.
  EXPECT_EQ(org("glc_!!!"), refused);
  EXPECT_EQ(org("Bearer x"), refused);
  EXPECT_TRUE(org("glsa_abc").starts_with("This is a service account token of a Grafana stack."));
  // Without the underscore this is not the service account prefix, so the general refusal applies.
  EXPECT_EQ(org("glsa"), refused);
}

TEST_F(CloudClientTest, DeniedHostFailsBeforeAnyConnection) {
  // The same server and settings open well with the empty deny list used elsewhere, so the default
  // list alone makes the difference. The empty request log below shows that the refusal came
  // before any request.
  auto opened = open_cloud_client(default_egress_deny(), settings_, core::WipedText("tok"));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "Cloud management endpoint denied by egress policy");
  EXPECT_TRUE(cloud_.requests().empty());
  // Refused for its scheme, before a client is built, so nothing needs to listen on that port.
  settings_.api_url = "http://127.0.0.1:1";
  EXPECT_FALSE(open_cloud_client({}, settings_, core::WipedText("tok")));
}

// The management token goes to the Cloud itself, never through a proxy
// that the environment names.
TEST(CloudClientProxy, TheEnvironmentsProxyIsNeverUsed) {
  // Set up before the client is opened, so a proxy taken from the environment at opening or at
  // sending would show in its record.
  testing::FakeProxyEnvironment proxy;
  testing::TempDir dir{"cloud-proxy-"};
  testing::FakeGrafanaCloud cloud;
  cloud.set_hook([](const FakeVaultRequest&) -> std::optional<FakeVaultResponse> {
    return FakeVaultResponse{200, R"({"items":[]})", {}};
  });
  testing::spit(dir.path() / "ca.pem", cloud.ca_pem());
  GrafanaCloud settings;
  settings.api_url = cloud.url();
  settings.ca_file = dir.path() / "ca.pem";
  auto opened = open_cloud_client({}, settings, core::WipedText("glc_secret"));
  ASSERT_TRUE(opened) << opened.error().message;
  const CloudTarget target{"acme", "1234", "77", "eu-1"};
  auto got = cloud_get(*opened, "/api/v1/accesspolicies", target, {});
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(cloud.requests().size(), 1u);
  EXPECT_EQ(cloud.requests()[0].header("authorization"), "Bearer glc_secret");
  // The streamed part is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(proxy.asked().empty()) << proxy.asked().front();
}

}  // namespace
}  // namespace td::api::connections
