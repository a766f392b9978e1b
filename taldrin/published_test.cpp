// The published pipelines on the real `taldrin serve`: a Pipeline of the
// latest revision with its inputs and Attachments, and how many agents
// receive and send, counted from the rendered configurations the agents
// are meant to run and last reported running.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "td-core/json_write.hpp"
#include "td-store/agents.hpp"
#include "td-store/artifacts.hpp"
#include "td-store/inventory.hpp"
#include "testing/api_app.hpp"
#include "testing/served_program.hpp"
#include "testing/sign_in.hpp"
#include "testing/spec_revision.hpp"
#include "testing/store_pool.hpp"

namespace td::taldrin {
namespace {

using namespace td::testing;
using core::AgentKind;
using core::Uuid;

// Input zeta is written before prom on purpose of order: the expected reply lists prom first, so
// inputs come sorted by name and not as in the file. The source of prom ends in "rw", which is why
// the receiver configuration below names its source rw. Only prom has usableBy; zeta is expected
// to answer with an empty list.
const std::string kPipeline = R"(apiVersion = "v1"
kind = "Pipeline"
metadata = { name = "metrics", owner = "platform" }

[spec]
layer = "edge"

[spec.inputs.zeta]
source = "sources.prometheus_remote_write.zeta"
profile = "prometheus-remote-write"
url = "https://edge.example/zeta"
username = "u"
password = { secretRef = "RW_PASS" }
senders = {}

[spec.inputs.prom]
source = "sources.prometheus_remote_write.rw"
profile = "prometheus-remote-write"
url = "https://edge.example/write"
username = "u"
password = { secretRef = "RW_PASS" }
senders = {}
usableBy = { teams = ["web"] }
)";

// The Pipeline refers to this Layer by its name, "edge". The same name is later asked for as a
// pipeline, to be refused.
const std::string kLayer = R"(apiVersion = "v1"
kind = "Layer"
metadata = { name = "edge", owner = "platform" }

[spec]
agentKind = "vector"
precedence = 1
selector = { matchLabels = { role = "edge" } }
)";

// Doubled braces are fmt escapes that leave single ones in the TOML. Each Attachment made here
// goes to input prom, so zeta is expected to show none. The name matters beyond the listing, since
// the sender configurations below carry it in their label or alias.
std::string attachment(std::string_view name, std::string_view kind) {
  return fmt::format(R"(apiVersion = "v1"
kind = "Attachment"
metadata = {{ name = "{}", owner = "web" }}

[spec]
agentKind = "{}"
pipeline = "metrics"
input = "prom"
selector = {{ matchLabels = {{ role = "app" }} }}
enabled = true
)",
                     name, kind);
}

// What the Vector renderer writes for the receiver of input prom.
const std::string kVectorReceiver = R"([sources.rw]
type = "prometheus_remote_write"
address = "0.0.0.0:9090"

[transforms.rw_published]
type = "remap"
inputs = ["rw"]
source = """
.tags.td_pipeline = "metrics"
.tags.td_input = "prom"
"""
)";
// A valid Vector configuration without the published receiver, for agents that run something but
// must not be counted.
const std::string kVectorPlain = "[sources.host]\ntype = \"host_metrics\"\n";
// The label is the Attachment name edge-1 with the hyphen turned into an underscore, because an
// Alloy label must be an identifier.
const std::string kAlloySender =
    "prometheus.remote_write \"edge_1\" {\n\tendpoint {\n\t\turl = "
    "\"https://edge.example/write\"\n\t}\n}\n";
// The alias keeps the hyphen of edge-2 and puts the plugin name before it, so matching a sender to
// its Attachment differs by agent kind.
const std::string kTelegrafSender =
    "[[outputs.http]]\n  alias = \"http.edge-2\"\n  url = \"https://edge.example/write\"\n";

