/*
 * Checks the text that the tap builders put into a pipeline, without running any Ruby. The
 * templates are recovered from a built filter by undoing its two substitutions, which lets the
 * tests recompute the version and the expected init text. Other checks cover escaping, the sharing
 * of one runtime between equal contexts, and an output tap's nesting and round trip through writer
 * and parser.
 */
#include "td-logstash/tap.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "td-core/hash.hpp"
#include "td-lscl/parse.hpp"

namespace td::logstash {
namespace {

// The reference points into item, so a temporary item may be used only within the same full
// expression. An item of another kind throws and fails the test.
const lscl::LsPlugin& plugin_of(const lscl::LsItem& item) {
  return std::get<lscl::LsPlugin>(item.node);
}

// The value Logstash sees (escapes processed) of a string attribute.
std::string value_of(const lscl::LsPlugin& plugin, std::string_view name) {
  const auto* value = lscl::find_unique_attribute(plugin, name);
  EXPECT_NE(value, nullptr) << name;
  // EXPECT_NE does not leave the function, so this return keeps the null pointer from being used.
  if (!value) return "";
  return lscl::ls_string_value(std::get<lscl::LsString>(value->node), true);
}

// The runtime and point templates as a built tap filter carries them: its
// `init` with the configuration put back as "{{CONFIG}}", its `code` with
// the point put back as "{{POINT}}".
struct Templates {
  std::string runtime;
  std::string point;
};
// The same context is hashed again to find the configuration inside init, so this works only while
// that hash is pasted in unchanged.
Templates templates_of_a_filter() {
  const LogstashTapContext context{"https://t.example", std::nullopt, std::nullopt, std::nullopt};
  const auto item = build_logstash_tap_filter(context, "p", "p");
  Templates out{value_of(plugin_of(item), "init"), value_of(plugin_of(item), "code")};
  const std::string config = logstash_tap_config_hash(context);
  const auto at = out.runtime.find(config);
  EXPECT_NE(at, std::string::npos);
  if (at != std::string::npos) out.runtime.replace(at, config.size(), "{{CONFIG}}");
  // Searched with its quotes, since a bare p would first match inside $taldrin_tap. Replacing one
  // character at point + 1 keeps both quotes: "p" becomes "{{POINT}}".
  const auto point = out.point.find("\"p\"");
  EXPECT_NE(point, std::string::npos);
  if (point != std::string::npos) out.point.replace(point + 1, 1, "{{POINT}}");
  return out;
}

TEST(LogstashTap, PointNames) {
  std::vector<std::string> into{"x"};
  logstash_tap_point_names({"a", "b"}, true, into);
  logstash_tap_point_names({"a", "b"}, false, into);
  EXPECT_EQ(into, (std::vector<std::string>{"x", "into:a", "into:b", "a", "b"}));
}

TEST(LogstashTap, RuntimeConfiguration) {
  // The version follows both templates, so a changed program replaces a
  // running one.
  const Templates templates = templates_of_a_filter();
  // Runtime first, then point, as logstash_tap_config_hash joins them; the other order gives a
  // different hash.
  std::string version = core::sha256_hex(templates.runtime + templates.point).substr(0, 16);
  struct Case {
    LogstashTapContext context;
    std::string hash;
  };
  // The first row has two slashes to trim and no files, so ca, cert and key are left out. The
  // second puts a "#", a quote and a backslash into one path each.
  const Case cases[] = {
      {{"https://t.example//", std::nullopt, std::nullopt, std::nullopt},
       R"({ "version" => ")" + version +
           R"(", "state" => "https://t.example/agent/v1/logstash/tap/state", "events" => "https://t.example/agent/v1/logstash/tap/events", "auth" => "Bearer @{taldrin/token}" })"},
      {{"http://t", "/ca #1.pem", "/c\"ert", "C:\\key"},
       R"({ "version" => ")" + version +
           R"(", "state" => "http://t/agent/v1/logstash/tap/state", "events" => "http://t/agent/v1/logstash/tap/events", "auth" => "Bearer @{taldrin/token}", "ca" => "/ca \#1.pem", "cert" => "/c\"ert", "key" => "C:\\key" })"},
  };
  for (const auto& c : cases) EXPECT_EQ(logstash_tap_config_hash(c.context), c.hash);
}

