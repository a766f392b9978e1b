/*
 * Exercises the bundle helpers and route descriptions directly, then drives start, chunk and
 * finish over HTTP against an in-process agent application. The fixture seeds agents and actions
 * through its own tenant transactions, sends requests with an agent's credential, and judges the
 * outcome by the reply, the agent_diagnostics row and the objects in a memory blob store. The
 * upload id in a start reply feeds the chunk and finish requests, so a case creates an action,
 * starts, sends chunks and finishes in that order. The server and the test body share state_, so a
 * change made there by a case affects later requests.
 */
#include "td-api/agent/uploads.hpp"

#include <gtest/gtest.h>

#include <utility>

#include <boost/json/parse.hpp>

#include "td-api/agent/body_gate.hpp"
#include "td-api/agent/credentials.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/helpers.hpp"
#include "td-api/server/layers.hpp"
#include "td-core/encoding.hpp"
#include "td-core/hash.hpp"
#include "td-secrets/sealed.hpp"
#include "td-store/agents.hpp"
#include "td-store/agents_actions.hpp"
#include "td-store/artifacts.hpp"
#include "testing/memory_blobs.hpp"
#include "testing/seeded_agent.hpp"
#include "testing/tenant_app.hpp"

namespace td::api::agent {
namespace {

using core::Uuid;

TEST(UploadParts, ChunkCountsAndFileNames) {
  // Sizes sit on both sides of a chunk boundary: 4194304 bytes fill one chunk, 4194305 need a
  // second one holding a single byte.
  EXPECT_EQ(upload_chunk_count(0, UPLOAD_CHUNK_SIZE), 0);
  EXPECT_EQ(upload_chunk_count(1, UPLOAD_CHUNK_SIZE), 1);
  EXPECT_EQ(upload_chunk_count(UPLOAD_CHUNK_SIZE, UPLOAD_CHUNK_SIZE), 1);
  EXPECT_EQ(upload_chunk_count(UPLOAD_CHUNK_SIZE + 1, UPLOAD_CHUNK_SIZE), 2);
  // 268435456 / 4194304 = 64 exactly, so the largest bundle uses indexes 0 to 63.
  EXPECT_EQ(upload_chunk_count(UPLOAD_MAX_SIZE, UPLOAD_CHUNK_SIZE), 64);

  struct Case {
    std::string name, kept;
  };
  // "../../etc/passwd" loses its three slashes and keeps its four dots, leaving a name that cannot
  // climb directories. An accented letter is two bytes in UTF-8, both outside ASCII, so a name
  // made only of them becomes empty.
  for (const auto& c : std::vector<Case>{
           {"../../etc/passwd", "....etcpasswd"},
           {"diag 2026-12-18.zip", "diag2026-12-18.zip"},
           {"\xc3\xa9t\xc3\xa9", "t"},  // non-ASCII letters are dropped
           {"\xc3\xa9", ""},
           {std::string(300, 'a'), std::string(200, 'a')},
           {std::string(250, '/') + "ok", "ok"},  // dropped characters do not count
       })
    EXPECT_EQ(sanitize_file_name(c.name, UPLOAD_FILE_NAME_LIMIT), c.kept) << c.name;
  // The index is written in plain decimal, without padding.
  EXPECT_EQ(diagnostics_chunk_key(*Uuid::parse("00000000-0000-0000-0000-000000000001"),
                                  *Uuid::parse("00000000-0000-0000-0000-000000000002"), 12),
            "tenants/00000000-0000-0000-0000-000000000001/diagnostics/"
            "00000000-0000-0000-0000-000000000002/12");
}

// The upload handlers refuse with problem documents, and the description
// says so for every refusal.
TEST(UploadDescriptions, ParametersBodiesAndProblemAnswers) {
  http::Operation chunk;
  describe_upload_chunk(chunk);
  std::vector<std::string> names;
  for (const auto& p : chunk.parameters) names.push_back(p.name);
  // The order matters here too: the checks below take the header parameter by its position, 2.
  EXPECT_EQ(names, (std::vector<std::string>{"upload_id", "chunk", "X-Chunk-Sha2"}));
  EXPECT_EQ(chunk.parameters[2].location, openapi::ParameterLocation::header);
  EXPECT_TRUE(chunk.parameters[2].required);
  http::Operation start;
  describe_upload_start(start);
  http::Operation finish;
  describe_upload_finish(finish);
  const std::pair<const http::Operation*, std::vector<const char*>> refusals[] = {
      {&start, {"400", "413"}}, {&chunk, {"400", "404", "503"}}, {&finish, {"400", "404"}}};
  for (const auto& [operation, statuses] : refusals) {
    for (const char* status : statuses) {
      // A response entry is either written out or a reference to a shared component. These
      // refusals must be written out, so a reference yields null and stops the test before it is
      // dereferenced.
      const auto* answer = std::get_if<openapi::Response>(&operation->responses.at(status));
      ASSERT_NE(answer, nullptr) << status;
      const auto* problem = answer->content.find("application/problem+json");
      ASSERT_NE(problem, nullptr) << status;
      EXPECT_EQ(problem->schema, openapi::Schema(openapi::schema_ref("Problem"))) << status;
      EXPECT_EQ(answer->content.find("application/json"), nullptr) << status;
    }
    // Unlike the refusals above, 401 is a reference to the shared unauthorized answer, so it is
    // compared as a whole.
    EXPECT_EQ(operation->responses.at("401"), openapi::ResponseOrRef(openapi::unauthorized_ref()));
  }
  // A start names its action in the body and answers an unknown one with 400, so it has no 404 to
  // document.
  EXPECT_FALSE(start.responses.contains("404"));
}

// The three upload requests through the agent application, as an Elastic
// agent sends them after a REQUEST_DIAGNOSTICS action.
class DiagnosticsUploads : public td::testing::TenantAppTest {
 protected:
  void SetUp() override {
    TenantAppTest::SetUp();
    // blobs_ and memory_ point to the same store; memory_ keeps the concrete type, through which
    // cases list keys and read stored bytes.
    blobs_ = memory_;
    start_tenant();
    // Built last because it needs state_ and its body gate.
    agents_.emplace(td::testing::served_agent_app(state_),
                    agent_body_policy(state_->agent_body_gate));
  }

