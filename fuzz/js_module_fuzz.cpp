// The scanner of test scripts and TestModule sources (imports, exports).
//
// Property: every recorded span lies inside the source, since the linker
// replaces text there.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz/fuzz_input.hpp"
#include "td-spec/js_module/scan.hpp"

namespace {

void check_span(std::size_t start, std::size_t end, std::size_t size) {
  if (start > end || end > size) td::fuzz::property_failed("a span outside the source");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [choice, source] = td::fuzz::split_variant(td::fuzz::as_text(data, size));
  std::optional<td::spec::ModuleOrigin> origin;
  if (choice & 1) origin = td::spec::ModuleOrigin{"helpers", "test-modules/helpers.toml"};
  auto scan = td::spec::scan_test_module_source(source, origin, origin.has_value());
  if (!scan) return 0;
  for (const auto& import : scan->imports) check_span(import.start, import.end, source.size());
  for (const auto& item : scan->exports) check_span(item.start, item.end, source.size());
  return 0;
}
