// An agent's own texts become its host's labels when a label can hold
// them; one that cannot (too long, a control character) never fails the
// enrollment: it stays a fact of the agent and labels no host.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "td-api/agent/credentials.hpp"
#include "td-api/agent/status.hpp"
#include "td-api/app/assembly.hpp"
#include "td-api/server/layers.hpp"
#include "td-core/enum_text.hpp"
#include "testing/tenant_app.hpp"

namespace td::api::agent {
namespace {

using core::Uuid;

// Each test gets a tenant and a real in-process server that runs the agent application with its
// outer layers and its body policy. So an enrollment here goes through the same body gate and
// refusal layers as one on the agent listener, and the results are read back from the database.
class AgentTextLabels : public td::testing::TenantAppTest {
 protected:
  void SetUp() override {
    TenantAppTest::SetUp();
    start_tenant();
    agents_.emplace(app::apply_server_layers(app::build_agent_app(state_)),
                    agent_body_policy(state_->agent_body_gate));
  }

  // Only the digest of the token goes into the table, and the plain text is returned for the
  // Authorization header. The name takes 12 characters after the first four, which keeps the names
  // of several tokens in one tenant apart.
  std::string token(core::AgentKind kind) {
    const std::string text = generate_enrollment_token();
    sql("INSERT INTO enrollment_token (id, tenant_id, name, agent_kind, token_prefix, token_hash) "
        "VALUES ($1, $2, $3, $4::agent_kind, 'tdn_', $5)",
        Uuid::v7(), tenant_, "token-" + text.substr(4, 12), std::string(core::enum_text(kind)),
        credential_digest(text));
    return text;
  }

  // The token is made for the same kind that the path names, and a new one is made for each call,
  // so no case depends on how often a token may be used.
  td::testing::HttpReply enroll(core::AgentKind kind, const std::string& body) {
    return td::testing::http_fetch(
        agents_->url("/agent/v1/" + std::string(core::enum_text(kind)) + "/enroll"),
        {.method = "POST",
         .headers = {"Content-Type: application/json", "Authorization: Bearer " + token(kind)},
         .body = body});
  }

  // "key=value" of the host's agent labels, by key.
  std::string agent_labels(const std::string& host) {
    // string_agg over no rows is null, so coalesce makes a host without agent labels read as an
    // empty string. Sorting by key gives "arch=...,os=..." in a fixed order that the cases can
    // compare as text.
    auto r = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
      return tx.query_value<std::string>(
          "SELECT coalesce(string_agg(l.key || '=' || l.value, ',' ORDER BY l.key), '') "
          "FROM host_label l JOIN host h ON h.tenant_id = l.tenant_id AND h.id = l.host_id "
          "WHERE h.name = $1 AND l.source = 'agent'",
          host);
    });
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  }

  // The agent's fact `key` as stored.
  std::string fact(const std::string& host, const std::string& key) {
    auto r = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
      return tx.query_value<std::string>(
          "SELECT a.facts ->> $2 FROM agent_instance a JOIN host h "
          "ON h.tenant_id = a.tenant_id AND h.id = a.host_id WHERE h.name = $1",
          host, key);
    });
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  }

  std::optional<td::testing::InProcessServer> agents_;
};

TEST_F(AgentTextLabels, ATextNoLabelHoldsStaysAFactAndTheEnrollmentIsTaken) {
  const std::string long_arch(300, 'x');
  struct Case {
    core::AgentKind kind;
    std::string os, arch;
    std::string labels;  // what labels the host after
  };
  // The escapes are control characters from three ranges: below U+0020, U+007F, and U+0080 to
  // U+009F. Labels carry the normalized architecture, so x86_64 is expected as amd64 and aarch64
  // as arm64, while the fact keeps the text as sent.
  const std::vector<Case> cases = {
      {core::AgentKind::alloy, "linux", long_arch, "os=linux"},
      {core::AgentKind::alloy, "li\u0001nux", "x86_64", "arch=amd64"},
      {core::AgentKind::telegraf, "linux", long_arch, "os=linux"},
      {core::AgentKind::telegraf, "linux\u007f", "aarch64", "arch=arm64"},
      {core::AgentKind::vector, "linux", long_arch, "os=linux"},
      {core::AgentKind::vector, "linux\u0085", "arm64", "arch=arm64"},
      // Logstash is enrolled on Linux only: its architecture carries the odd text.
      {core::AgentKind::logstash, "linux", long_arch, "os=linux"},
      {core::AgentKind::logstash, "linux", "amd\n64", "os=linux"},
      // 256 characters are a label still.
      {core::AgentKind::vector, "linux", std::string(256, 'y'), "arch=" + std::string(256, 'y') + ",os=linux"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A host name of its own for each case keeps the labels of an earlier enrollment out of the
    // next comparison.
    const std::string host = "odd-" + std::to_string(n++);
    SCOPED_TRACE(std::string(core::enum_text(c.kind)) + " " + host);
    boost::json::object body{{"hostname", host}, {"os", c.os}, {"arch", c.arch}};
    auto reply = enroll(c.kind, boost::json::serialize(body));
    ASSERT_EQ(reply.status, 201) << reply.body;
    EXPECT_EQ(agent_labels(host), c.labels);
    EXPECT_EQ(fact(host, "os"), c.os);
    EXPECT_EQ(fact(host, "arch"), c.arch);
  }
}

// The limits are checked without a server: 257 characters are left out and 256 stay, a tab or
// U+009F drops the value, and an empty value is kept. One bad value removes only its own key.
TEST(AgentLabelsThatFit, LeaveOutValuesNoLabelHolds) {
  const std::map<std::string, std::string> given = {
      {"os", "linux"},
      {"arch", std::string(257, 'a')},
      {"k8s.cluster", "prod\t1"},
      {"k8s.namespace", ""},
      {"k8s.workload", std::string(256, 'w')},
      {"browser", "chrome\u009f"},
      {"alloy.beyla", "true"},
  };
  EXPECT_EQ(agent_labels_that_fit(given),
            (std::map<std::string, std::string>{{"alloy.beyla", "true"},
                                                {"k8s.namespace", ""},
                                                {"k8s.workload", std::string(256, 'w')},
                                                {"os", "linux"}}));
}

}  // namespace
}  // namespace td::api::agent
