/*
 * Pins the bootstrap texts and the Accept check with three tables of cases, comparing the rendered
 * output byte for byte. Each loop names its row in a SCOPED_TRACE, because EXPECT_EQ carries on
 * after a failure and one run can report several bad rows. The rows share no state, so their order
 * has no effect.
 */
#include "td-api/agent/vector/bootstrap.hpp"

#include <gtest/gtest.h>

namespace td::api::agent::vector {
namespace {

// Spelled out again rather than shared with the renderer, so a change to the fixed head there
// fails here until both agree.
constexpr std::string_view kHead =
    "# Written by Taldrin enrollment. Vector fetches its config from Taldrin;\n"
    "# nothing else belongs in this file. Readable only by administrators and the service "
    "account.\n"
    "[provider]\n"
    "type = \"http\"\n";

TEST(VectorBootstrap, ProviderTableWithOptionalFilesInTheirOrder) {
  struct Case {
    const char* name;
    VectorBootstrapInput input;
    std::string body;  // everything after the fixed head
  };
  // Fields a row leaves out keep their defaults: the last row sets no poll_seconds and expects 60,
  // and its unset identity means no crt_file or key_file. The CA path is escaped twice, once for
  // C++ and once for TOML, so one backslash in the path is two in the output and four in the
  // expected literal.
  const Case cases[] = {
      {"plain",
       {.agent_url = "https://td.example:8444", .credential = "tdv_abc", .poll_seconds = 60},
       "url = \"https://td.example:8444/agent/v1/vector/config\"\n"
       "poll_interval_secs = 60\n"
       "\n[provider.request.headers]\n"
       "Authorization = \"Bearer tdv_abc\"\n"},
      {"a CA file with backslashes, trailing slashes dropped",
       {.agent_url = "https://td.example///",
        .credential = "tdv_x",
        .poll_seconds = 30,
        .ca_file = std::string("C:\\certs\\ca \"one\".pem")},
       "url = \"https://td.example/agent/v1/vector/config\"\n"
       "poll_interval_secs = 30\n"
       "ca_file = \"C:\\\\certs\\\\ca \\\"one\\\".pem\"\n"
       "\n[provider.request.headers]\n"
       "Authorization = \"Bearer tdv_x\"\n"},
      {"identity on Linux after the CA file",
       {.agent_url = "",
        .credential = "tdv_x",
        .poll_seconds = 1,
        .identity = true,
        .ca_file = std::string("/ca.pem"),
        .os = std::string("linux")},
       "url = \"/agent/v1/vector/config\"\n"
       "poll_interval_secs = 1\n"
       "ca_file = \"/ca.pem\"\n"
       "crt_file = \"/etc/vector/taldrin/cert.pem\"\n"
       "key_file = \"/etc/vector/taldrin/key.pem\"\n"
       "\n[provider.request.headers]\n"
       "Authorization = \"Bearer tdv_x\"\n"},
      {"identity on Windows",
       {.agent_url = "https://a",
        .credential = "tdv_x",
        .poll_seconds = 60,
        .identity = true,
        .os = std::string("WINDOWS")},
       "url = \"https://a/agent/v1/vector/config\"\n"
       "poll_interval_secs = 60\n"
       "crt_file = \"C:/ProgramData/Taldrin/vector/identity/cert.pem\"\n"
       "key_file = \"C:/ProgramData/Taldrin/vector/identity/key.pem\"\n"
       "\n[provider.request.headers]\n"
       "Authorization = \"Bearer tdv_x\"\n"},
      {"Windows without an identity names no files",
       {.agent_url = "https://a", .credential = "tdv_x", .os = std::string("windows")},
       "url = \"https://a/agent/v1/vector/config\"\n"
       "poll_interval_secs = 60\n"
       "\n[provider.request.headers]\n"
       "Authorization = \"Bearer tdv_x\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_vector_bootstrap(c.input), std::string(kHead) + c.body);
  }
}

TEST(VectorBootstrap, WindowsHostsGetNoEnvironmentLine) {
  struct Case {
    std::optional<std::string> os;
    bool windows;
  };
  // "windows " has eight characters against seven and already fails the length comparison, so
  // surrounding space is not trimmed. "WinDows" has the right length and passes through case
  // folding.
  const Case cases[] = {
      {std::nullopt, false},       {std::string("windows"), true},   {std::string("WinDows"), true},
      {std::string("win"), false}, {std::string("windows "), false}, {std::string("linux"), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os.value_or("(none)"));
    EXPECT_EQ(vector_host_is_windows(c.os), c.windows);
    EXPECT_EQ(vector_default_env_line(c.os),
              c.windows ? "" : "VECTOR_CONFIG=/etc/vector/taldrin.toml\n");
  }
}

TEST(VectorBootstrap, OnlyAVisibleAcceptNamingTomlAsksForTheBareText) {
  struct Case {
    std::optional<std::string_view> accept;
    bool toml;
  };
  // The control byte and the accented letter sit in values that do contain application/toml, which
  // shows that one bad byte anywhere outweighs a match. The upper-case row shows that the search
  // itself is case-sensitive.
  const Case cases[] = {
      {std::nullopt, false},
      {"application/toml", true},
      {"text/html, application/toml;q=0.9", true},
      {"text/html,\tapplication/toml", true},
      {"APPLICATION/TOML", false},
      {"application/json", false},
      {"application/toml\x01", false},
      {"caf\xC3\xA9, application/toml", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.accept.value_or("(none)")));
    EXPECT_EQ(accepts_toml(c.accept), c.toml);
  }
}

}  // namespace
}  // namespace td::api::agent::vector
