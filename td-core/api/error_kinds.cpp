#include "td-core/api/error_kinds.hpp"

#include <array>
#include <cstddef>
#include <initializer_list>
#include <utility>

#include "td-core/text.hpp"

namespace td::api {

namespace {

constexpr std::array<std::string_view, 4> kKeyringNames = {"WrongKey", "Decrypt", "Other", "Db"};
constexpr std::array<std::string_view, 7> kBundleNames = {
    "Io", "Archive", "Manifest", "Signature", "Content", "Limit", "Key"};
constexpr std::array<std::string_view, 11> kWasmNames = {
    "Compile", "NotLoaded",      "Instantiate", "Timeout",  "OutOfFuel", "Exit",
    "Trap",    "InvalidRequest", "Rejected",    "Response", "Cache"};

template <class E, std::size_t N>
std::string_view name_of(const std::array<std::string_view, N>& names, E v) {
  return names[static_cast<std::size_t>(v)];
}

std::string wrapped(std::string_view name, const DebugValue& inner) {
  std::string out(name);
  out += '(';
  out += inner.form;
  out += ')';
  return out;
}

std::string with_fields(std::string_view name,
                        std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  std::string out(name);
  out += " { ";
  bool first = true;
  for (const auto& [key, value] : fields) {
    if (!first) out += ", ";
    first = false;
    out += key;
    out += ": ";
    out += value;
  }
  out += " }";
  return out;
}

}  // namespace

DebugValue DebugValue::text(std::string_view text) { return DebugValue{core::debug_quote(text)}; }

std::string KeyringCheckError::debug() const {
  auto name = name_of(kKeyringNames, variant_);
  return inner_ ? wrapped(name, *inner_) : std::string(name);
}

BundleError BundleError::io(std::string_view path, DebugValue source) {
  BundleError e(Variant::Io);
  e.path_ = path;
  e.inner_ = std::move(source);
  return e;
}

BundleError BundleError::wrapping(Variant v, DebugValue inner) {
  BundleError e(v);
  e.inner_ = std::move(inner);
  return e;
}

BundleError BundleError::content(std::string_view path, std::string_view reason) {
  BundleError e(Variant::Content);
  e.path_ = path;
  e.reason_ = reason;
  return e;
}

std::string BundleError::debug() const {
  auto name = name_of(kBundleNames, variant_);
  switch (variant_) {
    case Variant::Io:
      return with_fields(name, {{"path", core::debug_quote(path_)}, {"source", inner_->form}});
    case Variant::Content:
      return with_fields(
          name, {{"path", core::debug_quote(path_)}, {"reason", core::debug_quote(reason_)}});
    default: return wrapped(name, *inner_);
  }
}

const DebugValue* BundleError::cause() const {
  return variant_ == Variant::Io ? &*inner_ : nullptr;
}

WasmToolError WasmToolError::wrapping(Variant v, DebugValue inner) {
  WasmToolError e(v);
  e.inner_ = std::move(inner);
  return e;
}

WasmToolError WasmToolError::exit(std::int32_t code, std::string_view stderr_text) {
  WasmToolError e(Variant::Exit);
  e.code_ = code;
  e.stderr_ = stderr_text;
  return e;
}

WasmToolError WasmToolError::trap(std::string_view message, std::string_view stderr_text) {
  WasmToolError e(Variant::Trap);
  e.message_ = message;
  e.stderr_ = stderr_text;
  return e;
}

WasmToolError WasmToolError::cache(std::string_view path, DebugValue source) {
  WasmToolError e(Variant::Cache);
  e.path_ = path;
  e.inner_ = std::move(source);
  return e;
}

std::string WasmToolError::debug() const {
  auto name = name_of(kWasmNames, variant_);
  switch (variant_) {
    case Variant::OutOfFuel: return std::string(name);
    case Variant::Exit:
      return with_fields(name,
                         {{"code", std::to_string(code_)}, {"stderr", core::debug_quote(stderr_)}});
    case Variant::Trap:
      return with_fields(
          name, {{"message", core::debug_quote(message_)}, {"stderr", core::debug_quote(stderr_)}});
    case Variant::Cache:
      return with_fields(name, {{"path", core::debug_quote(path_)}, {"source", inner_->form}});
    default: return wrapped(name, *inner_);
  }
}

const DebugValue* WasmToolError::cause() const {
  return variant_ == Variant::Cache ? &*inner_ : nullptr;
}

}  // namespace td::api
