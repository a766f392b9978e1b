#include "td-wasm/engine/engine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <js/CompilationAndEvaluation.h>
#include <js/Conversions.h>
#include <js/GlobalObject.h>
#include <js/SourceText.h>
#include <jsapi.h>

namespace {

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps};

// Runs a script that leans on the engine's built-in (self-hosted) code on
// the calling thread's context and answers its result as text.
std::string run_builtins(std::string& error) {
  JSContext* cx = td::js::thread_context(error);
  if (!cx) return "";
  JS::RealmOptions options;
  JS::RootedObject global(
      cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
  if (!global) return "no global";
  JSAutoRealm realm(cx, global);
  const std::string code =
      "[5, 3, 9, 1].sort((a, b) => a - b).map(n => String(n).padStart(2, '0')).join('|') + ' ' +"
      " Array.from(new Set('banana')).join('') + ' ' + Object.entries({a: 1}).flat().join()";
  JS::CompileOptions compile(cx);
  compile.setFileAndLine("builtins", 1);
  JS::SourceText<mozilla::Utf8Unit> source;
  if (!source.init(cx, code.data(), code.size(), JS::SourceOwnership::Borrowed)) return "no source";
  JS::RootedValue result(cx);
  if (!JS::Evaluate(cx, compile, source, &result)) {
    JS_ClearPendingException(cx);
    return "threw";
  }
  JS::RootedString text(cx, JS::ToString(cx, result));
  if (!text) return "no text";
  JS::UniqueChars chars = JS_EncodeStringToUTF8(cx, text);
  return chars ? std::string(chars.get()) : "no text";
}

// The first context compiles the built-in code, later ones (also several
// set up at once) decode what it kept: each must run the built-ins alike.
TEST(ScriptEngine, ContextsOnNewThreadsRunTheBuiltInCode) {
  const std::string expected = "01|03|05|09 ban a,1";
  std::string error;
  EXPECT_EQ(run_builtins(error), expected) << error;
  std::vector<std::string> results(6), errors(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] { results[i] = run_builtins(errors[i]); });
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], expected) << errors[i];
  // A thread started after those ended.
  std::string late, late_error;
  std::thread([&] { late = run_builtins(late_error); }).join();
  EXPECT_EQ(late, expected) << late_error;
}

}  // namespace
