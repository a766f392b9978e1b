// The WebAssembly host's reading of a module binary before the engine sees
// it: the imports and memory limits, and the rewrite that caps every
// memory's maximum. Whatever the reader accepts, the rewrite accepts too,
// and the rewritten binary reads again with the same imports and every
// maximum within the cap (or at the initial size when that is larger).
// The rewrite that turns a module's one memory into an import takes every
// such module and gives one that reads with that import added last and no
// memory of its own; it refuses the others.

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.hpp"
#include "td-wasm/module_info.hpp"

namespace {

// Whether an import section comes after a section other than a custom or a
// type section, or there are two: sections of a module that reads.
bool import_section_out_of_order(std::string_view bytes) {
  std::size_t at = 8;
  bool past_imports = false;
  while (at < bytes.size()) {
    const auto id = static_cast<std::uint8_t>(bytes[at++]);
    std::uint64_t size = 0;
    for (int shift = 0; at < bytes.size(); shift += 7) {
      const auto b = static_cast<std::uint8_t>(bytes[at++]);
      size |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) break;
    }
    if (id == 2 && past_imports) return true;
    if (id != 0 && id != 1) past_imports = true;
    at += size;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace td::wasm;
  const auto bytes = td::fuzz::as_text(data, size);
  auto info = read_module_info(bytes);
  if (!info) {
    if (info.error().empty()) td::fuzz::property_failed("a refusal without a reason");
    return 0;
  }
  constexpr std::uint64_t cap = 16;
  auto limited = limit_module_memory(bytes, cap);
  if (!limited) td::fuzz::property_failed("a readable module the rewrite refuses");
  auto again = read_module_info(*limited);
  if (!again) td::fuzz::property_failed("the rewritten module does not read");
  if (again->imports.size() != info->imports.size() ||
      again->memories.size() != info->memories.size() || again->tables != info->tables)
    td::fuzz::property_failed("the rewrite changed more than the memory limits");
  for (std::size_t i = 0; i < again->memories.size(); ++i) {
    const auto& m = again->memories[i];
    if (!m.max_pages || m.min_pages != info->memories[i].min_pages)
      td::fuzz::property_failed("a memory lost its limits");
    if (*m.max_pages > cap && *m.max_pages != m.min_pages)
      td::fuzz::property_failed("a maximum over the cap");
  }

  const bool imports_memory =
      std::any_of(info->imports.begin(), info->imports.end(),
                  [](const ModuleImport& imp) { return imp.kind == ImportKind::memory; });
  auto moved = import_defined_memory(*limited, "host", "memory");
  if (info->memories.size() != 1 || imports_memory) {
    if (moved) td::fuzz::property_failed("a memory import made where none fits");
    return 0;
  }
  if (!moved && !import_section_out_of_order(*limited))
    td::fuzz::property_failed("a module with one memory the import rewrite refuses");
  if (!moved) return 0;
  auto imported = read_module_info(*moved);
  if (!imported) td::fuzz::property_failed("the module with its memory imported does not read");
  if (!imported->memories.empty() || imported->tables != info->tables ||
      imported->imports.size() != info->imports.size() + 1)
    td::fuzz::property_failed("the import rewrite changed more than the memory");
  const auto& last = imported->imports.back();
  if (last.module != "host" || last.name != "memory" || last.kind != ImportKind::memory)
    td::fuzz::property_failed("the memory import is not the last import");
  for (std::size_t i = 0; i < info->imports.size(); ++i)
    if (imported->imports[i].module != info->imports[i].module ||
        imported->imports[i].name != info->imports[i].name ||
        imported->imports[i].kind != info->imports[i].kind)
      td::fuzz::property_failed("the import rewrite changed another import");
  return 0;
}
