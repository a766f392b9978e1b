/*
 * Runs the preview and change set commands without a server and checks what they parse, send and
 * print. The line tests stop at the parser and compare argument values or refusal texts. The run
 * tests queue answers on a FakeCommandContext in the order the command will ask for them, the host
 * lookup before the preview, then run a whole command line and compare request bodies, exit status
 * and the two output streams. A run gets its own context, so its requests count from zero. The
 * explanation readers are also called directly with JSON values.
 */
#include "td-commands/cmds/preview.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "td-commands/cmds/impact_report.hpp"
#include "td-commands/workcopy/tree.hpp"
#include "testing/command_lines.hpp"
#include "testing/command_runs.hpp"
#include "testing/files.hpp"

namespace td::commands {
namespace {

using lines::Accepted;
using lines::Refused;

// In the expected values "-" stands for an argument that was not given, "|" joins the values of a
// repeatable one, and a flag reads "true" or "false". A case lists only the values it is about:
// the `--kind elastic-agent` case leaves out the host. `--by owner,stage --by version` shows that
// commas and repetition feed one list of three.
TEST(PreviewLines, ValidFormsParse) {
  lines::expect_accepted({
      {"validate", {{"paths", "-"}}},
      {"validate a.toml b.toml", {{"paths", "a.toml|b.toml"}}},
      {"render web-1", {{"host", "web-1"}, {"kind", "-"}, {"version", "-"}, {"base", "false"}}},
      {"render web-1 --base --kind vector --version 0.40.0",
       {{"kind", "vector"}, {"version", "0.40.0"}, {"base", "true"}}},
      {"render web-1 --kind elastic-agent", {{"kind", "elastic-agent"}}},
      {"explain web-1 inputs.cpu.options.percpu --kind telegraf --base",
       {{"host", "web-1"},
        {"key", "inputs.cpu.options.percpu"},
        {"kind", "telegraf"},
        {"base", "true"}}},
      {"impact", {{"by", "-"}}},
      {"impact --by owner,stage --by version", {{"by", "owner|stage|version"}}},
  });
}

// The expected text is the parser's own message, so a change of an option name, its placeholder or
// the order of the agent kinds shows up here. `--base=yes` is refused because the flag takes no
// value.
TEST(PreviewLines, InvalidFormsAreRefused) {
  lines::expect_refused({
      {"render", "the following required arguments were not provided:\n  <HOST>"},
      {"render web-1 --version",
       "a value is required for '--version <VERSION>' but none was supplied"},
      {"render web-1 --base=yes",
       "unexpected value 'yes' for '--base' found; no more were expected"},
      {"explain web-1", "the following required arguments were not provided:\n  <KEY>"},
      {"explain web-1 k --kind beats",
       "invalid value 'beats' for '--kind <KIND>'\n  [possible values: telegraf, elastic-agent, "
       "taldrin-agent, vector, logstash, alloy]"},
  });
}

// The revert cases pin the ends of REV: 9223372036854775807 is the largest signed 64-bit integer,
// and -41 needs the `--` before it, since a leading dash would otherwise start an option. `--as
// ops sre --as dba` gathers three names into one list.
TEST(ChangesetLines, ValidFormsParse) {
  lines::expect_accepted({
      {"changeset submit -m title --ref CHG-1", {{"message", "title"}, {"external_ref", "CHG-1"}}},
      {"changeset submit --message title", {{"message", "title"}, {"external_ref", "-"}}},
      {"changeset validate", {{"cs", "-"}}},
      {"changeset revert 41 -m undo", {{"rev", "41"}, {"message", "undo"}}},
      // REV is a signed 64-bit integer, as the server reads it.
      {"changeset revert 9223372036854775807 -m undo", {{"rev", "9223372036854775807"}}},
      {"changeset revert -m undo -- -41", {{"rev", "-41"}}},
      {"changeset list --state open --mine",
       {{"state", "open"}, {"mine", "true"}, {"needs_review", "false"}}},
      {"changeset review CS approve",
       {{"cs", "CS"}, {"decision", "approve"}, {"message", "-"}, {"acting_as", "-"}}},
      {"changeset review 7 reject --as ops sre --as dba",
       {{"decision", "reject"}, {"acting_as", "ops|sre|dba"}}},
      {"changeset merge", {{"cs", "-"}, {"rollout", "false"}}},
      {"changeset merge 7 --rollout", {{"cs", "7"}, {"rollout", "true"}}},
  });
}

// 9223372036854775808 is one past the signed maximum. 18446744073709551615 would still fit an
// unsigned 64-bit integer, so its refusal shows that REV is not read as unsigned and wrapped to
// -1. `-m` and `--message` are one option, hence the refusal when both are given.
TEST(ChangesetLines, InvalidFormsAreRefused) {
  lines::expect_refused({
      {"changeset review CS", "the following required arguments were not provided:\n  <DECISION>"},
      {"changeset review CS approved",
       "invalid value 'approved' for '<DECISION>'\n  [possible values: approve, reject, "
       "comment]\n\n  tip: a similar value exists: 'approve'"},
      // --as takes every word up to the next option, the positionals too.
      {"changeset review --as ops 7 approve",
       "the following required arguments were not provided:\n  <CS>\n  <DECISION>"},
      {"changeset revert r41 -m undo",
       "invalid value 'r41' for '<REV>': invalid digit found in string"},
      {"changeset revert 9223372036854775808 -m undo",
       "invalid value '9223372036854775808' for '<REV>': number too large to fit in target "
       "type"},
      {"changeset revert 18446744073709551615 -m undo",
       "invalid value '18446744073709551615' for '<REV>': number too large to fit in target "
       "type"},
      {"changeset submit",
       "the following required arguments were not provided:\n  --message <MESSAGE>"},
      {"changeset submit --ref R",
       "the following required arguments were not provided:\n  --message <MESSAGE>"},
      {"changeset submit -m a --message b",
       "the argument '--message <MESSAGE>' cannot be used multiple times"},
      {"changeset open", "unrecognized subcommand 'open'"},
  });
}

}  // namespace
}  // namespace td::commands