  // Runs `body` in a transaction scoped to the tenant and returns its value. A store error becomes
  // an exception, which fails the running case, so the helpers can return plain values instead of
  // results.
  template <class F>
  auto in_tx(F&& body) {
    auto r = store::transact(*pool_, store::TxScope::tenant(tenant_), body);
    if (!r) throw std::runtime_error(r.error().message);
    return std::move(*r);
  }

  // `row` is the agent as it was seeded: the later update of served_artifact does not show in it.
  // `token` is the credential sent in the Authorization header.
  struct Agent {
    store::AgentInstance row;
    std::string token;
  };

  // An approved Elastic agent; its served artifact names `refs`.
  Agent elastic_agent(std::vector<std::string> refs = {}) {
    auto seeded = in_tx([&](store::Tx& tx) -> store::StoreResult<td::testing::SeededAgent> {
      auto a =
          td::testing::seed_approved_agent(tx, tenant_, core::AgentKind::elastic_agent,
                                           "ea-" + Uuid::v7().to_string(), Uuid::v7().to_string());
      if (!a) return a;
      // The text contains the agent's row id, so two agents of one case get different artifacts.
      auto digest = store::insert_artifact(tx, tenant_, core::AgentKind::elastic_agent,
                                           "policy " + a->row.id.to_string(), refs);
      if (!digest) return store::store_fail(std::move(digest.error()));
      // Links the agent to the artifact by its digest. This is how `refs` reach an upload: a start
      // by this agent ends up with them in the secret_refs of its row.
      if (auto r = tx.execute("UPDATE agent_instance SET served_artifact = $2 WHERE id = $1",
                              a->row.id, store::Bytes(digest->begin(), digest->end()));
          !r)
        return store::store_fail(std::move(r.error()));
      return a;
    });
    return {std::move(seeded.row), std::move(seeded.credential)};
  }

