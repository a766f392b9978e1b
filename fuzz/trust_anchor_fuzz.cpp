// What a new trust anchor's body brings: the first byte picks the part.
//   even: the PEM text itself, through the CA check and the first
//         certificate's summary (subject and end of validity);
//   odd:  a request body read as the anchor and enrollment token records.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.hpp"
#include "td-api/common/extract.hpp"
#include "td-api/mgmt/enrollment/anchor_checks.hpp"
#include "td-core/api/enrollment_tokens.hpp"
#include "td-core/api/trust_anchors.hpp"
#include "td-core/record/core.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace td::api;
  const auto [choice, text] = td::fuzz::split_variant(td::fuzz::as_text(data, size));
  if (choice % 2 == 0) {
    (void)mgmt::enrollment::check_trust_anchor_pem(text);
    (void)mgmt::enrollment::summarize_first_certificate(text);
    return 0;
  }
  auto value = common::read_json_body_value(text, common::BODY_KEY_LIMIT);
  if (!value) return 0;
  if (auto anchor = td::core::from_json<AnchorCreate>(*value); !anchor)
    (void)common::invalid_body_error(anchor.error());
  (void)td::core::from_json<TokenCreate>(*value);
  return 0;
}
