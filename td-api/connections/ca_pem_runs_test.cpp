// A connection's `ca_pem` that can never be read: saving the connection
// takes it as its settings, and each run then fails with a text that
// names `ca_pem` and says what is wrong with it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "td-api/connections/queued_run.hpp"
#include "td-core/json_write.hpp"
#include "testing/connection_app.hpp"
#include "testing/test_pki.hpp"

namespace td::api::connections {
namespace {

namespace json = boost::json;

// A certificate whose text stops halfway, END line kept.
std::string truncated_certificate() {
  td::testing::TestCa ca("private CA");
  const std::string pem = ca.cert_pem();
  std::vector<std::string> lines;
  for (std::size_t at = 0, next; at < pem.size(); at = next + 1) {
    next = pem.find('\n', at);
    if (next == std::string::npos) next = pem.size();
    lines.push_back(pem.substr(at, next - at));
  }
  // BEGIN, the base64 lines, END.
  std::string cut = lines.front() + "\n";
  for (std::size_t i = 1; i < 1 + (lines.size() - 2) / 2; ++i) cut += lines[i] + "\n";
  return cut + "-----END CERTIFICATE-----\n";
}

class CaPemRuns : public td::testing::ConnectionAppTest {
 protected:
  // The failed run's error, or "ok".
  std::string run_error(const std::string& id) {
    store::ClaimedOperation op;
    op.id = core::Uuid::v7();
    op.tenant_id = tenant_;
    op.kind = "connection.run";
    op.object_id = id;
    op.created_by = operator_.user;
    op.params = json::object{{"trigger", "manual"}};
    auto done = run_queued_connection(*state_, op);
    if (done.succeeded) return "ok";
    const auto* detail = done.value.as_object().if_contains("detail");
    return detail && detail->is_string() ? std::string(detail->as_string())
                                         : core::to_json_text(done.value);
  }
};

TEST_F(CaPemRuns, AnUnreadableCaPemFailsEveryKindsRunNamingIt) {
  // A refused connection comes back at once: the runs reach no server.
  state_->config.egress.deny.clear();
  const std::string url = "https://127.0.0.1:1/";
  const std::string not_pem = "this is no certificate\n";
  const std::string truncated = truncated_certificate();
  const std::string cut_short =
      "ca_pem: certificate 1 does not read: its bytes are not a whole certificate, cut short or "
      "damaged (asn1 encoding routines: too long)";
  struct Case {
    const char* kind;
    json::object config;  // without ca_pem
    const char* credential;
    const std::string* ca_pem;
    std::string expected;  // the run's error starts with it
  };
  const json::object git{{"url", url + "spec.git"}};
  const json::object grafana{{"url", url}, {"datasource", "prom"}};
  const json::object vault{{"url", url}, {"auth", {{"method", "approle"}, {"role_id", "r"}}}};
  const std::vector<Case> cases = {
      // A Git connection takes text without a certificate as no added
      // root: the run goes on and fails only at the server.
      {"git", git, "tok", &not_pem, "Couldn't connect to server"},
      {"git", git, "tok", &truncated, cut_short},
      {"grafana", grafana, "tok", &not_pem, "ca_pem: no PEM certificate found in the CA bundle"},
      {"grafana", grafana, "tok", &truncated, cut_short},
      {"vault", vault, "secret-id", &not_pem, "ca_pem: no PEM certificate found in the CA bundle"},
      {"vault", vault, "secret-id", &truncated, cut_short},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + (c.ca_pem == &not_pem ? ", not PEM" : ", truncated"));
    const std::string name = fmt::format("{}-{}", c.kind, ++n);
    json::object config = c.config;
    config["ca_pem"] = *c.ca_pem;
    // One Grafana folder is synced by one connection.
    if (std::string_view(c.kind) == "grafana") config["folder"] = name;
    const json::object body{{"name", name},
                            {"kind", c.kind},
                            {"credential", c.credential},
                            {"config", config}};
    // Saving takes the text as it is.
    const std::string id = create_connection(core::to_json_text(json::value(body)));
    const std::string error = run_error(id);
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace td::api::connections
