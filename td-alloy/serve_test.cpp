/*
 * Pins down the exact text handed to an Alloy agent: its bootstrap config, environment file,
 * systemd drop-in, and the artifact after its placeholders are filled or previewed. The tests
 * compare literal strings, so a changed tab, line order or path fails here. The bootstrap tests
 * start from one sample value and vary its fields; the others call the builders directly. No state
 * passes between tests.
 */
#include "td-alloy/serve.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/result_matchers.hpp"

namespace td::alloy {
namespace {

using td::testing::IsErrWith;
using td::testing::IsOkAnd;

// The two trailing slashes and the quotes in the name are deliberate: the expected file has a
// single slash before the path and a backslash before each quote. The remaining fields keep their
// defaults.
AlloyBootstrap bootstrap() {
  AlloyBootstrap b;
  b.server_url = "https://td.example//";
  b.instance_id = "0193a1b2-0000-7000-8000-000000000001";
  b.name = "web \"01\"";
  b.bearer_token = "tok";
  return b;
}

TEST(AlloyBootstrap, FileText) {
  auto b = bootstrap();
  // Five seconds is below the ten second floor, so the expected file says 10s.
  b.poll_seconds = 5;
  b.ca_file = "/etc/ssl/ca.pem";
  b.client_identity = true;
  EXPECT_EQ(alloy_bootstrap_config(b),
            "// Written by Taldrin enrollment. Alloy fetches its config from Taldrin;\n"
            "// nothing else belongs in this file. Readable only by administrators and the "
            "service account.\n"
            "\n"
            "remotecfg {\n"
            "\turl = \"https://td.example/agent/v1/alloy\"\n"
            "\tid = \"0193a1b2-0000-7000-8000-000000000001\"\n"
            "\tname = \"web \\\"01\\\"\"\n"
            "\tpoll_frequency = \"10s\"\n"
            "\tbearer_token = \"tok\"\n"
            "\n"
            "\ttls_config {\n"
            "\t\tca_file = \"/etc/ssl/ca.pem\"\n"
            "\t\tcert_file = \"/etc/alloy/taldrin/cert.pem\"\n"
            "\t\tkey_file = \"/etc/alloy/taldrin/key.pem\"\n"
            "\t}\n"
            "}\n");
}

TEST(AlloyBootstrap, PollFrequencyAndIdentityVariants) {
  struct Case {
    std::uint64_t poll;
    std::optional<std::string> ca;
    std::optional<std::string> os;
    bool identity;
    std::string poll_line;
    std::string tls;  // the tls_config block, empty when absent
  };
  // The first three rows sit around the floor: 0 and 10 both give 10s, while 11 passes through.
  // The last two show that "Windows" selects the C:/ProgramData identity paths, whereas
  // "windows10" still gets those under /etc.
  const Case cases[] = {
      {0, {}, {}, false, "10s", ""},
      {10, {}, {}, false, "10s", ""},
      {11, {}, {}, false, "11s", ""},
      {60, "/ca.pem", {}, false, "60s", "\ttls_config {\n\t\tca_file = \"/ca.pem\"\n\t}\n"},
      {60,
       {},
       "Windows",
       true,
       "60s",
       "\ttls_config {\n\t\tcert_file = \"C:/ProgramData/Taldrin/alloy/identity/cert.pem\"\n"
       "\t\tkey_file = \"C:/ProgramData/Taldrin/alloy/identity/key.pem\"\n\t}\n"},
      {60,
       {},
       "windows10",
       true,
       "60s",
       "\ttls_config {\n\t\tcert_file = \"/etc/alloy/taldrin/cert.pem\"\n"
       "\t\tkey_file = \"/etc/alloy/taldrin/key.pem\"\n\t}\n"},
  };
  for (const auto& c : cases) {
    auto b = bootstrap();
    b.poll_seconds = c.poll;
    b.ca_file = c.ca;
    b.os = c.os;
    b.client_identity = c.identity;
    const auto text = alloy_bootstrap_config(b);
    EXPECT_THAT(text, ::testing::HasSubstr("\tpoll_frequency = \"" + c.poll_line + "\"\n"));
    const auto tls = text.find("\ttls_config {");
    if (c.tls.empty()) {
      EXPECT_EQ(tls, std::string::npos) << text;
    } else {
      ASSERT_NE(tls, std::string::npos) << text;
      // Comparing from the block to the end of the text also proves that nothing but the closing
      // brace follows it.
      EXPECT_EQ(text.substr(tls), c.tls + "}\n");
    }
  }
}

TEST(AlloyBootstrap, ServiceFiles) {
  // An empty level is written out as generally-available, and several arguments share one quoted
  // CUSTOM_ARGS value, separated by spaces.
  EXPECT_EQ(alloy_environment_file(alloy_run_arguments("", false)),
            "CONFIG_FILE=\"/etc/alloy/taldrin.alloy\"\n"
            "CUSTOM_ARGS=\"--stability.level=generally-available\"\n");
  EXPECT_EQ(alloy_environment_file(alloy_run_arguments("experimental", true)),
            "CONFIG_FILE=\"/etc/alloy/taldrin.alloy\"\n"
            "CUSTOM_ARGS=\"--stability.level=experimental "
            "--feature.community-components.enabled\"\n");
  const std::string plain =
      "# Written by Taldrin enrollment (docs/agents/alloy.md §2).\n[Unit]\n"
      "StartLimitIntervalSec=0\n\n[Service]\nRestartSec=10s\n";
  EXPECT_EQ(alloy_systemd_dropin(false), plain);
  // The eBPF variant must only append lines, so the plain text doubles as its expected prefix.
  EXPECT_EQ(alloy_systemd_dropin(true),
            plain +
                "AmbientCapabilities=CAP_BPF CAP_PERFMON CAP_NET_ADMIN CAP_NET_RAW "
                "CAP_DAC_OVERRIDE CAP_DAC_READ_SEARCH CAP_SYS_PTRACE CAP_CHECKPOINT_RESTORE\n"
                "LimitMEMLOCK=infinity\n");
}

TEST(AlloyServeFill, TokenAndSecretsAreEscapedForTheString) {
  const std::string artifact =
      "a = \"@{taldrin/token}\"\nb = \"@{taldrin/token}\"\nc = \"x @{taldrin:db} y\"\n";
  // The token t"o\k becomes t\"o\\k at both of its places, and the line break in the secret
  // becomes a backslash and an n, so neither can end the surrounding string early.
  EXPECT_THAT(fill_alloy_artifact_for_agent(artifact, "t\"o\\k", {{"db", "line1\nline2"}}),
              IsOkAnd(std::string("a = \"t\\\"o\\\\k\"\nb = \"t\\\"o\\\\k\"\n"
                                  "c = \"x line1\\nline2 y\"\n")));
  EXPECT_THAT(fill_alloy_artifact_for_agent("plain = 1\n", "t", {}),
              IsOkAnd(std::string("plain = 1\n")));
  // One secret missing from the map fails the whole fill, and the error names it.
  EXPECT_THAT(fill_alloy_artifact_for_agent("a = \"@{taldrin:api}\"", "t", {{"db", "v"}}),
              IsErrWith(std::string("secret api is not deliverable to this agent")));
  EXPECT_THAT(fill_alloy_artifact_for_agent("a = \"@{taldrin:api", "t", {}),
              IsErrWith(std::string("unterminated placeholder")));
  // The byte 0xFF is not valid UTF-8 and comes out as the replacement character, not as an error.
  EXPECT_THAT(fill_alloy_artifact_for_agent("a = \"\xff\"", "t", {}),
              IsOkAnd(std::string("a = \"\xEF\xBF\xBD\"")));
}

TEST(AlloyServeFill, PreviewShowsMarkers) {
  const std::string artifact =
      "t = \"@{taldrin/token}\"\nd = \"@{taldrin:db}\"\na = \"@{taldrin:api}\"\n";
  // Versions 3 and 4 are both listed for db, the latter with a plus sign, and 4 is shown. The
  // entry "api" has no version, so its marker has none either.
  EXPECT_EQ(preview_alloy_artifact(artifact, {"db@v3", "api", "db@v+4", "x@v-1", "y@vz"}),
            "t = \"<agent token>\"\nd = \"<secret:db@v4>\"\na = \"<secret:api>\"\n");
  // One unterminated placeholder leaves the whole text as it was, including the complete token
  // placeholder before it.
  EXPECT_EQ(preview_alloy_artifact("t = \"@{taldrin/token}\" @{taldrin:open", {}),
            "t = \"@{taldrin/token}\" @{taldrin:open");
}

}  // namespace
}  // namespace td::alloy
