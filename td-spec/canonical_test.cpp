/*
 * Pins the exact text of the canonical writer, its scalar and key spellings, the comment scanner,
 * null stripping and import renaming by comparing whole strings. Document tests start either from
 * JSON, which goes straight to the writer, or from TOML, where the same source is parsed for its
 * value and scanned separately for its comments before both meet in `write_canonical_object`.
 * Smaller helpers are called directly. The last test feeds the writer's output back in to check
 * that it is stable and loses no data. The tests share no state, so their order does not matter.
 */
#include "td-spec/canonical.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "td-spec/parse.hpp"

namespace td::spec {
namespace {

namespace json = boost::json;

// Throws when the text is malformed or its root is not an object, so a mistyped literal fails its
// test instead of yielding an empty document.
json::object doc(std::string_view text) { return json::parse(text).as_object(); }

std::string canon(std::string_view json_text, core::SpecKind kind = core::SpecKind::Layer,
                  const SpecComments& comments = {}) {
  return write_canonical_object(doc(json_text), kind, comments);
}

// Canonical text of a TOML source, with its comments.
std::string canon_toml(std::string_view toml_text, core::SpecKind kind) {
  // The parsed value holds no comments, which is why the same text is scanned a second time below.
  auto value = parse_spec_toml(toml_text);
  // ASSERT_* needs a function returning void, so failure is recorded here and the early return
  // below keeps the empty result from being dereferenced.
  EXPECT_TRUE(value.has_value()) << (value ? "" : value.error().message);
  if (!value) return {};
  return write_canonical_object(value->as_object(), kind, collect_spec_comments(toml_text));
}

// Sorts object keys at every depth, for comparing values read back from TOML.
json::value sorted(const json::value& v) {
  // Arrays keep their element order, so a reordered array still counts as a difference; only
  // object keys are sorted.
  if (v.is_array()) {
    json::array out;
    for (const auto& e : v.get_array()) out.push_back(sorted(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<std::string> keys;
  for (const auto& m : v.get_object()) keys.emplace_back(m.key());
  std::sort(keys.begin(), keys.end());
  // Boost.JSON objects iterate in insertion order, so inserting by sorted key is what makes the
  // copy sorted.
  json::object out;
  for (const auto& k : keys) out[k] = sorted(v.get_object().at(k));
  return out;
}

TEST(Canonical, LayerExample) {
  auto text = canon(R"({"apiVersion":"v1","kind":"Layer",
    "metadata":{"labels":{"tier":"1"},"owner":"ops","name":"base"},
    "spec":{"uses":{"syslog":{"with":{"port":514},"template":"syslog-in"}},"agentKind":"alloy",
            "selector":{"matchLabels":{"env":"prod"}}}})");
  // `agentKind` and `selector` come after `uses` in the input but must be written before it: below
  // the [spec.uses.syslog] header they would be read as members of that table. `uses` holds only a
  // sub-table and gets no header of its own.
  EXPECT_EQ(text,
            "apiVersion = \"v1\"\n"
            "kind = \"Layer\"\n"
            "\n"
            "[metadata]\n"
            "name = \"base\"\n"
            "owner = \"ops\"\n"
            "labels = { tier = \"1\" }\n"
            "\n"
            "[spec]\n"
            "agentKind = \"alloy\"\n"
            "selector = { matchLabels = { env = \"prod\" } }\n"
            "\n"
            "[spec.uses.syslog]\n"
            "template = \"syslog-in\"\n"
            "with = { port = 514 }\n");
}

TEST(Canonical, UnlistedKeysFollowInByteOrder) {
  auto text = canon(R"({"metadata":{"name":"x","owner":"o"},
    "spec":{"ab":1,"a-b":2,"a":3,"alpha":4,"Zeta":5,"precedence":0}})");
  // `precedence` has a fixed place and leads. The rest compare as bytes: "Z" (0x5A) sorts before
  // "a" (0x61), "a" before its extension "a-b", and "-" (0x2D) before "b" (0x62).
  EXPECT_EQ(text,
            "[metadata]\nname = \"x\"\nowner = \"o\"\n\n"
            "[spec]\nprecedence = 0\nZeta = 5\na = 3\na-b = 2\nab = 1\nalpha = 4\n");
}

TEST(Canonical, HeadersAndEmptyValues) {
  // metadata always has its header; an empty spec is its header alone.
  EXPECT_EQ(canon(R"({"metadata":{"name":"x"},"spec":{}})"),
            "[metadata]\nname = \"x\"\n\n[spec]\n");
  // Empty objects and arrays are key lines, never sections.
  EXPECT_EQ(canon(R"({"spec":{"a":{},"b":[]}})"), "[spec]\na = {}\nb = []\n");
  // A spec of sub-tables only has no [spec] line.
  EXPECT_EQ(canon(R"({"spec":{"x":{"y":{"z":1}}}})"), "[spec.x.y]\nz = 1\n");
}

TEST(Canonical, ArraysOfObjects) {
  // matchExpressions and grant stay inline; other names become arrays of tables.
  EXPECT_EQ(canon(R"({"spec":{"grant":[{"a":1},{"b":2}]}})", core::SpecKind::Secret),
            "[spec]\ngrant = [{ a = 1 }, { b = 2 }]\n");
  // The header is repeated for each element with a blank line between them, and each element
  // follows the stage key order: `name`, `selector`, `bakeTime`, the reverse of the input.
  EXPECT_EQ(
      canon(R"({"spec":{"stages":[{"selector":{},"bakeTime":"1h","name":"a"},{"name":"b"}]}})",
            core::SpecKind::RolloutPolicy),
      "[[spec.stages]]\nname = \"a\"\nselector = {}\nbakeTime = \"1h\"\n\n[[spec.stages]]\nname = \"b\"\n");
  // One forced-inline element keeps the whole array inline.
  EXPECT_EQ(canon(R"({"spec":{"xs":[{"a":1},{"label":"zone"}]}})"),
            "[spec]\nxs = [{ a = 1 }, { label = \"zone\" }]\n");
  // The forced-inline element also has its own key order, `targets`, `where`, `format`; byte order
  // would put `format` first.
  EXPECT_EQ(canon(R"({"spec":{"xs":[{"a":1},{"targets":"t","format":"f","where":{}}]}})"),
            "[spec]\nxs = [{ a = 1 }, { targets = \"t\", where = {}, format = \"f\" }]\n");
}

TEST(Canonical, SuiteCases) {
  auto text = canon(
      R"({"spec":{"cases":[{"params":{"a":1,"b":{"c":2}},"name":"one"},{"name":"two","params":{}}],
    "tests":["t"]}})",
      core::SpecKind::Suite);
  // `tests` has to precede the first [[spec.cases]], or it would be read back as a key of the last
  // case. `params` stays inline even with a table nested in it.
  EXPECT_EQ(text,
            "[spec]\ntests = [\"t\"]\n\n"
            "[[spec.cases]]\nname = \"one\"\nparams = { a = 1, b = { c = 2 } }\n\n"
            "[[spec.cases]]\nname = \"two\"\nparams = {}\n");
}

