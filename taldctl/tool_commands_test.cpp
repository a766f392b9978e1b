// The local tool commands with the built taldctl: imports and MIB listings
// in a working copy, the Chrome Recorder import, and the VRL and Telegraf
// parser trials on modules of test-signed catalog bundles fetched from the
// real `taldrin serve`, then run from the cache once the server is gone.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "td-core/hash.hpp"
#include "testing/bundle_builder.hpp"
#include "testing/taldctl_program.hpp"
#include "testing/wasm_modules.hpp"

namespace td::taldctl {
namespace {

using namespace td::testing;
namespace json = boost::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Checks taldctl's tool commands by running the program and comparing its exit status, output
// streams and the files it leaves. The first test needs just a directory that looks like a working
// copy, while the other two start a server and log in before anything else. For the parser trials,
// module_bundle packs one WebAssembly module into a signed bundle, which is imported into the
// server's catalog and then used through taldctl. That last test depends on its order: the online
// runs fill the cache which the offline runs read, and the tampering comes last because it spoils
// that cache.
std::string module_bundle(std::string_view kind, std::string_view version, std::string_view module,
                          const std::string& wasm, const TestSigningKey& key) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"wasm/" + std::string(module) + ".wasm", wasm}};
  // The telegraf module declares the parser name that the trial later passes as `--parser json`; a
  // vector module declares none.
  const std::string parsers = kind == "telegraf" ? R"(["json"])" : "[]";
  // Doubled braces are fmt escapes for literal ones. The module's path here must equal the name in
  // `files`, so "vrl" gives wasm/vrl.wasm in both places.
  const std::string manifest = fmt::format(
      R"({{"format":1,"kind":"{}","version":"{}","catalog_revision":1,"builder":"test",)"
      R"("files":{},"plugins":[],)"
      R"("wasm_modules":[{{"name":"{}","path":"wasm/{}.wasm","abi":1,"parsers":{}}}],)"
      R"("validators":[]}})",
      kind, version, manifest_files_json(files), module, module, parsers);
  std::vector<TarItem> items;
  for (const auto& [path, content] : files) items.push_back({path, content});
  // The signature is made over the same manifest string that goes into the bundle, so any change
  // to the text has to come before this line.
  return build_bundle(manifest, key.signature_file(manifest), items);
}

class ToolCommands : public ClientProgramTest {
 protected:
  // Builds the working copy by hand, so no login or pull is needed. Commands start in `ops`, one
  // level below the root, which also makes them find the root from a subdirectory.
  void working_copy() {
    spit(dir_ / "wc" / ".taldrin" / "base.json", R"({"revision":1})");
    fs::create_directories(dir_ / "wc" / "ops");
  }
  RunResult in_copy(std::vector<std::string> args) {
    return taldctl_in(dir_ / "wc" / "ops", std::move(args));
  }
};