namespace td::commands {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using td::testing::FakeCommandContext;
using td::testing::kJsonHeaders;
using td::testing::request_body;
using td::testing::run_command_line;

// Writes the same files as base snapshot and as working files, so a new copy has no changes; a
// test makes an overlay by editing or removing files afterwards. The ASSERT macros return from
// this helper alone, which is why it returns void, and the calling test goes on after a failure.
void make_copy(const fs::path& root, std::int64_t revision, const FileMap& files) {
  ASSERT_TRUE(write_base_snapshot(root, files));
  for (const auto& [path, content] : files) ASSERT_TRUE(write_spec_file(root, path, content));
  ASSERT_TRUE(write_working_copy_base(root, BaseInfo{revision, std::nullopt}));
}

TEST(PreviewBody, OutsideACopyOnlyTheTargetAndInsideOneTheOverlay) {
  td::testing::TempDir dir("preview-");
  {
    // With no working copy around the directory the body holds the target alone, without
    // `base_revision` or `changes`.
    FakeCommandContext f;
    f.ctx.working_dir = dir.path();
    f.api->answer(200, R"({"name": "web-1", "agents": [{"id": "a1", "kind": "alloy"}]})",
                  kJsonHeaders);
    // The artifact and its diagnostics go to different streams: the content reaches the output
    // unchanged, and the warning goes to the error stream as severity, level, message and code. A
    // warning leaves the exit status at 0.
    f.api->answer(200, R"({"content": "logging {}\n", "artifact_hash": "h",
                           "diagnostics": [{"level": "spec", "severity": "warning",
                                            "code": "x.y", "message": "careful"}]})",
                  kJsonHeaders);
    ASSERT_EQ(run_command_line(f, "render web-1"), 0) << *f.err;
    EXPECT_EQ(f.api->requests[0].path, "/api/v1/hosts/web-1");
    EXPECT_EQ(f.api->requests[1].path, "/api/v1/preview/render");
    EXPECT_EQ(request_body(f.api->requests[1]), json::parse(R"({"target": {"agent_id": "a1"}})"));
    EXPECT_EQ(*f.out, "logging {}\n");
    EXPECT_EQ(*f.err, "warning [spec] careful (x.y)\n");
  }
  const fs::path root = dir.path() / "copy";
  make_copy(root, 7, {{"layers/a.toml", "a = 1\n"}, {"layers/b.toml", "b = 1\n"}});
  // One edited and one removed file give both kinds of change: the edit is sent with its new
  // content, the removal with a null content.
  td::testing::spit(root / "layers/a.toml", "a = 2\n");
  fs::remove(root / "layers/b.toml");
  for (const bool base : {false, true}) {
    SCOPED_TRACE(base);
    FakeCommandContext f;
    // The command starts below the root of the copy. The root must be found from there, and the
    // paths sent still begin with `layers/`, relative to the root and not to this directory.
    f.ctx.working_dir = root / "layers";
    f.api->answer(200, R"({"name": "web-1", "agents": [{"id": "a1", "kind": "alloy"}]})",
                  kJsonHeaders);
    f.api->answer(200, R"({"content": "", "artifact_hash": "h"})", kJsonHeaders);
    ASSERT_EQ(run_command_line(f, std::string("render web-1") + (base ? " --base" : "")), 0)
        << *f.err;
    // `--base` empties the list of changes but keeps both `changes` and `base_revision` in the
    // body. JSON arrays compare in order, so the overlay must list a.toml before b.toml.
    const json::value changes =
        base ? json::parse("[]") : json::parse(R"([{"path": "layers/a.toml", "content": "a = 2\n"},
                               {"path": "layers/b.toml", "content": null}])");
    EXPECT_EQ(request_body(f.api->requests[1]),
              (json::object{{"base_revision", 7},
                            {"changes", changes},
                            {"target", json::object{{"agent_id", "a1"}}}}));
  }
}