TEST(Canonical, BrowserInlineRule) {
  EXPECT_EQ(canon(R"({"spec":{"browser":{"viewport":{"width":1},"startUrl":"u"}}})",
                  core::SpecKind::Test),
            "[spec]\nbrowser = { startUrl = \"u\", viewport = { width = 1 } }\n");
  // Adding `locale` alone turns the table into a section, though three keys and a short text are
  // within the limits tested for `with` below. `viewport` remains inline inside that section.
  EXPECT_EQ(canon(R"({"spec":{"browser":{"locale":"de","viewport":{"width":1},"startUrl":"u"}}})",
                  core::SpecKind::Test),
            "[spec.browser]\nstartUrl = \"u\"\nviewport = { width = 1 }\nlocale = \"de\"\n");
  EXPECT_EQ(canon(R"({"spec":{"browser":{}}})", core::SpecKind::Test), "[spec]\nbrowser = {}\n");
}

TEST(Canonical, PreferInlineBounds) {
  // Under `with`: four keys and an 80-byte inline text stay inline; five
  // keys or 81 bytes make a sub-table.
  auto with = [](std::string_view value) {
    // The value must be one complete JSON value; the four closing braces match the root, `spec`,
    // `uses` and `u`.
    return canon(std::string(R"({"spec":{"uses":{"u":{"with":)") + std::string(value) + "}}}}");
  };
  // { a = "...", b = 1, c = 2, d = 3 } with a string sized to 80 bytes in all.
  std::string pad(80 - std::string("{ a = \"\", b = 1, c = 2, d = 3 }").size(), 'x');
  // The frame without the string is 31 bytes, so `pad` is 49 characters and the value is exactly
  // 80. The limit is inclusive and leaves out the leading "with = ".
  EXPECT_EQ(with(R"({"a":")" + pad + R"(","b":1,"c":2,"d":3})"),
            "[spec.uses.u]\nwith = { a = \"" + pad + "\", b = 1, c = 2, d = 3 }\n");
  // One more "x" makes 81 bytes with the key count still at four, so length alone forces the
  // sub-table.
  EXPECT_EQ(with(R"({"a":")" + pad + R"(x","b":1,"c":2,"d":3})"),
            "[spec.uses.u.with]\na = \"" + pad + "x\"\nb = 1\nc = 2\nd = 3\n");
  // This inline text would be only 37 bytes, so here the fifth key alone forces the sub-table.
  EXPECT_EQ(with(R"({"a":1,"b":2,"c":3,"d":4,"e":5})"),
            "[spec.uses.u.with]\na = 1\nb = 2\nc = 3\nd = 4\ne = 5\n");
  // Without the preference a plain table is a section.
  EXPECT_EQ(canon(R"({"spec":{"x":{"a":1}}})"), "[spec.x]\na = 1\n");
}