class PublishedPipelines : public ServedProgramTest {
 protected:
  // The base SetUp comes first, as the address and the sign-in need a running server. Its fatal
  // failure would only return from that call, hence the check before going on.
  void SetUp() override {
    ServedProgramTest::SetUp();
    if (HasFatalFailure()) return;
    base_ = fmt::format("http://127.0.0.1:{}", management_);
    signed_in_ = sign_in_admin(base_);
    ASSERT_TRUE(signed_in_.ok);
  }

  // The next revision with these files.
  void write_spec(const SpecFileTexts& files) {
    write_spec_files(*pool_, tenant_, files, "pipelines");
  }

  // An absent text ends as a null column: no desired artifact means the agent has nothing to run
  // yet, no applied one that it has reported nothing.
  struct Seed {
    AgentKind kind;
    std::optional<std::string> desired;  // artifact texts
    std::optional<std::string> applied;
  };

  // Agents on one host, their artifacts stored as the renderers' output is.
  // They are quarantined so that the reconcile controller of the running
  // server leaves their seeded desired artifacts as they are.
  void seed_agents(const std::vector<Seed>& seeds) {
    in_tenant([&](store::Tx& tx) -> store::StoreResult<void> {
      auto host = store::upsert_host(tx, tenant_, "edge-host", core::HostKind::server,
                                     core::HostAvailability::always_on, std::nullopt);
      if (!host) return std::unexpected(host.error());
      // Two kinds of emptiness meet here. A missing text is a success holding nullopt, while a
      // failed insert is an error, so the callers' checks with ! catch only failures. Seeds share
      // texts, so storing the same one again has to succeed.
      auto stored = [&](AgentKind kind, const std::optional<std::string>& text)
          -> store::StoreResult<std::optional<core::Bytes>> {
        if (!text) return std::nullopt;
        auto hash = store::insert_artifact(tx, tenant_, kind, *text, {});
        if (!hash) return std::unexpected(hash.error());
        return core::Bytes(hash->begin(), hash->end());
      };
      int n = 0;
      for (const auto& seed : seeds) {
        store::NewAgentInstance agent;
        agent.host_id = host->id;
        agent.kind = seed.kind;
        // The counter keeps external ids distinct within one call: agent-0, agent-1 and so on. It
        // restarts with the next call, so a test should seed all its agents at once.
        agent.external_id = fmt::format("agent-{}", n++);
        auto inserted = store::insert_agent_instance(tx, tenant_, agent);
        if (!inserted) return std::unexpected(inserted.error());
        auto desired = stored(seed.kind, seed.desired);
        if (!desired) return std::unexpected(desired.error());
        auto applied = stored(seed.kind, seed.applied);
        if (!applied) return std::unexpected(applied.error());
        // The artifacts and the quarantine are set in one statement, in the transaction that
        // inserts the agent, so the controller cannot see the agent before it is quarantined.
        auto updated = tx.execute(
            "UPDATE agent_instance SET desired_artifact = $2, applied_artifact = $3, "
            "quarantined_at = now(), quarantine_reason = 'test' WHERE id = $1",
            inserted->id, *desired, *applied);
        if (!updated) return std::unexpected(updated.error());
      }
      return {};
    });
  }

  // Sends the administrator's session cookie; a request that should be anonymous has to call
  // http_fetch directly.
  HttpReply ask(std::string_view path) {
    return http_fetch(base_ + std::string(path), {.headers = {signed_in_.cookie}});
  }

  std::string base_;
  SignedIn signed_in_;
};

TEST_F(PublishedPipelines, ATenantWithoutPipelinesListsNone) {
  auto list = ask("/api/v1/pipelines");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.header("content-type"), "application/json");
  // Having no pipelines is a normal answer with an empty array, whereas asking for one by name is
  // a 404 problem document.
  EXPECT_EQ(list.body, R"({"items":[]})");

  auto one = ask("/api/v1/pipelines/metrics");
  EXPECT_EQ(one.status, 404);
  EXPECT_EQ(one.header("content-type"), "application/problem+json");
  auto problem = boost::json::parse(one.body);
  EXPECT_EQ(problem.at("code"), "not_found");
  EXPECT_EQ(problem.at("detail"), "pipeline not found");

  // The same path without the cookie, to show that the empty list above was given to a signed-in
  // user only.
  auto anonymous = http_fetch(base_ + "/api/v1/pipelines");
  EXPECT_EQ(anonymous.status, 401) << anonymous.body;
}