TEST_F(ToolCommands, ImportsMibsAndRecordingsStayOnThisMachine) {
  working_copy();
  const fs::path ops = dir_ / "wc" / "ops";
  spit(ops / "telegraf" / "telegraf.conf", "[[outputs.file]]\nfiles = [\"stdout\"]\n");
  // Two `inputs.cpu` tables in one file become one Layer file with two instances, hence the count
  // of 2 below.
  spit(ops / "telegraf" / "telegraf.d" / "cpu.conf", "[[inputs.cpu]]\n[[inputs.cpu]]\n");
  // No server: every one of these runs without one.
  const auto imported = in_copy({"import", "telegraf", "telegraf", "--owner", "ops"});
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.out,
            "telegraf.conf \u2192 layers/imported/telegraf.toml (1 instance(s))\n"
            "telegraf.d/cpu.conf \u2192 layers/imported/cpu.toml (2 instance(s))\n");
  EXPECT_THAT(slurp(dir_ / "wc" / "layers" / "imported" / "cpu.toml"), HasSubstr("owner = \"ops\""));
  // Taken from wc/layers, this prefix would climb two levels to dir_/escape, outside the working
  // copy. The command has to fail and also leave nothing there.
  const auto escaped = in_copy({"import", "telegraf", "telegraf", "--prefix", "../../escape"});
  EXPECT_EQ(escaped.status, 1);
  EXPECT_FALSE(fs::exists(dir_ / "escape"));

  spit(ops / "ACME-MIB.txt", R"(ACME-MIB DEFINITIONS ::= BEGIN
acme OBJECT IDENTIFIER ::= { enterprises 4242 }
acmeUptime OBJECT-TYPE
    SYNTAX      Integer32
    MAX-ACCESS  read-only
    STATUS      current
    DESCRIPTION "Time since start."
    ::= { acme 1 }
END
)");
  const auto mib = in_copy({"mib", "ACME-MIB.txt"});
  ASSERT_EQ(mib.status, 0) << mib.err;
  EXPECT_THAT(mib.out, StartsWith("NAME"));
  // `enterprises` is 1.3.6.1.4.1, so acme adds 4242 and acmeUptime adds the final 1.
  EXPECT_THAT(mib.out, HasSubstr("acmeUptime  1.3.6.1.4.1.4242.1"));

  spit(ops / "rec.json",
       R"({"title":"Checkout","steps":[)"
       R"({"type":"navigate","url":"https://shop.example/","assertedEvents":[{"type":"navigation","url":"https://shop.example/","title":"Shop"}]},)"
       R"({"type":"change","selectors":[["#password"]],"value":"hunter2"}]})");
  const auto chrome = in_copy({"test", "import-chrome", "checkout", "rec.json", "--owner", "web"});
  ASSERT_EQ(chrome.status, 0) << chrome.err;
  EXPECT_THAT(chrome.out, StartsWith("wrote " + (dir_ / "wc" / "tests" / "checkout.toml").string()));
  EXPECT_THAT(chrome.out, HasSubstr("dropped 1 password value(s): use secret references\n"));
  // The message alone would not prove the value was dropped, so the written file is searched for
  // it too.
  EXPECT_THAT(slurp(dir_ / "wc" / "tests" / "checkout.toml"),
              ::testing::Not(HasSubstr("hunter2")));
}

TEST_F(ToolCommands, ImpactByOwnerPrintsTheReportOfThePulledWorkingCopy) {
  // An ASSERT inside a helper returns from that helper alone; this wrapper ends the test when the
  // setup failed.
  ASSERT_NO_FATAL_FAILURE(serve_with_admin_token());
  ASSERT_EQ(taldctl({"login", "--server", server_url_}, token_ + "\n").status, 0);
  ASSERT_EQ(taldctl({"spec", "pull", "work"}).status, 0);
  spit(dir_ / "work" / "telegraf" / "cpu.conf", "[[inputs.cpu]]\n");
  const auto imported =
      taldctl_in(dir_ / "work", {"import", "telegraf", "telegraf/cpu.conf", "--owner", "admins"});
  ASSERT_EQ(imported.status, 0) << imported.err;
  const auto impact = taldctl_in(dir_ / "work", {"impact", "--by", "owner"});
  ASSERT_EQ(impact.status, 0) << impact.err;
  EXPECT_THAT(impact.out, StartsWith("agents changed:"));
  const auto validated = taldctl_in(dir_ / "work", {"validate"});
  EXPECT_EQ(validated.status, 0) << validated.out << validated.err;
  // Two files were added since the pull, the .conf source and the Layer made from it, yet the
  // count is one.
  EXPECT_THAT(validated.out, HasSubstr("ok: 1 file(s) changed"));
  // Outside the working copy there is nothing of the user's to validate.
  const auto outside = taldctl_in(dir_, {"validate"});
  EXPECT_EQ(outside.status, 1);
  EXPECT_EQ(outside.out, "");
  EXPECT_EQ(outside.err, "error: not in a working copy (run `taldctl spec pull` first)\n");
}

// The two halves form valid JSON once a value for `event` stands between them. The output is fixed
// at {"a":1}, so the trial checks how taldctl handles a module's reply, not how VRL is evaluated.
const std::string kVrlPrefix =
    R"({"abi":1,"vector_version":"0.40.0","vrl_version":"0.19.0","compiled":true,"results":[{"event":)";
const std::string kVrlSuffix = R"(,"output":{"a":1},"dropped":false}]})";

