// Vector telemetry through the agent application, as the agent posts it:
// what is admitted, in which order the checks refuse, and what reaches the
// telemetry store.

#include "td-api/telemetry/intake.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json/parse.hpp>

#include "td-api/agent/body_gate.hpp"
#include "td-api/agent/credentials.hpp"
#include "td-api/metrics.hpp"
#include "td-api/server/layers.hpp"
#include "td-core/encoding.hpp"
#include "td-store/agents.hpp"
#include "td-store/artifacts.hpp"
#include "td-store/credentials.hpp"
#include "td-store/inventory.hpp"
#include "testing/fake_http.hpp"
#include "testing/tenant_app.hpp"

namespace td::api::telemetry {
namespace {

using core::Uuid;

// Differs from the next artifact only by the taldrin_telemetry source, so the tests can pin a
// refusal on its absence.
constexpr std::string_view WITH_TELEMETRY =
    "[sources.in]\ntype = \"file\"\n\n[sinks.out]\ntype = \"console\"\ninputs = [\"in\"]\n\n"
    "[sources.taldrin_telemetry]\ntype = \"internal_metrics\"\nscrape_interval_secs = 15\n";
constexpr std::string_view WITHOUT_TELEMETRY =
    "[sources.in]\ntype = \"file\"\n\n[sinks.out]\ntype = \"console\"\ninputs = [\"in\"]\n";

// Reads one counter series: the one labelled with `reason` if given, else the one without labels.
// The counters outlive a single test, so callers compare a value taken before with one taken
// after.
std::uint64_t batches(std::string_view name, std::optional<std::string_view> reason = {}) {
  static constexpr std::array<std::string_view, 1> labels = {"reason"};
  if (reason) return metrics_handle().counter({name, "", labels}).with({*reason}).value();
  return metrics_handle().counter({name, "", {}}).with({}).value();
}

// Polls every 5 ms and gives up after a minute. The condition is tested before the deadline, so
// one that already holds returns true without sleeping.
bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Runs the agent application in process against a fake store. `fake_` is declared before
// `agents_`, so the application is destroyed first and the store it may be sending to is still
// there.
class TelemetryIntake : public td::testing::TenantAppTest {
 protected:
  // The store is put on the shared state before the application is served, so no request can meet
  // a state without it.
  void start_agents(bool with_store) {
    start_tenant();
    if (with_store) {
      auto store = TelemetryStore::open(fake_.url("/vm"), std::nullopt);
      if (!store) throw std::runtime_error(store.error());
      state_->telemetry_store = *store;
    }
    agents_.emplace(td::testing::served_agent_app(state_),
                    agent::agent_body_policy(state_->agent_body_gate));
  }

  // Runs `body` in a transaction scoped to the test's tenant and turns a store error into an
  // exception, which fails the test at the helper instead of later with a confusing status.
  template <class F>
  auto in_tx(F&& body) {
    auto r = store::transact(*pool_, store::TxScope::tenant(tenant_), body);
    if (!r) throw std::runtime_error(r.error().message);
    return std::move(*r);
  }

  // Keeps the plain token beside the row, as the database gets only its digest. `artifact_hex`
  // stays empty when no artifact was applied.
  struct Agent {
    store::AgentInstance row;
    std::string token;
    std::string artifact_hex;
  };

  // A Vector agent that applied `artifact` (none: applied nothing).
  Agent vector_agent(std::optional<std::string_view> artifact = WITH_TELEMETRY,
                     bool approved = true, core::AgentKind kind = core::AgentKind::vector) {
    Agent a;
    a.token = agent::generate_agent_credential(kind);
    a.row = in_tx([&](store::Tx& tx) -> store::StoreResult<store::AgentInstance> {
      auto host =
          store::upsert_host(tx, tenant_, "v-" + Uuid::v7().to_string(), core::HostKind::server,
                             core::HostAvailability::always_on, std::nullopt);
      if (!host) return store::store_fail(std::move(host.error()));
      store::NewAgentInstance n;
      n.host_id = host->id;
      n.kind = kind;
      n.external_id = Uuid::v7().to_string();
      // False leaves the agent waiting for approval, although its credential already
      // authenticates.
      n.pre_approved = approved;
      auto row = store::insert_agent_instance(tx, tenant_, n);
      if (!row) return row;
      if (auto set = store::set_credential_hash(tx, store::CredentialOwner::agent_instance, tenant_,
                                                row->id, agent::credential_digest(a.token));
          !set)
        return store::store_fail(std::move(set.error()));
      // The artifact is inserted under the agent's kind and then marked as applied, so that the
      // digest sent in the header can be matched with the row.
      if (artifact) {
        auto digest = store::insert_artifact(tx, tenant_, kind, *artifact, {});
        if (!digest) return store::store_fail(std::move(digest.error()));
        const store::Bytes hash(digest->begin(), digest->end());
        a.artifact_hex = core::hex_encode(hash);
        // Applied an hour ago, so that current metrics count.
        if (auto r = tx.execute("UPDATE agent_instance SET applied_artifact = $2, "
                                "applied_at = now() - interval '1 hour' WHERE id = $1",
                                row->id, hash);
            !r)
          return store::store_fail(std::move(r.error()));
      }
      return row;
    });
    return a;
  }

