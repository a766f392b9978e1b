// Diagnostics bundles through the real management application: chunks
// sealed into a blob store on disk as the upload side leaves them.

#include "td-api/mgmt/diagnostics/routes.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "td-api/blob/store.hpp"
#include "td-api/openapi/model.hpp"
#include "td-core/hash.hpp"
#include "td-core/http_client.hpp"
#include "td-secrets/sealed.hpp"
#include "td-store/agents_actions.hpp"
#include "td-store/audit.hpp"
#include "td-store/diagnostics.hpp"
#include "testing/files.hpp"
#include "testing/tenant_app.hpp"

namespace td::api::mgmt::diagnostics {
namespace {

using testing::HttpReply;
using testing::SeededCaller;

// The quote and the backslash each gain a backslash and the name stays in the quoted form, while
// one non-ASCII letter moves the whole name to the percent-encoded form: the two UTF-8 bytes of
// the accented e become %C3%A9 and the space %20. DEL (0x7f) counts as a control character like
// the line feed, so that name yields no header value at all.
TEST(DiagnosticsDownload, ContentDispositionEscapesOrLeavesOut) {
  struct Case {
    std::string name;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"diag.zip", "attachment; filename=\"diag.zip\""},
      {"a \"b\"\\c.zip", "attachment; filename=\"a \\\"b\\\"\\\\c.zip\""},
      {"caf\xc3\xa9 1.zip", "attachment; filename*=UTF-8''caf%C3%A9%201.zip"},
      {"line\nfeed.zip", std::nullopt},
      {"del\x7f.zip", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(attachment_disposition(c.name), c.value) << c.name;
}

// The three operations as the API document shows them: agent and request
// by UUID, the bundle's bytes as an array of byte values, the bundle that
// is not ready as the shared conflict.
TEST(DiagnosticsDescriptions, PathsByUuidTheBundleAsBytesAndItsConflict) {
  using namespace openapi;
  // A null state is enough here: only the descriptions of the routes are read and no handler runs.
  const http::Router router = diagnostics_routes(nullptr);
  // The pointers lead into the router's own routes, so the router has to outlive this map. An
  // operation without an id would land under the empty key.
  std::map<std::string, const http::Operation*> ops;
  for (const auto& route : router.routes()) ops[route.operation.id.value_or("")] = &route.operation;
  const Parameter by_uuid_id{.name = "id",
                             .location = ParameterLocation::path,
                             .required = true,
                             .schema = typed(Type::string, "uuid")};
  Parameter by_uuid_action = by_uuid_id;
  by_uuid_action.name = "action_id";
  struct Case {
    const char* id;
    std::vector<Parameter> parameters;
  };
  // The parameter vectors compare element by element, so the order counts as well: id comes before
  // action_id, as in the path.
  const Case cases[] = {{"listAgentDiagnostics", {by_uuid_id}},
                        {"downloadAgentDiagnostics", {by_uuid_id, by_uuid_action}},
                        {"deleteAgentDiagnostics", {by_uuid_id, by_uuid_action}}};
  for (const auto& c : cases) {
    // This has to stop the test: operator[] on a missing id would insert a null pointer, and the
    // next line would follow it.
    ASSERT_TRUE(ops.contains(c.id)) << c.id;
    EXPECT_EQ(ops[c.id]->parameters, c.parameters) << c.id;
    EXPECT_EQ(ops[c.id]->description, std::nullopt) << c.id;
  }
  const auto& download = *ops["downloadAgentDiagnostics"];
  const auto& bundle = std::get<Response>(download.responses.at("200"));
  // Exactly one media type is allowed, so a JSON alternative beside the zip would fail here.
  ASSERT_EQ(bundle.content.size(), 1u);
  ASSERT_NE(bundle.content.find("application/zip"), nullptr);
  // The zip's bytes as they are, not JSON.
  EXPECT_EQ(bundle.content.find("application/zip")->schema, Schema(typed(Type::string, "binary")));
  EXPECT_EQ(download.responses.at("409"), ResponseOrRef(response_ref("Conflict")));
  const auto& deleted = std::get<Response>(ops["deleteAgentDiagnostics"]->responses.at("204"));
  EXPECT_TRUE(deleted.content.empty());
}

// Runs the management application for one tenant with two callers: reader_ may download bundles,
// operator_ may delete them but not download. The helpers write actions, bundle rows and sealed
// chunks straight to the database and the blob store, and the tests then go through HTTP and read
// the recorded deliveries and audit events back from the database.
class DiagnosticsRoutes : public testing::TenantAppTest {
 protected:
  // The blob store is put in place before start_tenant(), because the application has to read from
  // the same directory that upload() writes to. The callers and the agent follow once the tenant
  // is up.
  void SetUp() override {
    TenantAppTest::SetUp();
    api::Blobs blobs;
    blobs.dir = dir_.path() / "blobs";
    blobs_ = *api::blob::build_blob_store(blobs, [](std::string_view) { return std::nullopt; });
    start_tenant();
    reader_ = tenant_caller("secret-admin");
    operator_ = tenant_caller("operator");
    agent_ = make_agent("web-1");
  }

  // The host row goes in first because the agent row carries its id. The host name also serves as
  // the agent's external_id.
  core::Uuid make_agent(std::string_view host) {
    const core::Uuid host_id = core::Uuid::v7();
    const core::Uuid id = core::Uuid::v7();
    sql("INSERT INTO host (id, tenant_id, name) VALUES ($1, $2, $3)", host_id, tenant_, host);
    sql("INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id) "
        "VALUES ($1, $2, $3, 'elastic-agent', $4)",
        id, tenant_, host_id, host);
    return id;
  }

  // Runs the body in one transaction scoped to the test tenant. A failure is recorded with EXPECT,
  // since the ASSERT macros need a function returning void, and the failed result still goes back
  // to the caller.
  template <class F>
  auto in_tenant(F&& body) {
    auto r = store::transact(*pool_, store::TxScope::tenant(tenant_), std::forward<F>(body));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r;
  }

  // A REQUEST_DIAGNOSTICS action of the agent; its id.
  core::Uuid request(const core::Uuid& agent, const std::optional<core::Uuid>& by) {
    // An empty `by` stands for a request that no user made; the list then shows requested_by as
    // null.
    auto action = in_tenant([&](store::Tx& tx) {
      return store::insert_agent_action(tx, tenant_, agent, "REQUEST_DIAGNOSTICS",
                                        boost::json::object(), by);
    });
    return action->id;
  }

  // A bundle answering the action, its chunks sealed into the blob store;
  // ready with `refs` unless `ready` is false. Its id.
  core::Uuid upload(const core::Uuid& agent, const core::Uuid& action,
                    const std::vector<std::string>& chunks, std::vector<std::string> refs,
                    bool ready = true, std::string file_name = "diag.zip") {
    // A fresh id for each call keeps the object keys of two bundles apart, even when both belong
    // to one agent.
    const core::Uuid id = core::Uuid::v7();
    // The recorded size is the sum of the plain chunks, not of the sealed objects. Downloads
    // announce it as Content-Length, so it has to match what the chunks open to.
    std::int64_t size = 0;
    for (const auto& c : chunks) size += static_cast<std::int64_t>(c.size());
    // in_tenant reports a failure itself.
    (void)in_tenant([&](store::Tx& tx) -> store::StoreResult<void> {
      auto row = store::insert_agent_diagnostics(
          tx, tenant_, store::NewAgentDiagnostics{id, agent, action, file_name, size, 4});
      if (!row) return std::unexpected(row.error());
      for (std::size_t i = 0; i < chunks.size(); ++i) {
        // The key ends in the chunk's index, counted from 0, and the same key goes to the sealing
        // and to the store. Tests rely on this layout: one removes the object ending in /1 to lose
        // the second chunk, another expects the part up to the bundle id as the queued deletion.
        const std::string key = "tenants/" + tenant_.to_string() + "/diagnostics/" +
                                id.to_string() + "/" + std::to_string(i);
        auto sealed = td::secrets::seal_tenant_object(
            tx, *keys_, tenant_, key,
            std::span(reinterpret_cast<const std::uint8_t*>(chunks[i].data()), chunks[i].size()));
        EXPECT_TRUE(sealed.has_value());
        EXPECT_TRUE(blobs_->put(key, std::string(sealed->begin(), sealed->end())).has_value());
        // Digest and length are taken from the plain chunk, before sealing, so they describe the
        // bytes a download hands out.
        const auto digest = core::sha256(chunks[i]);
        auto chunk =
            store::upsert_agent_diagnostics_chunk(tx, tenant_, id, static_cast<std::int32_t>(i),
                                                  static_cast<std::int32_t>(chunks[i].size()),
                                                  store::Bytes(digest.begin(), digest.end()));
        if (!chunk) return std::unexpected(chunk.error());
      }
      // Only completion stores the references. With `ready` false they are dropped and the bundle
      // stays in the state that a download refuses as uploading.
      if (ready) return store::complete_agent_diagnostics(tx, tenant_, id, refs);
      return {};
    });
    return id;
  }

  // This is the path a DELETE takes; downloads append "/bundle" to it.
  std::string bundle_target(const core::Uuid& agent, const core::Uuid& action) {
    return "/api/v1/agents/" + agent.to_string() + "/diagnostics/" + action.to_string();
  }

  // One line for each delivery in the order of the row ids, written as name@version, channel and
  // user, such as "relay@3 diagnostics <user id>". A delivery without a user ends in "-".
  std::vector<std::string> deliveries() {
    auto rows = in_tenant([&](store::Tx& tx) {
      return tx.query(
          "SELECT secret_name || '@' || version || ' ' || channel || ' ' || "
          "coalesce(user_id::text, '-') AS d FROM secret_delivery ORDER BY id");
    });
    std::vector<std::string> out;
    for (const auto& row : *rows) out.push_back(*row.get<std::string>("d"));
    return out;
  }

  // A failed query gives an empty list after in_tenant has reported it, so the size checks that
  // follow fail instead of reading a missing result.
  std::vector<store::AuditRow> audit(std::string_view action) {
    auto rows = in_tenant([&](store::Tx& tx) {
      store::AuditEventFilter filter;
      filter.action = std::string(action);
      return store::list_audit_events(tx, tenant_, filter);
    });
    return rows ? *rows : std::vector<store::AuditRow>{};
  }

  testing::TempDir dir_{"td-diagnostics-"};
  SeededCaller reader_;
  SeededCaller operator_;
  core::Uuid agent_;
};

// Puts status, code and detail on one line, such as "404 not_found diagnostics not found", so a
// whole refusal compares as one string. A body that is not JSON, or lacks either field, throws and
// fails the test.
std::string problem(const HttpReply& reply) {
  auto body = boost::json::parse(reply.body);
  return std::to_string(reply.status) + " " + std::string(body.at("code").as_string()) + " " +
         std::string(body.at("detail").as_string());
}

TEST_F(DiagnosticsRoutes, ADownloadIsTheArchiveAndRecordsItsSecretsAsDelivered) {
  const auto action = request(agent_, reader_.user);
  upload(agent_, action, {"PK\x03\x04-one-", "two-", "three"},
         {"relay@v3", "relay@3", "metrics@x", "plain", "a@b@v7", "x@V2"}, true,
         "diag \"1\".zip");
  auto reply = get(bundle_target(agent_, action) + "/bundle", {reader_.bearer()});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, "PK\x03\x04-one-two-three");
  EXPECT_EQ(reply.header("content-type"), "application/zip");
  EXPECT_EQ(reply.header("cache-control"), "no-store");
  EXPECT_EQ(reply.header("content-disposition"), "attachment; filename=\"diag \\\"1\\\".zip\"");
  // 9 + 4 + 5 bytes, the plain lengths of the three chunks; what sealing adds does not count.
  EXPECT_EQ(reply.header("Content-Length"), "18");

  // The references are read in the form the served artifact stores them.
  const std::string user = reader_.user.to_string();
  // Six references leave two rows. relay@v3 and relay@3 yield a single delivery of version 3
  // between them, and a@b@v7 divides at its last @ into the name a@b and version 7. metrics@x has
  // no number, plain has no version and x@V2 has a capital V, so none of these is recorded.
  EXPECT_EQ(deliveries(),
            (std::vector<std::string>{"relay@3 diagnostics " + user, "a@b@7 diagnostics " + user}));
  auto events = audit("agent.diagnostics_download");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].object_id, agent_.to_string());
  // The audit event keeps the references exactly as the bundle lists them, including the ones that
  // gave no delivery.
  EXPECT_EQ(core::to_json_text(events[0].details.at("secrets")),
            R"(["relay@v3","relay@3","metrics@x","plain","a@b@v7","x@V2"])");
  EXPECT_EQ(events[0].details.at("action_id").as_string(), action.to_string());
}

