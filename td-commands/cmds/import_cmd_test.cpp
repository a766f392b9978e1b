/*
 * Runs the Telegraf, Hiera and Logstash imports as whole command lines over real temporary
 * folders, then compares exit status, printed text and the layer files left on disk. A test writes
 * its sources below the ops folder of a Copy, runs a line there and looks for layers under the
 * root, because sources are named from where the command runs and layers are not. Status 1 marks a
 * failed run and 2 a badly formed option. The last test calls the side-by-side report directly on
 * hand-made results, without files.
 */
#include "td-commands/cmds/import_cmd.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <string>

#include <boost/json.hpp>

#include "testing/command_runs.hpp"
#include "testing/files.hpp"

namespace td::commands {
namespace {

namespace fs = std::filesystem;
using td::testing::FakeCommandContext;
using td::testing::run_command_line;
using td::testing::slurp;
using td::testing::spit;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A working copy at `root` whose commands run in root/ops. The copy sits
// one level inside a temporary folder of its own, so that what a command
// might write beside the copy lands in a folder the test made.
struct Copy {
  // Must stay declared before copy: members are initialised in declaration order, and the
  // initialiser of copy reads dir.path().
  td::testing::TempDir dir{"td-import"};
  fs::path copy = dir.path() / "copy";
  FakeCommandContext f;
  Copy() {
    // This metadata folder sets the copy apart from the bare folder in RefusalsComeBeforeAnyWrite,
    // where the same import ends with "not in a working copy".
    spit(copy / ".taldrin" / "base.json", R"({"revision":1})");
    fs::create_directories(copy / "ops");
    f.ctx.working_dir = copy / "ops";
  }
  const fs::path& root() const { return copy; }
  // The folder that holds the working copy and nothing else.
  const fs::path& parent() const { return dir.path(); }
  // Paths are relative to ops, so a source is written under the same name the command line uses
  // for it.
  void file(const std::string& path, std::string_view text) { spit(copy / "ops" / path, text); }
  int run(const std::string& line) { return run_command_line(f, line); }
};

TEST(ImportTelegraf, DirectoryFilesBecomeLayersInSourceOrderUnderTheRoot) {
  Copy c;
  c.file("etc/telegraf.conf", "[agent]\ninterval = \"10s\"\n[[outputs.file]]\nfiles = [\"stdout\"]\n");
  c.file("etc/zz.conf", "[[inputs.mem]]\n");
  // inputs.disk stands only in files the import has to pass over: a wrong extension, a backup
  // suffix, and a folder below telegraf.d. None of them may show up in the output.
  c.file("etc/notes.txt", "[[inputs.disk]]\n");
  c.file("etc/cpu.conf.bak", "[[inputs.disk]]\n");
  // Two instances of one plugin in one file: the second is told apart by a number, which gives the
  // inputs.cpu.2 looked for below.
  c.file("etc/telegraf.d/inputs.conf", "[[inputs.cpu]]\n[[inputs.cpu]]\npercpu = true\n");
  c.file("etc/telegraf.d/zz.conf", "[[inputs.net]]\n");
  c.file("etc/telegraf.d/old/x.conf", "[[inputs.disk]]\n");
  // On a POSIX file system the backslash is part of the file name, so this file lies directly in
  // telegraf.d. The report shows it as sub/net.conf, and the layer is named after the last part,
  // net.
  c.file("etc/telegraf.d/sub\\net.conf", "[[inputs.netstat]]\n");
  // Entries whose type cannot be read (links to themselves) are skipped.
  fs::create_symlink("loop.conf", c.copy / "ops/etc/loop.conf");
  fs::create_symlink("loop.conf", c.copy / "ops/etc/telegraf.d/loop.conf");
  ASSERT_EQ(c.run("import telegraf etc --selector role=web"), 0) << *c.f.err;
  // Sources are ordered by their relative path: "telegraf.conf" sorts before "telegraf.d/" because
  // c comes before d, and "zz.conf" is last. So telegraf.d/zz.conf takes zz.toml first and the
  // top-level zz.conf has to become zz-2.toml.
  EXPECT_EQ(*c.f.out,
            "telegraf.conf \u2192 layers/imported/telegraf.toml (2 instance(s))\n"
            "telegraf.d/inputs.conf \u2192 layers/imported/inputs.toml (2 instance(s))\n"
            "telegraf.d/sub/net.conf \u2192 layers/imported/net.toml (1 instance(s))\n"
            "telegraf.d/zz.conf \u2192 layers/imported/zz.toml (1 instance(s))\n"
            "zz.conf \u2192 layers/imported/zz-2.toml (1 instance(s))\n");
  // Relative to the working copy's root, not to where the command ran.
  EXPECT_THAT(slurp(c.root() / "layers/imported/inputs.toml"), HasSubstr("inputs.cpu.2"));
  EXPECT_THAT(slurp(c.root() / "layers/imported/telegraf.toml"), HasSubstr("role"));
  EXPECT_TRUE(fs::exists(c.root() / "layers/imported/zz-2.toml"));
  EXPECT_FALSE(fs::exists(c.root() / "ops" / "layers"));
  EXPECT_TRUE(c.f.api->requests.empty());
}

TEST(ImportTelegraf, LocalInputsAlsoDefinedAreReportedAndNothingOfThemIsWritten) {
  Copy c;
  c.file("new/a.conf", "[[inputs.cpu]]\n[[inputs.mem]]\n");
  // Shares only inputs.cpu with new/a.conf, so inputs.mem gets no warning. Local files are
  // compared, not imported, hence no base.toml.
  c.file("local/base.conf", "[[inputs.cpu]]\npercpu = true\n");
  c.file("local/out.conf", "[[outputs.file]]\n");
  ASSERT_EQ(c.run("import telegraf new --local local -o json"), 0) << *c.f.err;
  // Kept in a named value because item below is a reference into it.
  const auto report = boost::json::parse(*c.f.out);
  const auto& item = report.at("items").at(0);
  EXPECT_EQ(item.at("source"), "a.conf");
  EXPECT_EQ(item.at("warnings"),
            boost::json::parse(R"(["inputs.cpu: inputs.cpu is also in the local directory )"
                               R"((base.conf); side by side, Telegraf runs both"])"));
  EXPECT_EQ(item.at("files"), boost::json::array());
  EXPECT_FALSE(fs::exists(c.root() / "layers/imported/base.toml"));
  EXPECT_TRUE(fs::exists(c.root() / "layers/imported/a.toml"));

