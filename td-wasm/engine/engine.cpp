#include "td-wasm/engine/engine.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include <js/BuildId.h>
#include <js/Initialization.h>
#include <jsapi.h>

namespace td::js {
namespace {

// What identifies the engine's encoded built-in code: it is only ever read
// back by this process, so the engine's version tells it apart enough.
bool build_id(JS::BuildIdCharVector* id) {
  const char* version = JS_GetImplementationVersion();
  constexpr std::string_view tag = "td-js-";
  return id->append(tag.data(), tag.size()) && id->append(version, std::strlen(version));
}

// The engine is started once and shut down when the process exits, after
// the exiting thread's context is gone (thread-local objects go first) and
// before the engine's own statics are destroyed, which would otherwise
// find its helper threads still running.
bool start_engine(std::string& error) {
  static std::once_flag once;
  static bool started = false;
  std::call_once(once, [] {
    started = JS_Init();
    if (started) JS::SetProcessBuildIdOp(build_id);
    // Each WebAssembly memory then maps only what its limit allows, not a
    // reservation of several GiB: runs make a fresh memory each, and
    // mapping and unmapping those is what many threads contend on.
    if (started) (void)JS::DisableWasmHugeMemory();
    if (started) std::atexit([] { JS_ShutDown(); });
  });
  if (!started) error = "the script engine could not be started";
  return started;
}

// The engine's built-in (self-hosted) code, as the first context compiled
// it: later contexts decode it instead of compiling it again, which makes a
// thread's context about ten times faster to set up (1 ms against 13 ms)
// and spares the allocations that many threads starting at once would
// contend on.
struct SelfHostedCode {
  std::mutex lock;
  bool settled = false;  // the first context has been set up (cache or not)
  std::vector<std::uint8_t> encoded;
};

// Never destroyed: the contexts that decoded the code may read it for as
// long as they live, and the last of them may outlast static destruction.
SelfHostedCode& self_hosted_code() {
  static SelfHostedCode* code = new SelfHostedCode;
  return *code;
}

bool keep_self_hosted_code(JSContext*, JS::SelfHostedCache encoded) {
  // Called inside the first context's set-up, under the lock.
  self_hosted_code().encoded.assign(encoded.begin(), encoded.end());
  return true;
}

// Sets up the context's built-in code: the first context compiles it and
// keeps its encoding, the others decode that.
bool init_self_hosted_code(JSContext* cx) {
  SelfHostedCode& code = self_hosted_code();
  {
    std::lock_guard guard(code.lock);
    if (!code.settled) {
      code.settled = true;
      return JS::InitSelfHostedCode(cx, nullptr, keep_self_hosted_code);
    }
  }
  // Settled, so `encoded` no longer changes.
  if (code.encoded.empty()) return JS::InitSelfHostedCode(cx);
  return JS::InitSelfHostedCode(cx, JS::SelfHostedCache(code.encoded.data(), code.encoded.size()));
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
    if (!init_self_hosted_code(cx)) {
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
