// The tenant's request rate on the real `taldrin serve`: with `api_rate` 1,
// every management operation is asked once right after a counted request,
// its path parameters filled with values of their types. Each operation
// that the API document says counts against the rate answers 429 with
// Retry-After; the others answer something else; and every answer, 429 or
// not, is one the document describes (the served answers' check).

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "td-core/encoding.hpp"
#include "td-core/hash.hpp"
#include "td-core/uuid.hpp"
#include "testing/api_app.hpp"
#include "testing/served_document.hpp"
#include "testing/served_program.hpp"

namespace td::taldrin {
namespace {

using namespace td::testing;
namespace json = boost::json;

class TenantRateServed : public ServedProgramTest {
 protected:
  std::string extra_config() const override {
    return "[tenants]\ndefault_limits = { api_rate = 1 }\n";
  }

  // An API token of the administrator `init` made, bound to "acme".
  std::string administrator_bearer() {
    const auto id = core::Uuid::v7();
    const std::string token = "tdk_" + core::hex_encode(core::sha256(id.to_string()));
    const auto hash = core::sha256(token);
    in_tenant([&](store::Tx& tx) {
      return tx.execute(
          "INSERT INTO api_token (id, tenant_id, name, token_prefix, token_hash, user_id) "
          "SELECT $1, $2, 'rate', $3, $4, id FROM app_user WHERE subject = $5",
          id, tenant_, token.substr(0, 8), store::Bytes(hash.begin(), hash.end()),
          std::string(ADMIN_NAME));
    });
    return "Authorization: Bearer " + token;
  }

  std::string url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(management_) + std::string(target);
  }
};

// The path with each parameter given a value of its schema's type.
std::string filled(std::string path, const json::object& operation) {
  if (const auto* parameters = operation.if_contains("parameters")) {
    for (const auto& p : parameters->as_array()) {
      if (p.at("in") != "path") continue;
      const auto& schema = p.at("schema").as_object();
      std::string value = "probe";
      if (schema.contains("format") && schema.at("format") == "uuid")
        value = core::Uuid::v7().to_string();
      else if (schema.contains("type") && schema.at("type") == "integer")
        value = "1";
      const std::string name = "{" + std::string(p.at("name").as_string()) + "}";
      path.replace(path.find(name), name.size(), value);
    }
  }
  return path;
}

bool counts_against_the_rate(const json::object& operation) {
  const auto* answer = operation.at("responses").as_object().if_contains("429");
  return answer != nullptr && answer->as_object().contains("description") &&
         std::string_view(answer->at("description").as_string()).find("`tenant.limit_exceeded`") !=
             std::string_view::npos;
}

bool streams(const json::object& operation) {
  const auto* ok = operation.at("responses").as_object().if_contains("200");
  return ok != nullptr && ok->as_object().contains("content") &&
         ok->at("content").as_object().contains("text/event-stream");
}

TEST_F(TenantRateServed, PastTheRateEveryCountedOperationAnswers429) {
  const std::string bearer = administrator_bearer();
  const auto& document = served_api_document();
  ASSERT_TRUE(document.is_object());
  std::size_t counted = 0;
  std::set<std::string> uncounted;
  for (const auto& [path, methods] : document.at("paths").as_object()) {
    for (const auto& [method, item] : methods.as_object()) {
      const auto& operation = item.as_object();
      bool agent = false;
      for (const auto& tag : operation.at("tags").as_array())
        agent = agent || tag.as_string().starts_with("agent-");
      // A stream let through by a new second would hold the test.
      if (agent || streams(operation)) continue;
      const std::string id(operation.at("operationId").as_string());
      SCOPED_TRACE(id);
      std::string verb(method);
      for (auto& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      const HttpAsk ask{.method = verb,
                        .headers = {bearer, "Content-Type: application/json"},
                        .body = operation.contains("requestBody") ? std::optional<std::string>("{}")
                                                                  : std::nullopt};
      const std::string target = filled(std::string(path), operation);
      // Counted first, so that the operation is the second request of the
      // second; a new second between the two lets it through, once.
      HttpReply answer;
      for (int attempt = 0; attempt < 3; ++attempt) {
        http_fetch(url("/api/v1/tenant"), {.headers = {bearer}});
        answer = http_fetch(url(target), ask);
        if (answer.status == 429 || !counts_against_the_rate(operation)) break;
      }
      if (counts_against_the_rate(operation)) {
        ++counted;
        EXPECT_EQ(answer.status, 429) << answer.body;
        EXPECT_EQ(answer.header("retry-after"), "1");
      } else {
        EXPECT_NE(answer.status, 429) << answer.body;
        uncounted.insert(id);
      }
    }
  }
  EXPECT_GT(counted, 150u);
  // The sign-in routes, the caller's own view and the consent pages build
  // no counted context; the public and platform routes none at all.
  for (const char* id : {"getMe", "localLogin", "healthReady", "listTenants", "getMcpRequest"})
    EXPECT_TRUE(uncounted.contains(id)) << id;
}

}  // namespace
}  // namespace td::taldrin
