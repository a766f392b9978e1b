// The tools API through the real `taldrin serve`: catalog bundles carrying
// test modules (WAT, assembled with wat2wasm) come in through `taldrin
// catalog import` and through the platform's upload route, whose import
// operation the server's operations worker carries out; then the VRL
// trial, the Telegraf parse and the configuration import answer a tenant's
// administrator.

#include <gtest/gtest.h>

#include <csignal>
#include <set>

#include <boost/json.hpp>

#include "td-api/server/body_spool.hpp"
#include "td-core/encoding.hpp"
#include "td-core/hash.hpp"
#include "testing/api_app.hpp"
#include "testing/bundle_builder.hpp"
#include "testing/raw_http.hpp"
#include "testing/server_process.hpp"
#include "testing/sign_in.hpp"
#include "testing/taldrin_program.hpp"
#include "testing/wasm_modules.hpp"

namespace td::taldrin {
namespace {

using namespace td::testing;
namespace fs = std::filesystem;
namespace json = boost::json;

// The VRL test module's answer, cut where the module puts the request it was given: the request
// becomes the "event" of the one result, so a test can read back what the server handed to the
// module.
const std::string kVrlPrefix =
    R"({"abi":1,"vector_version":"0.40.0","vrl_version":"0.19.0","compiled":true,"results":[{"event":)";
const std::string kVrlSuffix = R"(,"output":{"a":1},"dropped":false}]})";
// The same cut for the parse module. The request lands in the metric field "request" of the first
// sample, and the second sample is an error, so one answer covers both forms of result.
const std::string kParsePrefix =
    R"({"abi":1,"telegraf_version":"1.30.0","results":[{"sample":"first","metrics":[{"name":"req","fields":{"request":)";
const std::string kParseSuffix =
    R"(},"time":"2026-01-01T00:00:00Z"}],"line_protocol":"req x=1"},{"sample":"second","error":"no metrics"}]})";

// A signed bundle of the kind and version whose one module is `wasm`.
std::string module_bundle(std::string_view kind, std::string_view version, std::string_view module,
                          const std::string& wasm, const TestSigningKey& key) {
  // The path here must match the "path" written into the manifest's wasm_modules: module "vrl"
  // gives wasm/vrl.wasm in both places.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"wasm/" + std::string(module) + ".wasm", wasm}};
  // Already JSON text, so the manifest takes it without quotes around it. Only the telegraf kind
  // names parsers.
  const std::string parsers = kind == "telegraf" ? R"(["json","influx"])" : "[]";
  // Doubled braces are fmt's escape for a literal brace; the single pairs are filled in order by
  // kind, version, file list, module name, module path and parsers.
  const std::string manifest = fmt::format(
      R"({{"format":1,"kind":"{}","version":"{}","catalog_revision":1,"builder":"test",)"
      R"("files":{},"plugins":[],)"
      R"("wasm_modules":[{{"name":"{}","path":"wasm/{}.wasm","abi":1,"parsers":{}}}],)"
      R"("validators":[]}})",
      kind, version, manifest_files_json(files), module, module, parsers);
  // The archive is filled from the same list that the manifest's "files" came from, so the two
  // agree.
  std::vector<TarItem> items;
  for (const auto& [path, content] : files) items.push_back({path, content});
  // The signature is made over this exact manifest text, so any change to the manifest has to come
  // before this call.
  return build_bundle(manifest, key.signature_file(manifest), items);
}

// Fixture of the tests that talk to a served program: it writes API tokens straight into the
// database, polls for what the server does in its own time, and counts the upload spools on disk.
class ToolsServed : public ProgramTest {
 protected:
  // A platform token of the administrator `init` made.
  std::string platform_token(const store::StorePool& pool) {
    // The fresh id serves twice, as the row's key and as the source of the token's text, so two
    // calls give two different tokens.
    const auto id = core::Uuid::v7();
    const std::string text = "tdk_" + core::hex_encode(core::sha256(id.to_string()));
    // The row keeps the SHA-256 of the whole token text, prefix "tdk_" included. The plain text
    // exists only in the value returned to the test.
    const auto digest = core::sha256(text);
    const store::Bytes hash(digest.begin(), digest.end());
    auto done = store::transact(pool, store::TxScope::platform(), [&](store::Tx& tx) {
      // A NULL tenant_id makes the token one of the platform rather than of a tenant. The user is
      // looked up by subject, so that user must exist already: with no match the SELECT yields no
      // row and nothing is inserted. The stored token prefix is "tdk_" and the first four hex
      // digits.
      return tx.execute(
          "INSERT INTO api_token (id, tenant_id, name, token_prefix, token_hash, user_id) "
          "SELECT $1, NULL, 'platform', $2, $3, id FROM app_user WHERE subject = $4",
          id, text.substr(0, 8), hash, std::string(ADMIN_NAME));
    });
    // EXPECT and not ASSERT, because an ASSERT returns without a value and so cannot stand in a
    // function that returns a string.
    EXPECT_TRUE(done) << done.error().message;
    return text;
  }

