/*
 * Checks how a comma-separated query filter is split, read into values and refused. Splitting is
 * tested alone through comma_pieces; the other tests hand collect_query_values pieces that are
 * already split, so what they refuse shows that reading neither trims nor folds case. The last
 * test supplies its own reader in place of an enumeration's names.
 */
#include "td-api/query_values.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "td-api/common/filters.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-core/types/agent_status.hpp"
#include "td-core/types/change_set.hpp"
#include "td-core/types/host.hpp"
#include "td-core/types/tenant.hpp"

namespace td::api {
namespace {

using core::SyncReason;

TEST(QueryValueLists, SplitTrimsAndDropsEmptyPieces) {
  // Repeats survive the split, and the space trimmed is not only ASCII: the last two rows use a
  // no-break space, an ideographic space and a line separator.
  const std::vector<std::pair<std::string, std::vector<std::string_view>>> cases = {
      {"", {}},
      {" , ,", {}},
      {" reload_failed ,,", {"reload_failed"}},
      {"a,b,a", {"a", "b", "a"}},
      {"\ta\t,\u00a0b", {"a", "b"}},
      {"\u3000a\u2028,b\u3000", {"a", "b"}},
  };
  for (const auto& [value, pieces] : cases) EXPECT_EQ(common::comma_pieces(value), pieces) << value;
}

TEST(QueryValueLists, ReadsNamesInOrderWithRepeats) {
  const std::vector<std::string> texts = {"reload_failed", "upgrade_failed", "reload_failed"};
  const auto values = collect_query_values<SyncReason>(texts);
  ASSERT_TRUE(values);
  EXPECT_EQ(*values, (std::vector<SyncReason>{SyncReason::reload_failed, SyncReason::upgrade_failed,
                                              SyncReason::reload_failed}));
  // No pieces is a success with an empty list, not a refusal, so an empty parameter reads as no
  // names.
  const auto none = collect_query_values<core::Health>(std::vector<std::string>{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(QueryValueLists, FirstUnknownNameAnswers400) {
  struct Case {
    std::vector<std::string> texts;
    std::string detail;
  };
  // The second row has two unknown names and only the first is reported. The third keeps its
  // trailing space in the message, because trimming belongs to the split.
  const std::vector<Case> cases = {
      {{"Reload_Failed"}, "unknown SyncReason Reload_Failed"},
      {{"reload_failed", "nope", "also_nope"}, "unknown SyncReason nope"},
      {{"reload_failed "}, "unknown SyncReason reload_failed "},
  };
  for (const auto& c : cases) {
    const auto result = collect_query_values<SyncReason>(c.texts);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), make_api_error(400, "invalid_query", c.detail));
    EXPECT_EQ(result.error().title, "Bad Request");
    EXPECT_FALSE(result.error().retry_after);
  }
}

TEST(QueryValueLists, TypeWordsOfEveryFilter) {
  const std::vector<std::string> bad = {"x"};
  EXPECT_EQ(collect_query_values<core::Sync>(bad).error().detail, "unknown Sync x");
  EXPECT_EQ(collect_query_values<core::Health>(bad).error().detail, "unknown Health x");
  EXPECT_EQ(collect_query_values<core::AgentKind>(bad).error().detail, "unknown AgentKind x");
  EXPECT_EQ(collect_query_values<core::TenantState>(bad).error().detail, "unknown TenantState x");
  EXPECT_EQ(collect_query_values<core::HostKind>(bad).error().detail, "unknown HostKind x");
  EXPECT_EQ(collect_query_values<core::ChangeSetState>(bad).error().detail,
            "unknown ChangeSetState x");
  // The names in a query have hyphens where the enumerators have underscores.
  const std::vector<std::string> kinds = {"elastic-agent", "taldrin-agent"};
  EXPECT_EQ(collect_query_values<core::AgentKind>(kinds).value(),
            (std::vector<core::AgentKind>{core::AgentKind::elastic_agent,
                                          core::AgentKind::taldrin_agent}));
}

TEST(QueryValueLists, ReadersOfOtherTypes) {
  // A reader that is not an enumeration: stops at the first refusal.
  int calls = 0;
  auto read_even = [&](std::string_view text) -> std::expected<int, std::string> {
    ++calls;
    const int n = std::stoi(std::string(text));
    if (n % 2) return std::unexpected("unknown Even " + std::string(text));
    return n;
  };
  const std::vector<std::string> texts = {"2", "3", "5"};
  // Without an explicit enumeration argument the call picks the overload that takes a reader, and
  // the value type, int here, comes from what the reader returns.
  const auto result = collect_query_values(texts, read_even);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().detail, "unknown Even 3");
  // "2" is read and kept, "3" is refused, and "5" never reaches the reader.
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace td::api