TEST_F(ToolCommands, TrialsRunTheCatalogModuleAndFallBackToTheCacheOffline) {
  TestSigningKey key;
  // Written before the server starts, because the server's configuration names this path.
  spit(dir_ / "bundle.pem", key.public_pem());
  ASSERT_NO_FATAL_FAILURE(serve_with_admin_token(fmt::format(
      "[catalog]\nofficial_key = false\ntrusted_keys = [\"{}\"]\n[blobs]\ndir = \"{}\"\n",
      (dir_ / "bundle.pem").string(), (dir_ / "blobs").string())));
  ASSERT_EQ(taldctl({"login", "--server", server_url_}, token_ + "\n").status, 0);
  const std::string vrl = wrapping_module(kVrlPrefix, kVrlSuffix);
  // A fixed reply, whatever the input: one metric with no tags and the field x, which the summary
  // line further down shows as "1 metric(s); tags: -; fields: x".
  const std::string parsers = canned_module(
      R"({"abi":1,"telegraf_version":"1.30.0","results":[{"sample":"s.json","metrics":[)"
      R"({"name":"m","tags":{},"fields":{"x":1},"time":"2026-01-01T00:00:00Z"}],"line_protocol":"m x=1i"}]})");
  for (const auto& [kind, version, module, wasm] :
       std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
           {"vector", "0.40.0", "vrl", vrl}, {"telegraf", "1.30.0", "parsers", parsers}}) {
    spit(dir_ / (kind + ".tar.zst"), module_bundle(kind, version, module, wasm, key));
    const auto imported = run_on(*db_, {"catalog", "import", (dir_ / (kind + ".tar.zst")).string()});
    ASSERT_EQ(imported.status, 0) << imported.out << imported.err;
  }

  // The catalog's newest Vector bundle is the one searched.
  const auto searched = taldctl({"catalog", "search", "remap", "--kind", "vector"});
  ASSERT_EQ(searched.status, 0) << searched.err;
  // Both bundles are built with an empty plugin list, so a successful search prints just the
  // header.
  EXPECT_EQ(searched.out, "SECTION  PLUGIN  SINCE  DEPRECATED  DESCRIPTION\n");

  spit(dir_ / "p.vrl", ".a = 1");
  spit(dir_ / "events.json", R"([{"n":1}])");
  // Kept in a variable so that the online, offline and altered runs use identical arguments, with
  // the time fixed as well.
  const std::vector<std::string> vrl_line = {"vector-vrl", "--version", "0.40.0", "--program",
                                             "p.vrl", "--time", "2026-01-01T00:00:00Z",
                                             "events.json"};
  const auto first = taldctl(vrl_line);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_THAT(first.out, HasSubstr("{\"a\":1}\n\t# vector 0.40.0 (vrl 0.19.0): 1 event(s), 0 error(s)\n"));
  const fs::path cache = dir_ / ".cache" / "taldctl" / "wasm";
  // The cache has two parts: this file maps kind, version and module to a digest, and the module
  // itself is stored under that digest.
  EXPECT_EQ(slurp(cache / "vector-0.40.0-vrl.sha256"), core::sha256_hex(vrl) + "\n");
  // The mask drops special mode bits and leaves the nine permission bits, which must be 0700.
  EXPECT_EQ((fs::status(cache).permissions() & fs::perms::all), fs::perms::owner_all);

  spit(dir_ / "json.toml", "");
  spit(dir_ / "s.json", "{\"x\":1}");
  const std::vector<std::string> parse_line = {"telegraf-parse", "--version", "1.30.0", "--parser",
                                               "json",          "--config",  "json.toml", "s.json"};
  const auto parsed = taldctl(parse_line);
  ASSERT_EQ(parsed.status, 0) << parsed.err;
  EXPECT_EQ(parsed.out, "# s.json\nm x=1i\n# telegraf 1.30.0: 1 metric(s); tags: -; fields: x\n");

  // Without the server both run from the cache, and say so.
  server_.reset();
  const auto offline = taldctl(vrl_line);
  ASSERT_EQ(offline.status, 0) << offline.err;
  EXPECT_THAT(offline.err, HasSubstr("offline ("));
  EXPECT_THAT(offline.err, HasSubstr("); using the cached module\n"));
  // The offline notice goes to the error stream, so standard output stays identical to the online
  // run.
  EXPECT_EQ(offline.out, first.out);
  const auto parsed_offline = taldctl(parse_line);
  ASSERT_EQ(parsed_offline.status, 0) << parsed_offline.err;
  EXPECT_THAT(parsed_offline.err, HasSubstr("using the cached module"));

  // A cached module altered on disk is not run.
  spit(cache / (core::sha256_hex(vrl) + ".wasm"), "altered");
  const auto altered = taldctl(vrl_line);
  EXPECT_EQ(altered.status, 1);
  EXPECT_THAT(altered.err, HasSubstr("does not match its digest"));
  EXPECT_EQ(altered.out, "");
}

}  // namespace
}  // namespace td::taldctl