TEST(Canonical, ParamsFilesAndSecrets) {
  auto text = canon(R"({"spec":{"params":{"p":{"description":"d","type":"string","required":true},
      "big":{"type":"string","description":")" +
                        std::string(120, 'x') + R"("}},
    "files":{"a.csv":{"text":"x"}},"secrets":{"s":{"required":true}}}})",
                    core::SpecKind::Test);
  // Sections come out as secrets, params, files, which is neither input order nor byte order. `p`
  // fits on a line under [spec.params], while the 120-byte description pushes `big` into its own
  // section, which must follow `p`. Key order differs between the two forms: `p` starts with
  // `type`, `big` with `description`. "a.csv" is quoted because a bare dot would split it into two
  // keys.
  EXPECT_EQ(text,
            "[spec.secrets]\ns = { required = true }\n\n"
            "[spec.params]\np = { type = \"string\", required = true, description = \"d\" }\n\n"
            "[spec.params.big]\ndescription = \"" +
                std::string(120, 'x') +
                "\"\ntype = \"string\"\n\n"
                "[spec.files]\n\"a.csv\" = { text = \"x\" }\n");
}

TEST(Canonical, Floats) {
  struct Case {
    double value;
    std::string_view text;
  };
  // The rows sit on both sides of the switch to exponent form: 9999999999999998.0 is the largest
  // double below 1e16, and 0.0001 stays plain while 0.00001 becomes 1e-5. Whole values keep ".0"
  // because TOML reads a bare 2 as an integer. -0.0 compares equal to 0.0, so its sign must be
  // kept without relying on comparison.
  for (auto [value, text] :
       {Case{2.0, "2.0"}, Case{1e16, "1e16"}, Case{9999999999999998.0, "9999999999999998.0"},
        Case{0.0001, "0.0001"}, Case{0.00001, "1e-5"}, Case{-0.0, "-0.0"}, Case{0.0, "0.0"},
        Case{-2.25, "-2.25"}, Case{1.5e-7, "1.5e-7"}, Case{-2.5e20, "-2.5e20"},
        Case{100.0, "100.0"}, Case{0.1, "0.1"}, Case{123.456, "123.456"}}) {
    EXPECT_EQ(canonical_float_text(value), text) << value;
  }
}

