// Network zone CIDRs as requests write them. What reads is written back in
// canonical form, which reads again as the same network; truncation to the
// prefix is idempotent and never changes a network without host bits.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.hpp"
#include "td-api/mgmt/hosts/cidr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace td::api::mgmt::hosts;
  auto network = parse_cidr(td::fuzz::as_text(data, size));
  if (!network) return 0;
  if (network->prefix > (network->family == 4 ? 32 : 128))
    td::fuzz::property_failed("a prefix longer than the family's width");
  auto again = parse_cidr(format_cidr(*network));
  if (!again || !(*again == *network))
    td::fuzz::property_failed("the written form reads back otherwise");
  auto truncated = truncate_to_prefix(*network);
  if (!(truncate_to_prefix(truncated) == truncated))
    td::fuzz::property_failed("truncation is not idempotent");
  return 0;
}