// The status line is sent before the second chunk turns out to be missing, so the failure can no
// longer become an error status. The client has to learn of it from a body shorter than announced.
TEST_F(DiagnosticsRoutes, AChunkThatCannotBeReadCutsTheAnswerShort) {
  const auto action = request(agent_, std::nullopt);
  const auto bundle = upload(agent_, action, {"one-", "two-", "three"}, {"relay@v3"});
  // The second chunk is lost from storage.
  ASSERT_TRUE(blobs_
                  ->delete_object("tenants/" + tenant_.to_string() + "/diagnostics/" +
                                  bundle.to_string() + "/1")
                  .has_value());
  // A client with a body callback is used because send() ends in an error here, which carries
  // neither the status nor the bytes that had already arrived.
  auto client = core::HttpClient::create({});
  ASSERT_TRUE(client.has_value());
  const std::string url = server_->url(bundle_target(agent_, action) + "/bundle");
  const std::string bearer = "Bearer " + reader_.token;
  std::string received;
  int status = 0;
  core::HttpRequest ask;
  ask.url = url;
  ask.headers = {{"Authorization", bearer}};
  ask.on_body = [&](int answered, std::string_view chunk) {
    // The status is noted with each piece of the body, so it would stay 0 if the connection ended
    // before the first byte.
    status = answered;
    received.append(chunk);
    return true;
  };
  auto answer = client->send(ask);
  // The head promised 13 bytes; the connection ends after the first chunk.
  EXPECT_FALSE(answer.has_value());
  EXPECT_EQ(status, 200);
  EXPECT_EQ(received, "one-");
  // What left counts as delivered.
  EXPECT_EQ(deliveries().size(), 1u);
  EXPECT_EQ(audit("agent.diagnostics_download").size(), 1u);
}