TEST_F(PublishedPipelines, CountsReceiversAndSendersFromRenderedArtifacts) {
  // The file names run against the Attachment names: a-telegraf.toml holds edge-2 and b-alloy.toml
  // holds edge-1. The reply lists edge-2 first, so the order follows the path and not the name.
  write_spec({
      {"layers/edge.toml", kLayer},
      {"pipelines/metrics.toml", kPipeline},
      {"attachments/b-alloy.toml", attachment("edge-1", "alloy")},
      {"attachments/a-telegraf.toml", attachment("edge-2", "telegraf")},
  });
  // Three Vector agents have the receiver applied, but applied counts only those that also desire
  // it, which leaves the first: desired 2, applied 1. The Telegraf agent has reported nothing,
  // giving 1 and 0. Were the Logstash agent counted, edge-2 would show 2 and 1.
  seed_agents({
      // Receivers of prom: two desired, one of them applied.
      {AgentKind::vector, kVectorReceiver, kVectorReceiver},
      {AgentKind::vector, kVectorReceiver, kVectorPlain},
      // The applied artifact alone does not count.
      {AgentKind::vector, kVectorPlain, kVectorReceiver},
      {AgentKind::vector, std::nullopt, kVectorReceiver},
      // Senders: the Alloy label with underscores, the Telegraf alias as named.
      {AgentKind::alloy, kAlloySender, kAlloySender},
      {AgentKind::telegraf, kTelegrafSender, std::nullopt},
      // Other kinds never count, whatever their configuration holds.
      {AgentKind::logstash, kTelegrafSender, kTelegrafSender},
  });

  auto list = ask("/api/v1/pipelines");
  ASSERT_EQ(list.status, 200) << list.body;
  // Compared as text, so the order of keys and the lack of spaces are part of the check. The
  // username and the password reference of the inputs do not appear in it.
  const std::string pipeline =
      R"({"name":"metrics","owner":"platform","path":"pipelines/metrics.toml","layer":"edge",)"
      R"("inputs":[{"name":"prom","source":"sources.prometheus_remote_write.rw",)"
      R"("profile":"prometheus-remote-write","url":"https://edge.example/write",)"
      R"("usable_by":["web"],"receivers":{"desired":2,"applied":1},"attachments":[)"
      R"({"name":"edge-2","owner":"web","path":"attachments/a-telegraf.toml",)"
      R"("agent_kind":"telegraf","enabled":true,"measurements":[],)"
      R"("senders":{"desired":1,"applied":0}},)"
      R"({"name":"edge-1","owner":"web","path":"attachments/b-alloy.toml","agent_kind":"alloy",)"
      R"("enabled":true,"measurements":[],"senders":{"desired":1,"applied":1}}]},)"
      R"({"name":"zeta","source":"sources.prometheus_remote_write.zeta",)"
      R"("profile":"prometheus-remote-write","url":"https://edge.example/zeta","usable_by":[],)"
      R"("receivers":{"desired":0,"applied":0},"attachments":[]}]})";
  EXPECT_EQ(list.body, R"({"items":[)" + pipeline + "]}");

  auto one = ask("/api/v1/pipelines/metrics");
  ASSERT_EQ(one.status, 200) << one.body;
  // The single pipeline must be the very same text as its item in the list.
  EXPECT_EQ(one.body, pipeline);

  // A name that only another kind of object has.
  auto layer = ask("/api/v1/pipelines/edge");
  EXPECT_EQ(layer.status, 404) << layer.body;
  EXPECT_EQ(boost::json::parse(layer.body).at("detail"), "pipeline not found");
}

}  // namespace
}  // namespace td::taldrin