TEST(Canonical, Strings) {
  EXPECT_EQ(canonical_string_value("a'b"), "\"a'b\"");
  // A newline would normally select the literal form, but the final quote would run into the
  // closing delimiter, so the basic form is used.
  EXPECT_EQ(canonical_string_value("line1\nline2'"), "\"line1\\nline2'\"");
  // A literal string has no escapes, so a carriage return could only appear raw; the basic form
  // spells it out.
  EXPECT_EQ(canonical_string_value("a\r\nb"), "\"a\\r\\nb\"");
  // TOML drops the newline right after the opening delimiter, so the value still begins at "a". A
  // tab is allowed raw in this form.
  EXPECT_EQ(canonical_string_value("a\n\tb"), "'''\na\n\tb'''");
  EXPECT_EQ(canonical_string_value("a\n'''"), "\"a\\n'''\"");
  EXPECT_EQ(canonical_string_value("\x7f"), "\"\\u007F\"");
  // These two bytes are the single control character U+0085, so escaping goes by code point, not
  // by byte; the two bytes of U+00E9 below pass through unchanged.
  EXPECT_EQ(canonical_string_value("\xc2\x85"), "\"\\u0085\"");
  EXPECT_EQ(canonical_string_value("\x0b"), "\"\\u000B\"");
  EXPECT_EQ(canonical_string_value("\xc3\xa9"), "\"\xc3\xa9\"");
  EXPECT_EQ(canonical_string_value("q\"b\\"), R"("q\"b\\")");
  // The text's own final newline is what puts the closing delimiter on a separate line; the writer
  // must not add one, since it would become part of the value.
  EXPECT_EQ(canonical_string_value("export function f() {}\n"), "'''\nexport function f() {}\n'''");
}

TEST(Canonical, Keys) {
  EXPECT_EQ(toml_key_text("a-b_C9"), "a-b_C9");
  // A bare key cannot be empty in TOML, so the empty key needs quotes.
  EXPECT_EQ(toml_key_text(""), "\"\"");
  EXPECT_EQ(toml_key_text("inputs.cpu"), "\"inputs.cpu\"");
  // Each path segment is quoted on its own; unquoted, the header would name `inputs` and `cpu` as
  // two nested tables.
  EXPECT_EQ(canon(R"({"spec":{"instances":{"inputs.cpu":{"options":{"a b":1}}}}})"),
            "[spec.instances.\"inputs.cpu\".options]\n\"a b\" = 1\n");
}

TEST(Canonical, NullsAndStripping) {
  // TOML has no null, hence the empty string.
  EXPECT_EQ(canonical_inline_value(json::value(nullptr)), "\"\"");
  // Removing a null element shifts the later ones down, so 1 moves from index 1 to 0. An object
  // left empty by stripping stays as {}, as does one that was empty from the start.
  auto stripped = strip_json_nulls(json::parse(R"({"a":null,"b":[null,1,{"c":null}],"d":{}})"));
  EXPECT_EQ(json::serialize(stripped), R"({"b":[1,{}],"d":{}})");
}

TEST(Canonical, ImportPathsMadeUnique) {
  std::vector<std::string> paths{"x.toml", "x.toml", "y.toml", "x.toml"};
  make_import_paths_unique(paths);
  // The last path first becomes "x-2.toml", which is already taken, so the suffix is added again
  // to that name, giving "x-2-2.toml"; the number never counts up to 3.
  EXPECT_EQ(paths, (std::vector<std::string>{"x.toml", "x-2.toml", "y.toml", "x-2-2.toml"}));
}

