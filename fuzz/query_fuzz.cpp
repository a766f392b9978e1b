// Query strings: the pairs, list query records read from them, filters
// that take several names, and the label selectors they carry.
//
// Property: a selector that reads writes back as an expression that reads
// to the same selector.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "td-api/query_values.hpp"
#include "td-core/api/agents.hpp"
#include "td-core/api/change_sets.hpp"
#include "td-core/query.hpp"
#include "td-core/selector.hpp"
#include "td-core/types/agent_status.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto query = td::fuzz::as_text(data, size);
  auto pairs = td::core::parse_query(query);
  (void)td::core::from_query<td::api::AgentFilterQuery>(query);
  (void)td::core::from_query<td::api::ChangeSetListQuery>(query);
  for (const auto& pair : pairs) {
    auto list = td::api::split_query_list(pair.value);
    (void)td::api::collect_query_values<td::core::SyncReason>(list);
    auto selector = td::core::parse_selector_expression(pair.value);
    if (!selector) continue;
    auto text = td::core::format_selector_expression(*selector);
    auto again = td::core::parse_selector_expression(text);
    if (!again) td::fuzz::property_failed("a written selector does not read");
    if (*again != *selector) td::fuzz::property_failed("a written selector reads differently");
  }
  return 0;
}