  // A token of a new administrator of tenant "acme" who is no platform
  // administrator.
  std::string tenant_admin_token(const store::StorePool& pool) {
    // The ids are made up front because later statements refer to earlier rows: the membership,
    // the binding and the token all name the user.
    const auto user = core::Uuid::v7(), token = core::Uuid::v7(), binding = core::Uuid::v7();
    const std::string text = "tdk_" + core::hex_encode(core::sha256(token.to_string()));
    const auto digest = core::sha256(text);
    const store::Bytes hash(digest.begin(), digest.end());
    auto done = store::transact(pool, store::TxScope::platform(), [&](store::Tx& tx) -> store::StoreResult<void> {
      // The statements run from left to right while the list is built, the user first because the
      // other rows refer to it. The loop then returns the first error, which is the one that tells
      // the cause.
      for (auto r :
           {tx.execute("INSERT INTO app_user (id, kind, issuer, subject, display_name) "
                       "VALUES ($1, 'human', 'local', 'acme-admin', 'Acme admin')",
                       user),
            tx.execute("INSERT INTO tenant_member (tenant_id, user_id, source) "
                       "SELECT id, $1, 'local' FROM tenant WHERE slug = 'acme'",
                       user),
            tx.execute("INSERT INTO role_binding (id, tenant_id, user_id, role, scope_kind) "
                       "SELECT $1, id, $2, 'admin', 'tenant' FROM tenant WHERE slug = 'acme'",
                       binding, user),
            tx.execute("INSERT INTO api_token (id, tenant_id, name, token_prefix, token_hash, user_id) "
                       "SELECT $1, id, 'acme-admin', $2, $3, $4 FROM tenant WHERE slug = 'acme'",
                       token, text.substr(0, 8), hash, user)})
        if (!r) return std::unexpected(r.error());
      return {};
    });
    EXPECT_TRUE(done) << done.error().message;
    return text;
  }

  // Polls every 50 ms for up to 90 seconds. The condition is tried before the clock is looked at,
  // so one that already holds returns at once. It may be called many times and must bear
  // repeating.
  static bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  // The upload spools anywhere under `dir`.
  static std::size_t spool_files(const fs::path& dir) {
    std::size_t n = 0;
    // The search is recursive because a server spools into a folder of its own below TMPDIR, not
    // into TMPDIR itself. Each comparison adds 0 or 1.
    for (const auto& entry : fs::recursive_directory_iterator(dir))
      n += entry.path().filename().string().starts_with("td-upload-");
    return n;
  }

