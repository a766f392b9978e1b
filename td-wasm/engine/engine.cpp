#include "td-wasm/engine/engine.hpp"

#include <cstdlib>
#include <mutex>

#include <js/Initialization.h>
#include <jsapi.h>

namespace td::js {
namespace {

// The engine is started once and shut down when the process exits, after
// the exiting thread's context is gone (thread-local objects go first) and
// before the engine's own statics are destroyed, which would otherwise
// find its helper threads still running.
bool start_engine(std::string& error) {
  static std::once_flag once;
  static bool started = false;
  std::call_once(once, [] {
    started = JS_Init();
    // Each WebAssembly memory then maps only what its limit allows, not a
    // reservation of several GiB: runs make a fresh memory each, and
    // mapping and unmapping those is what many threads contend on.
    if (started) (void)JS::DisableWasmHugeMemory();
    if (started) std::atexit([] { JS_ShutDown(); });
  });
  if (!started) error = "the script engine could not be started";
  return started;
}

// Default nursery and heap sizes; callers set their own limit.
constexpr std::uint32_t kStartHeapBytes = 64u * 1024 * 1024;

class ThreadContext {
 public:
  ThreadContext() = default;
  ThreadContext(const ThreadContext&) = delete;
  ThreadContext& operator=(const ThreadContext&) = delete;
  ~ThreadContext() {
    if (cx_) JS_DestroyContext(cx_);
  }

  JSContext* get(std::string& error) {
    if (cx_) return cx_;
    if (!error_.empty()) {
      error = error_;
      return nullptr;
    }
    if (!start_engine(error_)) {
      error = error_;
      return nullptr;
    }
    JSContext* cx = JS_NewContext(kStartHeapBytes);
    if (!cx) {
      error_ = "the script engine's context could not be created";
      error = error_;
      return nullptr;
    }
    if (!JS::InitSelfHostedCode(cx)) {
      JS_DestroyContext(cx);
      error_ = "the script engine's built-in code could not be set up";
      error = error_;
      return nullptr;
    }
    cx_ = cx;
    return cx_;
  }

 private:
  JSContext* cx_ = nullptr;
  std::string error_;
};

}  // namespace

JSContext* thread_context(std::string& error) {
  thread_local ThreadContext context;
  return context.get(error);
}

void set_heap_limit(JSContext* cx, std::size_t bytes) {
  JS_SetGCParameter(cx, JSGC_MAX_BYTES, static_cast<std::uint32_t>(bytes));
}

}  // namespace td::js