TEST(Canonical, CommentsFollowTheirKeys) {
  const std::string_view source =
      "# top\n"
      "kind = \"Layer\"  # the kind\n"
      "# about version\n"
      "apiVersion = \"v1\"\n"
      "[metadata]\n"
      "owner = \"ops\"\n"
      "# the name\n"
      "name = \"x\"\n"
      "[spec]\n"
      "agentKind = \"alloy\"\n"
      "list = [\n"
      "  1, # lost\n"
      "  2,\n"
      "]  # kept\n"
      "# about uses\n"
      "[spec.uses.u]\n"
      "template = \"t\"\n"
      "# the end\n";
  // "# top" belongs to `kind`, not to the document, so it moves below `apiVersion` with its key.
  // "# lost" sits inside an array that is written on one line and has no place there, while "#
  // kept" follows the closing bracket and belongs to `list`. "# the end" has no item after it and
  // is written last, after a blank line.
  EXPECT_EQ(canon_toml(source, core::SpecKind::Layer),
            "# about version\n"
            "apiVersion = \"v1\"\n"
            "# top\n"
            "kind = \"Layer\"  # the kind\n"
            "\n"
            "[metadata]\n"
            "# the name\n"
            "name = \"x\"\n"
            "owner = \"ops\"\n"
            "\n"
            "[spec]\n"
            "agentKind = \"alloy\"\n"
            "list = [1, 2]  # kept\n"
            "\n"
            "# about uses\n"
            "[spec.uses.u]\n"
            "template = \"t\"\n"
            "\n"
            "# the end\n");
}

TEST(Canonical, CommentsInArraysOfTablesAndHeaderlessTables) {
  const std::string_view source =
      "[spec]\n"
      "# first case\n"
      "[[spec.cases]]\n"
      "name = \"a\"  # a\n"
      "# second case\n"
      "[[spec.cases]]\n"
      "# its name\n"
      "name = \"b\"\n";
  auto comments = collect_spec_comments(source);
  // Element indexes start at 0, and a comment before a [[...]] header is filed under the element
  // that header opens, here the second.
  EXPECT_EQ(comments.leading.at({"spec", "cases", "1"}), std::vector<std::string>{"# second case"});
  EXPECT_EQ(comments.leading.at({"spec", "cases", "1", "name"}),
            std::vector<std::string>{"# its name"});
  EXPECT_EQ(comments.inline_comments.at({"spec", "cases", "0", "name"}), "# a");
  // The [spec] line disappears because the table holds only `cases`; "# first case" survives since
  // it is filed under the element, not under `spec`.
  auto text = canon_toml(source, core::SpecKind::Suite);
  EXPECT_EQ(
      text,
      "# first case\n[[spec.cases]]\nname = \"a\"  # a\n\n# second case\n[[spec.cases]]\n# its name\nname = \"b\"\n");
}

// A comment before a dotted key belongs to the entry that key adds to its
// table: the first of its keys the table does not hold yet.
TEST(Canonical, CommentsBeforeDottedKeysStayWithTheirEntries) {
  const std::string_view source =
      "[spec]\n"
      "# who\n"
      "selector.matchLabels.env = \"prod\"  # the env\n"
      "# lost inside the inline table\n"
      "selector.matchLabels.tier = \"1\"\n"
      "# the use\n"
      "uses.u.template = \"t\"\n"
      "# its port\n"
      "uses.u.port = 1\n";
  auto comments = collect_spec_comments(source);
  EXPECT_EQ(comments.leading.at({"spec", "selector"}), std::vector<std::string>{"# who"});
  // `selector` and `matchLabels` already exist by this line, so `tier` is the first new key and
  // the path runs down to it.
  EXPECT_EQ(comments.leading.at({"spec", "selector", "matchLabels", "tier"}),
            std::vector<std::string>{"# lost inside the inline table"});
  EXPECT_EQ(comments.leading.at({"spec", "uses"}), std::vector<std::string>{"# the use"});
  EXPECT_EQ(comments.leading.at({"spec", "uses", "u", "port"}),
            std::vector<std::string>{"# its port"});
  // A comment after a value is filed under the full key path, unlike one before the line, which
  // stops at the first new key.
  EXPECT_EQ(comments.inline_comments.at({"spec", "selector", "matchLabels", "env"}), "# the env");
  // "# the env" and the comment on `tier` are collected but not written, because their keys end up
  // inside an inline table. "# the use" is filed under `uses`, which has no header, so it appears
  // above the first header below it.
  EXPECT_EQ(canon_toml(source, core::SpecKind::Layer),
            "[spec]\n"
            "# who\n"
            "selector = { matchLabels = { env = \"prod\", tier = \"1\" } }\n"
            "\n"
            "# the use\n"
            "[spec.uses.u]\n"
            "template = \"t\"\n"
            "# its port\n"
            "port = 1\n");
}