  // One absolute counter for the component "out", which both artifacts define. Its timestamp is
  // taken at call time, so it is later than the moment the artifact was applied.
  static std::string metrics_body() {
    return fmt::format(
        R"([{{"name":"component_sent_events_total","namespace":"vector","kind":"absolute",)"
        R"("timestamp":"{}","tags":{{"component_id":"out"}},"counter":{{"value":4}}}}])",
        core::format_rfc3339(core::now()));
  }

  // Posts to the Vector route whatever the agent's kind, which is how a Telegraf credential comes
  // to be tried there.
  td::testing::HttpReply post(const Agent& a, std::string body, std::vector<std::string> headers) {
    headers.push_back("Authorization: Bearer " + a.token);
    headers.push_back("Content-Type: application/json");
    return td::testing::http_fetch(
        agents_->url("/agent/v1/vector/telemetry"),
        {.method = "POST", .headers = std::move(headers), .body = std::move(body)});
  }
  // Adds the two headers of a well-formed report: version 1 and the digest of the agent's own
  // artifact.
  td::testing::HttpReply post(const Agent& a, std::string body) {
    return post(a, std::move(body),
                {"X-Taldrin-Telemetry-Version: 1", "X-Taldrin-Artifact: " + a.artifact_hex});
  }

  // Parses the reply as a problem document and throws if it is none, so use it only on refusals;
  // an accepted report has an empty body.
  static std::string code_detail(const td::testing::HttpReply& reply) {
    auto doc = boost::json::parse(reply.body);
    return std::string(doc.at("code").as_string()) + ": " +
           std::string(doc.at("detail").as_string());
  }