  // Creates an action for the agent. Delivery is simulated by setting delivered_at directly,
  // because a start is refused for an action that has not been delivered.
  Uuid action(const Agent& a, std::string_view type = "REQUEST_DIAGNOSTICS",
              bool delivered = true) {
    return in_tx([&](store::Tx& tx) -> store::StoreResult<Uuid> {
      auto made = store::insert_agent_action(tx, tenant_, a.row.id, type, boost::json::object{},
                                             std::nullopt);
      if (!made) return store::store_fail(std::move(made.error()));
      if (delivered) {
        if (auto r =
                tx.execute("UPDATE agent_action SET delivered_at = now() WHERE id = $1", made->id);
            !r)
          return store::store_fail(std::move(r.error()));
      }
      return made->id;
    });
  }

  td::testing::HttpReply post(const std::string& path, const Agent& a, std::string body) {
    return td::testing::http_fetch(
        agents_->url(path),
        {.method = "POST",
         .headers = {"Authorization: ApiKey " + a.token, "Content-Type: application/json"},
         .body = std::move(body)});
  }

  // `name` goes into the JSON unescaped, so it must not contain quotes or backslashes. The agent
  // names itself by its external id, not by its row id.
  td::testing::HttpReply start(const Agent& a, const Uuid& action_id, std::int64_t size,
                               std::string name = "diag.zip") {
    return post("/api/fleet/uploads", a,
                fmt::format(R"({{"action_id":"{}","agent_id":"{}","src":"agent",)"
                            R"("file":{{"name":"{}","mime_type":"application/zip","size":{}}}}})",
                            action_id.to_string(), a.row.external_id, name, size));
  }

  // `index` is text so that cases can send values that are no valid integer. Without `hash` the
  // header carries the true digest of `bytes`, so a refusal then has another cause.
  td::testing::HttpReply chunk(const Agent& a, const std::string& upload, std::string_view index,
                               std::string bytes, std::optional<std::string> hash = {}) {
    if (!hash) hash = core::sha256_hex(bytes);
    return td::testing::http_fetch(
        agents_->url("/api/fleet/uploads/" + upload + "/" + std::string(index)),
        {.method = "PUT",
         .headers = {"Authorization: ApiKey " + a.token, "X-Chunk-Sha2: " + *hash},
         .body = std::move(bytes)});
  }

  // Hashes the raw 32-byte digests joined in index order, not their hex form: two chunks give 64
  // bytes of input. No chunks give the hash of empty input.
  static std::string transit(const std::vector<std::string>& chunks) {
    std::string digests;
    for (const auto& c : chunks) {
      auto d = core::sha256(c);
      digests.append(d.begin(), d.end());
    }
    return core::sha256_hex(digests);
  }

  td::testing::HttpReply finish(const Agent& a, const std::string& upload,
                                const std::string& hash) {
    return post("/api/fleet/uploads/" + upload, a,
                fmt::format(R"({{"transithash":{{"sha256":"{}"}}}})", hash));
  }

  // A reply without an upload_id makes at() throw, which fails the case here instead of passing on
  // a bad id.
  static std::string upload_id(const td::testing::HttpReply& reply) {
    return std::string(boost::json::parse(reply.body).at("upload_id").as_string());
  }
  // Joins code and detail so that one comparison covers both.
  static std::string detail(const td::testing::HttpReply& reply) {
    auto doc = boost::json::parse(reply.body);
    return std::string(doc.at("code").as_string()) + ": " +
           std::string(doc.at("detail").as_string());
  }

  // Gives "state file_name error secret_refs", with "-" for no error; without coalesce a NULL
  // error would turn the whole text into NULL. An upload without secret refs ends in a space,
  // which the expected texts must keep.
  std::string upload_row(const std::string& id) {
    return in_tx([&](store::Tx& tx) {
      return tx.query_value<std::string>(
          "SELECT state || ' ' || file_name || ' ' || coalesce(error, '-') || ' ' || "
          "array_to_string(secret_refs, ',') FROM agent_diagnostics WHERE id = $1",
          *Uuid::parse(id));
    });
  }