  // Signs the test bundles; its public half is what a test gives the server as a trusted key.
  TestSigningKey key_;
};

TEST_F(ToolsServed, ModulesOfImportedAndUploadedBundlesAnswerTheTools) {
  auto db = migrated_database();
  const auto management = free_loopback_port();
  // Written before the server starts, since the configuration below names this file as the one
  // trusted key.
  spit(dir_ / "bundle.pem", key_.public_pem());
  const std::string extra = fmt::format(
      "[catalog]\nofficial_key = false\ntrusted_keys = [\"{}\"]\n[blobs]\ndir = \"{}\"\n",
      (dir_ / "bundle.pem").string(), (dir_ / "blobs").string());
  ASSERT_NO_FATAL_FAILURE(serve(db, management, 0, extra));

  // The operator's import of a Telegraf bundle.
  spit(dir_ / "telegraf.tar.zst",
       module_bundle("telegraf", "1.30.0", "parsers", wrapping_module(kParsePrefix, kParseSuffix),
                     key_));
  // The import runs as a second process while the server is already up, so the parse further down
  // also shows that a running server finds a bundle it did not import itself.
  auto imported = run_on(db, {"catalog", "import", (dir_ / "telegraf.tar.zst").string()});
  ASSERT_EQ(imported.status, 0) << imported.out << imported.err;

  // The platform administrator's uploads of two Vector bundles.
  auto pool = pool_on(db);
  const std::string token = platform_token(pool);
  const std::string base = "http://127.0.0.1:" + std::to_string(management);
  // The headers come by value so that each caller brings its own Authorization line and the
  // content type is added to a copy.
  auto upload = [&](const std::string& bytes, std::vector<std::string> headers) {
    headers.push_back("Content-Type: application/octet-stream");
    return http_fetch(base + "/api/v1/platform/catalog/bundles",
                      {.method = "POST", .headers = std::move(headers), .body = bytes});
  };
  // Follows the Location of an accepted upload until its operation ends, and returns the last
  // state seen. An answer other than 200 counts as not finished yet; if none was ever 200 the
  // state stays empty and the caller's comparison fails.
  auto finished = [&](const HttpReply& accepted) {
    std::string state;
    const std::string location = accepted.header("location");
    EXPECT_TRUE(eventually([&] {
      auto op = http_fetch(base + location, {.headers = {"Authorization: Bearer " + token}});
      if (op.status != 200) return false;
      state = std::string(json::parse(op.body).at("state").as_string());
      return state == "succeeded" || state == "failed";
    })) << location;
    return state;
  };
  // The 0.40.0 module answers with its request wrapped in the VRL texts above; the 0.41.0 module
  // never returns, for the timeout case below.
  for (const auto& [version, wasm] :
       std::vector<std::pair<std::string, std::string>>{
           {"0.40.0", wrapping_module(kVrlPrefix, kVrlSuffix)}, {"0.41.0", wat_module("loop")}}) {
    auto accepted = upload(module_bundle("vector", version, "vrl", wasm, key_),
                           {"Authorization: Bearer " + token});
    // 202 says only that the import was taken on. The trials below need it done, hence the wait on
    // the operation before the next bundle.
    ASSERT_EQ(accepted.status, 202) << accepted.body;
    const auto op = json::parse(accepted.body).as_object();
    EXPECT_EQ(accepted.header("location"),
              "/api/v1/operations/" + std::string(op.at("id").as_string()));
    EXPECT_EQ(finished(accepted), "succeeded") << version;
  }

  const AdminSession session(management);
  ASSERT_TRUE(session.ok());
  // A tenant's administrator who is no platform administrator may not.
  auto refused = upload("bytes", {"Authorization: Bearer " + tenant_admin_token(pool)});
  // The body is no bundle at all, yet the answer is 403 and not a complaint about its content: the
  // right to import is settled first.
  EXPECT_EQ(refused.status, 403) << refused.body;

  // The VRL trial.
  auto vrl = session.ask("POST", "/api/v1/tools/vector/vrl",
                         R"({"vector_version":"0.40.0","program":".a = 1","events":[{}],)"
                         R"("default_time":"2026-01-01T00:00:00Z"})");
  ASSERT_EQ(vrl.status, 200) << vrl.body;
  auto answer = json::parse(vrl.body);
  // A reference into `answer`, which therefore has to stay a named variable while the result is
  // read.
  const auto& result = answer.at("results").as_array().at(0);
  EXPECT_EQ(result.at("output"), json::parse(R"({"a":1})"));
  // The "event" holds the whole request that reached the module, so program and default_time are
  // checked as passed on unchanged.
  EXPECT_EQ(result.at("event").at("program").as_string(), ".a = 1");
  EXPECT_EQ(result.at("event").at("default_time").as_string(), "2026-01-01T00:00:00Z");

  // No bundle is 0.41.2; the one of 0.41.0 answers for it, as the timeout of its looping module
  // shows. A patch version thus need not match, while 0.30.0 below finds no bundle and gets 404.
  auto loops = session.ask("POST", "/api/v1/tools/vector/vrl",
                           R"({"vector_version":"0.41.2","program":"","events":[]})");
  EXPECT_EQ(loops.status, 500) << loops.body;
  // The log keeps the failure in its debug form.
  EXPECT_TRUE(server_->wait_for(R"x("error":"Timeout(\"5s\")")x")) << server_->output();
  auto older = session.ask("POST", "/api/v1/tools/vector/vrl",
                           R"({"vector_version":"0.30.0","program":"","events":[]})");
  EXPECT_EQ(older.status, 404) << older.body;
  EXPECT_EQ(json::parse(older.body).at("detail").as_string(),
            "catalog bundle for this Vector version not found");

  // The Telegraf parse.
  auto parsed = session.ask("POST", "/api/v1/tools/telegraf/parse",
                            R"({"telegraf_version":"1.30.0","parser":"json","config_toml":"",)"
                            R"("samples":[{"name":"first","data_b64":"eyJ4IjoxfQ=="},)"
                            R"({"name":"second","data_b64":"e30="}]})");
  ASSERT_EQ(parsed.status, 200) << parsed.body;
  auto parse = json::parse(parsed.body);
  EXPECT_EQ(parse.at("telegraf_version").as_string(), "1.30.0");
  const auto& samples = parse.at("results").as_array();
  // An ASSERT, because the lines below index both samples. The texts they check are the fixed ones
  // of the parse module's answer.
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].at("line_protocol").as_string(), "req x=1");
  EXPECT_EQ(samples[1].at("error").as_string(), "no metrics");
  const auto& sent = samples[0].at("metrics").at(0).at("fields").at("request");
  // Read from the request echoed in the first sample's metric: the second sample's data reached
  // the module still in base64, as the caller sent it.
  EXPECT_EQ(sent.at("samples").at(1).at("data_b64").as_string(), "e30=");

  // The configuration import.
  auto layer = session.ask(
      "POST", "/api/v1/tools/import",
      R"({"kind":"telegraf","file_name":"edge.conf","config":"[[inputs.cpu]]\n","owner":"ops"})");
  ASSERT_EQ(layer.status, 200) << layer.body;
  auto converted = json::parse(layer.body);
  // The name of the uploaded file decides the path: edge.conf becomes layers/imported/edge.toml,
  // and its stem returns in "imported-edge" below.
  EXPECT_EQ(converted.at("path").as_string(), "layers/imported/edge.toml");
  EXPECT_NE(converted.at("content").as_string().find("imported-edge"), std::string::npos);

  // The catalog's plugins of a version no bundle has.
  for (const char* path : {"/api/v1/catalog/telegraf/0.0.1/plugins",
                           "/api/v1/catalog/telegraf/0.0.1/plugins/inputs/cpu",
                           "/api/v1/catalog/nosuch/1.30.0/plugins"}) {
    // The last path differs from the others: version 1.30.0 was imported, but under the kind
    // telegraf, so an unknown kind gets the same 404 as an unknown version.
    SCOPED_TRACE(path);
    auto missing = session.ask("GET", path);
    EXPECT_EQ(missing.status, 404) << missing.body;
    EXPECT_EQ(json::parse(missing.body).at("detail").as_string(), "catalog bundle not found");
  }
}

// A caller who may not import catalog bundles is answered before the
// upload's body is read: a gibibyte announced and a few bytes sent, over
// HTTP/1.1 and HTTP/2, get the same problem document as an empty upload,
// and nothing is spooled.
TEST_F(ToolsServed, AnUploadByACallerWhoMayNotImportIsRefusedBeforeItsBodyIsRead) {
  auto db = migrated_database();
  const auto management = free_loopback_port();
  const fs::path spool = dir_ / "tmp";
  fs::create_directories(spool);
  // Has to be set before serve() starts the process. With a TMPDIR of its own, whatever is spooled
  // there comes from this test's server.
  serve_env_ = {"TMPDIR=" + spool.string()};
  ASSERT_NO_FATAL_FAILURE(
      serve(db, management, 0, fmt::format("[blobs]\ndir = \"{}\"\n", (dir_ / "blobs").string())));
  auto pool = pool_on(db);
  const std::string path = "/api/v1/platform/catalog/bundles";
  // The problem document without its request_id, which belongs to a single request, so that
  // answers to different requests can be compared whole.
  const auto problem = [](std::string_view body) {
    auto value = json::parse(body).as_object();
    value.erase("request_id");
    return value;
  };
  const auto spooled = [&] { return spool_files(spool); };
  struct Case {
    std::string name;
    std::string token;
    long status;
  };
  for (const auto& c : std::vector<Case>{{"no credentials", "", 401},
                                         {"a tenant's administrator", tenant_admin_token(pool), 403}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> headers{"Content-Type: application/octet-stream"};
    if (!c.token.empty()) headers.push_back("Authorization: Bearer " + c.token);
    // An empty upload, whose body (none) is read before the handler answers.
    const auto whole = http_fetch("http://127.0.0.1:" + std::to_string(management) + path,
                                  {.method = "POST", .headers = headers, .body = std::string()});
    // This answer is the yardstick: the HTTP/1.1 and HTTP/2 answers below must carry the same
    // problem document.
    ASSERT_EQ(whole.status, c.status) << whole.body;

    RawClient h1(management);
    std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& h : headers) head += h + "\r\n";
    // The announced 1073741824 bytes are exactly the upload's limit, so size is no ground for
    // refusal. Only four bytes follow, and a server that waited for the rest would not answer.
    h1.send(head + "Content-Length: 1073741824\r\n\r\nPK\x03\x04");
    const std::string answer = h1.read_all();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.status))) << answer;
    const auto body_at = answer.find("\r\n\r\n");
    // Guards the substr below: without the blank line there is no body to cut out, and the
    // position would be meaningless.
    ASSERT_NE(body_at, std::string::npos) << answer;
    EXPECT_EQ(problem(answer.substr(body_at + 4)), problem(whole.body));

