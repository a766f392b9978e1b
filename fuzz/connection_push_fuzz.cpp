// A pushed connection body as the push routes read it, once it is UTF-8:
// the first byte picks the reader (0 inventory CSV, 1 inventory JSON,
// 2 target-set CSV, 3 target-set JSON; others are taken modulo 4). Target
// records then become targets, for a set keyed by address and one keyed
// by name that reads two attributes, one from the address; every target
// made must be keyed once, and an IP address must read as the C library
// writes it.

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.hpp"
#include "td-api/connections/inventory/document.hpp"
#include "td-api/connections/targets/records.hpp"
#include "td-core/unicode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace td::api::connections;
  const auto [choice, text] = td::fuzz::split_variant(td::fuzz::as_text(data, size));
  if (!td::core::is_valid_utf8(text)) return 0;
  const bool csv = choice % 2 == 0;
  if (choice % 4 < 2) {
    (void)parse_inventory_body(text, csv);
    return 0;
  }
  td::spec::Targets by_address;
  td::spec::Targets by_name;
  by_name.key = td::spec::TargetKey::name;
  by_name.attrs = {{"at", "address"}, {"rack", "rack"}};
  for (const auto* set : {&by_address, &by_name}) {
    auto records = parse_target_records(text, csv, *set);
    if (!records) continue;
    const auto built = build_targets_from_records(*set, std::move(*records));
    std::set<std::string> keys;
    for (const auto& target : built.targets) {
      if (!keys.insert(target.key).second) __builtin_trap();
      unsigned char bytes[16];
      char written[INET6_ADDRSTRLEN];
      for (const int family : {AF_INET, AF_INET6})
        if (inet_pton(family, target.address.c_str(), bytes) == 1 &&
            (inet_ntop(family, bytes, written, sizeof written) == nullptr ||
             std::string_view(written) != target.address))
          __builtin_trap();
    }
  }
  return 0;
}