  std::shared_ptr<td::testing::MemoryBlobStore> memory_ =
      std::make_shared<td::testing::MemoryBlobStore>();
  // Optional because it can only be built in SetUp. Declared after memory_, it is destroyed before
  // it.
  std::optional<td::testing::InProcessServer> agents_;
};

TEST_F(DiagnosticsUploads, ABundleInChunksIsSealedStoredAndMadeReady) {
  auto a = elastic_agent({"db@v1"});
  const auto act = action(a);
  // 4194307 bytes make two chunks: index 0 is full and index 1 has 3 bytes, the length of both
  // "EnD" and "end".
  const std::int64_t size = UPLOAD_CHUNK_SIZE + 3;
  auto started = start(a, act, size, "../../etc/passwd");
  ASSERT_EQ(started.status, 200) << started.body;
  const auto id = upload_id(started);
  EXPECT_EQ(started.body,
            fmt::format(R"({{"upload_id":"{}","chunk_size":{}}})", id, UPLOAD_CHUNK_SIZE));

  const std::string first(UPLOAD_CHUNK_SIZE, 'x');
  const std::string last = "end";
  // Chunks in any order; a repeated chunk replaces the earlier one; the
  // header's hex may be upper case.
  ASSERT_EQ(chunk(a, id, "1", "EnD").status, 200);
  std::string upper = core::sha256_hex(last);
  // The cast to unsigned char is required: std::toupper is undefined for negative values other
  // than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_EQ(chunk(a, id, "1", last, upper).status, 200);
  ASSERT_EQ(chunk(a, id, "0", first).status, 200);

  // The objects hold the chunks sealed under the tenant key, bound to
  // their keys.
  const Uuid upload = *Uuid::parse(id);
  for (auto [index, text] : {std::pair{0, first}, std::pair{1, last}}) {
    const std::string key = diagnostics_chunk_key(tenant_, upload, index);
    auto object = memory_->get(key);
    ASSERT_TRUE(object && *object) << key;
    // The chunks begin with 'x' and 'e', so this prefix also shows that the plain bytes were not
    // stored.
    EXPECT_TRUE((*object)->starts_with("TDO1"));
    auto opened = in_tx([&](store::Tx& tx) -> store::StoreResult<std::string> {
      auto plain = secrets::open_tenant_object(
          tx, *keys_, tenant_, key,
          std::span(reinterpret_cast<const std::uint8_t*>((*object)->data()), (*object)->size()));
      if (!plain) throw std::runtime_error(plain.error().text());
      return std::string(plain->begin(), plain->end());
    });
    EXPECT_EQ(opened, text);
  }

  // The chunks arrived as 1, 1, 0, but the digests are hashed in index order, and chunk 1 counts
  // with its replacement "end".
  auto done = finish(a, id, transit({first, last}));
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.body, "");
  // The row holds the sanitized file name and the secret refs of the agent's served artifact.
  EXPECT_EQ(upload_row(id), "ready ....etcpasswd - db@v1");
  // Finished: nothing more is taken.
  EXPECT_EQ(detail(chunk(a, id, "0", first)), "upload: the upload is ready");
  // A repeated start answers the same upload, without checking the size.
  auto again = start(a, act, -5);
  // A first start with size -5 would be refused, so a 200 with the old id shows that the existing
  // upload is found before the size is checked.
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(upload_id(again), id);
}

TEST_F(DiagnosticsUploads, EmptyBundlesAndMissingChunks) {
  auto a = elastic_agent();
  auto empty = start(a, action(a), 0, "\xc3\xa9");
  ASSERT_EQ(empty.status, 200) << empty.body;
  const auto empty_id = upload_id(empty);
  // The upper bound of the range is exclusive: with no chunks, even index 0 is outside.
  EXPECT_EQ(detail(chunk(a, empty_id, "0", "")), "upload: chunk 0 is outside 0..0");
  // An empty bundle goes straight from start to finish, with the hash of empty input as its
  // transit hash.
  ASSERT_EQ(finish(a, empty_id, core::sha256_hex(std::string_view())).status, 200);
  // The accented name sanitized to nothing, so the default file name took its place.
  EXPECT_EQ(upload_row(empty_id), "ready elastic-agent-diagnostics.zip - ");

  // 8388609 bytes need three chunks, the last of one byte.
  auto three = start(a, action(a), 2 * std::int64_t{UPLOAD_CHUNK_SIZE} + 1);
  const auto id = upload_id(three);
  const std::string full(UPLOAD_CHUNK_SIZE, 'y');
  ASSERT_EQ(chunk(a, id, "0", full).status, 200);
  ASSERT_EQ(chunk(a, id, "2", "z").status, 200);
  // The hash is the right one for the whole bundle, so the missing chunk 1 is the only cause of
  // the refusal.
  auto early = finish(a, id, transit({full, full, "z"}));
  EXPECT_EQ(early.status, 400);
  EXPECT_EQ(detail(early), "upload: 2 of 3 chunks stored");
  // An early finish leaves the upload open, which is why sending chunk 1 and finishing again
  // succeeds.
  EXPECT_EQ(upload_row(id), "uploading diag.zip - ");
  ASSERT_EQ(chunk(a, id, "1", full).status, 200);
  EXPECT_EQ(finish(a, id, transit({full, full, "z"})).status, 200);
}

TEST_F(DiagnosticsUploads, ChunkRefusals) {
  auto a = elastic_agent();
  // 4194305 bytes: chunk 0 must have 4194304 bytes and chunk 1 exactly one.
  const auto id = upload_id(start(a, action(a), UPLOAD_CHUNK_SIZE + 1));
  struct Case {
    std::string index, bytes;
    std::optional<std::string> hash;
    int status;
    std::string detail;
  };
  const std::string full(UPLOAD_CHUNK_SIZE, 'q');
  for (const auto& c : std::vector<Case>{
           {"2", "x", std::nullopt, 400, "upload: chunk 2 is outside 0..2"},
           {"-1", "x", std::nullopt, 400, "upload: chunk -1 is outside 0..2"},
           {"1", full, std::nullopt, 400, "upload: chunk 1 has 4194304 bytes, not 1"},
           {"0", "x", std::nullopt, 400, "upload: chunk 0 has 1 bytes, not 4194304"},
           {"1", "x", std::string(64, '0'), 400, "upload: chunk 1 does not match X-Chunk-Sha2"},
           {"1", "x", std::string(""), 400, "upload: chunk 1 does not match X-Chunk-Sha2"},
       }) {
    SCOPED_TRACE(c.index + " " + std::to_string(c.bytes.size()));
    auto reply = chunk(a, id, c.index, c.bytes, c.hash);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(detail(reply), c.detail);
  }
  // An index that is no 32-bit integer never reaches the handler.
  EXPECT_EQ(chunk(a, id, "x", "x").status, 400);
  // 4294967296 is 2^32, which would become index 0 if it were cut to 32 bits.
  EXPECT_EQ(chunk(a, id, "4294967296", "x").status, 400);
  // Must come before the valid chunks below, which do store objects.
  EXPECT_TRUE(memory_->keys().empty());

  // Another agent's upload, an unknown one and a malformed id look alike.
  auto other = elastic_agent();
  // Index 1 with one byte would suit the first upload, so the 404 for its id comes from the agent
  // being a different one.
  for (const std::string& upload : {id, Uuid::v7().to_string(), std::string("nope")}) {
    auto reply = chunk(other, upload, "1", "x");
    EXPECT_EQ(reply.status, 404) << upload;
    EXPECT_EQ(detail(reply), "not_found: upload not found");
  }

  // A wrong transit hash fails the upload for good.
  ASSERT_EQ(chunk(a, id, "0", full).status, 200);
  ASSERT_EQ(chunk(a, id, "1", "x").status, 200);
  // 64 hex digits, so the value has the form of a SHA-256 and fails on comparison.
  auto wrong = finish(a, id, std::string(64, 'a'));
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(detail(wrong), "upload: transit hash mismatch");
  EXPECT_EQ(upload_row(id), "failed diag.zip the transit hash does not match the stored chunks ");
  // Even the correct hash is refused now, whereas a finish with chunks missing can be repeated.
  EXPECT_EQ(detail(finish(a, id, transit({full, "x"}))), "upload: the upload is failed");
}

// A replica serving without its secret key cannot seal a chunk: it
// answers 503 and stores nothing, and the upload stays open for a retry.
TEST_F(DiagnosticsUploads, AChunkOnAReplicaWithoutItsKeyIsRefusedAndNothingStored) {
  auto a = elastic_agent();
  const auto id = upload_id(start(a, action(a), 1));
  // Takes the keys out of the state the running server uses and holds them, so that they can be
  // put back for the retry.
  auto keys = std::exchange(state_->keys, nullptr);
  auto refused = chunk(a, id, "0", "x");
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(detail(refused), "secrets.unavailable: the secret key is not loaded");
  EXPECT_TRUE(memory_->keys().empty());
  EXPECT_EQ(upload_row(id), "uploading diag.zip - ");
  state_->keys = std::move(keys);
  EXPECT_EQ(chunk(a, id, "0", "x").status, 200);
  EXPECT_EQ(finish(a, id, transit({"x"})).status, 200);
}

TEST_F(DiagnosticsUploads, StartRefusals) {
  auto a = elastic_agent();
  auto other = elastic_agent();
  const auto others = action(other);
  const auto policy = action(a, "POLICY_CHANGE");
  const auto pending = action(a, "REQUEST_DIAGNOSTICS", /*delivered=*/false);
  // Four different causes get the same answer, so the reply does not tell an agent whether an
  // action exists.
  for (const auto& [act, why] : std::vector<std::pair<Uuid, std::string>>{
           {Uuid::v7(), "missing"},
           {others, "another agent's"},
           {policy, "another type"},
           {pending, "not delivered"},
       }) {
    auto reply = start(a, act, 10);
    EXPECT_EQ(reply.status, 400) << why;
    EXPECT_EQ(detail(reply), "upload: unknown action") << why;
  }
  auto malformed = post("/api/fleet/uploads", a,
                        fmt::format(R"({{"action_id":"x","agent_id":"{}","file":{{"name":"a",)"
                                    R"("size":1}}}})",
                                    a.row.external_id));
  EXPECT_EQ(detail(malformed), "upload: unknown action");

  const auto act = action(a);
  // The action is valid for this agent; only the agent_id in the body disagrees with the
  // credential.
  auto impostor = post("/api/fleet/uploads", a,
                       fmt::format(R"({{"action_id":"{}","agent_id":"someone-else","file":)"
                                   R"({{"name":"a","size":1}}}})",
                                   act.to_string()));
  EXPECT_EQ(impostor.status, 401);
  EXPECT_EQ(detail(impostor), "auth.unauthenticated: missing or invalid credentials");
  // The same action serves the refusals from here on. None of them may leave an upload behind, or
  // a later start would answer that upload with 200.
  EXPECT_EQ(detail(start(a, act, -1)), "upload: negative size");
  auto big = start(a, act, UPLOAD_MAX_SIZE + 1);
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(detail(big), "upload_too_large: bundles are limited to 256 MiB");
  // A string, a fraction and 2^63, one more than a signed 64-bit integer holds. They fail while
  // the body is read, hence invalid_body and not an upload error.
  for (std::string size : {"\"10\"", "1.5", "9223372036854775808"}) {
    auto reply = post("/api/fleet/uploads", a,
                      fmt::format(R"({{"action_id":"{}","agent_id":"{}","file":{{"name":"a",)"
                                  R"("size":{}}}}})",
                                  act.to_string(), a.row.external_id, size));
    EXPECT_EQ(reply.status, 400) << size;
    EXPECT_TRUE(detail(reply).starts_with("invalid_body: ")) << reply.body;
  }

  // The largest bundle is accepted, once the quota allows it; an
  // unauthenticated start is refused before anything else is looked at.
  sql(fmt::format("UPDATE tenant SET limits = '{{\"object_bytes\": {}}}' WHERE id = '{}'",
                  UPLOAD_MAX_SIZE - 1, tenant_.to_string()));
  // The limit is 268435455 and the bundle 268435456, one byte over. Status and code match those of
  // an oversized bundle; only the detail tells them apart.
  auto over = start(a, act, UPLOAD_MAX_SIZE);
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(detail(over), "upload_too_large: the tenant's object_bytes limit is reached");
  sql(fmt::format("UPDATE tenant SET limits = '{{\"object_bytes\": {}}}' WHERE id = '{}'",
                  UPLOAD_MAX_SIZE, tenant_.to_string()));
  // A bundle that exactly reaches the tenant's limit is accepted.
  EXPECT_EQ(start(a, act, UPLOAD_MAX_SIZE).status, 200);
  // Same agent row, but a newly generated credential that was not stored for it. The action
  // already has an upload, yet the start gets 401 and not that upload's id.
  Agent stranger{a.row, generate_agent_credential(core::AgentKind::elastic_agent)};
  EXPECT_EQ(start(stranger, act, 1).status, 401);
}

}  // namespace
}  // namespace td::api::agent