TEST(Canonical, CommentScannerToleratesBrokenText) {
  // A scan failure discards everything, so the caller gets either the comments of the whole text
  // or none.
  EXPECT_TRUE(collect_spec_comments("a = \"unterminated\n# c\n").empty());
  EXPECT_TRUE(collect_spec_comments("[a\n# c\n").empty());
  // Deep nesting costs nothing beyond one pass.
  std::string deep = "a = " + std::string(200000, '[') + std::string(200000, ']') + "  # x\n";
  // A scanner that recursed once per bracket would need 200000 stack frames here.
  EXPECT_EQ(collect_spec_comments(deep).inline_comments.at({"a"}), "# x");
  std::string dotted;
  for (int i = 0; i < 300000; ++i) dotted += "a.";
  // A header path of 300001 keys yields no comments at all, not even the "# c" line before it.
  EXPECT_TRUE(collect_spec_comments("# c\n[" + dotted + "b]\n").empty());
}

// Canonical text is a fixed point and reads back as the same value.
TEST(Canonical, CanonicalOfCanonicalIsIdentical) {
  // The sources use non-canonical quoting, spacing and key order, so the first pass has real work
  // to do. The Layer source also has comments before [spec] and [spec.uses], which hold only
  // sub-tables and so lose their headers; those comments must settle where a second pass leaves
  // them.
  const std::vector<std::pair<core::SpecKind, std::string>> sources = {
      {core::SpecKind::Layer,
       "apiVersion='v1'\nkind='Layer'\n# m\n[metadata]\nname='x'\nowner='o'\n# s\n[spec]\n"
       "# uses\n[spec.uses]\n# u\n[spec.uses.a]\ntemplate='t'\nwith={a=1}\n"
       "[spec.instances.'inputs.cpu'.options]\nx=1.5\ny=\"a\\nb\\tc\"\nz=[{a=1},{b=2}]\n# tail\n"},
      {core::SpecKind::Suite,
       "[spec]\ntests=['a']\n[[spec.cases]]\nname='n'\nparams={x=1}\n[[spec.notify]]\nurl='u'\nkind='k'\n"},
      {core::SpecKind::Test,
       "[spec]\nscript='''\nexport const a = 1\n'''\n[spec.browser]\nlocale='de'\nstartUrl='s'\n"
       "[[spec.browser.cookies]]\nvalue='v'\nname='n'\n[spec.params.p]\ntype='string'\n"},
  };
  for (const auto& [kind, source] : sources) {
    auto first = canon_toml(source, kind);
    auto second = canon_toml(first, kind);
    EXPECT_EQ(first, second) << first;
    // Stable bytes alone would not reveal data dropped in the first pass, so the values are
    // compared too.
    auto a = parse_spec_toml(source);
    auto b = parse_spec_toml(first);
    ASSERT_TRUE(a && b);
    // Canonical text reorders keys, so both sides are sorted to compare content only.
    EXPECT_EQ(sorted(*a), sorted(*b));
  }
}

}  // namespace
}  // namespace td::spec