// A single agent of the wanted kind is named by its id. Two agents of that kind, no agent at all,
// or a given version turn the target into the host with a kind and version, where the version is
// null unless one was given.
TEST(PreviewTarget, OneAgentByIdElseTheHostWithAKind) {
  struct Case {
    std::string agents;
    std::string options;
    std::string target;  // or the error
  };
  // Two agents of different kinds are ambiguous until `--kind alloy` leaves only a1. Two alloy
  // agents stay ambiguous even with the kind, so the host form is used. `--version 1.2.0` forces
  // the host form although a1 is the only agent, because the question is then about a version and
  // not about that agent.
  const std::vector<Case> cases = {
      {R"([{"id": "a1", "kind": "alloy"}, {"id": "v1", "kind": "vector"}])", "",
       "error: host web-1 has several agent kinds; give --kind\n"},
      {R"([{"id": "a1", "kind": "alloy"}, {"id": "v1", "kind": "vector"}])", " --kind alloy",
       R"({"agent_id": "a1"})"},
      {R"([{"id": "a1", "kind": "alloy"}, {"id": "a2", "kind": "alloy"}])", " --kind alloy",
       R"({"host": "web-1", "agent_kind": "alloy", "agent_version": null})"},
      {R"([{"id": "a1", "kind": "alloy"}])", " --version 1.2.0",
       R"({"host": "web-1", "agent_kind": "alloy", "agent_version": "1.2.0"})"},
      {"[]", " --kind vector",
       R"({"host": "web-1", "agent_kind": "vector", "agent_version": null})"},
      {"[]", "", "error: host web-1 has no agents; give --kind\n"},
      // Agents whose kind is no text are passed over.
      {R"([{"id": "n1", "kind": 3}, {"id": "t1", "kind": "telegraf"}])", "",
       R"({"agent_id": "t1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agents + c.options);
    FakeCommandContext f;
    f.api->answer(200, R"({"name": "web-1", "agents": )" + c.agents + "}", kJsonHeaders);
    // Queued for the error cases too, where it stays unused.
    f.api->answer(200, R"({"content": ""})", kJsonHeaders);
    const int status = run_command_line(f, "render web-1" + c.options);
    // The prefix tells an expected error from an expected target. The single request is the host
    // lookup: the choice fails before the preview is asked for.
    if (c.target.starts_with("error: ")) {
      EXPECT_EQ(status, 1);
      EXPECT_EQ(*f.err, c.target);
      EXPECT_EQ(f.api->requests.size(), 1u);
      continue;
    }
    ASSERT_EQ(status, 0) << *f.err;
    EXPECT_EQ(request_body(f.api->requests[1]).at("target"), json::parse(c.target));
  }
}

