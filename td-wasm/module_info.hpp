#pragma once
// What the host reads of a WebAssembly binary before the engine compiles
// it: the imports with their function types, the memory and table counts,
// and the memory limits, which the host rewrites so that the module's own
// maximum never exceeds the host's memory limit. The engine validates the
// whole binary afterwards; this reader only walks the section frame and the
// few sections it needs, and refuses anything it cannot follow.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/result.hpp"

namespace td::wasm {

enum class ImportKind : std::uint8_t { function = 0, table = 1, memory = 2, global = 3, tag = 4 };

struct ModuleImport {
  std::string module;
  std::string name;
  ImportKind kind = ImportKind::function;
  // For functions: the parameter and result value types (0x7f i32, 0x7e
  // i64, 0x7d f32, 0x7c f64, …).
  std::vector<std::uint8_t> params;
  std::vector<std::uint8_t> results;
};

struct MemoryLimits {
  std::uint64_t min_pages = 0;
  std::optional<std::uint64_t> max_pages;
  bool shared = false;
  bool memory64 = false;
};

struct ModuleInfo {
  std::vector<ModuleImport> imports;
  std::vector<MemoryLimits> memories;  // defined in the module
  std::uint32_t tables = 0;            // defined in the module
};

inline constexpr std::uint64_t WASM_PAGE_SIZE = 65'536;

// Fails with a short reason when the binary's frame cannot be followed.
td::Result<ModuleInfo, std::string> read_module_info(std::string_view bytes);

// The binary with every defined memory's maximum set to at most
// `max_pages` (a memory without a maximum gets `max_pages`); other bytes
// unchanged. Fails like read_module_info.
td::Result<std::string, std::string> limit_module_memory(std::string_view bytes,
                                                         std::uint64_t max_pages);

// The binary with its one defined memory turned into an import of
// `module`.`name` with the same limits (appended to the import section,
// which is made when there is none), so that the host can hand each
// instance a memory it made itself. The memory keeps its index, so every
// instruction, export and data segment means the same. Fails when the
// binary does not define exactly one memory or already imports one.
td::Result<std::string, std::string> import_defined_memory(std::string_view bytes,
                                                           std::string_view module,
                                                           std::string_view name);

}  // namespace td::wasm
