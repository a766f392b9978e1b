#pragma once
// The one embedded script engine (SpiderMonkey) of the process: started
// once, with one context per thread that uses it. The engine's own headers
// stay in the few files that talk to it; this one only names its context.

#include <cstddef>
#include <string>

struct JSContext;

namespace td::js {

// The calling thread's context, made on first use (the engine is started
// for the process then too); null when the engine or the context cannot
// be made, with the reason in `error`. It stays the thread's until the
// thread ends.
JSContext* thread_context(std::string& error);

// Sets the most memory the context's heap may take from now on.
void set_heap_limit(JSContext* cx, std::size_t bytes);

}  // namespace td::js