// The status depends on the artifact and not on the severity alone: the same error diagnostic
// gives 3 with a null hash and 0 with the hash "h". Both output forms must agree on this.
TEST(PreviewRender, AnErrorWithoutAnArtifactEndsWithStatusThree) {
  // The diagnostic names a host but no file. The place where the file would stand is empty in the
  // printed line, which explains the two spaces after `[schema]`.
  const std::string error = R"([{"level": "schema", "severity": "error", "code": "c",
                                 "message": "bad", "host": "web-1"}])";
  for (const std::string json : {"", "-o json "}) {
    for (const std::string hash : {"null", R"("h")"}) {
      SCOPED_TRACE(json + hash);
      FakeCommandContext f;
      f.api->answer(200, R"({"name": "web-1", "agents": [{"id": "a1", "kind": "alloy"}]})",
                    kJsonHeaders);
      f.api->answer(200, R"({"artifact_hash": )" + hash + R"(, "diagnostics": )" + error + "}",
                    kJsonHeaders);
      EXPECT_EQ(run_command_line(f, json + "render web-1"), hash == "null" ? 3 : 0) << *f.err;
      if (json.empty()) {
        EXPECT_EQ(*f.err, "error [schema]  [web-1]: bad (c)\n");
      }
    }
  }
}

// A path argument narrows what is printed, not what is checked: the request names no paths, and
// the filter works on the answer.
TEST(PreviewValidate, TheScopeHidesOtherFilesAndCountsTheirErrors) {
  td::testing::TempDir dir("validate-");
  const fs::path root = dir.path() / "copy";
  make_copy(root, 3, {{"layers/a.toml", "a = 1\n"}, {"routes/r.toml", "r = 1\n"}});
  // With the scope `layers`, e1 is shown because its file lies inside, and the note without a file
  // is shown because no scope can exclude it. e2 is hidden but counted as the one error in other
  // files. The hidden warning is neither shown nor counted.
  const std::string answer = R"({"ok": false,
      "diagnostics": [
        {"level": "spec", "severity": "error", "code": "e1", "message": "in a", "file": "layers/a.toml", "line": 2},
        {"level": "spec", "severity": "error", "code": "e2", "message": "in r", "file": "routes/r.toml"},
        {"level": "spec", "severity": "warning", "code": "w", "message": "in r too", "file": "routes/r.toml"},
        {"level": "syntax", "severity": "info", "code": "i", "message": "no file"}],
      "checked": {"files": 2, "artifacts": 4, "agent_versions": ["alloy 1.4", 5, "vector 0.40"]}})";
  {
    FakeCommandContext f;
    f.ctx.working_dir = root;
    f.api->answer(200, answer, kJsonHeaders);
    EXPECT_EQ(run_command_line(f, "validate layers"), 1) << *f.err;
    // The copy was not edited after make_copy, so the changes are empty while the base revision 3
    // is still sent.
    EXPECT_EQ(request_body(f.api->requests[0]), json::parse(R"({"base_revision": 3, "changes": [],
                              "levels": ["syntax", "spec", "schema"]})"));
    // The summary takes its counts from `checked`. The 5 among the agent versions is no text and
    // is left out, leaving alloy 1.4 and vector 0.40.
    EXPECT_EQ(*f.out,
              "error [spec] layers/a.toml:2: in a (e1)\n"
              "info [syntax] no file (i)\n"
              "failed: 2 file(s) changed, 4 artifact(s) rendered for alloy 1.4, vector 0.40; "
              "1 error(s) in other files\n");
  }
  {
    FakeCommandContext f;
    // `..` is resolved against the current directory, so from `layers` it means the root of the
    // copy. The answer has no `checked`, which reads as zero files and artifacts and drops the
    // list of versions.
    f.ctx.working_dir = root / "layers";
    f.api->answer(200, R"({"ok": true})", kJsonHeaders);
    EXPECT_EQ(run_command_line(f, "validate .."), 0) << *f.err;
    EXPECT_EQ(*f.out, "ok: 0 file(s) changed, 0 artifact(s) rendered\n");
  }
  {
    FakeCommandContext f;
    f.ctx.working_dir = root;
    // A path that does not exist is refused locally, which the empty request list proves.
    EXPECT_EQ(run_command_line(f, "validate layers/gone.toml"), 1);
    EXPECT_EQ(*f.err, "error: layers/gone.toml does not exist in the working copy\n");
    EXPECT_TRUE(f.api->requests.empty());
  }
  // Outside a working copy the client checks nothing of the user's; the
  // server's in-process runs check the latest revision there.
  for (const char* line : {"validate", "validate a.toml", "-o json validate"}) {
    SCOPED_TRACE(line);
    FakeCommandContext f;
    f.ctx.working_dir = dir.path();
    EXPECT_EQ(run_command_line(f, line), 1);
    EXPECT_EQ(*f.err, "error: not in a working copy (run `taldctl spec pull` first)\n");
    EXPECT_EQ(*f.out, "");
    EXPECT_TRUE(f.api->requests.empty());
  }
  {
    FakeCommandContext f;
    f.ctx.working_dir = dir.path();
    // This switch lets validate run without a copy, but a path still has nothing to be resolved
    // against and is refused.
    f.ctx.validate_latest_outside_working_copy = true;
    EXPECT_EQ(run_command_line(f, "validate a.toml"), 1);
    EXPECT_EQ(*f.err, "error: paths need a working copy\n");
  }
  {
    FakeCommandContext f;
    f.ctx.working_dir = dir.path();
    f.ctx.validate_latest_outside_working_copy = true;
    // Only a boolean true counts as success: the text "yes" ends with status 1, yet the JSON form
    // prints the answer as it came. The body carries the levels alone, so no base revision is
    // claimed.
    f.api->answer(200, R"({"ok": "yes"})", kJsonHeaders);
    EXPECT_EQ(run_command_line(f, "-o json validate"), 1);
    EXPECT_EQ(request_body(f.api->requests[0]),
              json::parse(R"({"levels": ["syntax", "spec", "schema"]})"));
    EXPECT_EQ(json::parse(*f.out), json::parse(R"({"ok": "yes"})"));
  }
}

