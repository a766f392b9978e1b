// Change-set validation through the real `taldrin serve`: the script check
// of a changed Test, and the sandbox level, where a Vector agent's new
// configuration goes to the validator of the imported catalog bundle for
// its version — run only while its bytes match the bundle's manifest.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-core/encoding.hpp"
#include "td-store/agents.hpp"
#include "td-store/inventory.hpp"
#include "testing/bundle_builder.hpp"
#include "testing/poll.hpp"
#include "testing/seeded_agent.hpp"
#include "testing/server_process.hpp"
#include "testing/sign_in.hpp"
#include "testing/spec_revision.hpp"
#include "testing/taldrin_program.hpp"

namespace td::taldrin {
namespace {

using namespace td::testing;
namespace json = boost::json;
namespace fs = std::filesystem;

// A layer with one Vector component, the stdin source `in`. `options` is pasted in as TOML lines,
// such as `max_length = 100`, and the doubled braces come out as an empty selector. The
// validator's complaint about "in" is traced back to this component's file.
std::string layer_toml(std::string_view name, std::string_view options) {
  return fmt::format(
      "apiVersion = \"v1\"\nkind = \"Layer\"\n\n[metadata]\nname = \"{}\"\nowner = "
      "\"admins\"\n\n[spec]\nprecedence = 10\nagentKind = \"vector\"\nselector = {{}}\n\n"
      "[spec.instances.\"sources.stdin.in\".options]\n{}\n",
      name, options);
}

const std::string kBrokenTest =
    "apiVersion = \"v1\"\nkind = \"Test\"\n\n[metadata]\nname = \"checkout\"\nowner = \"admins\"\n\n"
    "[spec]\ntimeout = \"30s\"\nscript = \"app.navigat('https://shop.example/');\"\n"
    "[spec.browser]\nstartUrl = \"https://shop.example/\"\n";

// Holds the key that signs the bundles, whose public half the server is told to trust, and the
// exact text of the rejecting validator, so that a test can put the stored bytes back after
// altering them.
class SandboxValidationServed : public ProgramTest {
 protected:
  // A Vector bundle whose validator notes each run in `marker` and rejects.
  std::string vector_bundle(const fs::path& marker) {
    // The script prints a line that names its third argument, then the complaint, and exits with
    // 78. The quotes around $3 close and reopen the shell's single quotes so that the argument is
    // expanded. Only the complaint is expected in the diagnostic.
    validator_ = fmt::format(
        "#!/bin/sh\necho ran >> {}\necho '√ Loaded [\"'\"$3\"'\"]'\n"
        "echo 'x Source \"in\": unknown variant'\nexit 78\n",
        marker.string());
    return validator_bundle(key_, "vector", "0.40.0", validator_);
  }

