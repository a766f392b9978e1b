// The PROXY protocol (version 2) header a load balancer sends first: the
// fixed 16 bytes, then as much of the address block as they announce.

#include <cstddef>
#include <cstdint>
#include <span>

#include "td-api/server/proxy_header.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace td::api::server;
  std::span<const std::uint8_t> input(data, size);
  if (!has_proxy_signature(input) || size < kProxyFixedSize) return 0;
  auto fixed = input.first<kProxyFixedSize>();
  auto rest = input.subspan(kProxyFixedSize);
  auto length = proxy_block_length(fixed);
  if (rest.size() < length) return 0;
  (void)parse_proxy_header(fixed, rest.first(length));
  return 0;
}