// A diagnostic of the answer that does not read as a diagnostic fails the
// command, in either output form, before anything is printed.
TEST(PreviewAnswers, ADiagnosticThatDoesNotReadFailsTheCommand) {
  struct Case {
    std::string name;
    std::string diagnostic;
    std::string reason;
  };
  // A repeated key is reported by its position in the whole answer, the other two by the element's
  // index, which is 1 because a good element comes first. For validate, 27 characters open the
  // answer, the good element takes 62, the comma 1, and the second `code` ends 52 characters into
  // the bad element: 27 + 62 + 1 + 52 = 142.
  const std::vector<Case> cases = {
      {"a key given twice",
       R"({"level":"spec","severity":"error","code":"a","code":"b","message":"m"})",
       "duplicate field `code` at line 1 column 142"},
      {"no code", R"({"level":"spec","severity":"error","message":"m"})",
       "diagnostics[1]: missing field `code`"},
      {"an unknown severity", R"({"level":"spec","severity":"fatal","code":"a","message":"m"})",
       "diagnostics[1].severity: unknown variant `fatal`, expected one of `error`, `warning`, "
       "`info`"},
  };
  const std::string good = R"({"level":"spec","severity":"info","code":"i","message":"fine"})";
  for (const auto& c : cases) {
    for (const std::string output : {"", "-o json "}) {
      SCOPED_TRACE(c.name + " " + output);
      {
        FakeCommandContext f;
        f.ctx.validate_latest_outside_working_copy = true;
        f.api->answer(200, R"({"ok":false,"diagnostics":[)" + good + "," + c.diagnostic + "]}",
                      kJsonHeaders);
        // The good diagnostic comes first in the answer, so the empty output shows that the whole
        // list is read before any of it is printed.
        EXPECT_EQ(run_command_line(f, output + "validate"), 1);
        EXPECT_EQ(*f.out, "");
        EXPECT_EQ(*f.err, "error: the answer to POST /api/v1/preview/validate could not be read: " +
                              c.reason + "\n");
      }
      {
        FakeCommandContext f;
        f.api->answer(200, R"({"name": "web-1", "agents": [{"id": "a1", "kind": "alloy"}]})",
                      kJsonHeaders);
        // The hash is null here as well, which can end a render with status 3. Status 1 shows that
        // the unreadable answer is reported first.
        f.api->answer(200,
                      R"({"content":"x","diagnostics":[)" + good + "," + c.diagnostic +
                          R"(],"artifact_hash":null})",
                      kJsonHeaders);
        EXPECT_EQ(run_command_line(f, output + "render web-1"), 1);
        EXPECT_EQ(*f.out, "");
        std::string reason = c.reason;
        // The same element, three bytes further into the answer.
        if (reason.starts_with("duplicate")) reason = "duplicate field `code` at line 1 column 145";
        EXPECT_EQ(*f.err, "error: the answer to POST /api/v1/preview/render could not be read: " +
                              reason + "\n");
      }
      if (output.empty()) {
        // A refusal keeps its own error and says why its diagnostics are not shown.
        FakeCommandContext f;
        f.ctx.validate_latest_outside_working_copy = true;
        f.api->answer(422,
                      R"({"code":"spec.invalid","detail":"2 findings","diagnostics":[)" + good +
                          "," + c.diagnostic + "]}",
                      {{"content-type", "application/problem+json"}});
        // The status comes from the refusal, 3 for this 422, and not from the failure to read its
        // diagnostics, which would give 1.
        EXPECT_EQ(run_command_line(f, "validate"), 3);
        // The text is searched for and not compared whole, so for the repeated key the expected
        // part stops before the line and column.
        const std::string reason =
            c.reason.starts_with("duplicate") ? std::string("duplicate field `code`") : c.reason;
        EXPECT_NE(f.err->find("  the answer's diagnostics could not be read: " + reason),
                  std::string::npos)
            << *f.err;
      }
    }
  }
}

