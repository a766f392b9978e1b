/*
 * Checks the Alloy writer against exact expected text and against the parser. Table tests fix the
 * layout of documents, values, keys and strings, and fixtures fix the canonical form of whole
 * files. The round-trip tests render a tree, parse the text, and require both the same tree and
 * the same text on a second rendering; their trees come from parsed sources and from a seeded
 * generator. The PrintTo overloads serve only the failure messages.
 */
#include "td-alloy-syntax/write.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "td-alloy-syntax/parse.hpp"

namespace td::alloy {

// Structural dumps, so that a failed comparison shows where trees differ.
void PrintTo(const AlloyValue& v, std::ostream* os);
// The overloads call one another, hence the declarations ahead. They stand outside the unnamed
// namespace because GoogleTest finds PrintTo by argument-dependent lookup in the namespace of the
// printed type, which does not look into an unnamed namespace.
void PrintTo(const AlloyStatement& s, std::ostream* os);
void PrintTo(const std::vector<AlloyStatement>& body, std::ostream* os) {
  for (const auto& s : body) {
    PrintTo(s, os);
    *os << "\n";
  }
}
void PrintTo(const AlloyStatement& s, std::ostream* os) {
  if (const AlloyAttribute* a = s.as_attribute()) {
    *os << "attr " << a->name << "=";
    PrintTo(a->value, os);
    return;
  }
  // A statement that is not an attribute is taken to be a block, so the pointer is dereferenced
  // without a check.
  const AlloyBlock& b = *s.as_block();
  *os << "block " << b.full_name() << " comments[";
  for (const auto& c : b.comments) *os << "'" << c << "' ";
  *os << "] {";
  for (const auto& c : b.body) {
    PrintTo(c, os);
    *os << "; ";
  }
  *os << "}";
}
// The index of the variant's alternative is printed beside the text because different kinds can
// render alike: a reference a.b and an expression whose text is a.b look the same, yet compare
// unequal.
void PrintTo(const AlloyValue& v, std::ostream* os) {
  *os << render_alloy_value(v, 0) << "<" << v.v.index() << ">";
  // References are part of an expression but do not show in its rendered text, so they are listed
  // apart.
  if (const auto* x = std::get_if<AlloyValue::Expression>(&v.v)) {
    for (const auto& r : x->references) *os << " ref:" << ::testing::PrintToString(r);
  }
}

namespace {

using V = AlloyValue;

AlloyStatement attr(std::string name, V value) {
  return {AlloyAttribute{std::move(name), std::move(value)}};
}
AlloyStatement block(AlloyBlock b) { return {std::move(b)}; }

TEST(AlloyWriter, DocumentLayout) {
  struct Case {
    AlloyDocument doc;
    std::string want;
  };
  const AlloyBlock empty_labelled = AlloyBlock::make("prometheus.exporter.self", "default");
  // The cases cover a header with and without a body, an empty document, and the blank lines
  // around blocks at the top level and when nested. The second case pins the trailing space of an
  // empty header comment.
  const std::vector<Case> cases = {
      {{{"first", "second"}, {attr("a", V::number("1"))}}, "// first\n// second\n\na = 1\n"},
      {{{"only", ""}, {}}, "// only\n// \n"},
      {{{}, {attr("a", V::number("1"))}}, "a = 1\n"},
      {{}, ""},
      {{{},
        {attr("a", V::number("1")), block(AlloyBlock::make("logging")), attr("b", V::null()),
         block(empty_labelled)}},
       "a = 1\n\nlogging { }\n\nb = null\n\nprometheus.exporter.self \"default\" { }\n"},
      {{{},
        {block(AlloyBlock::make("outer", "x")
                   .with_attribute("a", V::boolean(true))
                   .with_block(AlloyBlock::make("mid").with_block(
                       AlloyBlock::make("inner").with_attribute("s", V::string("v"))))
                   .with_attribute("after", V::reference("a.b.c")))}},
       "outer \"x\" {\n"
       "\ta = true\n"
       "\n"
       "\tmid {\n"
       "\t\tinner {\n"
       "\t\t\ts = \"v\"\n"
       "\t\t}\n"
       "\t}\n"
       "\n"
       "\tafter = a.b.c\n"
       "}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(render_alloy_document(c.doc), c.want);

  // Rendered at depth 1, so the comments and the block must all carry the tab, while the blank
  // line between the statements stays empty. The empty comment must come out as bare slashes.
  AlloyBlock commented = AlloyBlock::make("b");
  commented.comments = {"note", ""};
  EXPECT_EQ(render_alloy_body({attr("a", V::number("1")), block(commented)}, 1),
            "\ta = 1\n\n\t// note\n\t//\n\tb { }\n");

  // The comments of a document's first block read back as its header.
  auto back = parse_alloy_document(render_alloy_document({{}, {block(commented)}}));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->header_comments, commented.comments);
  // The comments have moved to the header, so the block itself must come back without them.
  EXPECT_EQ(*back->body[0].as_block(), AlloyBlock::make("b"));
}

std::string twenty_strings(std::size_t total_bytes) {
  // Twenty quoted strings, each counted with its two separator bytes.
  V::Array elems;
  // Spreads the total over the strings so that nothing is lost to rounding. For 100 each string
  // gets 5 bytes; for 101 the first nineteen get 5 and the last gets the remaining 6.
  std::size_t left = total_bytes;
  for (int i = 0; i < 20; ++i) {
    const std::size_t len = left / (20 - i);
    // Two quotes and two separator bytes leave len - 4 for the content, so a share of 5 is a
    // single x. The total must be at least 80, or the unsigned subtraction would wrap.
    elems.push_back(V::string(std::string(len - 4, 'x')));
    left -= len;
  }
  return render_alloy_value(V::array(std::move(elems)), 0);
}

TEST(AlloyWriter, Values) {
  struct Case {
    V value;
    std::size_t depth;
    std::string want;
  };
  const V target = V::object({{"__address__", V::string("localhost:9090")}});
  // The expression at depth 3 shows that its inner lines are not indented again. An array holding
  // an object takes the long form although the object itself fits on one line, and so does an
  // object holding an empty array: simplicity is asked of the direct members, not of the length.
  const std::vector<Case> cases = {
      {V::null(), 0, "null"},
      {V::boolean(false), 0, "false"},
      {V::number("--5"), 0, "--5"},
      {V::reference("loki.write.default.receiver"), 0, "loki.write.default.receiver"},
      {V::expression("f(\n  a, // c\n  b)"), 3, "f(\n  a, // c\n  b)"},
      {V::array({}), 2, "[]"},
      {V::object({}), 2, "{}"},
      {V::array({V::number("1"), V::string("a"), V::reference("x.y")}), 1, "[1, \"a\", x.y]"},
      {V::object({{"a", V::number("1")}, {"b c", V::null()}}), 0, "{ a = 1, \"b c\" = null }"},
      {V::array({target}), 1, "[\n\t\t{ __address__ = \"localhost:9090\" },\n\t]"},
      {V::array({V::expression("1 + 1")}), 0, "[\n\t1 + 1,\n]"},
      {V::object({{"k", V::array({})}}), 0, "{\n\tk = [],\n}"},
      {V::object({{"k", V::object({{"j", V::array({V::number("1")})}})}}), 1,
       "{\n\t\tk = {\n\t\t\tj = [1],\n\t\t},\n\t}"},
  };
  for (const Case& c : cases) EXPECT_EQ(render_alloy_value(c.value, c.depth), c.want);

  // The budget is inclusive: a total of exactly 100 stays on one line.
  const std::string at_100 = twenty_strings(100);
  EXPECT_EQ(at_100.find('\n'), std::string::npos) << at_100;
  const std::string at_101 = twenty_strings(101);
  // One line break follows the opening bracket and one follows each of the twenty elements, which
  // makes 21.
  EXPECT_EQ(std::count(at_101.begin(), at_101.end(), '\n'), 21) << at_101;

  // The same budget holds for objects: 9 entries "kN = 1234" (9 bytes) + 2.
  V::Object entries;
  for (int i = 0; i < 9; ++i) entries.emplace_back("k" + std::to_string(i), V::number("1234"));
  // Nine entries at 11 bytes come to 99, one below the limit.
  EXPECT_EQ(render_alloy_value(V::object(entries), 0).find('\n'), std::string::npos);
  entries.emplace_back("k", V::null());  // 99 + 10 > 100
  EXPECT_NE(render_alloy_value(V::object(entries), 0).find('\n'), std::string::npos);
}

TEST(AlloyWriter, KeysAndQuoting) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> keys = {
      {"job", "job"},       {"_x", "_x"},         {"été", "été"},         {"a b", "\"a b\""},
      {"true", "\"true\""}, {"null", "\"null\""}, {"false", "\"false\""}, {"1a", "\"1a\""},
      {"", "\"\""},         {"a.b", "\"a.b\""},
  };
  // An object's key is bare when an identifier other than null, true and
  // false, and quoted otherwise.
  for (const Case& c : keys) {
    const AlloyValue object = V::object({{c.in, V::number("1")}});
    EXPECT_EQ(render_alloy_value(object, 0), "{ " + c.want + " = 1 }") << c.in;
  }

  // The NUL case passes its length explicitly, as a string built from a plain literal would end at
  // the NUL and be empty. Raw literals hold the expected text so that its backslashes stand as
  // written.
  const std::vector<Case> strings = {
      {"q\"b\\t\tn\n", R"("q\"b\\t\tn\n")"},
      {"cr\r", R"("cr\r")"},
      {"\x01", R"("\x01")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\x7f", R"("\x7f")"},
      {"\u0085\u009f", R"("\u0085\u009f")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\uFEFF", R"("\ufeff")"},
      {"é😀\u00a0", "\"é😀\u00a0\""},
      {"'single'`", "\"'single'`\""},
      // Bytes that are not UTF-8 come out as replacement characters.
      {"a\xffz", "\"a\uFFFDz\""},
  };
  for (const Case& c : strings) {
    EXPECT_EQ(quote_alloy_string(c.in), c.want);
    auto back = parse_alloy("x = " + quote_alloy_string(c.in));
    ASSERT_TRUE(back.has_value()) << back.error().display();
    // The byte 0xff never occurs in UTF-8, so it marks the input that was replaced on output and
    // cannot read back as itself. Such text must still parse.
    if (c.in.find('\xff') == std::string::npos) {
      EXPECT_EQ(back->front().as_attribute()->value, V::string(c.in)) << c.want;
    }
  }
}

std::string read_fixture(const std::string& name) {
  // Binary mode keeps line endings as they are in the file, which matters because the text is
  // compared byte for byte.
  std::ifstream f(std::string(TD_ALLOY_SYNTAX_TESTDATA) + "/" + name, std::ios::binary);
  // EXPECT rather than ASSERT, since GoogleTest's fatal assertions work only in functions
  // returning void. A missing file is therefore reported and the test goes on with an empty
  // string.
  EXPECT_TRUE(f.good()) << name;
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(AlloyWriter, FixtureIsWrittenCanonically) {
  const std::string source = read_fixture("pipeline.alloy");
  const std::string canonical = read_fixture("pipeline.canonical.alloy");
  auto doc = parse_alloy_document(source);
  ASSERT_TRUE(doc.has_value()) << doc.error().display();
  EXPECT_EQ(render_alloy_document(*doc), canonical);
  // Canonical text is a fixed point, and reads back to the same tree.
  auto again = parse_alloy_document(canonical);
  ASSERT_TRUE(again.has_value()) << again.error().display();
  // Compares whole documents, header comments included, so the rewriting may change layout but not
  // content.
  EXPECT_EQ(*again, *doc);
  EXPECT_EQ(render_alloy_document(*again), canonical);
}

TEST(AlloyWriter, CommentsInsideValuesAreWrittenOnce) {
  // A comment inside an expression stays in its text only; one inside a
  // structured array, whose layout is not kept, goes to the next block.
  const std::string source =
      "x = f(\n  a, // in call\n  b,\n)\n"
      "b { }\n"
      "y = [\n  1, // in array\n]\n"
      "c { }\n";
  auto first = parse_alloy(source);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  // Statement 1 is b and statement 3 is c. The comment in the call must not also be attached to b,
  // or it would be written twice.
  EXPECT_TRUE((*first)[1].as_block()->comments.empty());
  EXPECT_EQ((*first)[3].as_block()->comments, (std::vector<std::string>{"in array"}));
  // The array collapses to [1] because its line breaks are not part of the tree, while the call
  // keeps every line of its text.
  EXPECT_EQ(render_alloy_body(*first, 0),
            "x = f(\n  a, // in call\n  b,\n)\n\nb { }\n\ny = [1]\n\n// in array\nc { }\n");
}

TEST(AlloyWriter, WrittenDocumentsReadBackUnchanged) {
  // What a document is written as reads back to the same document, which
  // is written the same way again.
  struct Case {
    std::string name;
    std::string source;
  };
  const std::vector<Case> cases = {
      {"comments in expressions, /// lines and comments ending a line before blocks",
       read_fixture("comments_in_expressions.alloy")},
      {"an expression's comment before a nested block",
       "a {\n\tx = f( // open\n\t\t1 // one\n\t)\n\tb { }\n}\n"},
      {"an expression's comment before the outer next block",
       "a {\n\tx = 1 + // plus\n\t\t2\n}\n// above c\nc { }\n"},
      {"the first statement's expression holds a comment",
       "// head\nx = y // mid\n/ 2 // end\nb { }\n"},
      {"comments after an attribute and in a block's header",
       "x = 1 // after\nb // in name\n.c \"l\" // in header\n{ }\nd { }\n"},
      {"/// comments", "///\n/// three\nb { }\n//// four\nc { }\n///"},
  };
  for (const Case& c : cases) {
    auto doc = parse_alloy_document(c.source);
    ASSERT_TRUE(doc.has_value()) << c.name << ": " << doc.error().display();
    const std::string text = render_alloy_document(*doc);
    auto back = parse_alloy_document(text);
    ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error().display() << "\n" << text;
    // Comparing the text covers the header comments as well; the trees compared next are only the
    // bodies.
    EXPECT_EQ(render_alloy_document(*back), text) << c.name;
    EXPECT_EQ(back->body, doc->body) << c.name << "\n" << text;
    // The importer writes the statements of a file without its header.
    auto statements = parse_alloy(c.source);
    ASSERT_TRUE(statements.has_value()) << c.name;
    // Without the document step no header is split off, so this path has to be stable on its own.
    const std::string body = render_alloy_body(*statements, 0);
    auto body_back = parse_alloy(body);
    ASSERT_TRUE(body_back.has_value()) << c.name << ": " << body_back.error().display();
    EXPECT_EQ(render_alloy_body(*body_back, 0), body) << c.name;
  }
}

// Trees that the parser could have produced, drawn from a fixed seed.
class TreeGenerator {
 public:
  // The seed must not be zero: next() maps zero to zero, so below() would return 0 for good and
  // every body would be empty.
  explicit TreeGenerator(std::uint64_t seed) : state_(seed) {}

  std::vector<AlloyStatement> body(int depth) {
    std::vector<AlloyStatement> out;
    // Up to five statements at the top and up to three in a nested body.
    const int n = static_cast<int>(below(depth == 0 ? 6 : 4));
    for (int i = 0; i < n; ++i) {
      // One statement in three is a block, and none is drawn from depth 3 on, which bounds the
      // recursion.
      if (depth < 3 && below(3) == 0) {
        AlloyBlock b;
        b.name = {identifier()};
        while (below(2) == 0) b.name.push_back(identifier());
        if (below(2) == 0) b.label = identifier();
        for (std::size_t c = below(3); c > 0; --c) b.comments.push_back(comment());
        b.body = body(depth + 1);
        out.push_back({std::move(b)});
      } else {
        // Value depth starts again at 0 whatever the depth of the block, so an attribute at any
        // level may hold an expression.
        out.push_back({AlloyAttribute{identifier(), value(0)}});
      }
    }
    return out;
  }

 private:
  // A xorshift step with fixed shifts: the sequence depends on the seed alone, so the seed in a
  // failure message is enough to repeat the draws.
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  // The result lies in 0 to n - 1, so n must be at least 1.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

  template <class T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }

  std::string identifier() {
    static const char* names[] = {"a", "job_name", "_x", "targets", "été", "forward_to", "b2"};
    return pick(names);
  }
  // The leading space of one text must survive behind the space the writer adds itself, and the
  // empty text covers the bare slashes.
  std::string comment() {
    static const char* texts[] = {"", "note", " indented", "with // slashes", "ünïcode"};
    return pick(texts);
  }
  // Joins up to five pieces, possibly none, so escapes, multi-byte characters and comment marks
  // meet in different orders.
  std::string text() {
    static const char* pieces[] = {"a",    " ", "\"",     "\\",     "\t",     "\n", "\r",   "\x01",
                                   "\x7f", "é", "\u2028", "\uFEFF", "\u0085", "`",  "${x}", "//"};
    std::string out;
    for (std::size_t n = below(6); n > 0; --n) out += pick(pieces);
    return out;
  }
  AlloyValue value(int depth) {
    // Numbers are kept as text, so forms such as .5 and 1. and a value too long for 64 bits must
    // come back digit for digit.
    static const char* numbers[] = {"0",    "1.5", ".5",  "1.",
                                    "1e-3", "-7",  "--2", "12345678901234567890123"};
    static const char* refs[] = {"a", "loki.write.default.receiver", "x.y"};
    static const char* exprs[] = {
        "1 + 2",  "sys.env(\"HOME\")", "f(\n  a.b,\n  d,\n)", "f(a, // note\n  b)",
        "(x)",    "a[0].b",             "!true"};
    // From depth 3 on only cases 0 to 5 can be drawn, which leaves out arrays and objects and ends
    // the nesting after three levels of them.
    switch (below(depth < 3 ? 8 : 6)) {
      case 0: return V::null();
      case 1: return V::boolean(below(2) == 0);
      case 2: return V::number(pick(numbers));
      case 3: return V::string(text());
      case 4: return V::reference(pick(refs));
      case 5: {
        // An array or object holding an expression reads back as one
        // expression, so expressions stand only at the top.
        if (depth > 0) return V::reference(pick(refs));
        // An expression as the parser stores it, references included.
        auto parsed = parse_alloy(std::string("x = ") + pick(exprs));
        // Dereferenced without a check, so each text in exprs has to parse.
        return parsed->front().as_attribute()->value;
      }
      case 6: {
        V::Array elems;
        for (std::size_t n = below(5); n > 0; --n) elems.push_back(value(depth + 1));
        return V::array(std::move(elems));
      }
      default: {
        V::Object entries;
        for (std::size_t n = below(5); n > 0; --n) {
          // About half the keys are arbitrary text, possibly empty, so the quoted form of a key is
          // covered along with the bare one.
          entries.emplace_back(below(2) == 0 ? identifier() : text(), value(depth + 1));
        }
        return V::object(std::move(entries));
      }
    }
  }

  std::uint64_t state_;
};

TEST(AlloyWriter, GeneratedTreesRoundTrip) {
  for (std::uint64_t seed = 1; seed <= 500; ++seed) {
    // The multiplier is odd, so modulo 2^64 no seed from 1 to 500 becomes zero, and small
    // neighbouring seeds start from widely different states.
    TreeGenerator gen(seed * 0x9e3779b97f4a7c15ULL);
    std::vector<AlloyStatement> body = gen.body(0);
    const std::string text = render_alloy_body(body, 0);
    // Parsed as plain statements: the document parser would take the comments of a first block as
    // the header, and the trees would differ.
    auto back = parse_alloy(text);
    ASSERT_TRUE(back.has_value()) << "seed " << seed << ": " << back.error().display() << "\n"
                                  << text;
    EXPECT_EQ(*back, body) << "seed " << seed << "\n"
                           << ::testing::PrintToString(*back) << "\n"
                           << ::testing::PrintToString(body);
    EXPECT_EQ(render_alloy_body(*back, 0), text) << "seed " << seed;
  }
}

}  // namespace
}  // namespace td::alloy