  td::testing::FakeHttpServer fake_;
  std::optional<td::testing::InProcessServer> agents_;
};

// The agent is unapproved, has no artifact and sends neither headers nor a body, yet gets 202:
// without a store, none of these is checked once the credential is accepted.
TEST_F(TelemetryIntake, WithoutAStoreEveryReportIsAcceptedAndCountedAsDropped) {
  start_agents(/*with_store=*/false);
  auto pending = vector_agent(std::nullopt, /*approved=*/false);
  // Read before the post, so that the check below measures this report alone.
  const auto before = batches("taldrin_telemetry_batches_dropped_total", "disabled");
  auto reply = post(pending, "", {});
  EXPECT_EQ(reply.status, 202) << reply.body;
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(batches("taldrin_telemetry_batches_dropped_total", "disabled"), before + 1);
  // Authentication still comes first: another kind's credential is refused.
  auto telegraf = vector_agent(WITH_TELEMETRY, true, core::AgentKind::telegraf);
  EXPECT_EQ(post(telegraf, "").status, 401);
}

// Sends a full report through to the fake store, then shows the spacing between reports and the
// treatment of an empty one.
TEST_F(TelemetryIntake, AReportIsConvertedAndForwarded) {
  start_agents(/*with_store=*/true);
  auto a = vector_agent();
  const auto accepted = batches("taldrin_telemetry_batches_accepted_total");
  auto reply = post(a, metrics_body());
  ASSERT_EQ(reply.status, 202) << reply.body;
  EXPECT_EQ(batches("taldrin_telemetry_batches_accepted_total"), accepted + 1);
  // Forwarding happens apart from the reply, so the request may arrive after the 202.
  ASSERT_TRUE(eventually([&] { return fake_.requests().size() == 1; }));
  const auto seen = fake_.requests().front();
  EXPECT_EQ(seen.target, "/vm/api/v1/import");
  // The component type is not in the posted tags; "console" comes from the sink in the applied
  // artifact. The metric name has gained the vector_ prefix.
  EXPECT_NE(seen.body.find(R"("__name__":"vector_component_sent_events_total","component_id":"out")"
                           R"(,"component_type":"console")"),
            std::string::npos)
      << seen.body;
  EXPECT_NE(seen.body.find(a.row.id.to_string()), std::string::npos);

  // The next report of the agent within 5 seconds is refused.
  auto again = post(a, metrics_body());
  EXPECT_EQ(again.status, 503);
  EXPECT_EQ(code_detail(again), "overloaded: try again later");
  EXPECT_EQ(again.header("retry-after"), "5");
  // A report converting to no samples is accepted and not queued.
  auto other = vector_agent();
  // Needs an agent of its own, because a further post by the first one would be refused for
  // spacing.
  EXPECT_EQ(post(other, "[]").status, 202);
  EXPECT_EQ(fake_.requests().size(), 1u);
}

// Gives each case one reason to be refused, except where two are combined to show which check
// comes first.
TEST_F(TelemetryIntake, ChecksInOrder) {
  start_agents(/*with_store=*/true);
  // With a store configured, approval does matter: even a well-formed report from a pending agent
  // is refused.
  auto pending = vector_agent(WITH_TELEMETRY, /*approved=*/false);
  EXPECT_EQ(code_detail(post(pending, metrics_body())), "authz.denied: agent is pending approval");

  // `headers` is a function because the artifact header depends on the agent made for that case.
  // An empty `answer` means that only the status is compared.
  struct Case {
    std::string why;
    std::function<std::vector<std::string>(const Agent&)> headers;
    std::string body;
    int status;
    std::string answer;
  };
  // One byte over the limit, the smallest body that has to be refused.
  const std::string big(TELEMETRY_BODY_LIMIT + 1, ' ');
  auto standard = [](const Agent& a) {
    return std::vector<std::string>{"X-Taldrin-Telemetry-Version: 1",
                                    "X-Taldrin-Artifact: " + a.artifact_hex};
  };
  // Captures `standard` and `extra` by copy, since the returned function runs long after this call
  // has ended.
  auto with = [&](std::string extra) {
    return [standard, extra](const Agent& a) {
      auto h = standard(a);
      h.push_back(extra);
      return h;
    };
  };
  auto version = [](std::string v) {
    return [v](const Agent& a) {
      return std::vector<std::string>{"X-Taldrin-Telemetry-Version: " + v,
                                      "X-Taldrin-Artifact: " + a.artifact_hex};
    };
  };
  // Writes the version header name in lower case, so the case with an unchanged digest also proves
  // that names match in any case. `f` alters only the digest.
  auto artifact = [](std::function<std::string(const std::string&)> f) {
    return [f](const Agent& a) {
      return std::vector<std::string>{"x-taldrin-telemetry-version: 1",
                                      "X-Taldrin-Artifact: " + f(a.artifact_hex)};
    };
  };
  // The "too large" case also claims gzip and still expects 413, so size is judged before
  // encoding. The exact-limit case is "[]" plus TELEMETRY_BODY_LIMIT - 2 spaces and passes.
  // Encoding values are case-sensitive: "identity" is accepted, "Identity" is not.
  const std::vector<Case> cases = {
      {"version 2", version("2"), "[]", 400, "telemetry.version: unsupported telemetry version"},
      {"version 01", version("01"), "[]", 400, "telemetry.version: unsupported telemetry version"},
      {"no version",
       [](const Agent& a) {
         // Leaving the version out gets the same answer as sending an unsupported one.
         return std::vector<std::string>{"X-Taldrin-Artifact: " + a.artifact_hex};
       },
       "[]", 400, "telemetry.version: unsupported telemetry version"},
      {"header names in any case", artifact([](const std::string& h) { return h; }), "[]", 202, ""},
      {"63 digits", artifact([](const std::string& h) { return h.substr(1); }), "[]", 409,
       "telemetry.artifact: telemetry must identify this agent's applied artifact"},
      {"another artifact", artifact([](const std::string&) { return std::string(64, 'a'); }), "[]",
       409, "telemetry.artifact: telemetry must identify this agent's applied artifact"},
      {"upper case", artifact([](const std::string& h) {
         std::string u = h;
         // std::toupper is undefined for negative char values, hence the cast to unsigned char
         // first.
         for (auto& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return u;
       }),
       "[]", 202, ""},
      {"too large", with("Content-Encoding: gzip"), big, 413,
       "telemetry.size: diagnostics exceed 512 KiB"},
      {"exactly the limit", standard, "[]" + std::string(TELEMETRY_BODY_LIMIT - 2, ' '), 202, ""},
      {"gzip", with("Content-Encoding: gzip"), "[]", 400,
       "telemetry.encoding: diagnostics require uncompressed JSON"},
      {"Identity", with("Content-Encoding: Identity"), "[]", 400,
       "telemetry.encoding: diagnostics require uncompressed JSON"},
      {"identity", with("Content-Encoding: identity"), "[]", 202, ""},
      {"malformed", standard, "{", 400,
       "telemetry.invalid: expected bounded absolute Vector scalar metrics for this artifact"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto a = vector_agent();  // a fresh agent each: no spacing between cases
    auto reply = post(a, c.body, c.headers(a));
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(code_detail(reply), c.answer);
    }
  }
}

// Both posts are well formed; the first is refused because the artifact has no telemetry source,
// the second because it follows too soon.
TEST_F(TelemetryIntake, ArtifactsWithoutTelemetryRefuseYetCountForSpacing) {
  start_agents(/*with_store=*/true);
  auto quiet = vector_agent(WITHOUT_TELEMETRY);
  auto first = post(quiet, metrics_body());
  EXPECT_EQ(first.status, 403);
  EXPECT_EQ(code_detail(first),
            "authz.denied: component diagnostics are disabled in this artifact");
  // The refused report has used up the agent's slot, so the spacing check answers now instead of
  // the artifact check.
  EXPECT_EQ(code_detail(post(quiet, metrics_body())), "overloaded: try again later");

  auto none = vector_agent(std::nullopt);
  none.artifact_hex = std::string(64, '0');
  // The digest has the right length, but an agent that has applied nothing has none to match it,
  // so the answer is the same conflict as for another agent's artifact.
  EXPECT_EQ(post(none, "[]").status, 409);
}

}  // namespace
}  // namespace td::api::telemetry
