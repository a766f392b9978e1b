#pragma once
// The host of the catalog's WebAssembly tool modules (Telegraf parsers, the
// VRL module). A module is a WASI preview 1 command: it reads one request
// on standard input, writes one answer on standard output and exits. The
// host compiles a module once, keeps it ready, and runs each request in a
// fresh instance with limits on time, memory, request and output size.
// Nothing a module does survives its run: it sees no file system, no
// environment, a fixed clock and random bytes that repeat in every run.
//
// The modules run on the process's script engine (td-wasm/engine): each
// calling thread uses its own engine context, compiled modules are shared
// between threads. Time is bounded by one ticker thread, "td-wasm-epoch",
// that every 10 ms interrupts the runs whose time is up: a run is stopped
// within 10 ms after its timeout, never before it.
//
// Every operation blocks; any number of threads may use one host at once.
// The host neither fetches nor checks where module bytes come from: the
// callers take them from verified catalog bundles only.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "td-core/api/wasm_tools.hpp"
#include "td-core/result.hpp"

namespace td::wasm {

// The version of the module contract this host speaks.
inline constexpr std::uint32_t ABI_VERSION = 1;

struct WasmHostConfig {
  // Instruction fuel per run. This engine cannot meter instructions, so a
  // host asked for fuel is refused at creation; every caller leaves it out.
  std::optional<std::uint64_t> fuel;
  // Where checked module files are kept between processes; none: no disk
  // cache.
  std::optional<std::filesystem::path> cache_dir;
  std::chrono::nanoseconds timeout{std::chrono::seconds(5)};
  std::uint64_t max_memory = 536'870'912;  // bytes of linear memory
  std::uint64_t max_output = 33'554'432;   // bytes of standard output
  std::uint64_t max_request = 33'554'432;  // bytes of request
  std::size_t module_cache_size = 8;       // loaded modules kept; 0 counts as 1
};

// The host the server's tools use.
WasmHostConfig server_host_config(std::filesystem::path cache_dir);

// The SHA-256 digest of a module's bytes; its text is 64 lower-case hex
// digits.
struct ModuleDigest {
  std::array<std::uint8_t, 32> bytes{};
  static ModuleDigest of(std::string_view module_bytes);
  std::string hex() const;
  friend auto operator<=>(const ModuleDigest&, const ModuleDigest&) = default;
};

enum class WasmErrorKind {
  Compile,
  NotLoaded,
  Instantiate,
  Timeout,
  OutOfFuel,
  Exit,
  Trap,
  InvalidRequest,
  Rejected,
  Response,
  Cache,
};

struct WasmError {
  WasmErrorKind kind = WasmErrorKind::Compile;
  std::string message;                       // Compile, Instantiate, Trap, InvalidRequest, ...
  ModuleDigest digest;                       // NotLoaded
  std::chrono::nanoseconds timeout{};        // Timeout
  std::int32_t code = 0;                     // Exit
  std::string stderr_text;                   // Exit, Trap
  std::filesystem::path path;                // Cache
  std::error_code source;                    // Cache

  static WasmError compile(std::string message);
  static WasmError not_loaded(const ModuleDigest& digest);
  static WasmError instantiate(std::string message);
  static WasmError timed_out(std::chrono::nanoseconds timeout);
  static WasmError exit(std::int32_t code, std::string stderr_text);
  static WasmError trap(std::string message, std::string stderr_text);
  static WasmError invalid_request(std::string message);
  static WasmError rejected(std::string message);
  static WasmError response(std::string message);
  static WasmError cache(std::filesystem::path path, std::error_code source);