    RawClient h2c(management);
    std::vector<std::pair<std::string, std::string>> fields{
        {"content-type", "application/octet-stream"}, {"content-length", "1073741824"}};
    if (!c.token.empty()) fields.emplace_back("authorization", "Bearer " + c.token);
    // Neither the request nor the DATA frame ends the stream, so to the server the upload is still
    // under way. The window of 65535 bytes leaves room for the answer's body.
    h2c.send(h2::preface(65535) + h2::request(1, "POST", path, false, fields) +
             h2::frame(h2::DATA, 0, 1, "PK\x03\x04"));
    // Both live across the reads, as a frame may arrive in pieces and the answer's body in several
    // frames.
    std::string bytes, body;
    std::optional<std::uint32_t> reset;
    bool closed = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The reset is awaited as the last thing on the stream; a closed connection or 30 seconds
    // without it also ends the loop, and the ASSERT below then fails.
    while (!reset && !closed && std::chrono::steady_clock::now() < end) {
      bytes += h2c.read_for(std::chrono::milliseconds(100), closed);
      for (const auto& f : h2::take_frames(bytes)) {
        if (f.type == h2::DATA && f.stream == 1) body += f.payload;
        if (f.type == h2::RST_STREAM && f.stream == 1) reset = f.error();
      }
    }
    // A server that has answered in full before the request ended may reset the stream to tell the
    // client to stop sending, which is what is expected here.
    ASSERT_TRUE(reset.has_value()) << body;
    EXPECT_EQ(*reset, 0u);  // NO_ERROR: the answer is whole
    EXPECT_EQ(problem(body), problem(whole.body));
    EXPECT_EQ(spooled(), 0u);
  }
}

