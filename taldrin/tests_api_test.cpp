// The tests API on the real `taldrin serve`: Tests and a Monitor of a new
// revision at the latest and, after the rollout's release moves, at the
// released revision; two runs with a PNG screenshot stored as the results
// intake stores them (sealed under the tenant's data key in the blob
// store); their pages, detail, evidence, history and the recording import.

#include <gtest/gtest.h>

#include <filesystem>
#include <span>
#include <string>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "td-api/blob/fs_storage.hpp"
#include "td-api/blob/store.hpp"
#include "td-core/hash.hpp"
#include "td-core/time.hpp"
#include "td-secrets/keyring.hpp"
#include "td-secrets/key_manager.hpp"
#include "td-secrets/sealed.hpp"
#include "td-store/rollouts.hpp"
#include "td-store/test_runs.hpp"
#include "testing/api_app.hpp"
#include "testing/files.hpp"
#include "testing/seeded_agent.hpp"
#include "testing/served_program.hpp"
#include "testing/sign_in.hpp"
#include "testing/spec_revision.hpp"

namespace td::taldrin {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace td::testing;
using core::Uuid;

// Builds a small run history by hand and reads it back over HTTP as a signed-in administrator.
// Order matters: the specs are written first, the release moves next so that the default listing
// shows them, and the runs then refer to that revision. Each run's evidence is a sealed blob plus
// a row describing the plain bytes, which the server brings together again on a fetch. The script
// and image texts both seed the data and give the expected values.
constexpr std::string_view kScript = "app.click({ role: \"button\", name: \"Sign in\" });\n";

// TOML drops the newline right after the opening ''' and keeps the one at the end, so the stored
// script equals kScript byte for byte. The run detail is later compared with that text.
std::string test_file(std::string_view name) {
  return fmt::format(
      "apiVersion = \"v1\"\nkind = \"Test\"\n[metadata]\nname = \"{}\"\nowner = \"platform\"\n"
      "[spec]\ntimeout = \"30s\"\nscript = '''\n{}'''\n[spec.browser]\nstartUrl = "
      "\"https://shop.example/\"\n",
      name, kScript);
}

const std::string kMonitor =
    "apiVersion = \"v1\"\nkind = \"Monitor\"\n[metadata]\nname = \"login-5m\"\nowner = "
    "\"platform\"\n[spec]\ntest = \"login\"\ninterval = \"5m\"\n[spec.selector.matchLabels]\nrole "
    "= \"synthetic\"\n";

class TestsApi : public ServedProgramTest {
 protected:
  // The base class goes first because base_ is built from its management_ port. A fatal failure in
  // SetUp keeps gtest from running the test body without a session.
  void SetUp() override {
    ServedProgramTest::SetUp();
    base_ = fmt::format("http://127.0.0.1:{}", management_);
    admin_ = sign_in_admin(base_);
    ASSERT_TRUE(admin_.ok);
  }

  HttpReply get(const std::string& path, std::vector<std::string> headers = {}) {
    headers.push_back(admin_.cookie);
    return http_fetch(base_ + path, {.headers = std::move(headers)});
  }
  json::value get_json(const std::string& path, long status = 200) {
    auto reply = get(path);
    EXPECT_EQ(reply.status, status) << path << " " << reply.body;
    return json::parse(reply.body);
  }