  // "compiling the module: …", "the module ran longer than 5s", …
  std::string text() const;
  // The variant's name and its fields, for logs and wrapped error chains:
  // `Exit { code: 3, stderr: "…" }`, `Timeout("5s")`.
  std::string debug() const;
  // The I/O error of Cache; no other variant has a cause.
  const std::error_code* cause() const;
};

// "5s", "1.5s", "250ms", "20µs", "7ns".
std::string duration_text(std::chrono::nanoseconds duration);

// A module ready to run: compiled for the engine and checked against the
// host's imports. Shared between the module table and the runs using it.
class LoadedModule;

// How a run names its module: its bytes (loaded first when needed) or the
// digest of a module this host has loaded.
using ModuleRef = std::variant<std::string_view, ModuleDigest>;

// Seconds and nanoseconds since 1970-01-01T00:00:00Z.
struct WallTime {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
  static WallTime from(std::chrono::system_clock::time_point at);
};

class WasmHost {
 public:
  static td::Result<std::shared_ptr<WasmHost>, WasmError> create(WasmHostConfig config);
  ~WasmHost();
  WasmHost(const WasmHost&) = delete;
  WasmHost& operator=(const WasmHost&) = delete;

  const WasmHostConfig& config() const { return config_; }

  // Makes sure the module is in the table (compiled once, or read from
  // the disk cache) and answers its digest.
  td::Result<ModuleDigest, WasmError> load(std::string_view module_bytes);
  bool is_loaded(const ModuleDigest& digest) const;
  td::Result<std::shared_ptr<const LoadedModule>, WasmError> resolve(const ModuleRef& module);

  // Runs the module once over the request; answers its standard output.
  td::Result<std::string, WasmError> run(const ModuleRef& module, std::string_view request,
                                         WallTime wall_time);

  // The two kinds of catalog module (contract version 1, ABI_VERSION). Both
  // fill in `default_time` with the current instant when the request has
  // none, and give the module's clock that instant. A parse answer always
  // has its results; a module's own refusal is `Rejected` in its words.
  td::Result<api::ParseRawResponse, WasmError> parse_samples(std::string_view module_bytes,
                                                             api::ParseModuleRequest request);
  td::Result<api::VrlResponse, WasmError> run_vrl(std::string_view module_bytes,
                                                  api::VrlModuleRequest request);

  // The engine's compatibility fingerprint, part of the disk cache's file
  // names.
  std::uint64_t fingerprint() const { return fingerprint_; }
  // The path the module's checked file has in the disk cache.
  std::filesystem::path artifact_path(const ModuleDigest& digest) const;

  // A run in progress, for the ticker and the run.
  struct RunSlot;

 private:
  // The digest of a module named by its digest, or of one given as bytes
  // once those are loaded.
  td::Result<ModuleDigest, WasmError> digest_of(const ModuleRef& module);
  explicit WasmHost(WasmHostConfig config);
  td::Result<std::shared_ptr<const LoadedModule>, WasmError> compile_checked(
      const ModuleDigest& digest, std::string_view module_bytes);
  td::Result<std::shared_ptr<const LoadedModule>, WasmError> load_from_cache(
      const ModuleDigest& digest, std::string_view module_bytes);
  void tick();
  void add_run(RunSlot* slot);
  void remove_run(RunSlot* slot);

  WasmHostConfig config_;
  std::uint64_t fingerprint_ = 0;
  std::uint64_t id_ = 0;  // tells hosts apart in the notes threads keep

  mutable std::shared_mutex table_lock_;
  std::map<ModuleDigest, std::shared_ptr<const LoadedModule>> table_;
  std::vector<ModuleDigest> order_;
  // Goes up whenever the table changes.
  std::atomic<std::uint64_t> table_version_{0};
  std::mutex load_lock_;

  std::atomic<bool> stop_{false};
  // The runs in progress, in shards: each thread keeps to one, so that
  // runs on different threads do not wait on one another's lock (only the
  // ticker visits them all).
  struct alignas(64) RunShard {
    std::mutex lock;
    std::vector<RunSlot*> runs;
  };
  static constexpr std::size_t RUN_SHARDS = 64;
  std::array<RunShard, RUN_SHARDS> run_shards_;
  std::thread ticker_;
};

}  // namespace td::wasm
