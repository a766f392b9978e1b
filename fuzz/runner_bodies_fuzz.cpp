// A runner's request bodies read as the host-agent endpoints read them:
// gzip content coding undone when the variant's low bit says the header
// names it, then the cases poll body ('b', gzip 'c'), the enrollment body
// ('d', gzip 'e'), an exploration answer ('f', gzip 'g') or the check-in
// body (anything else). A body that reads keeps its held notes
// within their stored length.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.hpp"
#include "td-api/agent/body.hpp"
#include "td-api/agent/taldrin_agent/case_poll.hpp"
#include "td-api/agent/taldrin_agent/explore_answers.hpp"
#include "td-api/http/message.hpp"
#include "td-core/api/agent_wire.hpp"
#include "td-core/api/runner_cases.hpp"
#include "td-core/unicode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace agent = td::api::agent;
  auto [choice, body] = td::fuzz::split_variant(td::fuzz::as_text(data, size));
  td::api::http::Headers headers;
  if (choice & 1) headers.add("Content-Encoding", "gzip");
  switch (choice & ~1) {
    case 'b': {  // 'b' and 'c'
      auto poll = agent::parse_agent_json_body<td::api::CasePollBody>(headers, body);
      if (!poll) break;
      for (const auto& report : agent::taldrin_agent::held_reports(poll->held))
        if (report.note && td::core::count_code_points(*report.note) > td::api::HELD_CASE_NOTE_CHARS)
          td::fuzz::property_failed("a held note beyond its stored length");
      break;
    }
    case 'd':  // 'd' and 'e'
      (void)agent::parse_agent_json_body<td::api::EnrollRequest>(headers, body);
      break;
    case 'f':  // 'f' and 'g'
      (void)agent::parse_agent_json_body<td::api::ExploreAnswerBody>(headers, body);
      break;
    default:
      (void)agent::parse_agent_json_body<td::api::CheckinRequest>(headers, body);
  }
  return 0;
}