// A keyed upload is held to the bound of every keyed body, spooled as it
// is: 9 MiB with an Idempotency-Key is refused 413 `too_large`, and so is
// its replay; no import is started, and the spools go.
TEST_F(ToolsServed, AKeyedUploadOverTheKeyedBodyLimitIsRefusedAndSoIsItsReplay) {
  auto db = migrated_database();
  const auto management = free_loopback_port();
  const fs::path tmp = dir_ / "tmp";
  fs::create_directories(tmp);
  serve_env_ = {"TMPDIR=" + tmp.string()};
  ASSERT_NO_FATAL_FAILURE(
      serve(db, management, 0, fmt::format("[blobs]\ndir = \"{}\"\n", (dir_ / "blobs").string())));
  auto pool = pool_on(db);
  const std::string token = platform_token(pool);
  const auto operations = [&] {
    auto n = store::transact(pool, store::TxScope::platform(), [&](store::Tx& tx) {
      return tx.query_value<std::int64_t>("SELECT count(*) FROM operation");
    });
    EXPECT_TRUE(n) << n.error().message;
    // A failed count gives -1, which no real count can be; the EXPECT above has already failed the
    // test by then.
    return n.value_or(-1);
  };
  // Taken just before the uploads, so the comparison at the end sees only operations that they
  // would have started.
  const auto before = operations();
  // 9 << 20 is 9437184 bytes, above the 8388608 that a keyed body may have and far below the 1 GiB
  // limit of an upload.
  const std::string body(9 << 20, 'b');
  // The second round sends the same key and the same body, which makes it the replay.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto reply = http_fetch(
        "http://127.0.0.1:" + std::to_string(management) + "/api/v1/platform/catalog/bundles",
        {.method = "POST",
         .headers = {"Authorization: Bearer " + token, "Content-Type: application/octet-stream",
                     "Idempotency-Key: nine-mebibytes"},
         .body = body});
    ASSERT_EQ(reply.status, 413) << reply.body.substr(0, 300);
    auto problem = json::parse(reply.body).as_object();
    EXPECT_EQ(problem.at("code").as_string(), "too_large");
    // It names the key and the bound that a keyed body keeps to.
    EXPECT_EQ(problem.at("detail").as_string(),
              "body too large: a request with an Idempotency-Key takes a body of at most 8 MiB "
              "(8388608 bytes); send a larger one without the key");
    // Holds in both rounds: the second refusal is not marked as a replayed answer either.
    EXPECT_TRUE(reply.header("idempotent-replay").empty());
  }
  EXPECT_EQ(operations(), before);
  // Polled rather than checked at once, since a spool may outlive the answer by a moment.
  EXPECT_TRUE(eventually([&] { return spool_files(tmp) == 0; }));
}