// A download is the whole bundle: a Range, whatever it names, is not served.
TEST_F(DiagnosticsRoutes, EveryDownloadIsTheWholeBundle) {
  const auto action = request(agent_, std::nullopt);
  upload(agent_, action, {"abcd", "efgh", "ij"}, {"relay@v3"});
  // The bundle has 10 bytes, at positions 0 to 9. The ranges ask for a prefix, a suffix, a start
  // just past the end, two separate parts and a prefix under a condition; a server that honours
  // ranges would answer these with 206 or 416.
  const std::vector<std::vector<std::string>> asked = {
      {},
      {"Range: bytes=0-3"},
      {"Range: bytes=-3"},
      {"Range: bytes=10-"},
      {"Range: bytes=0-0,2-2"},
      {"Range: bytes=0-3", "If-Range: \"v1\""},
  };
  for (const auto& extra : asked) {
    SCOPED_TRACE(extra.empty() ? "(no range)" : extra.front());
    std::vector<std::string> headers = {reader_.bearer()};
    headers.insert(headers.end(), extra.begin(), extra.end());
    auto reply = get(bundle_target(agent_, action) + "/bundle", headers);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "abcdefghij");
    EXPECT_EQ(reply.header("Content-Length"), "10");
    // The reply neither claims to be a part nor offers ranges for a later request.
    EXPECT_EQ(reply.header("content-range"), "");
    EXPECT_EQ(reply.header("accept-ranges"), "");
  }
  // Each is one download, with its deliveries.
  EXPECT_EQ(deliveries().size(), asked.size());
  EXPECT_EQ(audit("agent.diagnostics_download").size(), asked.size());
}

