#include "td-wasm/host.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <span>
#include <sstream>
#include <utility>

#include <js/ArrayBuffer.h>
#include <js/CallAndConstruct.h>
#include <js/Conversions.h>
#include <js/Exception.h>
#include <js/GlobalObject.h>
#include <js/Interrupt.h>
#include <js/PropertyAndElement.h>
#include <js/WasmModule.h>
#include <jsapi.h>

#include "td-core/api/error_kinds.hpp"
#include "td-core/hash.hpp"
#include "td-core/text.hpp"
#include "td-wasm/engine/engine.hpp"
#include "td-wasm/module_info.hpp"
#include "td-wasm/wasi.hpp"

namespace td::wasm {

// A compiled, checked module. The engine's module may be instantiated on
// any thread's context.
class LoadedModule {
 public:
  ModuleDigest digest;
  RefPtr<JS::WasmModule> module;
  std::uint64_t initial_memory_pages = 0;
  std::uint32_t memories = 0;
  std::uint32_t tables = 0;
  // Set when the module's memory was turned into an import: the limits of
  // the memory the host hands each instance.
  std::optional<MemoryLimits> host_memory;
};

struct WasmHost::RunSlot {
  JSContext* cx = nullptr;
  std::chrono::steady_clock::time_point deadline;
  std::atomic<bool> expired{false};
};

namespace {

constexpr std::string_view ARTIFACT_MAGIC{"TDWASMC1", 8};
constexpr std::size_t ARTIFACT_HEADER = 8 + 8 + 32;
constexpr std::uint32_t MAX_TABLES = 4;
constexpr std::uint32_t MAX_MEMORIES = 1;
// Runs whose memory grew past this are collected at once, so that their
// memory goes back to the system before the next run.
constexpr std::size_t COLLECT_AFTER_BYTES = 64u * 1024 * 1024;
// And a thread's runs are collected after this many runs in any case. A
// collection costs about as much as a thousand instances left in the
// engine's list of them, and with many threads it waits on the engine's
// helper threads, which all threads' collections share: every 2048 runs
// keeps both small.
constexpr std::uint32_t COLLECT_EVERY_RUNS = 2048;
// Where a module's own memory is imported from (a name no WASI module
// uses; the module's bytes never name it, the host's rewrite does).
constexpr std::string_view HOST_MEMORY_MODULE = "td-host";
constexpr std::string_view HOST_MEMORY_NAME = "memory";
// Each thread keeps the memories of its finished runs, zeroed, for the
// next runs of modules with the same limits, so that a run maps no memory
// of its own: at most this many, of at most this many bytes together.
constexpr std::size_t POOLED_MEMORIES = 4;
constexpr std::size_t POOLED_MEMORY_BYTES = 16u * 1024 * 1024;

std::atomic<std::uint64_t> temp_counter{0};

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps};

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// The run in progress on this thread, for the interrupt callback.
WasmHost::RunSlot*& current_slot() {
  thread_local WasmHost::RunSlot* slot = nullptr;
  return slot;
}

bool interrupt_callback(JSContext*) {
  WasmHost::RunSlot* slot = current_slot();
  // False ends the running code without an exception.
  return !(slot != nullptr && slot->expired.load(std::memory_order_acquire));
}

// A memory of a finished run, all zeros, at its initial size.
struct PooledMemory {
  std::uint64_t min_pages = 0;
  std::uint64_t max_pages = 0;
  std::size_t bytes = 0;
  std::unique_ptr<JS::PersistentRootedObject> memory;
};

// A module a thread ran lately, with the engine's module object for it:
// good while the host's table has not changed since it was looked up.
struct ThreadModule {
  std::uint64_t host = 0;
  std::uint64_t version = 0;
  ModuleDigest digest;
  std::shared_ptr<const LoadedModule> module;
  std::unique_ptr<JS::PersistentRootedObject> object;
};
constexpr std::size_t THREAD_MODULES = 4;

// The thread's context and the global the host's work uses on it.
struct ThreadEngine {
  JSContext* cx = nullptr;
  std::unique_ptr<JS::PersistentRootedObject> global;
  // What every run on the thread instantiates with, made at its first
  // run: the engine's instance constructor and the import object, which
  // holds the WASI functions (they keep no state: each call reaches the
  // thread's current run) and the memory the run is handed.
  std::unique_ptr<JS::PersistentRootedObject> instance_ctor;
  std::unique_ptr<JS::PersistentRootedObject> imports;
  std::unique_ptr<JS::PersistentRootedObject> host_imports;
  std::vector<PooledMemory> memories;
  std::size_t pooled_bytes = 0;
  std::uint32_t runs_since_collection = 0;
  std::vector<ThreadModule> modules;
  std::string error;
};

ThreadEngine& thread_engine() {
  // Made after the engine layer's context, so destroyed before it.
  thread_local ThreadEngine engine = [] {
    ThreadEngine e;
    JSContext* cx = js::thread_context(e.error);
    if (!cx) return e;
    if (!JS_AddInterruptCallback(cx, interrupt_callback)) {
      e.error = "the script engine refused the interrupt callback";
      return e;
    }
    JS::RealmOptions options;
    JS::RootedObject global(
        cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
    if (!global) {
      JS_ClearPendingException(cx);
      e.error = "the script engine could not create a global";
      return e;
    }
    e.global = std::make_unique<JS::PersistentRootedObject>(cx, global);
    e.cx = cx;
    return e;
  }();
  return engine;
}

// The pending exception as text ("RuntimeError: unreachable executed"),
// cleared; `fallback` when there is none.
std::string take_exception_text(JSContext* cx, std::string_view fallback) {
  JS::RootedValue thrown(cx);
  if (!JS_IsExceptionPending(cx) || !JS_GetPendingException(cx, &thrown)) {
    JS_ClearPendingException(cx);
    return std::string(fallback);
  }
  JS_ClearPendingException(cx);
  JS::RootedString text(cx, JS::ToString(cx, thrown));
  if (!text) {
    JS_ClearPendingException(cx);
    return std::string(fallback);
  }
  JS::UniqueChars chars = JS_EncodeStringToUTF8(cx, text);
  if (!chars) {
    JS_ClearPendingException(cx);
    return std::string(fallback);
  }
  return std::string(chars.get());
}

bool get_object(JSContext* cx, JS::HandleObject from, const char* name,
                JS::MutableHandleObject out) {
  JS::RootedValue value(cx);
  if (!JS_GetProperty(cx, from, name, &value)) return false;
  if (!value.isObject()) {
    JS_ReportErrorASCII(cx, "%s is not an object", name);
    return false;
  }
  out.set(&value.toObject());
  return true;
}

bool set_object(JSContext* cx, JS::HandleObject on, std::string_view name, JSObject* value) {
  std::string key(name);
  JS::RootedValue v(cx, JS::ObjectValue(*value));
  return JS_SetProperty(cx, on, key.c_str(), v);
}

// The bytes of a WebAssembly memory object; empty when it has none.
std::span<std::uint8_t> memory_object_bytes(JSContext* cx, JS::HandleObject memory) {
  JS::RootedValue buffer(cx);
  if (!JS_GetProperty(cx, memory, "buffer", &buffer) || !buffer.isObject()) {
    JS_ClearPendingException(cx);
    return {};
  }
  std::size_t length = 0;
  bool shared = false;
  std::uint8_t* data = nullptr;
  JS::GetArrayBufferLengthAndData(&buffer.toObject(), &length, &shared, &data);
  if (data == nullptr) return {};
  return {data, length};
}

// A memory with these limits for a run: one the thread kept, or a new one;
// null with an exception pending when the engine cannot make one.
JSObject* take_memory(ThreadEngine& engine, JSContext* cx, const MemoryLimits& limits) {
  auto& pool = engine.memories;
  for (auto it = pool.begin(); it != pool.end(); ++it) {
    if (it->min_pages != limits.min_pages || it->max_pages != limits.max_pages) continue;
    JSObject* memory = *it->memory;
    engine.pooled_bytes -= it->bytes;
    pool.erase(it);
    return memory;
  }
  JS::RootedObject wasm(cx), ctor(cx);
  if (!get_object(cx, *engine.global, "WebAssembly", &wasm) ||
      !get_object(cx, wasm, "Memory", &ctor))
    return nullptr;
  JS::RootedObject descriptor(cx, JS_NewPlainObject(cx));
  if (!descriptor) return nullptr;
  JS::RootedValue initial(cx, JS::NumberValue(static_cast<double>(limits.min_pages)));
  JS::RootedValue maximum(cx, JS::NumberValue(static_cast<double>(limits.max_pages.value_or(0))));
  if (!JS_SetProperty(cx, descriptor, "initial", initial)) return nullptr;
  if (limits.max_pages && !JS_SetProperty(cx, descriptor, "maximum", maximum)) return nullptr;
  JS::RootedValueArray<1> args(cx);
  args[0].setObject(*descriptor);
  JS::RootedValue ctor_value(cx, JS::ObjectValue(*ctor));
  JS::RootedObject memory(cx);
  if (!JS::Construct(cx, ctor_value, JS::HandleValueArray(args), &memory)) return nullptr;
  return memory;
}

// Keeps a run's memory for the thread's next runs: only at its initial
// size (one that grew would show the next run another size), and zeroed
// here, so that nothing of this run is there to see.
void keep_memory(ThreadEngine& engine, JSContext* cx, JS::HandleObject memory,
                 const MemoryLimits& limits) {
  auto bytes = memory_object_bytes(cx, memory);
  const std::uint64_t initial = limits.min_pages * WASM_PAGE_SIZE;
  if (bytes.data() == nullptr || bytes.size() != initial || initial > POOLED_MEMORY_BYTES) return;
  std::memset(bytes.data(), 0, bytes.size());
  auto& pool = engine.memories;
  while (!pool.empty() &&
         (pool.size() >= POOLED_MEMORIES || engine.pooled_bytes + initial > POOLED_MEMORY_BYTES)) {
    engine.pooled_bytes -= pool.front().bytes;
    pool.erase(pool.begin());
  }
  pool.push_back({.min_pages = limits.min_pages,
                  .max_pages = limits.max_pages.value_or(0),
                  .bytes = static_cast<std::size_t>(initial),
                  .memory = std::make_unique<JS::PersistentRootedObject>(cx, memory)});
  engine.pooled_bytes += initial;
}

// Compiles the bytes on the calling thread's context.
td::Result<RefPtr<JS::WasmModule>, std::string> engine_compile(std::string_view bytes) {
  ThreadEngine& engine = thread_engine();
  if (!engine.cx) return std::unexpected(engine.error);
  JSContext* cx = engine.cx;
  JSAutoRealm realm(cx, *engine.global);
  JS::RootedObject wasm(cx), ctor(cx);
  if (!get_object(cx, *engine.global, "WebAssembly", &wasm) ||
      !get_object(cx, wasm, "Module", &ctor))
    return std::unexpected(take_exception_text(cx, "the engine has no WebAssembly support"));
  JS::RootedObject buffer(cx, JS::NewArrayBuffer(cx, bytes.size()));
  if (!buffer) return std::unexpected(take_exception_text(cx, "out of memory"));
  {
    JS::AutoCheckCannotGC nogc;
    bool shared = false;
    std::uint8_t* data = JS::GetArrayBufferData(buffer, &shared, nogc);
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  }
  JS::RootedValueArray<1> args(cx);
  args[0].setObject(*buffer);
  JS::RootedValue ctor_value(cx, JS::ObjectValue(*ctor));
  JS::RootedObject module(cx);
  if (!JS::Construct(cx, ctor_value, JS::HandleValueArray(args), &module))
    return std::unexpected(take_exception_text(cx, "the engine stopped compiling"));
  RefPtr<JS::WasmModule> shared = JS::GetWasmModule(module);
  if (!shared) return std::unexpected(std::string("the engine gave no module"));
  return shared;
}

// The module's imports checked against WASI preview 1: the names of the
// functions it uses, or the first import that is not one.
td::Result<std::vector<std::string>, std::string> check_imports(const ModuleInfo& info) {
  std::vector<std::string> names;
  for (const auto& imp : info.imports) {
    if (imp.module != WASI_MODULE || imp.kind != ImportKind::function)
      return std::unexpected(
          fmt::format("import {}::{} is not a function of {}", imp.module, imp.name, WASI_MODULE));
    const WasiSignature* sig = find_wasi_function(imp.name);
    if (sig == nullptr)
      return std::unexpected(
          fmt::format("import {}::{} is not a function of {}", imp.module, imp.name, WASI_MODULE));
    auto letters = [](const std::vector<std::uint8_t>& types) {
      std::string out;
      for (auto t : types) out.push_back(t == 0x7f ? 'i' : t == 0x7e ? 'I' : '?');
      return out;
    };
    if (letters(imp.params) != sig->params || letters(imp.results) != sig->results)
      return std::unexpected(fmt::format("import {}::{} has the wrong type", imp.module, imp.name));
    if (std::find(names.begin(), names.end(), imp.name) == names.end()) names.push_back(imp.name);
  }
  return names;
}

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

td::Result<void, std::error_code> write_file(const std::filesystem::path& path,
                                             std::string_view a, std::string_view b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(last_error());
  out.write(a.data(), static_cast<std::streamsize>(a.size()));
  out.write(b.data(), static_cast<std::streamsize>(b.size()));
  out.close();
  if (!out) return std::unexpected(last_error().value() ? last_error() : std::make_error_code(std::errc::io_error));
  return {};
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

}  // namespace

// ---------------------------------------------------------------------------

WasmHostConfig server_host_config(std::filesystem::path cache_dir) {
  WasmHostConfig config;
  config.cache_dir = std::move(cache_dir);
  return config;
}

ModuleDigest ModuleDigest::of(std::string_view module_bytes) {
  ModuleDigest d;
  d.bytes = core::sha256(module_bytes);
  return d;
}

std::string ModuleDigest::hex() const { return td::wasm::hex(bytes); }

WallTime WallTime::from(std::chrono::system_clock::time_point at) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  WallTime t;
  t.seconds = ns / 1'000'000'000;
  std::int64_t rest = ns % 1'000'000'000;
  if (rest < 0) {
    rest += 1'000'000'000;
    t.seconds -= 1;
  }
  t.nanos = static_cast<std::uint32_t>(rest);
  return t;
}

WasmError WasmError::compile(std::string message) {
  return {.kind = WasmErrorKind::Compile, .message = std::move(message)};
}
WasmError WasmError::not_loaded(const ModuleDigest& digest) {
  return {.kind = WasmErrorKind::NotLoaded, .digest = digest};
}
WasmError WasmError::instantiate(std::string message) {
  return {.kind = WasmErrorKind::Instantiate, .message = std::move(message)};
}
WasmError WasmError::timed_out(std::chrono::nanoseconds timeout) {
  return {.kind = WasmErrorKind::Timeout, .timeout = timeout};
}
WasmError WasmError::exit(std::int32_t code, std::string stderr_text) {
  return {.kind = WasmErrorKind::Exit, .code = code, .stderr_text = std::move(stderr_text)};
}
WasmError WasmError::trap(std::string message, std::string stderr_text) {
  return {.kind = WasmErrorKind::Trap,
          .message = std::move(message),
          .stderr_text = std::move(stderr_text)};
}
WasmError WasmError::invalid_request(std::string message) {
  return {.kind = WasmErrorKind::InvalidRequest, .message = std::move(message)};
}
WasmError WasmError::rejected(std::string message) {
  return {.kind = WasmErrorKind::Rejected, .message = std::move(message)};
}
WasmError WasmError::response(std::string message) {
  return {.kind = WasmErrorKind::Response, .message = std::move(message)};
}
WasmError WasmError::cache(std::filesystem::path path, std::error_code source) {
  return {.kind = WasmErrorKind::Cache, .path = std::move(path), .source = source};
}

std::string WasmError::text() const {
  switch (kind) {
    case WasmErrorKind::Compile:
      return fmt::format("compiling the module: {}", message);
    case WasmErrorKind::NotLoaded:
      return fmt::format("module {} is not loaded", digest.hex());
    case WasmErrorKind::Instantiate:
      return fmt::format("instantiating the module: {}", message);
    case WasmErrorKind::Timeout:
      return fmt::format("the module ran longer than {}", duration_text(timeout));
    case WasmErrorKind::OutOfFuel:
      return "the module ran out of fuel";
    case WasmErrorKind::Exit:
      return fmt::format("the module exited with code {}: {}", code, stderr_text);
    case WasmErrorKind::Trap:
      return fmt::format("the module trapped: {}; stderr: {}", message, stderr_text);
    case WasmErrorKind::InvalidRequest:
      return fmt::format("invalid request: {}", message);
    case WasmErrorKind::Rejected:
      return message;
    case WasmErrorKind::Response:
      return fmt::format("invalid module response: {}", message);
    case WasmErrorKind::Cache:
      return fmt::format("module cache {}: {}", path.string(), source.message());
  }
  return message;
}

std::string WasmError::debug() const {
  using core::debug_quote;
  switch (kind) {
    case WasmErrorKind::Compile: return api::debug_wrapped_text("Compile", message);
    case WasmErrorKind::NotLoaded: return api::debug_wrapped_text("NotLoaded", digest.hex());
    case WasmErrorKind::Instantiate: return api::debug_wrapped_text("Instantiate", message);
    case WasmErrorKind::Timeout: return api::debug_wrapped_text("Timeout", duration_text(timeout));
    case WasmErrorKind::OutOfFuel: return "OutOfFuel";
    case WasmErrorKind::Exit:
      return api::debug_fields("Exit",
                               {{"code", std::to_string(code)}, {"stderr", debug_quote(stderr_text)}});
    case WasmErrorKind::Trap:
      return api::debug_fields(
          "Trap", {{"message", debug_quote(message)}, {"stderr", debug_quote(stderr_text)}});
    case WasmErrorKind::InvalidRequest: return api::debug_wrapped_text("InvalidRequest", message);
    case WasmErrorKind::Rejected: return api::debug_wrapped_text("Rejected", message);
    case WasmErrorKind::Response: return api::debug_wrapped_text("Response", message);
    case WasmErrorKind::Cache:
      return api::debug_fields("Cache", {{"path", debug_quote(path.string())},
                                         {"source", debug_quote(source.message())}});
  }
  return "";
}

const std::error_code* WasmError::cause() const {
  return kind == WasmErrorKind::Cache ? &source : nullptr;
}

std::string duration_text(std::chrono::nanoseconds duration) {
  std::int64_t ns = duration.count();
  auto scaled = [](std::int64_t value, std::int64_t unit, std::string_view suffix) {
    std::int64_t whole = value / unit, rest = value % unit;
    std::string out = std::to_string(whole);
    if (rest != 0) {
      std::string frac = std::to_string(rest);
      std::string digits = std::to_string(unit).substr(1);  // the zeros of the unit
      frac.insert(0, digits.size() - frac.size(), '0');
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      out += "." + frac;
    }
    return out + std::string(suffix);
  };
  if (ns >= 1'000'000'000) return scaled(ns, 1'000'000'000, "s");
  if (ns >= 1'000'000) return scaled(ns, 1'000'000, "ms");
  if (ns >= 1'000) return scaled(ns, 1'000, "µs");
  return std::to_string(ns) + "ns";
}

// ---------------------------------------------------------------------------

WasmHost::WasmHost(WasmHostConfig config) : config_(std::move(config)) {
  static std::atomic<std::uint64_t> next_id{1};
  id_ = next_id.fetch_add(1, std::memory_order_relaxed);
  std::string settings = fmt::format("td-wasm checked module 1;engine {};fuel {}",
                                     JS_GetImplementationVersion(), config_.fuel.has_value());
  fingerprint_ = fnv1a(settings);
}

td::Result<std::shared_ptr<WasmHost>, WasmError> WasmHost::create(WasmHostConfig config) {
  if (config.fuel)
    return std::unexpected(WasmError::compile("this engine cannot meter fuel; run without it"));
  {
    std::string error;
    if (!js::thread_context(error)) return std::unexpected(WasmError::compile(error));
  }
  if (config.cache_dir) {
    std::error_code ec;
    std::filesystem::create_directories(*config.cache_dir, ec);
    if (ec) return std::unexpected(WasmError::cache(*config.cache_dir, ec));
  }
  std::shared_ptr<WasmHost> host(new WasmHost(std::move(config)));
  try {
    host->ticker_ = std::thread([raw = host.get()] {
      pthread_setname_np(pthread_self(), "td-wasm-epoch");
      while (!raw->stop_.load(std::memory_order_acquire)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        raw->tick();
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(
        WasmError::compile(fmt::format("starting the epoch thread: {}", e.code().message())));
  }
  return host;
}

WasmHost::~WasmHost() {
  stop_.store(true, std::memory_order_release);
  if (ticker_.joinable()) ticker_.join();
}

void WasmHost::tick() {
  // A run is stopped at the first tick after its time is up, never before.
  const auto now = std::chrono::steady_clock::now();
  for (RunShard& shard : run_shards_) {
    std::lock_guard lock(shard.lock);
    // Asked again on every tick until the run ends: the engine can leave a
    // request unanswered, and a run past its time must never go on for that.
    for (RunSlot* slot : shard.runs) {
      if (now >= slot->deadline) {
        slot->expired.store(true, std::memory_order_release);
        JS_RequestInterruptCallback(slot->cx);
      }
    }
  }
}

namespace {
// The shard of the calling thread: threads take them in turn.
std::size_t thread_shard(std::size_t shards) {
  static std::atomic<std::size_t> next{0};
  thread_local std::size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine % shards;
}
}  // namespace

void WasmHost::add_run(RunSlot* slot) {
  RunShard& shard = run_shards_[thread_shard(RUN_SHARDS)];
  std::lock_guard lock(shard.lock);
  shard.runs.push_back(slot);
}

void WasmHost::remove_run(RunSlot* slot) {
  RunShard& shard = run_shards_[thread_shard(RUN_SHARDS)];
  std::lock_guard lock(shard.lock);
  std::erase(shard.runs, slot);
}

std::filesystem::path WasmHost::artifact_path(const ModuleDigest& digest) const {
  return *config_.cache_dir / fmt::format("{}-{:016x}.cwasm", digest.hex(), fingerprint_);
}

td::Result<std::shared_ptr<const LoadedModule>, WasmError> WasmHost::compile_checked(
    const ModuleDigest& digest, std::string_view module_bytes) {
  auto info = read_module_info(module_bytes);
  if (!info) {
    // The engine's own reason reads better when it has one.
    auto compiled = engine_compile(module_bytes);
    return std::unexpected(WasmError::compile(compiled ? info.error() : compiled.error()));
  }
  for (const auto& m : info->memories)
    if (m.shared) return std::unexpected(WasmError::compile("shared memory is not supported"));
  std::uint64_t max_pages = config_.max_memory / WASM_PAGE_SIZE;
  auto limited = limit_module_memory(module_bytes, max_pages);
  if (!limited) return std::unexpected(WasmError::compile(limited.error()));
  // The module's own memory becomes an import the host fills in; a module
  // the rewrite does not fit keeps its memory.
  std::optional<MemoryLimits> host_memory;
  td::Result<RefPtr<JS::WasmModule>, std::string> compiled = std::unexpected(std::string());
  bool imports_memory = std::any_of(info->imports.begin(), info->imports.end(), [](const auto& imp) {
    return imp.kind == ImportKind::memory;
  });
  if (info->memories.size() == 1 && !info->memories.front().memory64 && !imports_memory) {
    auto moved = import_defined_memory(*limited, HOST_MEMORY_MODULE, HOST_MEMORY_NAME);
    auto limits = read_module_info(*limited);
    if (moved && limits && limits->memories.size() == 1) {
      compiled = engine_compile(*moved);
      if (compiled) host_memory = limits->memories.front();
    }
  }
  // The engine's refusal is told of the module as it was given.
  if (!compiled) compiled = engine_compile(*limited);
  if (!compiled) return std::unexpected(WasmError::compile(compiled.error()));
  auto imports = check_imports(*info);
  if (!imports) return std::unexpected(WasmError::instantiate(imports.error()));
  auto loaded = std::make_shared<LoadedModule>();
  loaded->digest = digest;
  loaded->module = std::move(*compiled);
  loaded->memories = static_cast<std::uint32_t>(info->memories.size());
  loaded->tables = info->tables;
  loaded->host_memory = host_memory;
  if (!info->memories.empty()) loaded->initial_memory_pages = info->memories.front().min_pages;
  return std::shared_ptr<const LoadedModule>(std::move(loaded));
}

td::Result<std::shared_ptr<const LoadedModule>, WasmError> WasmHost::load_from_cache(
    const ModuleDigest& digest, std::string_view module_bytes) {
  auto final_path = artifact_path(digest);
  std::error_code ec;
  if (std::filesystem::is_regular_file(final_path, ec)) {
    // A file of this engine holding these very bytes is taken; anything
    // else is compiled anew and overwritten.
    if (auto file = read_file(final_path); file && file->size() >= ARTIFACT_HEADER &&
                                           file->compare(0, 8, ARTIFACT_MAGIC) == 0) {
      std::uint64_t fp = 0;
      for (int i = 0; i < 8; ++i)
        fp |= static_cast<std::uint64_t>(static_cast<unsigned char>((*file)[8 + i])) << (8 * i);
      std::string_view body = std::string_view(*file).substr(ARTIFACT_HEADER);
      if (fp == fingerprint_ && std::memcmp(file->data() + 16, digest.bytes.data(), 32) == 0 &&
          ModuleDigest::of(body) == digest) {
        if (auto loaded = compile_checked(digest, body)) return loaded;
      }
    }
  }
  std::string header(ARTIFACT_MAGIC);
  for (int i = 0; i < 8; ++i) header.push_back(static_cast<char>(fingerprint_ >> (8 * i)));
  header.append(reinterpret_cast<const char*>(digest.bytes.data()), digest.bytes.size());
  // Checking the bytes before they are stored: a module the engine refuses
  // is never written.
  auto checked = compile_checked(digest, module_bytes);
  if (!checked) return checked;
  auto temp_path = final_path;
  temp_path.replace_extension(
      fmt::format("tmp{}-{}", ::getpid(), temp_counter.fetch_add(1, std::memory_order_relaxed)));
  if (auto written = write_file(temp_path, header, module_bytes); !written)
    return std::unexpected(WasmError::cache(temp_path, written.error()));
  std::filesystem::rename(temp_path, final_path, ec);
  if (ec) return std::unexpected(WasmError::cache(final_path, ec));
  auto stored = read_file(final_path);
  if (!stored || stored->size() < ARTIFACT_HEADER ||
      std::string_view(*stored).substr(ARTIFACT_HEADER) != module_bytes)
    return std::unexpected(WasmError::compile("the stored module file does not read back"));
  return checked;
}

td::Result<ModuleDigest, WasmError> WasmHost::load(std::string_view module_bytes) {
  ModuleDigest digest = ModuleDigest::of(module_bytes);
  if (is_loaded(digest)) return digest;
  std::lock_guard load_guard(load_lock_);
  if (is_loaded(digest)) return digest;
  auto loaded = config_.cache_dir ? load_from_cache(digest, module_bytes)
                                  : compile_checked(digest, module_bytes);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  std::unique_lock table_guard(table_lock_);
  auto [it, inserted] = table_.insert_or_assign(digest, std::move(*loaded));
  if (inserted) order_.push_back(digest);
  std::size_t keep = std::max<std::size_t>(config_.module_cache_size, 1);
  while (order_.size() > keep) {
    table_.erase(order_.front());
    order_.erase(order_.begin());
  }
  table_version_.fetch_add(1, std::memory_order_release);
  return digest;
}

bool WasmHost::is_loaded(const ModuleDigest& digest) const {
  std::shared_lock guard(table_lock_);
  return table_.contains(digest);
}

td::Result<ModuleDigest, WasmError> WasmHost::digest_of(const ModuleRef& module) {
  if (const auto* bytes = std::get_if<std::string_view>(&module)) return load(*bytes);
  return std::get<ModuleDigest>(module);
}

td::Result<std::shared_ptr<const LoadedModule>, WasmError> WasmHost::resolve(
    const ModuleRef& module) {
  auto named = digest_of(module);
  if (!named) return std::unexpected(std::move(named.error()));
  const ModuleDigest digest = *named;
  std::shared_lock guard(table_lock_);
  auto it = table_.find(digest);
  if (it == table_.end()) return std::unexpected(WasmError::not_loaded(digest));
  return it->second;
}

td::Result<std::string, WasmError> WasmHost::run(const ModuleRef& module,
                                                 std::string_view request, WallTime wall_time) {
  if (request.size() > config_.max_request)
    return std::unexpected(WasmError::invalid_request(
        fmt::format("request larger than {} bytes", config_.max_request)));
  auto named = digest_of(module);
  if (!named) return std::unexpected(std::move(named.error()));
  const ModuleDigest digest = *named;
  // The thread's own note of the module spares the shared table's lock
  // and counts, which every thread would otherwise touch on every run.
  ThreadEngine& engine = thread_engine();
  auto& notes = engine.modules;
  const std::uint64_t version = table_version_.load(std::memory_order_acquire);
  auto note = std::find_if(notes.begin(), notes.end(), [&](const ThreadModule& m) {
    return m.host == id_ && m.digest == digest;
  });
  if (note == notes.end() || note->version != version) {
    // The table changed: notes of this host are looked up again, so that
    // none keeps a module the table let go of.
    std::erase_if(notes, [&](const ThreadModule& m) { return m.host == id_; });
    auto loaded = resolve(digest);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    if (notes.size() >= THREAD_MODULES) notes.erase(notes.begin());
    notes.push_back({.host = id_, .version = version, .digest = digest, .module = *loaded});
    note = notes.end() - 1;
  }
  // The note stays in place until the run ends: only this thread changes
  // its notes, and not while it runs.
  ThreadModule& noted = *note;
  const LoadedModule& mod = *noted.module;

  RunIo io;
  io.stdin_bytes = request;
  io.stdout_capacity = config_.max_output;
  // An answer is mostly about as large as its request: room for that much
  // at once spares copying it over while it grows.
  io.stdout_bytes.reserve(static_cast<std::size_t>(
      std::min<std::uint64_t>(config_.max_output, request.size())));
  io.wall_time = wall_time;
  if (io.wall_time.seconds < 0) io.wall_time = {};

  auto trap = [&](std::string message) {
    return std::unexpected(WasmError::trap(std::move(message), lossy_utf8(io.stderr_bytes)));
  };
  if (mod.tables > MAX_TABLES)
    return trap(fmt::format("the module defines {} tables, more than {}", mod.tables, MAX_TABLES));
  if (mod.memories > MAX_MEMORIES)
    return trap(fmt::format("the module defines {} memories, more than {}", mod.memories,
                            MAX_MEMORIES));
  if (mod.initial_memory_pages * WASM_PAGE_SIZE > config_.max_memory)
    return trap(fmt::format("the module's initial memory of {} bytes is over the limit of {} bytes",
                            mod.initial_memory_pages * WASM_PAGE_SIZE, config_.max_memory));

  if (!engine.cx) return std::unexpected(WasmError::instantiate(engine.error));
  JSContext* cx = engine.cx;

  RunSlot slot;
  slot.cx = cx;
  slot.deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(config_.timeout);

  bool ok = false;
  std::string failure;
  std::size_t memory_size = 0;
  {
    JSAutoRealm realm(cx, *engine.global);
    JS::RootedObject memory(cx);
    JS::RootedObject own_memory(cx);
    JS::RootedObject buffer(cx);
    io.memory = &memory;
    io.buffer = &buffer;
    current_run_io() = &io;
    current_slot() = &slot;
    add_run(&slot);

    [&] {
      if (!engine.imports) {
        JS::RootedObject wasm(cx), ctor(cx);
        if (!get_object(cx, *engine.global, "WebAssembly", &wasm) ||
            !get_object(cx, wasm, "Instance", &ctor))
          return;
        JS::RootedObject imports(cx, JS_NewPlainObject(cx));
        JS::RootedObject wasi(cx, JS_NewPlainObject(cx));
        JS::RootedObject host(cx, JS_NewPlainObject(cx));
        if (!imports || !wasi || !host || !define_all_wasi_functions(cx, wasi) ||
            !set_object(cx, imports, WASI_MODULE, wasi) ||
            !set_object(cx, imports, HOST_MEMORY_MODULE, host))
          return;
        engine.instance_ctor = std::make_unique<JS::PersistentRootedObject>(cx, ctor);
        engine.host_imports = std::make_unique<JS::PersistentRootedObject>(cx, host);
        engine.imports = std::make_unique<JS::PersistentRootedObject>(cx, imports);
      }
      if (!noted.object) {
        JS::RootedObject made(cx, mod.module->createObject(cx));
        if (!made) return;
        noted.object = std::make_unique<JS::PersistentRootedObject>(cx, made);
      }
      JS::RootedObject module_object(cx, *noted.object);
      if (mod.host_memory) {
        own_memory = take_memory(engine, cx, *mod.host_memory);
        if (!own_memory || !set_object(cx, *engine.host_imports, HOST_MEMORY_NAME, own_memory))
          return;
      }
      JS::RootedValueArray<2> args(cx);
      args[0].setObject(*module_object);
      args[1].setObject(**engine.imports);
      JS::RootedValue ctor_value(cx, JS::ObjectValue(**engine.instance_ctor));
      JS::RootedObject instance(cx);
      if (!JS::Construct(cx, ctor_value, JS::HandleValueArray(args), &instance)) return;
      JS::RootedObject exports(cx);
      if (!get_object(cx, instance, "exports", &exports)) return;
      JS::RootedValue memory_value(cx);
      if (!JS_GetProperty(cx, exports, "memory", &memory_value)) return;
      if (memory_value.isObject()) memory = &memory_value.toObject();
      JS::RootedValue start(cx);
      if (!JS_GetProperty(cx, exports, "_start", &start)) return;
      if (!start.isObject() || !JS_ObjectIsFunction(&start.toObject())) {
        JS_ReportErrorASCII(cx, "the module exports no _start function");
        return;
      }
      JS::RootedValue result(cx);
      if (!JS_CallFunctionValue(cx, nullptr, start, JS::HandleValueArray::empty(), &result))
        return;
      ok = true;
    }();

    remove_run(&slot);
    current_slot() = nullptr;
    current_run_io() = nullptr;
    if (!ok && !io.exit_code && !slot.expired.load())
      failure = take_exception_text(cx, "the engine stopped the module");
    JS_ClearPendingException(cx);
    if (memory) {
      JS::RootedValue buffer(cx);
      if (JS_GetProperty(cx, memory, "buffer", &buffer) && buffer.isObject())
        memory_size = JS::GetArrayBufferByteLength(&buffer.toObject());
      JS_ClearPendingException(cx);
    }
    io.memory = nullptr;
    io.buffer = nullptr;
    if (own_memory) {
      keep_memory(engine, cx, own_memory, *mod.host_memory);
      // The import object lets go of it: a memory that was not kept is
      // the collector's.
      JS::RootedValue none(cx);
      std::string key(HOST_MEMORY_NAME);
      if (!JS_SetProperty(cx, *engine.host_imports, key.c_str(), none)) JS_ClearPendingException(cx);
    }
  }
  // The engine keeps every instance in a sorted list until it is
  // collected, and each new instance is inserted there: left alone, the
  // dead instances of thousands of runs make every instantiation slower.
  if (memory_size > COLLECT_AFTER_BYTES || ++engine.runs_since_collection >= COLLECT_EVERY_RUNS) {
    engine.runs_since_collection = 0;
    JS_GC(cx);
  } else {
    JS_MaybeGC(cx);
  }

  if (io.exit_code) {
    if (*io.exit_code == 0) return std::move(io.stdout_bytes);
    return std::unexpected(WasmError::exit(*io.exit_code, lossy_utf8(io.stderr_bytes)));
  }
  if (ok) return std::move(io.stdout_bytes);
  if (slot.expired.load()) return std::unexpected(WasmError::timed_out(config_.timeout));
  return trap(std::move(failure));
}

}  // namespace td::wasm