  std::string base_;
  SignedIn admin_;
};

TEST_F(TestsApi, TestsRunsEvidenceHistoryAndImport) {
  const auto revision = write_spec_files(
      *pool_, tenant_,
      {{"tests/login.toml", test_file("login")}, {"tests/cart.toml", test_file("cart")},
       {"monitors/login.toml", kMonitor}},
      "tests");
  auto latest = get_json("/api/v1/tests?revision=latest");
  ASSERT_EQ(latest.at("items").as_array().size(), 2u);
  // The list comes sorted by name: cart is item 0 and login item 1, though login was written
  // first.
  const auto& login = latest.at("items").as_array()[1];
  EXPECT_EQ(login.at("name"), "login");
  EXPECT_EQ(json::serialize(login.at("monitors")), R"(["login-5m"])");
  // Without the revision parameter the list follows the release, and none is set yet.
  EXPECT_TRUE(get_json("/api/v1/tests").at("items").as_array().empty());
  EXPECT_EQ(get_json("/api/v1/tests?cursor=!!", 400).at("code"), "invalid_cursor");

  // The rollout of taldrin-agent moves its release.
  in_tenant([&](store::Tx& tx) {
    return store::set_release(tx, tenant_, core::AgentKind::taldrin_agent, revision, std::nullopt,
                              std::nullopt);
  });
  EXPECT_EQ(get_json("/api/v1/tests").at("items").as_array().size(), 2u);
  auto detail = get_json("/api/v1/tests/login");
  EXPECT_EQ(detail.at("monitor_summaries").as_array().at(0).at("name"), "login-5m");

  // Two runs of a runner with a screenshot, stored as the results intake
  // stores them.
  auto keyring = secrets::parse_keyring(slurp(key_file_));
  // The blobs must be sealed with a key the server also holds; otherwise it could not open them
  // when the evidence is fetched.
  ASSERT_TRUE(keyring.has_value()) << keyring.error().text();
  auto keys = secrets::make_key_manager(std::move(*keyring), nullptr);
  api::blob::ObjectBlobStore blobs(
      "", std::make_shared<api::blob::FsObjectStorage>(fs::canonical(dir_ / "state" / "blobs")));
  // Eight signature bytes and 56 filler bytes make 64, a size the range checks below rely on. It
  // is not a complete image.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(56, 'p');
  // The runs start at t0 and t0 + 1 minute, so runs[0] is the older, failed one and runs[1] the
  // newer, passed one.
  const auto t0 = core::now() - std::chrono::minutes(10);
  std::vector<Uuid> runs;
  in_tenant([&](store::Tx& tx) -> store::StoreResult<void> {
    auto agent = seed_approved_agent(tx, tenant_, core::AgentKind::taldrin_agent, "runner-1",
                                     Uuid::v7().to_string());
    if (!agent) return std::unexpected(agent.error());
    for (int i = 0; i < 2; ++i) {
      store::NewTestRun r;
      r.id = Uuid::v7();
      r.test_name = "login";
      r.monitor_name = "login-5m";
      r.agent_instance_id = agent->row.id;
      r.revision_id = revision;
      auto digest = core::sha256(kScript);
      r.script_hash = store::Bytes(digest.begin(), digest.end());
      r.result = i == 0 ? "failed" : "passed";
      r.started_at = t0 + std::chrono::minutes(i);
      r.duration_ms = 1200;
      r.params = json::parse(R"({"user":"alice"})");
      if (auto in = store::insert_test_run(tx, tenant_, r); !in) return in;
      // The 0 here, the first field of TestEvidence and the end of the evidence URL must agree, or
      // the row and the blob would not be found together.
      const std::string key = store::test_evidence_blob_key(tenant_, r.id, 0);
      auto sealed = secrets::seal_tenant_object(
          tx, *keys, tenant_, key,
          std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
      if (!sealed) throw std::runtime_error(sealed.error().text());
      // Files are outside the database transaction. The blob is put before its row, so a committed
      // row has its blob, while a rollback can leave a blob behind.
      if (auto put = blobs.put(key, std::string(sealed->begin(), sealed->end())); !put)
        throw std::runtime_error(put.error().message);
      // Digest and size describe the plain image and not the sealed bytes; the ETag and the 416
      // reply are checked against these plain values.
      auto png_digest = core::sha256(png);
      if (auto in = store::insert_test_evidence(
              tx, tenant_, r.id,
              store::TestEvidence{0, 1, "screenshot", "image/png",
                                  static_cast<std::int32_t>(png.size()),
                                  store::Bytes(png_digest.begin(), png_digest.end())});
          !in)
        return in;
      runs.push_back(r.id);
    }
    return {};
  });

  auto page = get_json("/api/v1/tests/login/runs?limit=1");
  ASSERT_EQ(page.at("items").as_array().size(), 1u);
  // Newest first: limit=1 gives runs[1], and the cursor leads on to runs[0].
  EXPECT_EQ(page.at("items").as_array()[0].at("id"), json::value(runs[1].to_string()));
  auto next = get_json("/api/v1/tests/login/runs?limit=1&cursor=" +
                       std::string(page.at("next_cursor").as_string()));
  EXPECT_EQ(next.at("items").as_array()[0].at("id"), json::value(runs[0].to_string()));
  EXPECT_TRUE(next.at("next_cursor").is_null());
  auto failed = get_json("/api/v1/tests/login/runs?result=failed");
  ASSERT_EQ(failed.at("items").as_array().size(), 1u);

  auto run = get_json("/api/v1/test-runs/" + runs[0].to_string());
  EXPECT_EQ(run.at("script"), json::value(kScript));
  EXPECT_EQ(json::serialize(run.at("params")), R"({"user":"alice"})");
  EXPECT_EQ(run.at("runner"), "runner-1");

  const std::string url = "/api/v1/test-runs/" + runs[0].to_string() + "/evidence/0";
  auto whole = get(url);
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(whole.body, png);
  EXPECT_EQ(whole.header("content-type"), "image/png");
  const std::string etag = whole.header("etag");
  EXPECT_EQ(etag, "\"" + core::sha256_hex(png) + "\"");
  EXPECT_EQ(get(url, {"If-None-Match: " + etag}).status, 304);
  // Both ends of a byte range count, so 0-9 is 10 bytes and matches substr(0, 10).
  auto part = get(url, {"Range: bytes=0-9"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, png.substr(0, 10));
  auto past = get(url, {"Range: bytes=1000-"});
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(past.header("content-range"), "bytes */" + std::to_string(png.size()));

  auto history = get_json("/api/v1/tests/login/history");
  ASSERT_EQ(history.at("items").as_array().size(), 1u);
  EXPECT_EQ(history.at("items").as_array()[0].at("runs"), 2);
  EXPECT_EQ(get_json("/api/v1/tests/login/history?days=400", 422).at("code"), "test.history_days");

  // The change step carries a typed password, so that the import can be checked for keeping it out
  // of the reply.
  const std::string recording =
      R"({"title":"Login","steps":[{"type":"navigate","url":"https://shop.example/"},)"
      R"({"type":"change","selectors":["#password"],"value":"hunter2-recorded"}]})";
  auto import = [&](const std::string& body) {
    return http_fetch(base_ + "/api/v1/tools/tests/import-chrome",
                      {.method = "POST",
                       .headers = {admin_.cookie, admin_.csrf, "Content-Type: application/json"},
                       .body = body});
  };
  // The recording is spliced in as a JSON object and not as a string. With no interval given, the
  // reply's monitor is null.
  auto imported = import(R"({"name":"login-rec","owner":"platform","recording":)" + recording + "}");
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_TRUE(json::parse(imported.body).at("monitor").is_null());
  EXPECT_EQ(imported.body.find("hunter2"), std::string::npos);
  // The added interval is the only difference, and it brings a monitor whose path is built from
  // the test's name.
  auto with_monitor = import(R"({"name":"login-rec","owner":"platform","interval":"10m","recording":)" +
                             recording + "}");
  ASSERT_EQ(with_monitor.status, 200) << with_monitor.body;
  EXPECT_EQ(json::parse(with_monitor.body).at("monitor").at("path"), "monitors/login-rec.toml");
  // A recording without steps is an error and does not import as an empty test.
  auto empty = import(R"({"name":"x","owner":"platform","recording":{}})");
  EXPECT_EQ(empty.status, 422);
  EXPECT_EQ(json::parse(empty.body).at("code"), "test.import");
}

}  // namespace
}  // namespace td::taldrin