// The three actions stand for the states a download can meet: a finished bundle, one still
// uploading and a request that was never answered.
TEST_F(DiagnosticsRoutes, RefusalsOfDownloadsAndDeletions) {
  const auto other_agent = make_agent("web-2");
  const auto ready = request(agent_, std::nullopt);
  upload(agent_, ready, {"zip"}, {});
  const auto uploading = request(agent_, std::nullopt);
  upload(agent_, uploading, {"zip"}, {}, false);
  const auto never = request(agent_, std::nullopt);
  const auto viewer = tenant_caller("viewer");
  struct Case {
    std::string method;
    std::string target;
    const SeededCaller* caller;
    std::string expected;
  };
  const std::string base = "/api/v1/agents/";
  // The two malformed ids show the order of the checks: with both unreadable the answer is about
  // the diagnostics, and with a readable action id it is about the agent. The operator, who may
  // delete bundles, is still refused the download.
  const Case cases[] = {
      {"GET", bundle_target(agent_, uploading) + "/bundle", &reader_,
       "409 diagnostics.state the bundle is uploading"},
      {"GET", bundle_target(agent_, never) + "/bundle", &reader_,
       "404 not_found diagnostics not found"},
      // A bundle is reached only under its own agent.
      {"GET", bundle_target(other_agent, ready) + "/bundle", &reader_,
       "404 not_found diagnostics not found"},
      {"GET", base + "nope/diagnostics/nope/bundle", &reader_,
       "404 not_found diagnostics not found"},
      {"GET", base + "nope/diagnostics/" + ready.to_string() + "/bundle", &reader_,
       "404 not_found agent not found"},
      {"GET", bundle_target(core::Uuid::v7(), ready) + "/bundle", &reader_,
       "404 not_found agent not found"},
      {"GET", bundle_target(agent_, ready) + "/bundle", &operator_,
       "403 authz.denied no role grants host.diagnostics"},
      {"DELETE", bundle_target(agent_, ready), &viewer,
       "403 authz.denied no role grants host.operate"},
      {"DELETE", bundle_target(agent_, never), &operator_, "404 not_found diagnostics not found"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(problem(send(c.method, c.target, {c.caller->bearer()})), c.expected)
        << c.method << " " << c.target;
  EXPECT_TRUE(deliveries().empty());
}

// The bundle is still uploading when it is deleted, so deletion does not wait for completion. The
// second DELETE finds nothing, and it adds neither a queue entry nor an audit event.
TEST_F(DiagnosticsRoutes, DeletionQueuesTheBundlesObjectsOnce) {
  const auto action = request(agent_, std::nullopt);
  const auto bundle = upload(agent_, action, {"zip"}, {}, false);
  EXPECT_EQ(send("DELETE", bundle_target(agent_, action), {operator_.bearer()}).status, 204);
  EXPECT_EQ(problem(send("DELETE", bundle_target(agent_, action), {operator_.bearer()})),
            "404 not_found diagnostics not found");
  auto queued = in_tenant(
      [&](store::Tx& tx) { return tx.query("SELECT key FROM blob_delete ORDER BY key"); });
  ASSERT_TRUE(queued.has_value());
  std::vector<std::string> keys;
  for (const auto& row : *queued) keys.push_back(*row.get<std::string>("key"));
  // A single entry, the prefix that the keys of the bundle's chunks share, stands for all its
  // objects. The closing slash ends the prefix at the full bundle id.
  EXPECT_EQ(keys, (std::vector<std::string>{"tenants/" + tenant_.to_string() + "/diagnostics/" +
                                            bundle.to_string() + "/"}));
  EXPECT_EQ(audit("agent.diagnostics_delete").size(), 1u);
}

TEST_F(DiagnosticsRoutes, TheListJoinsRequestsWithTheirBundles) {
  const auto first = request(agent_, reader_.user);
  upload(agent_, first, {"zip!"}, {});
  const auto failed = request(agent_, std::nullopt);
  sql("UPDATE agent_action SET ack_error = 'no disk' WHERE id = $1", failed);
  const auto waiting = request(agent_, std::nullopt);
  // The three actions may be created within the same instant, so the later two are moved 1 and 2
  // seconds ahead. That fixes the order the list must show, newest first: waiting, failed, first.
  sql("UPDATE agent_action SET created_at = created_at + make_interval(secs => $2) WHERE id = $1",
      failed, 1.0);
  sql("UPDATE agent_action SET created_at = created_at + make_interval(secs => $2) WHERE id = $1",
      waiting, 2.0);
  auto reply = get("/api/v1/agents/" + agent_.to_string() + "/diagnostics", {reader_.bearer()});
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto items = boost::json::parse(reply.body).at("items").as_array();
  ASSERT_EQ(items.size(), 3u);
  // Size and error are printed as JSON text, so an absent value reads null and an error message
  // keeps its quotes, which tells it apart from a bare null.
  auto summary = [](const boost::json::value& item) {
    return std::string(item.at("state").as_string()) + " " + core::to_json_text(item.at("size")) +
           " " + core::to_json_text(item.at("error"));
  };
  EXPECT_EQ(summary(items[0]), "requested null null");
  EXPECT_EQ(summary(items[1]), "failed null \"no disk\"");
  EXPECT_EQ(summary(items[2]), "ready 4 null");
  EXPECT_EQ(items[2].at("file_name").as_string(), "diag.zip");
  EXPECT_EQ(items[2].at("requested_by").at("id").as_string(), reader_.user.to_string());
  EXPECT_TRUE(items[0].at("requested_by").is_null());
  // An unknown agent is answered with 404, not with an empty list.
  EXPECT_EQ(
      get("/api/v1/agents/" + core::Uuid::v7().to_string() + "/diagnostics", {reader_.bearer()})
          .status,
      404);
}

}  // namespace
}  // namespace td::api::mgmt::diagnostics
