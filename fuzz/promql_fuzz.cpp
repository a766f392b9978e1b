// The PromQL checker of alert expressions.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.hpp"
#include "td-spec/promql.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto type = td::spec::check_promql(td::fuzz::as_text(data, size));
  // Only an expression that passes the check has a type to name; a refused one ends here, without
  // failing.
  if (type) (void)td::spec::promql_type_name(*type);
  return 0;
}
