#pragma once
// The WASI preview 1 functions the host gives a module (import module
// "wasi_snapshot_preview1"), over the in-memory streams of one run. Only
// the standard streams exist: no file system, no sockets, no environment.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-wasm/host.hpp"

#include <js/RootingAPI.h>
#include <js/TypeDecls.h>

namespace td::wasm {

inline constexpr std::string_view WASI_MODULE = "wasi_snapshot_preview1";
inline constexpr std::size_t STDERR_CAPACITY = 65'536;

// What one run reads and writes.
struct RunIo {
  std::string_view stdin_bytes;
  std::size_t stdin_pos = 0;
  std::string stdout_bytes;
  std::size_t stdout_capacity = 0;
  std::string stderr_bytes;
  WallTime wall_time;
  std::uint64_t random_pos = 0;
  std::optional<std::int32_t> exit_code;
  // The instance's exported memory, once it exists, and its buffer as last
  // seen (a memory that grows gets a new one; the old one is detached).
  JS::Rooted<JSObject*>* memory = nullptr;
  JS::Rooted<JSObject*>* buffer = nullptr;
};

// The run of the calling thread while one is in progress.
RunIo*& current_run_io();

// Whether WASI preview 1 has a function of this name, and with which
// type: parameters then results, 'i' for i32 and 'I' for i64.
struct WasiSignature {
  std::string_view params;
  std::string_view results;
};
const WasiSignature* find_wasi_function(std::string_view name);

// Defines every WASI preview 1 function on `target`; false with an
// exception pending when the engine refuses.
bool define_all_wasi_functions(JSContext* cx, JS::HandleObject target);

// Standard error as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace td::wasm
