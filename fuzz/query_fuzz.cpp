// Query strings: the pairs, list query records read from them, filters
// that take several names, and the label selectors they carry.
//
// Properties: a selector that reads writes back as an expression that reads
// to the same selector; the NUL check refuses a query exactly when one of
// its keys or values holds U+0000, at the key of the first such pair; the
// agent list's and the rollout list's splitting of a comma-separated value
// agree.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "fuzz/fuzz_input.hpp"
#include "td-api/common/extract.hpp"
#include "td-api/common/filters.hpp"
#include "td-api/mgmt/rollouts/find.hpp"
#include "td-core/api/agents.hpp"
#include "td-core/api/change_sets.hpp"
#include "td-core/query.hpp"
#include "td-core/selector.hpp"
#include "td-core/types/agent_status.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto query = td::fuzz::as_text(data, size);
  auto pairs = td::core::parse_query(query);
  const td::core::QueryPair* with_nul = nullptr;
  for (const auto& pair : pairs) {
    if (pair.key.find('\0') != std::string::npos || pair.value.find('\0') != std::string::npos) {
      with_nul = &pair;
      break;
    }
  }
  auto nul = td::api::common::query_nul(query);
  if (nul.has_value() != (with_nul != nullptr))
    td::fuzz::property_failed("the NUL check disagrees with the pairs");
  if (nul && (nul->path.segments.size() != 1 || nul->path.segments.front().key != with_nul->key))
    td::fuzz::property_failed("the NUL refusal is not at the first such key");
  (void)td::core::from_query<td::api::AgentFilterQuery>(query);
  (void)td::core::from_query<td::api::ChangeSetListQuery>(query);
  for (const auto& pair : pairs) {
    const auto pieces = td::api::common::comma_pieces(pair.value);
    if (td::api::mgmt::rollouts::split_filter_values(pair.value) !=
        std::vector<std::string>(pieces.begin(), pieces.end()))
      td::fuzz::property_failed("the two list splitters disagree");
    (void)td::api::common::enum_list_texts<td::core::SyncReason>(pair.value);
    auto selector = td::core::parse_selector_expression(pair.value);
    if (!selector) continue;
    auto text = td::core::format_selector_expression(*selector);
    // A selector no short form carries is written in the long form.
    boost::system::error_code not_json;
    const auto long_form =
        text.starts_with('{') ? boost::json::parse(text, not_json) : boost::json::value();
    auto again = text.starts_with('{') ? td::core::parse_label_selector_value(long_form)
                                       : td::core::parse_selector_expression(text);
    if (!again) td::fuzz::property_failed("a written selector does not read");
    if (*again != *selector) td::fuzz::property_failed("a written selector reads differently");
  }
  return 0;
}