// A bundle over the upload's limit is refused by the listener before it is
// read, in plain text, and nothing of it is stored.
TEST_F(ToolsServed, ABundleOverTheLimitIsRefusedInPlainText) {
  auto db = migrated_database();
  const auto management = free_loopback_port();
  const fs::path tmp = dir_ / "tmp";
  fs::create_directories(tmp);
  serve_env_ = {"TMPDIR=" + tmp.string()};
  ASSERT_NO_FATAL_FAILURE(
      serve(db, management, 0, fmt::format("[blobs]\ndir = \"{}\"\n", (dir_ / "blobs").string())));
  auto pool = pool_on(db);
  const std::string token = platform_token(pool);
  RawClient upload(management);
  ASSERT_TRUE(upload.connected());
  // One byte over 1073741824, and no body follows, so the refusal can rest on the announced length
  // alone. "Connection: close" lets the answer be read to the end of the connection.
  upload.send("POST /api/v1/platform/catalog/bundles HTTP/1.1\r\nHost: 127.0.0.1\r\n"
              "Authorization: Bearer " + token +
              "\r\nContent-Type: application/octet-stream\r\nContent-Length: 1073741825\r\n"
              "Connection: close\r\n\r\n");
  const std::string answer = upload.read_all();
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer.substr(0, 300);
  const auto head_end = answer.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  std::string head = answer.substr(0, head_end);
  // Header names have no fixed case, so the head is lowered before the search. The cast to
  // unsigned char is needed because tolower is undefined for negative values.
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(head.find("content-type: text/plain"), std::string::npos) << head;
  EXPECT_EQ(answer.substr(head_end + 4), "the bundle is larger than 1073741824 bytes");
  // Checked without waiting: the point is that no spool was begun, not that one was cleared away.
  EXPECT_EQ(spool_files(tmp), 0u);
}

