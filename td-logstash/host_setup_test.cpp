/*
 * Checks the URL, both managed blocks and their merge into existing files by comparing whole
 * strings, so a changed space or line break fails a test. Tables of input and expected text cover
 * the edge cases of the line handling. The merge tests also feed a result back in, since a second
 * run with the same block must leave the file as it was.
 */
#include "td-logstash/host_setup.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace td::logstash {
namespace {

// Serves both as the value under test and as the block for the settings merges.
const std::string kSettingsBlock = logstash_settings_block(60);

// One, several or no slashes at the end of the base must give the same URL. A CA path with a space
// goes into the block without quotes.
TEST(LogstashHostSetup, ConfigUrlAndBlocks) {
  for (std::string base : {"https://t.example", "https://t.example/", "https://t.example///"})
    EXPECT_EQ(logstash_config_url(base, "tok"),
              "https://t.example/agent/v1/logstash/tok/pipeline.conf");

  EXPECT_EQ(kSettingsBlock,
            "# BEGIN taldrin (written by Taldrin enrollment, docs/agents/logstash.md \u00a72)\n"
            "path.config: \"${TALDRIN_CONFIG_URL}\"\n"
            "config.reload.automatic: true\n"
            "config.reload.interval: 60s\n"
            "config.support_escapes: true\n"
            "# END taldrin\n");
  // Zero is raised to one second.
  EXPECT_NE(logstash_settings_block(0).find("config.reload.interval: 1s\n"), std::string::npos);

  EXPECT_EQ(logstash_environment_block("https://t/x", std::nullopt),
            "# BEGIN taldrin\nTALDRIN_CONFIG_URL=https://t/x\nRUBYOPT=-rnet/http\n# END taldrin\n");
  EXPECT_EQ(logstash_environment_block("https://t/x", "/etc/ca 1.pem"),
            "# BEGIN taldrin\nTALDRIN_CONFIG_URL=https://t/x\nRUBYOPT=-rnet/http\n"
            "SSL_CERT_FILE=/etc/ca 1.pem\n# END taldrin\n");
}

// The environment file is read by the service manager line by line: a line
// break in a value would set variables of its own.
TEST(LogstashHostSetup, ControlCharactersNeverReachTheEnvironmentFile) {
  // In order: line feed, carriage return, NUL, DEL, U+0085 and U+2028, the last two as UTF-8. The
  // NUL case passes its length of 4, because a string built from the bare literal would stop
  // before the NUL.
  for (const std::string& ca : std::vector<std::string>{"/ca.pem\nRUBYOPT=-rsomething", "/ca\r.pem",
                                                        std::string("/ca\0", 4), "/ca\x7f",
                                                        "/ca\xc2\x85", "/ca\xe2\x80\xa8"})
    EXPECT_EQ(logstash_environment_block("https://t/x", ca),
              std::unexpected(std::string("ca_file contains a control character")));
  EXPECT_EQ(logstash_environment_block("https://t/x\nA=b", std::nullopt),
            std::unexpected(std::string("the config URL contains a control character")));
  // U+00E9 lies above the refused range, which ends at U+009F, so accented paths are accepted.
  EXPECT_TRUE(logstash_environment_block("https://t/x", "/caf\xc3\xa9.pem").has_value());
}

// Kept lines come back with "\n" ends and a final break, whatever they had before. An unclosed
// block swallows the rest of the text; a lone END marker or an indented BEGIN is kept as ordinary
// text.
TEST(LogstashHostSetup, RemoveManagedBlock) {
  struct Case {
    std::string text, kept;
  };
  const Case cases[] = {
      {"", ""},
      {"a", "a\n"},
      {"a\r\nb\r\n", "a\nb\n"},
      {"a\n# BEGIN taldrin x\nold\n# END taldrin y\nb\n", "a\nb\n"},
      {"a\n# BEGIN taldrin\nold\n", "a\n"},
      {"# END taldrin\na\n", "# END taldrin\na\n"},
      {" # BEGIN taldrin\na\n", " # BEGIN taldrin\na\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(remove_managed_block(c.text), c.kept) << c.text;
}

TEST(LogstashHostSetup, SettingsMerge) {
  struct Case {
    std::string existing;
    std::string kept;  // what precedes the block
  };
  // Lines that only resemble an owned setting must pass: path.data shares just the prefix, an
  // indented path.config is not top level, a commented one sets nothing, and "pipeline.id main"
  // has no colon.
  const Case accepted[] = {
      {"", ""},
      {"node.name: a\n", "node.name: a\n\n"},
      {"node.name: a", "node.name: a\n\n"},
      {"node.name: a\n\n", "node.name: a\n\n"},
      {"\n", "\n\n"},
      {"path.data: /var/lib/logstash\n", "path.data: /var/lib/logstash\n\n"},
      {"  path.config: x\n# path.config: x\npipeline.workers: 2 # path.config\n",
       "  path.config: x\n# path.config: x\npipeline.workers: 2 # path.config\n\n"},
      {"pipeline.id main\n", "pipeline.id main\n\n"},
      // An earlier block is replaced; what followed it stays before the new one.
      {"a: 1\n# BEGIN taldrin\npath.config: old\n# END taldrin\nb: 2\n", "a: 1\nb: 2\n\n"},
  };
  for (const auto& c : accepted) {
    auto merged = merge_logstash_settings_file(c.existing, kSettingsBlock);
    // The error is read only if the assertion fails; calling error() on a result that holds a
    // value would be undefined.
    ASSERT_TRUE(merged.has_value()) << c.existing << merged.error();
    EXPECT_EQ(*merged, c.kept + kSettingsBlock) << c.existing;
    // Merging its own output again changes nothing.
    EXPECT_EQ(merge_logstash_settings_file(*merged, kSettingsBlock), *merged) << c.existing;
  }

  struct Refused {
    std::string existing, error;
  };
  // Quotes or a space before the colon do not hide a key. In the last case both a nested map and
  // path.config are present, and the earlier line gives the error.
  const Refused refused[] = {
      {"path.config: /etc/logstash/conf.d\n",
       "path.config is set in logstash.yml; remove it, Taldrin sets it"},
      {"\"config.reload.automatic\": false\n",
       "config.reload.automatic is set in logstash.yml; remove it, Taldrin sets it"},
      {"'config.string' : x\n", "config.string is set in logstash.yml; remove it, Taldrin sets it"},
      {"path:\n  data: /var/lib/logstash\n",
       "logstash.yml has a nested path:" +
           std::string(" map; write its settings flat (path.\u2026) so Taldrin can own "
                       "path.config, config.string, config.reload.automatic, "
                       "config.reload.interval, config.support_escapes")},
      {"a: 1\nconfig: {}\npath.config: x\n",
       "logstash.yml has a nested config:" +
           std::string(" map; write its settings flat (config.\u2026) so Taldrin can own "
                       "path.config, config.string, config.reload.automatic, "
                       "config.reload.interval, config.support_escapes")},
  };
  for (const auto& c : refused)
    EXPECT_EQ(merge_logstash_settings_file(c.existing, kSettingsBlock), std::unexpected(c.error))
        << c.existing;
}

TEST(LogstashHostSetup, EnvironmentMerge) {
  // Dereferenced unchecked, as this URL has no control character and so the block is present.
  auto block = *logstash_environment_block("https://t/x", std::nullopt);
  // Leading spaces and repeated "export" words do not protect an owned variable. SSL_CERT_FILE
  // goes although this block sets none, the old block's A=1 goes with its block, and RUBYOPTS
  // stays because only its beginning matches.
  EXPECT_EQ(
      merge_logstash_environment_file(
          "export RUBYOPT=-W0\n  TALDRIN_CONFIG_URL=old\nJAVA_HOME=/opt/java\n"
          "export export SSL_CERT_FILE=/x\nRUBYOPTS=keep\n# BEGIN taldrin\nA=1\n# END taldrin\n",
          block),
      "JAVA_HOME=/opt/java\nRUBYOPTS=keep\n" + block);
  EXPECT_EQ(merge_logstash_environment_file("", block), block);
  // The first merge adds the missing line break after A=1; the second must change nothing, so no
  // blank line may appear before the block.
  EXPECT_EQ(merge_logstash_environment_file(merge_logstash_environment_file("A=1", block), block),
            "A=1\n" + block);
}

}  // namespace
}  // namespace td::logstash
