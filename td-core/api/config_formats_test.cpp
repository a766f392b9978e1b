/*
 * Checks the format table against a second, hand-written list keyed by enumerator, and the lossy
 * decoding of artifact bytes.
 */
#include "td-core/api/config_formats.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace td::api {
namespace {

TEST(ConfigFormats, EveryKindHasItsSyntaxAndMediaType) {
  using core::AgentKind;
  struct Row {
    AgentKind kind;
    std::string_view format;
    std::string_view media_type;
  };
  const Row rows[] = {
      {AgentKind::telegraf, "toml", "application/toml"},
      {AgentKind::elastic_agent, "json", "application/json"},
      {AgentKind::taldrin_agent, "json", "application/json"},
      {AgentKind::vector, "toml", "application/toml"},
      {AgentKind::logstash, "lscl", "text/plain; charset=utf-8"},
      {AgentKind::alloy, "alloy", "text/plain; charset=utf-8"},
  };
  // Stops the build when a kind is added without a row here; it compares counts only, not which
  // kinds are listed.
  static_assert(std::size(rows) == core::enum_count<AgentKind>());
  for (const auto& row : rows) {
    EXPECT_EQ(config_format_name(row.kind), row.format) << core::enum_text(row.kind);
    EXPECT_EQ(config_media_type(row.kind), row.media_type) << core::enum_text(row.kind);
  }
}

TEST(ConfigFormats, UnknownKindArtifactIsLossyUtf8) {
  EXPECT_EQ(unknown_kind_artifact_text("a = 1\n"), "a = 1\n");
  EXPECT_EQ(unknown_kind_artifact_text("caf\xc3\xa9"), "caf\xc3\xa9");
  // The literal is split because a hex escape takes every hex digit after it, so b would join
  // \xff. The stray 0xff and the cut-off 0xc3 each become one U+FFFD.
  EXPECT_EQ(unknown_kind_artifact_text("a\xff"
                                       "b\xc3"),
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd");
}

}  // namespace
}  // namespace td::api