  // A local directory without configurations fails before anything is written.
  fs::remove_all(c.root() / "layers");
  fs::create_directories(c.root() / "ops" / "empty");
  EXPECT_EQ(c.run("import telegraf new --local empty"), 1);
  EXPECT_THAT(*c.f.err, HasSubstr("no *.conf files in"));
  // The layers of the first run were removed above, so a folder found here could only come from
  // the failed run.
  EXPECT_FALSE(fs::exists(c.root() / "layers"));
}

TEST(ImportTelegraf, RefusalsComeBeforeAnyWrite) {
  Copy c;
  c.file("a.conf", "[[inputs.cpu]]\n");
  c.file("bad/a.conf", "[[inputs.cpu\n");
  // A valid file beside the broken one: it must not be written either, so the whole directory has
  // to parse before the first write.
  c.file("bad/b.conf", "[[inputs.mem]]\n");
  struct Case {
    std::string line;
    int status;
    std::string message;
  } cases[] = {
      {"import telegraf a.conf --prefix ../outside", 1, ""},
      {"import telegraf a.conf --prefix .taldrin/base", 1, ""},
      {"import telegraf a.conf --prefix /abs", 1, ""},
      {"import telegraf a.conf --selector role=(web", 2, "invalid selector: "},
      {"import telegraf bad", 1, "a.conf: not valid TOML"},
      {"import telegraf missing", 1, "no *.conf files in "},
  };
  for (const auto& k : cases) {
    // Cleared for each case, so a message left by an earlier line cannot satisfy the check.
    c.f.err->clear();
    EXPECT_EQ(c.run(k.line), k.status) << k.line << "\n" << *c.f.err;
    EXPECT_THAT(*c.f.err, HasSubstr(k.message)) << k.line;
  }
  EXPECT_FALSE(fs::exists(c.parent() / "outside"));
  // The one entry is the copy itself. Counting catches a stray write beside it under whatever
  // name.
  EXPECT_EQ(std::distance(fs::directory_iterator(c.parent()), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(c.root() / "layers"));
  EXPECT_FALSE(fs::exists(c.root() / ".taldrin" / "base" / "a.toml"));
  // Output is not cleared in the loop, so this covers all the refused lines at once.
  EXPECT_TRUE(c.f.out->empty()) << *c.f.out;

  // Outside a working copy nothing is read.
  FakeCommandContext outside;
  td::testing::TempDir elsewhere("td-import-out");
  outside.ctx.working_dir = elsewhere.path();
  EXPECT_EQ(run_command_line(outside, "import telegraf a.conf"), 1);
  EXPECT_THAT(*outside.err, HasSubstr("not in a working copy"));
}

// The first level takes one file per node and the second a single fixed file. No datadir is given,
// so the Hiera 5 default, data, applies, which is why the test writes below puppet/data.
constexpr std::string_view kHiera = R"(version: 5
hierarchy:
  - name: Per-node data
    path: nodes/%{trusted.certname}.yaml
  - name: Common
    path: common.yaml
)";

TEST(ImportHiera, LevelsBecomeLayersAndFactsAreChecked) {
  Copy c;
  c.file("puppet/hiera.yaml", kHiera);
  c.file("puppet/data/nodes/web01.yaml", "telegraf::inputs:\n  cpu:\n    percpu: true\n");
  c.file("puppet/data/common.yaml", "telegraf::inputs:\n  mem: {}\n");
  // The hierarchy does not use ::dc, so this shows only that naming a fact twice is accepted.
  ASSERT_EQ(c.run("import hiera puppet --fact ::dc=dc --fact ::dc=zone"), 0) << *c.f.err;
  EXPECT_THAT(*c.f.out, HasSubstr("data/nodes/web01.yaml \u2192 layers/hiera/per-node-data/web01.toml (1 instance(s))\n"));
  EXPECT_TRUE(fs::exists(c.root() / "layers/hiera/common/common.toml"));

  EXPECT_EQ(c.run("import hiera puppet --fact nolabel"), 2);
  EXPECT_THAT(*c.f.err, HasSubstr("--fact nolabel: expected VAR=LABEL"));
  // A prefix that would put the levels into the metadata directory.
  fs::remove_all(c.root() / "layers");
  EXPECT_EQ(c.run("import hiera puppet --prefix .taldrin"), 1);
  EXPECT_THAT(*c.f.err, HasSubstr("not a valid spec path"));
  EXPECT_FALSE(fs::exists(c.root() / ".taldrin" / "common"));
  // Seen from the root, this prefix leads to the folder beside the copy.
  EXPECT_EQ(c.run("import hiera puppet --prefix ../up"), 1);
  EXPECT_FALSE(fs::exists(c.parent() / "up"));
}

TEST(ImportLogstash, DirectoryFilesInOrderWithoutEditorBackups) {
  Copy c;
  c.file("ls/main.conf", "input { stdin { id => \"in\" } }\noutput { stdout { id => \"out\" } }\n");
  // Does not parse, so reading it would spoil the run, and a fourth item would break the size
  // check.
  c.file("ls/main.conf~", "input { broken\n");
  // Taken in name order, with one record of the ids the files use.
  c.file("ls/b.conf", "input { stdin { id => \"in\" } }\n");
  // Written after b.conf, so creation order differs from the name order expected below.
  c.file("ls/a.conf", "input { stdin { id => \"in\" } }\n");
  ASSERT_EQ(c.run("import logstash ls -o json"), 0) << *c.f.err;
  // Copied out, since the parsed document is a temporary that ends with this statement.
  const auto items = boost::json::parse(*c.f.out).at("items").as_array();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].at("source"), "a.conf");
  EXPECT_EQ(items[1].at("source"), "b.conf");
  EXPECT_EQ(items[2].at("source"), "main.conf");
  EXPECT_EQ(items[0].at("instances"), boost::json::parse(R"(["input.stdin.in"])"));
  // a.conf came first and took input.stdin.in, so the same id here gets the suffix -2.
  EXPECT_EQ(items[1].at("instances"), boost::json::parse(R"(["input.stdin.in-2"])"));
  fs::create_directories(c.root() / "ops" / "none");
  EXPECT_EQ(c.run("import logstash none"), 1);
  EXPECT_THAT(*c.f.err, HasSubstr("none: no config files"));
}

TEST(ReportSideBySide, OnlyInputInstancesLongerThanTheSectionAreCompared) {
  // "inputs" has no plugin part and "outputs.file" is in another section, so neither is compared,
  // although outputs.file is on both sides. inputs.cpu.x matches inputs.cpu by plugin, whatever
  // its instance name.
  spec::ImportResult mine{.source = "a.conf", .path = "p", .content = "", .instances = {"inputs", "inputs.cpu.x", "outputs.file"}, .files = {}, .secrets = {}, .warnings = {}};
  spec::ImportResult theirs{.source = "b.conf", .path = "q", .content = "", .instances = {"inputs.cpu", "outputs.file"}, .files = {}, .secrets = {}, .warnings = {}};
  std::vector<spec::ImportResult> layers = {mine};
  // Warnings are added to layers in place. Passing the same local result twice names its source
  // twice, so sources are not merged.
  report_side_by_side_inputs(layers, {theirs, theirs});
  EXPECT_THAT(layers[0].warnings,
              ElementsAre("inputs.cpu.x: inputs.cpu is also in the local directory (b.conf, "
                          "b.conf); side by side, Telegraf runs both"));
}

}  // namespace
}  // namespace td::commands