// An upload cut short by a crash leaves its spool behind only until the
// server starts again: the server spools into a folder of its own under
// TMPDIR, which the next start removes, while another running server's
// folder stays.
TEST_F(ToolsServed, AnUploadSpoolLeftByACrashGoesWhenTheServerStartsAgain) {
  auto db = migrated_database();
  const auto management = free_loopback_port();
  const fs::path tmp = dir_ / "tmp";
  fs::create_directories(tmp);
  serve_env_ = {"TMPDIR=" + tmp.string()};
  const std::string blobs = fmt::format("[blobs]\ndir = \"{}\"\n", (dir_ / "blobs").string());
  ASSERT_NO_FATAL_FAILURE(serve(db, management, 0, blobs));
  auto pool = pool_on(db);
  const std::string token = platform_token(pool);

  // Half a bundle, and the server is killed while it spools it.
  RawClient upload(management);
  // Announces 1048576 bytes and sends 524288, so the server keeps the spool open for the missing
  // half.
  upload.send("POST /api/v1/platform/catalog/bundles HTTP/1.1\r\nHost: 127.0.0.1\r\n"
              "Authorization: Bearer " + token +
              "\r\nContent-Type: application/octet-stream\r\nContent-Length: 1048576\r\n\r\n" +
              std::string(512 << 10, 'b'));
  // The kill must wait for the spool to exist, or there would be nothing left behind to test.
  ASSERT_TRUE(eventually([&] { return spool_files(tmp) == 1; }));
  // SIGKILL cannot be caught, so the process gets no chance to clear its folder. The wait makes
  // sure it is gone before the spools are counted and the next server starts.
  server_->signal(SIGKILL);
  server_->wait();
  ASSERT_EQ(spool_files(tmp), 1u);

  // A folder held by a server still running (this test holds it).
  auto running = api::server::SpoolFolder::claim(tmp);
  ASSERT_TRUE(running) << running.error().message;
  // Named like a real spool so that spool_files counts it: there are now two, the one left by the
  // crash and this one.
  spit((*running)->path() / "td-upload-running", "in progress");

  // The same database, configuration and TMPDIR as the killed server, so the new one meets the
  // folder left there.
  std::vector<std::string> env{"DATABASE_URL=" + url_of(db), "NO_COLOR=1", "TALDRIN_LOG=info",
                               "TMPDIR=" + tmp.string()};
  server_ = std::make_unique<ServerProcess>(
      TALDRIN_BINARY, std::vector<std::string>{"--config", config_.string(), "serve"},
      std::move(env));
  ASSERT_TRUE(server_->wait_for("agent listener")) << server_->output();
  // One of the two spools is gone once the agent listener is reported, and the next line tells
  // which one stayed.
  EXPECT_EQ(spool_files(tmp), 1u);
  EXPECT_TRUE(fs::exists((*running)->path() / "td-upload-running"));

  // The new server spools into a folder of its own, which goes with it.
  const auto folders = [&] {
    std::set<fs::path> out;
    for (const auto& entry : fs::directory_iterator(tmp))
      if (entry.path().filename().string().starts_with("taldrin-uploads-"))
        out.insert(entry.path());
    return out;
  };
  // The folder held by this test and the new server's own; the killed server's is no longer among
  // them.
  EXPECT_EQ(folders().size(), 2u);
  {
    // The block closes this half-sent upload before the server is told to stop.
    RawClient again(management);
    again.send("POST /api/v1/platform/catalog/bundles HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               "Authorization: Bearer " + token +
               "\r\nContent-Type: application/octet-stream\r\nContent-Length: 1048576\r\n\r\n" +
               std::string(512 << 10, 'b'));
    // The held folder's file and the new upload's spool.
    ASSERT_TRUE(eventually([&] { return spool_files(tmp) == 2; }));
  }
  server_->signal(SIGTERM);
  // Unlike the kill above, SIGTERM lets the server finish in order: it exits with 0 and removes
  // its own folder, leaving just the one held here.
  EXPECT_EQ(server_->wait(), 0) << server_->output();
  EXPECT_EQ(folders(), (std::set<fs::path>{(*running)->path()}));
}

}  // namespace
}  // namespace td::taldrin