// Repeated `--by` options and comma lists end up as one comma-separated string in the order given,
// and the printed report takes its grouping from the same three keys. Without `--by` the member is
// absent rather than empty.
TEST(PreviewImpact, GroupKeysAreJoinedAndLeftOutWhenNoneAreGiven) {
  FakeCommandContext f;
  f.api->answer(200, R"({"agents_changed": 0, "groups": []})", kJsonHeaders);
  ASSERT_EQ(run_command_line(f, "impact --by owner --by stage,version"), 0) << *f.err;
  EXPECT_EQ(f.api->requests[0].path, "/api/v1/preview/impact");
  EXPECT_EQ(request_body(f.api->requests[0]),
            json::parse(R"({"group_by": "owner,stage,version"})"));
  EXPECT_EQ(*f.out, render_impact_report(json::parse(R"({"agents_changed": 0, "groups": []})"),
                                         {"owner", "stage", "version"}));
  FakeCommandContext plain;
  plain.api->answer(200, "{}", kJsonHeaders);
  ASSERT_EQ(run_command_line(plain, "impact"), 0);
  EXPECT_EQ(request_body(plain.api->requests[0]), json::object{});
}

TEST(PreviewExplain, EntriesAndContributionsReadAsTheExplanation) {
  // The label is cut at the first slash, so "Layer/a/b" keeps "a/b" as its name, and the part
  // before it is lowered in case. Without a slash the name is empty but the colon stays.
  EXPECT_EQ(object_ref_label("Layer/web-logs"), "layer:web-logs");
  EXPECT_EQ(object_ref_label("Route"), "route:");
  EXPECT_EQ(object_ref_label("Layer/a/b"), "layer:a/b");

  // A source that came through a template is labelled by template, use and object together. The 4
  // among the target sets is no text and is dropped, without making the source unreadable.
  const auto step = *read_explain_source(json::parse(
      R"({"directive": "append", "object": "Layer/web", "template": "nginx", "use": "main",
          "file": "layers/web.toml", "template_file": "templates/nginx.toml",
          "target_sets": ["dc@v2", 4], "precedence": 300, "value": [1]})"));
  EXPECT_EQ(step.label, "template:nginx(main)@layer:web");
  EXPECT_EQ(step.precedence, 300);
  EXPECT_EQ(step.target_sets, std::vector<std::string>{"dc@v2"});
  EXPECT_EQ(step.directive, "append");
  EXPECT_EQ(step.value, json::parse("[1]"));
  // The directive "set" is read as no directive at all. An object that is no text leaves both
  // halves of the label empty, hence the lone colon, and a missing value stays unset instead of
  // turning into a JSON null.
  const auto set = *read_explain_source(json::parse(R"({"directive": "set", "object": 5})"));
  EXPECT_FALSE(set.directive);
  EXPECT_EQ(set.label, ":");
  EXPECT_FALSE(set.value);

  FakeCommandContext f;
  f.api->answer(200, R"({"name": "web-1", "agents": [{"id": "t1", "kind": "telegraf"}]})",
                kJsonHeaders);
  // A null winner means that no source won, so the steps are the overridden ones in the order of
  // the answer.
  f.api->answer(200, R"({"entries": [
      {"path": "inputs.cpu.options.percpu", "value": null, "winner": null,
       "overridden": [{"object": "Layer/a", "file": "layers/a.toml", "precedence": 200,
                       "value": true},
                      {"object": "Layer/b", "file": "layers/b.toml", "precedence": 100,
                       "directive": "absent"}]}]})",
                kJsonHeaders);
  ASSERT_EQ(run_command_line(f, "explain web-1 inputs.cpu.options.percpu --base"), 0) << *f.err;
  EXPECT_EQ(request_body(f.api->requests[1]),
            json::parse(R"({"target": {"agent_id": "t1"}, "path": "inputs.cpu.options.percpu"})"));
  // The comparison is made on the rendered text, not on the fields. It shows that the second
  // source, with its `absent` directive, prints like a step that has only precedence, label and
  // file.
  spec::ExplainedKey expected{"inputs.cpu.options.percpu", {}, std::nullopt};
  expected.steps.push_back(
      {200, "layer:a", "layers/a.toml", {}, {}, {}, {}, {}, json::value(true)});
  expected.steps.push_back({100, "layer:b", "layers/b.toml", {}, {}, {}, {}, {}, {}});
  EXPECT_EQ(*f.out, spec::render_explanation_text({expected}));
}

