/*
 * Checks the tree operations on blocks built by hand and on blocks parsed from text. The builder
 * test also renders its result, tying the order of the body to the written output. The remaining
 * tests are mostly tables or lists that put accepted and rejected inputs side by side, so each
 * rule for identifiers, components and signal receivers is seen from both sides.
 */
#include "td-alloy-syntax/tree.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "td-alloy-syntax/parse.hpp"
#include "td-alloy-syntax/write.hpp"

namespace td::alloy {
namespace {

using V = AlloyValue;

// Gives a braced list of strings the exact type AlloyReference, so the value's variant and the
// expected vectors below receive segments without any ambiguity about what the braces mean.
AlloyReference segs(std::vector<std::string> s) { return s; }

TEST(AlloyTree, BuildingAndNames) {
  const AlloyBlock b = AlloyBlock::make("prometheus.exporter.self", "default");
  EXPECT_EQ(b.name, (std::vector<std::string>{"prometheus", "exporter", "self"}));
  EXPECT_EQ(b.joined_name(), "prometheus.exporter.self");
  EXPECT_EQ(b.full_name(), "prometheus.exporter.self.default");
  EXPECT_TRUE(b.body.empty());
  EXPECT_TRUE(b.comments.empty());

  const AlloyBlock plain = AlloyBlock::make("logging");
  EXPECT_EQ(plain.joined_name(), "logging");
  EXPECT_EQ(plain.full_name(), "logging");

  // Nothing is validated: empty pieces stay.
  EXPECT_EQ(AlloyBlock::make("a..b", "not valid").name, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(V::reference("loki.write.default.receiver"),
            (V{segs({"loki", "write", "default", "receiver"})}));

  // Each call consumes the temporary returned by the one before. Attributes and the nested block
  // share one body, so their relative order is part of what is checked.
  const AlloyBlock built = AlloyBlock::make("outer")
                               .with_attribute("a", V::number("1"))
                               .with_block(AlloyBlock::make("inner"))
                               .with_attribute("b", V::null());
  ASSERT_EQ(built.body.size(), 3u);
  EXPECT_EQ(built.body[0].as_attribute()->name, "a");
  EXPECT_EQ(built.body[1].as_block()->joined_name(), "inner");
  EXPECT_EQ(built.body[2].as_attribute()->name, "b");
  // The writer sets the nested block apart with blank lines, indents by one tab and prints an
  // empty body as "{ }".
  EXPECT_EQ(render_alloy_body({{built}}, 0), "outer {\n\ta = 1\n\n\tinner { }\n\n\tb = null\n}\n");
}

// The source repeats `url` to show that lookup takes the first one, and puts `targets` only inside
// `rule` to show that lookup stays at the top level of the block while reference gathering does
// not.
TEST(AlloyTree, AttributeAndReferences) {
  auto parsed = parse_alloy(
      "c {\n"
      "  url = \"first\"\n"
      "  url = \"second\"\n"
      "  forward_to = [a.receiver, b.receiver]\n"
      "  rule {\n"
      "    targets = concat(x.targets, y.targets)\n"
      "    other = { s = \"v\", r = z.out }\n"
      "  }\n"
      "  again = a.receiver\n"
      "}\n"
      "n {\n"
      "  inner { url = \"x\" }\n"
      "}\n");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
  const AlloyBlock& c = *(*parsed)[0].as_block();
  ASSERT_NE(c.attribute("url"), nullptr);
  EXPECT_EQ(*c.attribute("url"), V::string("first"));
  EXPECT_EQ(c.attribute("targets"), nullptr);  // only in a nested block
  EXPECT_EQ((*parsed)[1].as_block()->attribute("url"), nullptr);
  // a.receiver is expected twice, first and last, because repeats are not merged. The references
  // inside `rule` come between them, where the block stands in the text, and the function name
  // concat is not among them.
  EXPECT_EQ(c.references(),
            (std::vector<AlloyReference>{segs({"a", "receiver"}), segs({"b", "receiver"}),
                                         segs({"x", "targets"}), segs({"y", "targets"}),
                                         segs({"z", "out"}), segs({"a", "receiver"})}));

  // Starts with an entry already present to show that the calls append rather than replace. The
  // string "a.b" adds nothing although it looks dotted, since only the kind of value counts.
  std::vector<AlloyReference> out{segs({"kept"})};
  collect_references(V::object({{"s", V::string("a.b")}, {"r", V::reference("c.d")}}), out);
  collect_references(V::expression("f(e)", {segs({"e"})}), out);
  collect_references(V::array({V::null(), V::boolean(true), V::number("1")}), out);
  EXPECT_EQ(out, (std::vector<AlloyReference>{segs({"kept"}), segs({"c", "d"}), segs({"e"})}));
}

// The two expected columns are independent: "1a" is no identifier and is still left as it is,
// while "été" is one and is still rewritten, because only ASCII letters and digits survive.
TEST(AlloyTree, Identifiers) {
  struct Case {
    std::string text;
    bool identifier;
    std::string sanitized;
  };
  // The three katakana characters take nine bytes in UTF-8 but give three underscores, one per
  // character. The stray byte in the last row counts as one character and also becomes a single
  // underscore.
  const std::vector<Case> cases = {
      {"", false, ""},
      {"1a", false, "1a"},
      {"a-b", false, "a_b"},
      {"a.b", false, "a_b"},
      {"a b", false, "a_b"},
      {"_", true, "_"},
      {"a1", true, "a1"},
      {"job_name", true, "job_name"},
      {"été", true, "_t_"},
      {"データ", true, "___"},
      {"x١", true, "x_"},  // Arabic-Indic digit continues an identifier
      {"My-Job.Main", false, "my_job_main"},
      {"é x", false, "__x"},
      {"a\xff", false, "a_"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_alloy_identifier(c.text), c.identifier) << c.text;
    // The prefix must survive, which shows that the function adds to the string it is given.
    std::string out = "pre:";
    sanitize_alloy_identifier(c.text, out);
    EXPECT_EQ(out, "pre:" + c.sanitized) << c.text;
  }
}

TEST(AlloyTree, ComponentBlocks) {
  std::vector<AlloyBlock> blocks;
  // Names drop out for either of two reasons: "single" has one segment, while "import.file" and
  // "http.server" have two but begin with a configuration block's name. The label given to every
  // block plays no part.
  for (const char* name :
       {"prometheus.scrape", "logging", "livedebugging", "remotecfg", "import.file", "export",
        "declare", "discovery.kubernetes", "http", "tracing.x", "foreach.y", "argument.z",
        "http.server", "single", "otelcol.receiver.otlp", "declare.thing"}) {
    blocks.push_back(AlloyBlock::make(name, "l"));
  }
  std::vector<std::string> kept;
  for (const AlloyBlock& b : blocks) {
    if (is_alloy_component_block(b)) kept.push_back(b.joined_name());
  }
  EXPECT_EQ(kept, (std::vector<std::string>{"prometheus.scrape", "discovery.kubernetes",
                                            "otelcol.receiver.otlp"}));
}

TEST(AlloyTree, SignalReceivers) {
  const V loki_write = V::reference("loki.write.default.receiver");
  const V prom = V::reference("prometheus.remote_write.x.receiver");
  const V loki_process = V::reference("loki.process.y.receiver");
  // The text names a loki receiver, but an expression is not a reference, so it is expected among
  // the others for every signal.
  const V expression = V::expression("f(loki.write.z.receiver)");
  const V not_receiver = V::reference("loki.write.default.other");
  // One segment is both first and last here, so it passes the test on the ending and fails the one
  // on the family.
  const V bare = V::reference("receiver");
  const std::vector<V> targets = {loki_write, prom, loki_process, expression, not_receiver, bare};
  struct Case {
    std::string signal;
    std::vector<V> receivers;
    std::vector<V> others;
  };
  // Both output lists keep the input order. For a signal with no known family, the others must
  // equal the whole input, so no target is lost.
  const std::vector<Case> cases = {
      {"logs", {loki_write, loki_process}, {prom, expression, not_receiver, bare}},
      {"metrics", {prom}, {loki_write, loki_process, expression, not_receiver, bare}},
      {"traces", {}, targets},
      {"", {}, targets},
  };
  for (const Case& c : cases) {
    const AlloySignalSplit split = split_signal_receivers(targets, c.signal);
    EXPECT_EQ(split.receivers, c.receivers) << c.signal;
    EXPECT_EQ(split.others, c.others) << c.signal;
  }
}

}  // namespace
}  // namespace td::alloy