TEST(LogstashTap, FilterCarriesTheRuntimeAndItsPoint) {
  LogstashTapContext context{"https://t.example", "/etc/ca.pem", std::nullopt, std::nullopt};
  auto item = build_logstash_tap_filter(context, "we\"b#1\\", "web");
  const auto& plugin = plugin_of(item);
  EXPECT_EQ(plugin.name, "ruby");
  // ASSERT, because the indexing below would run past a shorter list.
  ASSERT_EQ(plugin.attributes.size(), 3u);
  EXPECT_EQ(plugin.attributes[0].name, "id");
  EXPECT_EQ(plugin.attributes[1].name, "init");
  EXPECT_EQ(plugin.attributes[2].name, "code");
  EXPECT_EQ(value_of(plugin, "id"), "taldrin_tap_web");
  EXPECT_EQ(value_of(plugin, "code"),
            "s = $taldrin_tap[:state]\n"
            "$taldrin_tap[:check].call(event, \"we\\\"b\\#1\\\\\", s) if s\n");

  std::string init = value_of(plugin, "init");
  std::string expected_init = templates_of_a_filter().runtime;
  // 10 is the length of the marker {{CONFIG}}.
  expected_init.replace(expected_init.find("{{CONFIG}}"), 10, logstash_tap_config_hash(context));
  EXPECT_EQ(init, expected_init);
  // Logstash would substitute ${NAME} inside the string, and serving fills
  // only the token placeholder.
  EXPECT_EQ(init.find("${"), std::string::npos);
  // The token placeholder has a slash after the name, @{taldrin/token}, so it does not match this
  // search.
  EXPECT_EQ(init.find("@{taldrin:"), std::string::npos);
  EXPECT_TRUE(init.ends_with("\n"));

  // Equal contexts give equal runtimes, so a reload keeps the running one.
  auto again = build_logstash_tap_filter(context, "other", "other");
  EXPECT_EQ(value_of(plugin_of(again), "init"), init);
  // One changed path must be enough to change init, or a reload would keep a program that uses the
  // old file.
  context.ca = "/etc/other.pem";
  EXPECT_NE(value_of(plugin_of(build_logstash_tap_filter(context, "x", "x")), "init"), init);
}

// The position 7 only has to arrive unchanged on the outer clause; the flag guard must sit inside
// the output's condition.
TEST(LogstashTap, OutputTapSamplesWhatTheOutputReceives) {
  LogstashTapContext context{"https://t", std::nullopt, std::nullopt, std::nullopt};
  auto item = build_logstash_output_tap(context, "es", R"([@metadata][taldrin][input] == "a")", 7);
  const auto& outer = std::get<lscl::LsBranch>(item.node);
  ASSERT_EQ(outer.clauses.size(), 1u);
  EXPECT_FALSE(outer.else_items.has_value());
  EXPECT_EQ(outer.clauses[0].condition, R"([@metadata][taldrin][input] == "a")");
  EXPECT_EQ(outer.clauses[0].start, 7u);
  ASSERT_EQ(outer.clauses[0].items.size(), 1u);
  const auto& inner = std::get<lscl::LsBranch>(outer.clauses[0].items[0].node);
  EXPECT_EQ(inner.clauses[0].condition, "[@metadata][taldrin][tap_on]");
  const auto& ruby = plugin_of(inner.clauses[0].items[0]);
  EXPECT_EQ(value_of(ruby, "id"), "taldrin_tap_into_es");
  EXPECT_NE(value_of(ruby, "code").find("\"into:es\""), std::string::npos);

  // Written into a pipeline, the whole tap reads back unchanged.
  lscl::LsConfig config;
  // The braces copy item into the section, so the references taken above still point into the
  // original.
  config.sections.push_back(lscl::LsSection{lscl::LsSectionKind::filter, {item}});
  auto text = lscl::write_ls_config(config);
  auto parsed = lscl::parse_ls_config(text, true);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
  // Comparing two written texts shows that the Ruby source, with its quotes and backslashes,
  // survives the quoting of Logstash strings.
  EXPECT_EQ(lscl::write_ls_config(*parsed), text);
}

}  // namespace
}  // namespace td::logstash