// The sources of an entry, by label, "|" between entries.
std::string source_labels(const std::vector<spec::ExplainedKey>& keys) {
  std::vector<std::string> out;
  for (const auto& key : keys) {
    std::vector<std::string> labels;
    for (const auto& step : key.steps) labels.push_back(step.label);
    // An entry without sources still leaves its key and a colon, so two entries of a wrong shape
    // read ":|:" and can be told from an empty list.
    out.push_back(key.key + ":" + fmt::format("{}", fmt::join(labels, ",")));
  }
  return fmt::format("{}", fmt::join(out, "|"));
}

TEST(PreviewExplain, SourcesEndAtTheFirstElementThatIsNoSource) {
  // In the first case the 5 stops the reading, so Layer/b is never reached though it is well
  // formed. A null winner is skipped and reading goes on, while a winner given as text stops it at
  // once. An `overridden` that is no array adds nothing, and `entries` that is no array gives no
  // keys.
  const std::pair<const char*, const char*> cases[] = {
      {R"([{"path": "p", "winner": {"object": "Layer/w"},
            "overridden": [{"object": "Layer/a"}, 5, {"object": "Layer/b"}]}])",
       "p:layer:w,layer:a"},
      // A winner that is no source ends the list before the overridden ones.
      {R"([{"path": "p", "winner": "Layer/w", "overridden": [{"object": "Layer/a"}]}])", "p:"},
      {R"([{"path": "p", "winner": null, "overridden": [[], {"object": "Layer/a"}]}])", "p:"},
      {R"([{"path": "p", "overridden": {"object": "Layer/a"}}])", "p:"},
      // An entry of another shape is still an entry, with nothing in it.
      {R"([7, {"path": 3}])", ":|:"},
      {R"({"path": "p"})", ""},
  };
  for (const auto& [entries, labels] : cases) {
    const auto parsed = json::parse(entries);
    EXPECT_EQ(source_labels(read_explain_entries(&parsed)), labels) << entries;
  }
  // A null pointer is what a lookup gives for a missing member, so an answer without `entries`
  // reads as an empty explanation.
  EXPECT_TRUE(read_explain_entries(nullptr).empty());
}

}  // namespace
}  // namespace td::commands