  TestSigningKey key_;
  std::string validator_;
};

// Starts a validation, waits for its operation to end and returns the change set read afresh,
// because the diagnostics are there and not on the operation. The operation has to succeed even
// when the change is rejected; that verdict is in `validation.ok`.
json::value wait_for_validation(const AdminSession& session, const std::string& ref) {
  auto queued = session.ask("POST", "/api/v1/change-sets/" + ref + "/validate");
  EXPECT_EQ(queued.status, 202) << queued.body;
  const std::string location = queued.header("location");
  // The operation has no event of its own: read it until it ends.
  auto operation =
      poll_record([&] { return session.ask("GET", location); }, {"queued", "running"});
  EXPECT_EQ(operation.status, 200) << operation.body;
  // The checks here are EXPECTs because ASSERT cannot be used in a function that returns a value.
  // The guard keeps an error answer from being parsed as an operation.
  if (operation.status == 200) {
    EXPECT_EQ(json::parse(operation.body).at("state"), "succeeded") << operation.body;
  }
  return json::parse(session.ask("GET", "/api/v1/change-sets/" + ref).body);
}

// Copies the matching diagnostics, so the result stays usable without the change set.
std::vector<json::value> of_level(const json::value& change_set, std::string_view level) {
  std::vector<json::value> out;
  for (const auto& d : change_set.at("validation").at("diagnostics").as_array())
    if (d.at("level").as_string() == level) out.push_back(d);
  return out;
}

// The tenant's base layer and one Vector agent on web01, whose change sets
// the tests validate.
store::StoreResult<std::int64_t> seed_base_layer_and_agent(store::StorePool& pool,
                                                           const core::Uuid& tenant) {
  return store::transact(pool, store::TxScope::tenant(tenant), [&](store::Tx& tx) {
    // Layer and agent go in together. The revision is what the caller gets back, and an agent's
    // error is wrapped anew because its result has another type.
    auto revision = write_spec_files(
        tx, tenant, {{"layers/base.toml", layer_toml("base", "max_length = 100")}}, "layers");
    if (!revision) return revision;
    // The version has to be that of the imported bundle, 0.40.0, for the bundle's validator to be
    // the one for this agent.
    auto agent = seed_agent(tx, tenant, core::AgentKind::vector, "web01", "web01-vector", "0.40.0");
    if (!agent) return store::StoreResult<std::int64_t>(std::unexpected(agent.error()));
    return revision;
  });
}

TEST_F(SandboxValidationServed, ScriptFindingsAndTheAgentsOwnValidator) {
  auto db = migrated_database();
  const auto management = free_loopback_port();
  // The configuration names this file, so it is written before the server starts.
  spit(dir_ / "bundle.pem", key_.public_pem());
  const fs::path blobs = dir_ / "blobs";
  const fs::path marker = dir_ / "validator-runs";
  // With the official key off, the test's own key is the one configured. The blob directory lies
  // in the test's directory so that the stored validator can be found and altered below.
  ASSERT_NO_FATAL_FAILURE(serve(
      db, management, 0,
      fmt::format("[catalog]\nofficial_key = false\ntrusted_keys = [\"{}\"]\ncache_dir = \"{}\"\n"
                  "[blobs]\ndir = \"{}\"\n",
                  (dir_ / "bundle.pem").string(), (dir_ / "catalog").string(), blobs.string())));
  spit(dir_ / "vector.tar.zst", vector_bundle(marker));
  // Imported by a command of its own while the server is already up, so the server has to find the
  // bundle without a restart.
  auto imported = run_on(db, {"catalog", "import", (dir_ / "vector.tar.zst").string()});
  ASSERT_EQ(imported.status, 0) << imported.out << imported.err;

  const AdminSession session(management);
  ASSERT_TRUE(session.ok());
  const auto tenant = *core::Uuid::parse(session.who().tenant);
  auto pool = pool_on(db);
  auto seeded = seed_base_layer_and_agent(pool, tenant);
  ASSERT_TRUE(seeded.has_value()) << seeded.error().message;

  // Each call makes the next change set, so the order of the calls decides the references: the
  // first is CS-1, the second CS-2. The inner pairs of braces form one object, which makes
  // `changes` an array of one.
  const auto create = [&](std::string title, std::string path, std::string content) {
    auto created = session.ask(
        "POST", "/api/v1/change-sets",
        json::serialize(json::object{
            {"title", title}, {"changes", json::array{{{"path", path}, {"content", content}}}}}));
    EXPECT_EQ(created.status, 201) << created.body;
  };

  // A Test calling what the test API lacks: the script finding, and no
  // validator runs over a change with an error.
  create("broken test", "tests/checkout.toml", kBrokenTest);
  auto broken = wait_for_validation(session, "CS-1");
  EXPECT_EQ(broken.at("validation").at("ok"), false);
  bool found = false;
  // Searched and not indexed, since other diagnostics may stand beside this one.
  for (const auto& d : broken.at("validation").at("diagnostics").as_array())
    if (d.at("code") == "test.script" &&
        d.at("message") == "line 1: app.navigat is not part of the test API") {
      found = true;
      EXPECT_EQ(d.at("file"), "tests/checkout.toml");
      EXPECT_EQ(d.at("path"), "spec.script");
    }
  EXPECT_TRUE(found) << json::serialize(broken);
  EXPECT_TRUE(of_level(broken, "sandbox").empty());
  // The preview finds the same error in the same content without a change set, so the next one
  // created is still CS-2.
  auto preview = session.ask(
      "POST", "/api/v1/preview/validate",
      json::serialize(json::object{
          {"changes", json::array{{{"path", "tests/checkout.toml"}, {"content", kBrokenTest}}}}}));
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_NE(preview.body.find("line 1: app.navigat is not part of the test API"), std::string::npos)
      << preview.body;

  // The validator's bytes altered in the blob store: not run, skipped.
  fs::path stored;
  // The stored validator is known by its file name, the platform it is for. The assertion after
  // the loop stops the test if there is none, before anything is written to an empty path.
  for (const auto& e : fs::recursive_directory_iterator(blobs))
    if (e.path().filename() == "linux-amd64") stored = e.path();
  ASSERT_FALSE(stored.empty());
  // These bytes would accept any configuration. Had they been run, there would be no sandbox
  // diagnostic, so the skipped one expected below tells the two cases apart.
  spit(stored, "#!/bin/sh\nexit 0\n");
  // Raises the base layer's 100 to 300, so the configuration of the seeded agent changes and there
  // is something for its validator to check.
  create("longer lines", "layers/base.toml", layer_toml("base", "max_length = 300"));
  auto tampered = wait_for_validation(session, "CS-2");
  auto sandbox = of_level(tampered, "sandbox");
  ASSERT_EQ(sandbox.size(), 1u) << json::serialize(tampered);
  EXPECT_EQ(sandbox[0].at("code"), "sandbox.skipped");
  // A skipped check is only information, so the change set still counts as ok.
  EXPECT_EQ(sandbox[0].at("severity"), "info");
  EXPECT_EQ(
      sandbox[0].at("message"),
      "Vector 0.40.0 was not checked: the bundle has no validator for this server's platform");
  // The bundle's validator writes this file on each run, so its absence shows that it did not run
  // either.
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(tampered.at("validation").at("ok"), true);

  // The bundle's own bytes: the validator runs and rejects the configuration.
  spit(stored, validator_);
  // The same change set again, with only the stored bytes different. Its new result replaces the
  // old one: one sandbox diagnostic, not the skipped one and the failed one together.
  auto rejected = wait_for_validation(session, "CS-2");
  sandbox = of_level(rejected, "sandbox");
  ASSERT_EQ(sandbox.size(), 1u) << json::serialize(rejected);
  EXPECT_EQ(sandbox[0].at("code"), "sandbox.failed");
  EXPECT_EQ(sandbox[0].at("severity"), "error");
  EXPECT_EQ(sandbox[0].at("message"), "x Source \"in\": unknown variant");
  // The component it names comes from the layer, and the configuration
  // was rendered for web01.
  EXPECT_EQ(sandbox[0].at("file"), "layers/base.toml");
  EXPECT_EQ(sandbox[0].at("host"), "web01");
  EXPECT_EQ(sandbox[0].at("agent_kind"), "vector");
  EXPECT_EQ(sandbox[0].at("agent_version"), "0.40.0");
  EXPECT_EQ(sandbox[0].at("artifact_hash").as_string().size(), 64u);
  EXPECT_EQ(rejected.at("validation").at("ok"), false);
  EXPECT_TRUE(fs::exists(marker));

  // The server has to end in order, with status 0, after a validator has run.
  server_->signal(SIGTERM);
  EXPECT_EQ(server_->wait(), 0) << server_->output();
}

// While the agent's validator runs, the validation holds no transaction:
// the bundle look-ups before it are done and their session is back in the
// pool.
TEST_F(SandboxValidationServed, TheValidatorRunsOutsideAnyTransaction) {
  auto db = migrated_database();
  const auto management = free_loopback_port();
  spit(dir_ / "bundle.pem", key_.public_pem());
  // The two files are a handshake: the validator creates the first when it runs, and the test
  // creates the second to let it end.
  const fs::path started = dir_ / "validator-started";
  const fs::path go_on = dir_ / "validator-go-on";
  ASSERT_NO_FATAL_FAILURE(serve(
      db, management, 0,
      fmt::format("[catalog]\nofficial_key = false\ntrusted_keys = [\"{}\"]\ncache_dir = \"{}\"\n"
                  "[blobs]\ndir = \"{}\"\n",
                  (dir_ / "bundle.pem").string(), (dir_ / "catalog").string(),
                  (dir_ / "blobs").string())));
  // A validator that says it runs and then waits to be let go.
  spit(dir_ / "vector.tar.zst",
       validator_bundle(key_, "vector", "0.40.0",
                        fmt::format("#!/bin/sh\ntouch {}\nwhile [ ! -e {} ]; do sleep 0.05; done\n"
                                    "exit 0\n",
                                    started.string(), go_on.string())));
  auto imported = run_on(db, {"catalog", "import", (dir_ / "vector.tar.zst").string()});
  ASSERT_EQ(imported.status, 0) << imported.out << imported.err;

  const AdminSession session(management);
  ASSERT_TRUE(session.ok());
  const auto tenant = *core::Uuid::parse(session.who().tenant);
  auto pool = pool_on(db);
  auto seeded = seed_base_layer_and_agent(pool, tenant);
  ASSERT_TRUE(seeded.has_value()) << seeded.error().message;
  auto created = session.ask(
      "POST", "/api/v1/change-sets",
      json::serialize(json::object{
          {"title", "longer lines"},
          {"changes", json::array{{{"path", "layers/base.toml"},
                                   {"content", layer_toml("base", "max_length = 300")}}}}}));
  ASSERT_EQ(created.status, 201) << created.body;

  // wait_for_validation blocks until the operation ends, which needs the file this thread writes
  // later, so it runs on another thread. std::launch::async matters: a deferred call would not
  // start before get(), and the loop below would spin forever.
  auto validated =
      std::async(std::launch::async, [&] { return wait_for_validation(session, "CS-1"); });
  // Also ends when the validation finishes without having run the validator, so that case fails at
  // the assertion and does not hang. The wait of 20 ms paces the look at the file.
  while (!fs::exists(started) &&
         validated.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
  }
  ASSERT_TRUE(fs::exists(started)) << server_->output();
  // Sessions left inside a transaction after reading the catalog.
  const std::string held = platform_value(
      pool,
      "SELECT count(*)::text FROM pg_stat_activity WHERE datname = current_database() "
      "AND state LIKE 'idle in transaction%' AND query LIKE '%catalog_bundle%'");
  // Has to come before get(), which would otherwise wait for a validator that never ends.
  spit(go_on, "");
  EXPECT_EQ(held, "0");
  const auto change_set = validated.get();
  EXPECT_EQ(change_set.at("validation").at("ok"), true) << json::serialize(change_set);
  EXPECT_TRUE(of_level(change_set, "sandbox").empty()) << json::serialize(change_set);

  server_->signal(SIGTERM);
  EXPECT_EQ(server_->wait(), 0) << server_->output();
}

}  // namespace
}  // namespace td::taldrin
